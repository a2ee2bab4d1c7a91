#include <winsock2.h>

#include <utility>

#include "platform/receive_wait.hpp"

namespace qm462::platform {
namespace {

// Only if an event could not be made: a bounded wait keeps stop seen.
constexpr DWORD kFallbackMs = 10;

struct CloseEventHandle {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
struct CloseWsaEvent {
    void operator()(WSAEVENT handle) const { ::WSACloseEvent(handle); }
};

// An event handle, closed by `Close` when its owner goes.
template <class Close>
class UniqueEvent {
public:
    explicit UniqueEvent(HANDLE handle) : m_handle(handle) {}
    UniqueEvent(UniqueEvent&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    UniqueEvent& operator=(UniqueEvent&&) = delete;
    UniqueEvent(const UniqueEvent&) = delete;
    UniqueEvent& operator=(const UniqueEvent&) = delete;
    ~UniqueEvent()
    {
        if (m_handle != nullptr) {
            Close{}(m_handle);
        }
    }

    HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    HANDLE m_handle;
};

using UniqueHandle = UniqueEvent<CloseEventHandle>;  // CreateEventW
using UniqueWsaEvent = UniqueEvent<CloseWsaEvent>;   // WSACreateEvent

}  // namespace

struct ReceiveWait::Signals {
    UniqueHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};   // manual reset: stays set
    UniqueHandle wake{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // auto reset: ends one wait
    UniqueWsaEvent socket{::WSACreateEvent()};                          // FD_READ of the watched socket
    bool watching = false;
};

ReceiveWait::ReceiveWait() : m_signals(std::make_unique<Signals>()) {}

ReceiveWait::~ReceiveWait() = default;

void ReceiveWait::Watch(const UdpSocket& socket)
{
    // Also makes the socket non-blocking. Before the socket has sent, it has
    // no address and FD_READ simply never comes: no busy loop on WSAEINVAL.
    m_signals->watching = m_signals->socket && ::WSAEventSelect(static_cast<SOCKET>(socket.NativeHandle()),
                                                                m_signals->socket.Get(), FD_READ) == 0;
}

void ReceiveWait::Stop()
{
    m_stopped.store(true);
    if (m_signals->stop) {
        ::SetEvent(m_signals->stop.Get());
    }
}

void ReceiveWait::Wake()
{
    if (m_signals->wake) {
        ::SetEvent(m_signals->wake.Get());
    }
}

ReceiveWait::Event ReceiveWait::Wait(bool withSocket)
{
    if (Stopped()) {
        return Event::Stopped;
    }
    if (!m_signals->stop || !m_signals->wake) {
        ::Sleep(kFallbackMs);
        return Stopped() ? Event::Stopped : Event::Readable;
    }
    const HANDLE handles[] = {m_signals->stop.Get(), m_signals->wake.Get(), m_signals->socket.Get()};
    const DWORD count = withSocket && m_signals->watching ? 3 : 2;
    const DWORD which = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (Stopped()) {
        return Event::Stopped;
    }
    if (which == WAIT_OBJECT_0 + 2) {
        // Reset before the drain: a datagram that comes after the drain's
        // last receive sets the event again.
        ::WSAResetEvent(m_signals->socket.Get());
        return Event::Readable;
    }
    return Event::Woken;
}

}  // namespace qm462::platform
