#pragma once
// An SQLite file in write-ahead-log mode with a busy time-out, so that two
// watches on one bench can write one file at once.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "results/db_connection.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm462::results {

class SqliteConnection final : public DbConnection {
public:
    // ReadOnly: never made, never written (a reader beside the watches);
    // ReadOnlyBounded the same with a small cache and nothing mapped, for a
    // reader that goes through a store once (an export).
    enum class Create { IfMissing, Never, ReadOnly, ReadOnlyBounded };
    static constexpr std::chrono::milliseconds kBusyTimeout{10000};

    // Throws DbError naming the file and SQLite's reason.
    SqliteConnection(const std::string& path, Create create);

    Backend Kind() const override { return Backend::Sqlite; }
    std::size_t Execute(std::string_view sql, std::span<const DbValue> params) override;
    std::vector<DbRow> Query(std::string_view sql, std::span<const DbValue> params) override;
    void ForEachRow(std::string_view sql, std::span<const DbValue> params,
                    const std::function<void(const DbRow&)>& each) override;
    void ExecuteScript(std::string_view sql) override;
    void Begin() override;
    void Commit() override;
    void Rollback() noexcept override;

private:
    struct CloseDb {
        void operator()(sqlite3* db) const;
    };
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

    // Prepared once per text, bound and reset for each use.
    sqlite3_stmt& Prepare(std::string_view sql, std::span<const DbValue> params);
    [[noreturn]] void Fail(const std::string& what) const;

    std::string m_path;
    std::unique_ptr<sqlite3, CloseDb> m_db;
    std::unordered_map<std::string, Statement> m_statements;
};

}  // namespace qm462::results
