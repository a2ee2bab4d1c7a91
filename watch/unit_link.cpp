#include "watch/unit_link.hpp"

#include <algorithm>
#include <thread>

namespace qm462::watch {

void EventQueue::Push(LinkEvent event)
{
    bool wasEmpty = false;
    {
        const std::lock_guard lock(m_lock);
        wasEmpty = m_events.empty();
        m_events.push_back(std::move(event));
    }
    if (wasEmpty) {
        m_arrived.notify_one();
    }
}

void EventQueue::WaitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_lock);
    if (!m_events.empty() || !m_arrived.wait_until(lock, deadline, [this] { return !m_events.empty(); })) {
        return;
    }
    // The units answer one tick a moment apart: the first reply waits a
    // little for the others, so that one pass of the loop takes them all.
    lock.unlock();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kGather, std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {})));
}

std::vector<LinkEvent> EventQueue::TakeAll()
{
    std::vector<LinkEvent> taken;
    const std::lock_guard lock(m_lock);
    taken.swap(m_events);
    return taken;
}

}  // namespace qm462::watch
