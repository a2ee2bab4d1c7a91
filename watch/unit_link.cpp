#include "watch/unit_link.hpp"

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
    m_arrived.wait_until(lock, deadline, [this] { return !m_events.empty(); });
}

std::vector<LinkEvent> EventQueue::TakeAll()
{
    std::vector<LinkEvent> taken;
    const std::lock_guard lock(m_lock);
    taken.swap(m_events);
    return taken;
}

}  // namespace qm462::watch
