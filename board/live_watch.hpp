#pragma once
// Watches the live rows on a thread of its own and hands over what changed
// (live_changes.hpp) whenever something did: told by PostgreSQL (LISTEN
// qm462_live) or seen in SQLite's data_version, polled; read again every
// `reread` in any case, so that a unit turning silent shows without a change
// in the store.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "live_changes.hpp"
#include "results/store_target.hpp"

namespace qm462::board {

struct LiveWatchTimes {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds reread{2000};
    std::chrono::milliseconds retry{1000};  // after the store failed
};

class LiveWatch {
public:
    // `changed` is called on the watch's thread.
    using Changed = std::function<void(LiveUpdate update)>;
    LiveWatch(results::StoreTarget target, LiveWatchTimes times, Changed changed);
    ~LiveWatch();  // stops and joins
    LiveWatch(const LiveWatch&) = delete;
    LiveWatch& operator=(const LiveWatch&) = delete;

private:
    void Run(const std::stop_token& stop);

    results::StoreTarget m_target;
    LiveWatchTimes m_times;
    Changed m_changed;
    std::jthread m_thread;
};

}  // namespace qm462::board
