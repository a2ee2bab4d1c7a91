// The receive thread: sleeps until a datagram, a poll tick's request, an
// address or the stop signal comes, sends what is due, then takes every
// datagram that is queued.
#include <array>
#include <exception>

#include "link/tuner_link.hpp"

namespace qm462 {
namespace {

constexpr int kDatagramsPerNotice = 16;

}  // namespace

void TunerLink::RecvLoop()
{
    // Nothing may leave the thread: an error ends the loop, and the link,
    // which could acknowledge nothing more, stops sending.
    try {
        ReceiveUntilStopped();
    } catch (const std::exception& error) {
        m_bReceiving = false;
        TellFailure(error.what());
    } catch (...) {
        m_bReceiving = false;
        TellFailure("unknown exception");
    }
}

void TunerLink::TellFailure(const char* cause) noexcept
{
    try {
        m_consumer.ReceiveFailed(cause);
    } catch (...) {
        // The consumer could not take it either; the loop has ended all the same.
    }
}

void TunerLink::ReceiveUntilStopped()
{
    std::array<char, kMaxDatagram + 1> buffer;
    for (;;) {
        // Without a socket or an address there is nothing to receive: wait
        // for the address command's wake-up, or the stop.
        const bool receiving = m_socket.IsValid() && m_addr.load() != 0;
        if (m_wait.Wait(receiving) == platform::ReceiveWait::Event::Stopped) {
            return;
        }
        SendDueRequests();
        // After a wake-up too: datagrams left queued while no address was set
        // would otherwise wait for a readiness signal that has already fired.
        if (m_socket.IsValid()) {
            DrainSocket(std::span(buffer.data(), kMaxDatagram));
        }
    }
}

void TunerLink::DrainSocket(std::span<char> buffer)
{
    // The consumer hears of the news once the queue is empty, or every few
    // datagrams of a flood: a datagram queued right behind another is
    // acknowledged before the notice costs a call into the window system.
    int sinceNotice = 0;
    while (!m_wait.Stopped()) {
        SendDueRequests();                         // a flood must not hold the poll tick's request back
        const std::uint32_t unit = m_addr.load();  // afresh for every datagram
        if (unit == 0) {
            break;
        }
        platform::Ipv4Endpoint sender;
        const int received = m_socket.ReceiveFrom(buffer, sender);
        if (received == platform::UdpSocket::kNothing) {
            break;
        }
        if (received == platform::UdpSocket::kLost && sender.address == unit) {
            TellNotTaken(NotTaken::TooLong, unit);  // only a datagram that did not fit names its sender
            continue;
        }
        if (received == platform::UdpSocket::kLost || sender.address != unit) {
            continue;  // an error report, or not our unit: nothing to report
        }
        HandleDatagram(buffer.first(static_cast<std::size_t>(received)), unit);
        if (++sinceNotice == kDatagramsPerNotice) {
            sinceNotice = 0;
            TellRepliesTaken();
        }
    }
    TellRepliesTaken();
}

void TunerLink::TellRepliesTaken()
{
    if (m_bHandled.exchange(false)) {
        m_consumer.RepliesTaken();
    }
}

}  // namespace qm462
