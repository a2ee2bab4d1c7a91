#include "platform/stop_signal.hpp"

#include <atomic>
#include <csignal>

namespace qm462::platform {
namespace {

// Lock-free, so that it may be set from a signal handler (on Windows the
// handler runs on a thread of its own).
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int)
{
    g_stop.store(true);
}

}  // namespace

void InstallStopHandlers()
{
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() { return g_stop.load(); }

}  // namespace qm462::platform
