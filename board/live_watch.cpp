#include "live_watch.hpp"

#include <pqxx/pqxx>

#include <algorithm>
#include <iostream>
#include <optional>

#include "api.hpp"
#include "results/live_state.hpp"
#include "results/store.hpp"
#include "store_file.hpp"

namespace qm462::board {
namespace {

using Clock = std::chrono::steady_clock;

results::UtcTime Now()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// One line: libpq's messages span several.
std::string OneLine(std::string text)
{
    for (char& c : text) {
        c = (c == '\n' || c == '\t') ? ' ' : c;
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

void SleepFor(const std::stop_token& stop, std::chrono::milliseconds wait)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, wait, [] { return false; });
}

// Tells whether the live rows may have changed since the last call.
class ChangeSignal {
public:
    virtual ~ChangeSignal() = default;
    // Waits at most `wait`; throws when the store failed.
    virtual bool Changed(std::chrono::milliseconds wait) = 0;
};

class SqliteSignal final : public ChangeSignal {
public:
    SqliteSignal(results::DbConnection& db, const StoreFile& file) : m_db(db), m_file(file) {}
    bool Changed(std::chrono::milliseconds wait) override
    {
        std::this_thread::sleep_for(wait);
        m_file.Check();
        // Changes when another connection committed to the file.
        const std::int64_t version = m_db.Query("PRAGMA data_version", {}).front().front().Int();
        const bool changed = version != m_version;
        m_version = version;
        return changed;
    }

private:
    results::DbConnection& m_db;
    const StoreFile& m_file;
    std::int64_t m_version = -1;
};

// The listening connection breaks when the server stops or is killed
// (await_notification throws), and by its keepalives when the server is
// gone from the network without a word.
class PostgresSignal final : public ChangeSignal {
public:
    explicit PostgresSignal(const results::StoreTarget& target) : m_connection(target.location), m_receiver(*this) {}
    bool Changed(std::chrono::milliseconds wait) override
    {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        m_connection.await_notification(us / 1000000, us % 1000000);
        if (!m_connection.is_open()) {
            throw pqxx::broken_connection("the listening connection closed");
        }
        return std::exchange(m_told, false);
    }

private:
    class Receiver final : public pqxx::notification_receiver {
    public:
        explicit Receiver(PostgresSignal& signal)
            : pqxx::notification_receiver(signal.m_connection, "qm462_live"), m_signal(signal)
        {}
        void operator()(const std::string&, int) override { m_signal.m_told = true; }

    private:
        PostgresSignal& m_signal;
    };

