#pragma once
// A PostgreSQL server through libpqxx. The connection is opened once and never
// silently re-opened: a lost server shows as an error, and the caller decides.

#include <memory>
#include <string>
#include <unordered_map>

#include "results/db_connection.hpp"
#include "results/store_target.hpp"

namespace qm462::results {

class PgConnection final : public DbConnection {
public:
    // A "postgresql://..." URL; libpq's PG* variables fill in what it leaves
    // out. Messages name the URL without its password.
    explicit PgConnection(const StoreTarget& target);
    ~PgConnection() override;

    Backend Kind() const override { return Backend::Postgres; }
    std::size_t Execute(std::string_view sql, std::span<const DbValue> params) override;
    std::vector<DbRow> Query(std::string_view sql, std::span<const DbValue> params) override;
    // A cursor in a transaction (the caller's, or one of its own), fetched
    // kFetchRows at a time.
    void ForEachRow(std::string_view sql, std::span<const DbValue> params,
                    const std::function<void(const DbRow&)>& each) override;
    void ExecuteScript(std::string_view sql) override;
    void Begin() override;
    void Commit() override;
    void Rollback() noexcept override;

private:
    struct Result;
    Result Run(std::string_view sql, std::span<const DbValue> params);
    [[noreturn]] void Fail(const std::exception& error) const;

    static constexpr int kFetchRows = 5000;

    StoreTarget m_target;
    int m_cursors = 0;  // cursors open now, for their names
    struct Session;     // libpqxx's connection and open transaction
    std::unique_ptr<Session> m_session;
    std::unordered_map<std::string, std::string> m_prepared;  // SQL text -> statement name
};

}  // namespace qm462::results
