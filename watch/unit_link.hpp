#pragma once
// One unit's tuner link, with a consumer that only queues the link's replies
// for the main thread: the receive thread never waits on file writing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <variant>
#include <vector>

#include "link/tuner_link.hpp"

namespace qm462::watch {

struct LinkEvent {
    std::size_t unit = 0;  // index of the unit in the command line's order
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
    std::variant<UnitInfo, Frequencies, QualityReport, NotTaken> reply;
};

// Filled by every link's receive thread, emptied by the main thread.
class EventQueue {
public:
    void Push(LinkEvent event);
    std::vector<LinkEvent> TakeAll();
    // Returns when an event is waiting (after kGather for those that come
    // with it), or at `deadline`: a reply is taken up as it comes rather than
    // at the main loop's next step.
    void WaitUntil(std::chrono::steady_clock::time_point deadline);
    static constexpr std::chrono::milliseconds kGather{2};

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<LinkEvent> m_events;
};

class UnitLink final : public LinkConsumer {
public:
    // The watch holds the unit to every request it sends: it asks again for
    // "dev_info" and takes only the quality reports it asked for.
    UnitLink(std::size_t unit, EventQueue& queue) : m_unit(unit), m_queue(queue)
    {
        m_link.SetOptions({.resendFind = true, .askedReportsOnly = true});
    }
    ~UnitLink() { m_link.Close(); }  // before the members the receive thread uses go
    UnitLink(const UnitLink&) = delete;
    UnitLink& operator=(const UnitLink&) = delete;

    // Main thread only, as the link requires.
    TunerLink& Link() { return m_link; }

    // Receive thread.
    void UnitInfoReceived(const UnitInfo& info) override { Queue(info); }
    void FrequenciesReceived(const Frequencies& freq) override { Queue(freq); }
    void QualityReceived(const QualityReport& report) override { Queue(report); }
    void ReplyNotTaken(NotTaken why) override { Queue(why); }

private:
    template <typename Reply>
    void Queue(const Reply& reply)
    {
        m_queue.Push({m_unit, std::chrono::system_clock::now(), std::chrono::steady_clock::now(), reply});
    }

    std::size_t m_unit;
    EventQueue& m_queue;
    TunerLink m_link{*this};  // last: closed first
};

}  // namespace qm462::watch
