#pragma once
// Watches the live rows on a thread of its own and hands over what changed
// (live_changes.hpp) whenever something did: told by PostgreSQL (LISTEN
// qm462_live) or seen in SQLite's data_version, polled; read again at the
// time a running unit goes silent (row_clock.hpp), so that it shows without
// a change in the store, and every `reread` in any case. Another thread hands over the store's health
// (store_health.hpp) every `health` and at once when it changes, so that a
// page can tell a view that is current from one that is not.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "live_changes.hpp"
#include "row_clock.hpp"
#include "results/store_target.hpp"
#include "store_health.hpp"

namespace qm462::board {

struct LiveWatchTimes {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds reread{2000};
    std::chrono::milliseconds retry{2000};  // the longest wait between attempts after the store failed
    std::chrono::milliseconds health{1000};
    std::chrono::milliseconds stall{2000};  // a read taking longer says the store does not answer
};

// The target with the connection options that make a lost PostgreSQL show
// within seconds (keepalives, tcp_user_timeout, connect_timeout) where the
// URL does not set them; an SQLite target as it is.
results::StoreTarget Watched(results::StoreTarget target);

class LiveWatch {
public:
    // Both are called on the watch's threads; `health` gets the JSON text.
    using Changed = std::function<void(LiveUpdate update)>;
    using Health = std::function<void(std::string health)>;
    // `rows`: when the board saw each row change, shared with the Apis.
    LiveWatch(results::StoreTarget target, LiveWatchTimes times, Changed changed, Health health = nullptr,
              std::shared_ptr<RowClock> rows = nullptr);
    ~LiveWatch();  // stops and joins
    LiveWatch(const LiveWatch&) = delete;
    LiveWatch& operator=(const LiveWatch&) = delete;

private:
    void Run(const std::stop_token& stop);
    void Watch(const std::stop_token& stop, std::chrono::milliseconds& wait);
    void Tell(const std::stop_token& stop);
    void Failed(const std::string& problem, const std::string& reason);

    results::StoreTarget m_target;
    LiveWatchTimes m_times;
    Changed m_changed;
    Health m_health;
    std::shared_ptr<RowClock> m_rows;
    StoreHealth m_state;
    std::mutex m_tellMutex;
    std::condition_variable_any m_tellNow;
    bool m_tellPending = false;
    std::string m_logged;  // the failure last written to stderr
    std::jthread m_thread;
    std::jthread m_teller;
};

}  // namespace qm462::board
