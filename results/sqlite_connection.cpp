#include "results/sqlite_connection.hpp"

#include <sqlite3.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qm462::results {
namespace {

// The store's SQL numbers parameters as PostgreSQL does ($1); SQLite reads
// the same numbers as ?1.
std::string SqliteParameters(std::string_view sql)
{
    std::string out(sql);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) {
            out[i] = '?';
        }
    }
    return out;
}

// Resets the statement when a use ends, however it ends.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt& statement) : m_statement(statement) {}
    ~StatementUse()
    {
        sqlite3_reset(&m_statement);
        sqlite3_clear_bindings(&m_statement);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt& m_statement;
};

// Whether the file's header says write-ahead log (format versions 2).
bool IsWalFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    char header[20] = {};
    return file.read(header, sizeof header) && header[18] == 2 && header[19] == 2;
}

// A reader of a WAL store needs its -shm file. Once the last writer has
// closed the store that file is gone, and SQLite must make it beside the
// store: in a folder the reader cannot write, no read can start.
std::string WalReadHint(const std::string& path)
{
    if (!IsWalFile(path)) {
        return {};
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (access(folder.c_str(), W_OK) == 0) {
        return {};
    }
    const int error = errno;
    return "cannot read " + path +
           ": the store is in write-ahead-log mode and no writer has it open, so SQLite must make " + path +
           "-shm beside it to read it, and the folder " + folder.string() + " is not writable for this user (" +
           std::strerror(error) +
           "): make the folder writable for the reader, or copy the store into a folder it can write";
}

}  // namespace

void SqliteConnection::CloseDb::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void SqliteConnection::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

SqliteConnection::SqliteConnection(const std::string& path, Create create) : m_path(path)
{
    if (create != Create::IfMissing) {
        std::error_code error;
        if (!std::filesystem::exists(path, error) && !error) {
            throw DbError("cannot open " + path + ": No such file (a store is made by qm462-results --store " + path +
                          " migrate, or by qm462-watch --store)");
        }
    }
    const bool readOnly = create == Create::ReadOnly || create == Create::ReadOnlyBounded;
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (create == Create::IfMissing) {
        flags |= SQLITE_OPEN_CREATE;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    m_db.reset(db);
    if (rc != SQLITE_OK) {
        const int os = db ? sqlite3_system_errno(db) : 0;
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (os != 0) {
            why += std::string(" (") + std::strerror(os) + ")";
        }
        throw DbError("cannot open " + path + ": " + why);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
    // WAL lets readers and one writer work at once; FULL makes a commit
    // survive a power loss, which "stored" promises.
    if (readOnly) {
        // A reader never switches the mode (the writers have set it), and an
        // empty file is left for the caller to name.
        try {
            Query("SELECT 1 FROM sqlite_master LIMIT 1", {});
        } catch (const DbError&) {
            if (const std::string hint = WalReadHint(path); !hint.empty()) {
                throw DbError(hint);
            }
            throw;
        }
    } else {
        const auto mode = Query("PRAGMA journal_mode=WAL", {});
        if (mode.empty() || mode.front().front().Text() != "wal") {
            throw DbError("cannot open " + path + ": write-ahead log not available");
        }
    }
    // A year of a line is a gigabyte: a 64 MiB page cache keeps a month's
    // runs and channel results of a warm connection in memory (2 MiB is the default).
    ExecuteScript("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-65536;");
    if (create == Create::ReadOnlyBounded) {
        // Mapped pages and cached ones count as the reader's memory.
        ExecuteScript("PRAGMA cache_size=-8192;");
    } else if (create == Create::ReadOnly) {
        // A reader's page cache is dropped whenever a writer commits (every
        // live row, twice a second): mapped, the file's pages are read in
        // place from the system's cache instead of one read call each.
        // Writers never shrink a store, so no mapped page goes away under it.
        ExecuteScript("PRAGMA mmap_size=4294967296;");
    }
}

void SqliteConnection::Fail(const std::string& what) const
{
    std::string message = what + " on " + m_path + ": " + sqlite3_errmsg(m_db.get());
    const int os = sqlite3_system_errno(m_db.get());
    if (os != 0 && (sqlite3_extended_errcode(m_db.get()) & 0xFF) == SQLITE_IOERR) {
        message += std::string(" (") + std::strerror(os) + ")";
    }
    throw DbError(message);
}

sqlite3_stmt& SqliteConnection::Prepare(std::string_view sql, std::span<const DbValue> params)
{
    auto found = m_statements.find(std::string(sql));
    if (found == m_statements.end()) {
        const std::string text = SqliteParameters(sql);
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(m_db.get(), text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                               nullptr) != SQLITE_OK) {
            Fail("cannot prepare \"" + std::string(sql.substr(0, 60)) + "\"");
        }
        found = m_statements.emplace(std::string(sql), Statement(raw)).first;
    }
    sqlite3_stmt& statement = *found->second;
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(&statement)) != params.size()) {
        throw DbError("statement takes " + std::to_string(sqlite3_bind_parameter_count(&statement)) +
                      " parameters, given " + std::to_string(params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
            rc = sqlite3_bind_int64(&statement, index, *n);
        } else if (const auto* d = std::get_if<double>(&params[i])) {
            rc = sqlite3_bind_double(&statement, index, *d);
        } else if (const auto* s = std::get_if<std::string>(&params[i])) {
            rc = sqlite3_bind_text(&statement, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(&statement, index);
        }
        if (rc != SQLITE_OK) {
            Fail("cannot bind a parameter");
        }
    }
    return statement;
}

std::size_t SqliteConnection::Execute(std::string_view sql, std::span<const DbValue> params)
{
    sqlite3_stmt& statement = Prepare(sql, params);
    const StatementUse use(statement);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) {
        rc = sqlite3_step(&statement);
    }
    if (rc != SQLITE_DONE) {
        Fail("cannot write");
    }
    return static_cast<std::size_t>(sqlite3_changes(m_db.get()));
}

