#include "watch/unit_link.hpp"

namespace qm462::watch {

void EventQueue::Push(LinkEvent event)
{
    const std::lock_guard lock(m_lock);
    m_events.push_back(std::move(event));
}

std::vector<LinkEvent> EventQueue::TakeAll()
{
    std::vector<LinkEvent> taken;
    const std::lock_guard lock(m_lock);
    taken.swap(m_events);
    return taken;
}

}  // namespace qm462::watch