    pqxx::connection m_connection;
    bool m_told = false;
    Receiver m_receiver;
};

}  // namespace

results::StoreTarget Watched(results::StoreTarget target)
{
    if (target.backend != results::Backend::Postgres) {
        return target;
    }
    // A server gone from the network sends no reset: keepalives find an idle
    // connection dead in ~5 s, tcp_user_timeout one with a query unanswered.
    constexpr std::pair<std::string_view, std::string_view> kOptions[] = {
        {"keepalives", "1"},       {"keepalives_idle", "2"},     {"keepalives_interval", "1"},
        {"keepalives_count", "3"}, {"tcp_user_timeout", "5000"}, {"connect_timeout", "3"}};
    std::string& url = target.location;
    const std::size_t query = url.find('?');
    const std::string given = query == std::string::npos ? "" : "&" + url.substr(query + 1);
    for (const auto& [name, value] : kOptions) {
        if (given.find("&" + std::string(name) + "=") == std::string::npos) {
            url += (url.find('?') == std::string::npos ? "?" : "&") + std::string(name) + "=" + std::string(value);
        }
    }
    return target;
}

LiveWatch::LiveWatch(results::StoreTarget target, LiveWatchTimes times, Changed changed, Health health,
                     std::shared_ptr<RowClock> rows)
    : m_target(Watched(std::move(target))),
      m_times(times),
      m_changed(std::move(changed)),
      m_health(std::move(health)),
      m_rows(rows ? std::move(rows) : std::make_shared<RowClock>()),
      m_state(times.stall)
{
    m_thread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    if (m_health) {
        m_teller = std::jthread([this](const std::stop_token& stop) { Tell(stop); });
    }
}

LiveWatch::~LiveWatch()
{
    for (std::jthread* thread : {&m_teller, &m_thread}) {
        thread->request_stop();
        if (thread->joinable()) {
            thread->join();
        }
    }
}

void LiveWatch::Tell(const std::stop_token& stop)
{
    while (!stop.stop_requested()) {
        if (m_state.Known()) {
            m_health(WireJson(m_state.Json(Now(), Clock::now())));
        }
        std::unique_lock lock(m_tellMutex);
        m_tellNow.wait_for(lock, stop, m_times.health, [this] { return m_tellPending; });
        m_tellPending = false;
    }
}

void LiveWatch::Failed(const std::string& problem, const std::string& reason)
{
    const bool wasOk = m_state.Ok();
    m_state.Failed(problem, reason, Now());
    if (problem + reason != m_logged) {
        m_logged = problem + reason;
        std::cerr << "qm462-board: live rows: " << problem << ": " << reason << std::endl;
    }
    if (wasOk) {
        const std::lock_guard lock(m_tellMutex);
        m_tellPending = true;
        m_tellNow.notify_all();
    }
}

void LiveWatch::Run(const std::stop_token& stop)
{
    std::chrono::milliseconds wait{0};
    while (!stop.stop_requested()) {
        try {
            Watch(stop, wait);
        } catch (const StoreFileGone& gone) {
            Failed(gone.Problem(), gone.what());
        } catch (const std::exception& error) {
            Failed(m_target.backend == results::Backend::Postgres ? "the store is unreachable"
                                                                  : "the store cannot be read",
                   OneLine(results::Redact(error.what(), m_target.secrets)));
        }
        // A file is looked for at each poll (one that comes back is read
        // within it); a server that still fails is tried less and less often.
        wait = m_target.backend == results::Backend::Sqlite ? m_times.poll
                                                            : std::clamp(wait * 2, m_times.poll, m_times.retry);
        SleepFor(stop, wait);
    }
}

void LiveWatch::Watch(const std::stop_token& stop, std::chrono::milliseconds& wait)
{
    m_state.Begin(Now(), Clock::now());
    std::optional<StoreFile> file;
    if (m_target.backend == results::Backend::Sqlite) {
        file.emplace(m_target.location);  // before opening: the file opened is then that one or a later one
    }
    const auto store = results::Store::OpenReadOnly(m_target);
    std::unique_ptr<ChangeSignal> signal;
    if (file) {
        signal = std::make_unique<SqliteSignal>(store->Db(), *file);
    } else {
        signal = std::make_unique<PostgresSignal>(m_target);  // listening before the first read
    }
    // After a failure the streams get the whole state again: what changed
    // meanwhile is not known.
    LiveChanges changes;
    auto lastRead = Clock::time_point{};
    std::optional<Clock::time_point> silence;  // when the next running unit goes silent
    bool changed = true;
    while (!stop.stop_requested()) {
        const Clock::time_point now = Clock::now();
        if (changed || now - lastRead >= m_times.reread || (silence && now >= *silence)) {
            lastRead = now;
            m_state.Begin(Now(), lastRead);
            std::vector<results::LiveUnit> units = results::ReadLive(store->Db());
            if (file) {
                file->Check();  // the rows read were the path's
            }
            const Clock::time_point read = Clock::now();
            const QuietTimes quiet = m_rows->Quiet(units, now, read);
            silence = NextSilence(units, quiet, read);
            if (auto update = changes.Next(units, Now(), quiet)) {
                m_changed(std::move(*update));
            }
            // Healthy once the rows read are out.
            const bool wasOk = m_state.Ok();
            m_state.Good(Now());
            wait = std::chrono::milliseconds{0};
            if (!wasOk) {
                m_logged.clear();
                std::cerr << "qm462-board: live rows: read again" << std::endl;
                const std::lock_guard lock(m_tellMutex);
                m_tellPending = true;
                m_tellNow.notify_all();
            }
        }
        m_state.Begin(Now(), Clock::now());
        auto pause = m_times.poll;
        if (silence) {
            pause = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*silence - Clock::now()),
                               std::chrono::milliseconds{0}, m_times.poll);
        }
        changed = signal->Changed(pause);
        m_state.Good(Now());
    }
}

}  // namespace qm462::board