namespace {

// The current row of a stepped statement into `row`, reusing its texts.
void ReadRow(sqlite3_stmt& statement, DbRow& row)
{
    const int columns = sqlite3_column_count(&statement);
    row.resize(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        DbValue& value = row[static_cast<std::size_t>(c)].value;
        switch (sqlite3_column_type(&statement, c)) {
        case SQLITE_INTEGER:
            value = sqlite3_column_int64(&statement, c);
            break;
        case SQLITE_FLOAT:
            value = sqlite3_column_double(&statement, c);
            break;
        case SQLITE_NULL:
            value = std::monostate{};
            break;
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(&statement, c));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(&statement, c));
            if (auto* kept = std::get_if<std::string>(&value)) {
                kept->assign(text, size);  // the last row's buffer, reused
            } else {
                value = std::string(text, size);
            }
        }
        }
    }
}

}  // namespace

std::vector<DbRow> SqliteConnection::Query(std::string_view sql, std::span<const DbValue> params)
{
    sqlite3_stmt& statement = Prepare(sql, params);
    const StatementUse use(statement);
    std::vector<DbRow> rows;
    int rc = 0;
    while ((rc = sqlite3_step(&statement)) == SQLITE_ROW) {
        DbRow row;
        ReadRow(statement, row);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        Fail("cannot read");
    }
    return rows;
}

void SqliteConnection::ForEachRow(std::string_view sql, std::span<const DbValue> params,
                                  const std::function<void(const DbRow&)>& each)
{
    sqlite3_stmt& statement = Prepare(sql, params);
    const StatementUse use(statement);
    DbRow row;
    int rc = 0;
    while ((rc = sqlite3_step(&statement)) == SQLITE_ROW) {
        ReadRow(statement, row);
        each(row);
    }
    if (rc != SQLITE_DONE) {
        Fail("cannot read");
    }
}

void SqliteConnection::ExecuteScript(std::string_view sql)
{
    char* error = nullptr;
    if (sqlite3_exec(m_db.get(), std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DbError("cannot change " + m_path + ": " + message);
    }
}

void SqliteConnection::Begin() { Execute("BEGIN IMMEDIATE", {}); }
void SqliteConnection::Commit() { Execute("COMMIT", {}); }

void SqliteConnection::Rollback() noexcept
{
    if (!sqlite3_get_autocommit(m_db.get())) {
        sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

}  // namespace qm462::results
