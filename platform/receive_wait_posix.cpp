#include "platform/receive_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qm462::platform {
namespace {

// Only if the eventfd could not be made: a bounded wait keeps stop seen.
constexpr int kFallbackMs = 10;

}  // namespace

ReceiveWait::ReceiveWait() : m_signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReceiveWait::~ReceiveWait()
{
    if (m_signal >= 0) {
        ::close(m_signal);
    }
}

void ReceiveWait::Watch(const UdpSocket& socket)
{
    m_socket = static_cast<int>(socket.NativeHandle());
    ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);
}

void ReceiveWait::Stop()
{
    m_stopped.store(true);
    Wake();
}

void ReceiveWait::Wake()
{
    if (m_signal >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(m_signal, &one, sizeof one);
    }
}

ReceiveWait::Event ReceiveWait::Wait(bool withSocket)
{
    if (Stopped()) {
        return Event::Stopped;
    }
    pollfd fds[2] = {{m_signal, POLLIN, 0}, {m_socket, POLLIN, 0}};
    const nfds_t count = withSocket && m_socket >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, m_signal >= 0 ? -1 : kFallbackMs);
    if (Stopped()) {
        return Event::Stopped;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t counter = 0;
        (void)!::read(m_signal, &counter, sizeof counter);
        return Event::Woken;
    }
    // A socket error counts as readable too: the receive reports and clears it.
    return ready > 0 && count == 2 && fds[1].revents != 0 ? Event::Readable : Event::Woken;
}

}  // namespace qm462::platform
