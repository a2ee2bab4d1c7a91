#include "live_watch.hpp"

#include <pqxx/pqxx>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>

#include "results/live_state.hpp"
#include "results/store.hpp"

namespace qm462::board {
namespace {

using Clock = std::chrono::steady_clock;

results::UtcTime Now()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Tells whether the live rows may have changed since the last call.
class ChangeSignal {
public:
    virtual ~ChangeSignal() = default;
    // Waits at most `wait`.
    virtual bool Changed(std::chrono::milliseconds wait) = 0;
};

class SqliteSignal final : public ChangeSignal {
public:
    explicit SqliteSignal(results::DbConnection& db) : m_db(db) {}
    bool Changed(std::chrono::milliseconds wait) override
    {
        std::this_thread::sleep_for(wait);
        // Changes when another connection committed to the file.
        const std::int64_t version = m_db.Query("PRAGMA data_version", {}).front().front().Int();
        const bool changed = version != m_version;
        m_version = version;
        return changed;
    }

private:
    results::DbConnection& m_db;
    std::int64_t m_version = -1;
};

class PostgresSignal final : public ChangeSignal {
public:
    explicit PostgresSignal(const results::StoreTarget& target) : m_connection(target.location), m_receiver(*this) {}
    bool Changed(std::chrono::milliseconds wait) override
    {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        m_connection.await_notification(us / 1000000, us % 1000000);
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

LiveWatch::LiveWatch(results::StoreTarget target, LiveWatchTimes times, Changed changed)
    : m_target(std::move(target)), m_times(times), m_changed(std::move(changed))
{
    m_thread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

LiveWatch::~LiveWatch()
{
    m_thread.request_stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void LiveWatch::Run(const std::stop_token& stop)
{
    while (!stop.stop_requested()) {
        try {
            const auto store = results::Store::OpenReadOnly(m_target);
            std::unique_ptr<ChangeSignal> signal;
            if (m_target.backend == results::Backend::Postgres) {
                signal = std::make_unique<PostgresSignal>(m_target);  // listening before the first read
            } else {
                signal = std::make_unique<SqliteSignal>(store->Db());
            }
            // After a failure the streams get the whole state again: what
            // changed meanwhile is not known.
            LiveChanges changes;
            auto lastRead = Clock::time_point{};
            bool changed = true;
            while (!stop.stop_requested()) {
                if (changed || Clock::now() - lastRead >= m_times.reread) {
                    lastRead = Clock::now();
                    if (auto update = changes.Next(results::ReadLive(store->Db()), Now())) {
                        m_changed(std::move(*update));
                    }
                }
                changed = signal->Changed(m_times.poll);
            }
        } catch (const std::exception& error) {
            std::cerr << "qm462-board: live rows: " << results::Redact(error.what(), m_target.secrets) << std::endl;
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, m_times.retry, [] { return false; });
        }
    }
}

}  // namespace qm462::board
