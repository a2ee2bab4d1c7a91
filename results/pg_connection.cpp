/*
 * Runs the store's SQL on PostgreSQL through libpqxx: each statement is prepared once per
 * connection and cached by its text, parameters are passed as text, and result values come back as
 * text or null. A statement runs in the open transaction if Begin made one, otherwise on its own
 * in a nontransaction. Library errors go through Fail, which redacts secrets and throws DbError
 * prefixed with the target as shown. ForEachRow reads a large result through a cursor, opening and
 * closing its own transaction when none is open.
 */
#include "results/pg_connection.hpp"

#include <charconv>
#include <pqxx/pqxx>

#include "results/store_target.hpp"

namespace qm462::results {
namespace {

std::string NumberText(double value)
{
    // Shortest text that reads back as the same double.
    char text[64];
    // 64 characters exceed the shortest form of any double, so to_chars has room here.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

struct PgConnection::Result {
    pqxx::result rows;
};

struct PgConnection::Session {
    explicit Session(const std::string& url) : conn(url) {}
    pqxx::connection conn;
    // Non-null while a transaction from Begin is open; statements then run inside it.
    std::unique_ptr<pqxx::work> work;
};

PgConnection::PgConnection(const StoreTarget& target) : m_target(target)
{
    try {
        m_session = std::make_unique<Session>(m_target.location);
        // Never re-opened behind our back: a lost server must show as an error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        m_session->conn.inhibit_reactivation(true);
#pragma GCC diagnostic pop
        // Times and numbers are ours to format; the session's settings must
        // not change what a text means.
        ExecuteScript("SET client_encoding = 'UTF8'; SET extra_float_digits = 3");
    } catch (const DbError&) {
        // A DbError from the setup script has already gone through Fail and passes on as it is;
        // other errors are redacted and prefixed with "cannot connect to".
        throw;
    } catch (const std::exception& error) {
        try {
            Fail(error);
        } catch (const DbError& failed) {
            throw DbError(std::string("cannot connect to ") + failed.what());
        }
    }
}

PgConnection::~PgConnection()
{
    // Closing the connection may throw, and a destructor must not.
    try {
        m_session.reset();
    } catch (...) {
    }
}

void PgConnection::Fail(const std::exception& error) const
{
    std::string why = Redact(error.what(), m_target.secrets);
    // libpq's messages run over several lines; one line reads better in a log.
    for (std::size_t at = why.find_first_of("\n\t"); at != std::string::npos; at = why.find_first_of("\n\t")) {
        why.replace(at, 1, " ");
    }
    while (!why.empty() && why.back() == ' ') {
        why.pop_back();
    }
    throw DbError(m_target.shown + ": " + why);
}

PgConnection::Result PgConnection::Run(std::string_view sql, std::span<const DbValue> params)
{
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const DbValue& value : params) {
        // Numbers become text at full precision; a null (monostate) keeps an empty slot here and
        // is passed as a null pointer below, which libpq sends as SQL NULL.
        if (const auto* n = std::get_if<std::int64_t>(&value)) {
            texts.push_back(std::to_string(*n));
        } else if (const auto* d = std::get_if<double>(&value)) {
            texts.push_back(NumberText(*d));
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            texts.push_back(*s);
        } else {
            texts.emplace_back();
        }
    }
    std::vector<const char*> pointers;
    for (std::size_t i = 0; i < params.size(); ++i) {
        pointers.push_back(std::holds_alternative<std::monostate>(params[i]) ? nullptr : texts[i].c_str());
    }
    try {
        auto found = m_prepared.find(std::string(sql));
        if (found == m_prepared.end()) {
            // Names are s0, s1, ... taken from the cache size, so each distinct SQL text gets its
            // own prepared statement on this connection.
            const std::string name = "s" + std::to_string(m_prepared.size());
            m_session->conn.prepare(name, std::string(sql));
            found = m_prepared.emplace(std::string(sql), name).first;
        }
        const auto dynamic = pqxx::prepare::make_dynamic_params(pointers);
        if (m_session->work) {
            return {m_session->work->exec_prepared(found->second, dynamic)};
        }
        // Outside a transaction the statement runs on its own and takes effect at once.
        pqxx::nontransaction once(m_session->conn);
        return {once.exec_prepared(found->second, dynamic)};
    } catch (const std::exception& error) {
        Fail(error);
    }
}

std::size_t PgConnection::Execute(std::string_view sql, std::span<const DbValue> params)
{
    return static_cast<std::size_t>(Run(sql, params).rows.affected_rows());
}

std::vector<DbRow> PgConnection::Query(std::string_view sql, std::span<const DbValue> params)
{
    const Result result = Run(sql, params);
    std::vector<DbRow> rows;
    rows.reserve(result.rows.size());
    for (const pqxx::row& row : result.rows) {
        DbRow out;
        out.reserve(row.size());
        for (const pqxx::field& field : row) {
            if (field.is_null()) {
                out.push_back({std::monostate{}});
            } else {
                out.push_back({std::string(field.c_str(), field.size())});
            }
        }
        rows.push_back(std::move(out));
    }
    return rows;
}

void PgConnection::ForEachRow(std::string_view sql, std::span<const DbValue> params,
                              const std::function<void(const DbRow&)>& each)
{
    // libpqxx's stream_from takes no parameters; a cursor does, and holds
    // only what one FETCH brings.
    const bool own = !m_session->work;
    if (own) {
        Begin();
    }
    // The counter numbers the cursors open at the same time, so a callback that runs ForEachRow
    // again declares a different name; Done gives the number back.
    const std::string cursor = "qm462_rows_" + std::to_string(m_cursors++);
    struct Done {
        PgConnection& pg;
        bool own;
        bool ok = false;
        ~Done()
        {
            --pg.m_cursors;
            // If the rows were not all read (a throw from the query or the callback), a
            // transaction opened here is rolled back; a transaction the caller opened is left to
            // the caller.
            if (own && !ok) {
                pg.Rollback();
            }
        }
    } done{*this, own};
    // A cursor is planned for its first rows (cursor_tuple_fraction 0.1):
    // every row is read here, so plan for all of them.
    ExecuteScript("SET LOCAL cursor_tuple_fraction = 1");
    Run("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + std::string(sql), params);
    const std::string fetch = "FETCH " + std::to_string(kFetchRows) + " FROM " + cursor;
    DbRow out;
    for (bool more = true; more;) {
        pqxx::result rows;
        try {
            rows = m_session->work->exec(fetch);
        } catch (const std::exception& error) {
            Fail(error);
        }
        // A short batch is the last; a result that fills whole batches ends with one empty FETCH.
        more = rows.size() == static_cast<pqxx::result::size_type>(kFetchRows);
        for (const pqxx::row& row : rows) {
            out.resize(row.size());
            for (pqxx::row::size_type c = 0; c < row.size(); ++c) {
                const pqxx::field field = row[c];
                DbValue& value = out[c].value;
                if (field.is_null()) {
                    value = std::monostate{};
                } else if (auto* text = std::get_if<std::string>(&value)) {
                    text->assign(field.c_str(), field.size());  // the last row's buffer, reused
                } else {
                    value = std::string(field.c_str(), field.size());
                }
            }
            // The same row object is passed each time, its strings overwritten by the next row, so
            // the callback must copy whatever it keeps.
            each(out);
        }
    }
    ExecuteScript("CLOSE " + cursor);
    if (own) {
        Commit();
    }
    done.ok = true;
}

void PgConnection::ExecuteScript(std::string_view sql)
{
    try {
        if (m_session->work) {
            m_session->work->exec(std::string(sql));
        } else {
            pqxx::nontransaction once(m_session->conn);
            once.exec(std::string(sql));
        }
    } catch (const std::exception& error) {
        Fail(error);
    }
}

void PgConnection::Begin()
{
    try {
        m_session->work = std::make_unique<pqxx::work>(m_session->conn);
    } catch (const std::exception& error) {
        Fail(error);
    }
}

void PgConnection::Commit()
{
    try {
        // Moved out first, so the connection counts as outside a transaction even when commit
        // throws.
        auto work = std::move(m_session->work);
        if (work) {
            work->commit();
        }
    } catch (const std::exception& error) {
        Fail(error);
    }
}

void PgConnection::Rollback() noexcept
{
    try {
        if (m_session->work) {
            m_session->work->abort();
        }
    } catch (...) {
    }
    // Cleared even when abort failed, so a later Begin starts afresh; being noexcept lets Done's
    // destructor call it.
    m_session->work.reset();
}

}  // namespace qm462::results
