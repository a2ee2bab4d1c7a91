#include "platform/stop_signal.hpp"

#include <atomic>
#include <csignal>

namespace qm462::platform {
namespace {

// Lock-free, so that it may be set from a signal handler (on Windows the
// handler runs on a thread of its own).
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int) { g_stop.store(true); }

}  // namespace

void InstallStopHandlers()
{
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
#ifdef SIGHUP
    std::signal(SIGHUP, OnStopSignal);  // a closed terminal or SSH session
#endif
#ifdef SIGBREAK
    std::signal(SIGBREAK, OnStopSignal);  // Ctrl+Break in a Windows console
#endif
}

bool StopRequested() { return g_stop.load(); }

}  // namespace qm462::platform
