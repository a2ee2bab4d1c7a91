#include "platform/receive_wait.hpp"

#include <winsock2.h>

namespace qm462::platform {
namespace {

// Only if an event could not be made: a bounded wait keeps stop seen.
constexpr DWORD kFallbackMs = 10;

HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t Own(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace

ReceiveWait::ReceiveWait()
    : m_hStopEvent(Own(::CreateEventW(nullptr, TRUE, FALSE, nullptr))),
      m_hWakeEvent(Own(::CreateEventW(nullptr, FALSE, FALSE, nullptr))),
      m_hSocketEvent(Own(::WSACreateEvent()))
{
}

ReceiveWait::~ReceiveWait()
{
    for (const std::intptr_t handle : {m_hStopEvent, m_hWakeEvent, m_hSocketEvent}) {
        if (handle != 0) {
            ::CloseHandle(H(handle));
        }
    }
}

void ReceiveWait::Watch(const UdpSocket& socket)
{
    // Also makes the socket non-blocking. Before the socket has sent, it has
    // no address and FD_READ simply never comes: no busy loop on WSAEINVAL.
    m_bWatching = m_hSocketEvent != 0 &&
                  ::WSAEventSelect(static_cast<SOCKET>(socket.NativeHandle()), H(m_hSocketEvent), FD_READ) == 0;
}

void ReceiveWait::Stop()
{
    m_stopped.store(true);
    if (m_hStopEvent != 0) {
        ::SetEvent(H(m_hStopEvent));
    }
}

void ReceiveWait::Wake()
{
    if (m_hWakeEvent != 0) {
        ::SetEvent(H(m_hWakeEvent));
    }
}

ReceiveWait::Event ReceiveWait::Wait(bool withSocket)
{
    if (Stopped()) {
        return Event::Stopped;
    }
    if (m_hStopEvent == 0 || m_hWakeEvent == 0) {
        ::Sleep(kFallbackMs);
        return Stopped() ? Event::Stopped : Event::Readable;
    }
    const HANDLE handles[] = {H(m_hStopEvent), H(m_hWakeEvent), H(m_hSocketEvent)};
    const DWORD count = withSocket && m_bWatching ? 3 : 2;
    const DWORD which = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (Stopped()) {
        return Event::Stopped;
    }
    if (which == WAIT_OBJECT_0 + 2) {
        // Reset before the drain: a datagram that comes after the drain's
        // last receive sets the event again.
        ::WSAResetEvent(H(m_hSocketEvent));
        return Event::Readable;
    }
    return Event::Woken;
}

}  // namespace qm462::platform
