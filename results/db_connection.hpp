#pragma once
// The one seam between the store and a database: statements with numbered
// parameters ($1, $2, ...), every value bound, never spliced into the text.
// SQLite and PostgreSQL each implement it; the store's SQL is shared.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm462::results {

using DbValue = std::variant<std::monostate, std::int64_t, double, std::string>;  // monostate: NULL

// A column of a result row. PostgreSQL hands every value over as text, so
// the readers convert whichever form arrived.
struct DbField {
    DbValue value;

    bool Null() const { return std::holds_alternative<std::monostate>(value); }
    std::int64_t Int() const;
    double Real() const;
    std::string Text() const;
    std::optional<std::int64_t> OptInt() const { return Null() ? std::nullopt : std::optional(Int()); }
    std::optional<double> OptReal() const { return Null() ? std::nullopt : std::optional(Real()); }
};
using DbRow = std::vector<DbField>;

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Backend { Sqlite, Postgres };

class DbConnection {
public:
    virtual ~DbConnection() = default;

    virtual Backend Kind() const = 0;
    // One statement; the rows it changed.
    virtual std::size_t Execute(std::string_view sql, std::span<const DbValue> params = {}) = 0;
    virtual std::vector<DbRow> Query(std::string_view sql, std::span<const DbValue> params = {}) = 0;
    // The rows one at a time, as the database hands them over, so a result of
    // any size takes the memory of a few rows. `each` may run other queries
    // on this connection, but not this same statement text.
    virtual void ForEachRow(std::string_view sql, std::span<const DbValue> params,
                            const std::function<void(const DbRow&)>& each) = 0;
    // Several statements without parameters (schema changes).
    virtual void ExecuteScript(std::string_view sql) = 0;

    // A write transaction: SQLite takes the write lock at once (no lock
    // upgrade that could fail between two writers).
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() noexcept = 0;
};

// Rolls back unless committed.
class DbTransaction {
public:
    explicit DbTransaction(DbConnection& db) : m_db(db) { m_db.Begin(); }
    ~DbTransaction()
    {
        if (!m_done) {
            m_db.Rollback();
        }
    }
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;

    void Commit()
    {
        m_db.Commit();
        m_done = true;
    }

private:
    DbConnection& m_db;
    bool m_done = false;
};

}  // namespace qm462::results
