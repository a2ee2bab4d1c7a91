#pragma once
// What a receive thread sleeps on: its socket becoming readable, a one-shot
// wake-up, or the stop signal, which stays set. No time-out polling: an idle
// thread costs nothing until one of the three happens.

#include <atomic>
#include <cstdint>

#include "platform/udp_socket.hpp"

namespace qm462::platform {

class ReceiveWait {
public:
    enum class Event { Readable, Woken, Stopped };

    ReceiveWait();
    ~ReceiveWait();
    ReceiveWait(const ReceiveWait&) = delete;
    ReceiveWait& operator=(const ReceiveWait&) = delete;

    // From now on a datagram on `socket` ends Wait(true). Makes the socket
    // non-blocking, so a drain ends with UdpSocket::kNothing.
    void Watch(const UdpSocket& socket);

    // Any thread. Stop stays set; Wake ends one Wait.
    void Stop();
    void Wake();
    bool Stopped() const { return m_stopped.load(); }

    // Receive thread only. withSocket: also wake for the watched socket.
    Event Wait(bool withSocket);

private:
    std::atomic<bool> m_stopped{false};
#ifdef _WIN32
    std::intptr_t m_hStopEvent = 0;    // manual reset: stays set
    std::intptr_t m_hWakeEvent = 0;    // auto reset: ends one wait
    std::intptr_t m_hSocketEvent = 0;  // FD_READ of the watched socket
    bool m_bWatching = false;
#else
    int m_signal = -1;  // eventfd: counts stops and wake-ups
    int m_socket = -1;  // the watched socket
#endif
};

}  // namespace qm462::platform
