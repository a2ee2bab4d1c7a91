#pragma once
// What a receive thread sleeps on: its socket becoming readable, a one-shot
// wake-up, or the stop signal, which stays set. No time-out polling: an idle
// thread costs nothing until one of the three happens.

#include <atomic>
#include <memory>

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
    struct Signals;  // the system's objects, one owner each (receive_wait_posix.cpp / receive_wait_win.cpp)

    std::atomic<bool> m_stopped{false};
    std::unique_ptr<Signals> m_signals;
};

}  // namespace qm462::platform
