#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/receive_wait.hpp"

namespace qm462::platform {
namespace {

// Only if the eventfd could not be made: a bounded wait keeps stop seen.
constexpr int kFallbackMs = 10;

// A file descriptor, closed when its owner goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    int Get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

struct ReceiveWait::Signals {
    UniqueFd signal{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // counts stops and wake-ups
    int socket = -1;                                            // the watched socket; its owner closes it
};

ReceiveWait::ReceiveWait() : m_signals(std::make_unique<Signals>()) {}

ReceiveWait::~ReceiveWait() = default;

void ReceiveWait::Watch(const UdpSocket& socket)
{
    m_signals->socket = static_cast<int>(socket.NativeHandle());
    ::fcntl(m_signals->socket, F_SETFL, ::fcntl(m_signals->socket, F_GETFL) | O_NONBLOCK);
}

void ReceiveWait::Stop()
{
    m_stopped.store(true);
    Wake();
}

void ReceiveWait::Wake()
{
    if (m_signals->signal.Get() >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(m_signals->signal.Get(), &one, sizeof one);
    }
}

ReceiveWait::Event ReceiveWait::Wait(bool withSocket)
{
    if (Stopped()) {
        return Event::Stopped;
    }
    const int signal = m_signals->signal.Get();
    pollfd fds[2] = {{signal, POLLIN, 0}, {m_signals->socket, POLLIN, 0}};
    const nfds_t count = withSocket && m_signals->socket >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, signal >= 0 ? -1 : kFallbackMs);
    if (Stopped()) {
        return Event::Stopped;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t counter = 0;
        (void)!::read(signal, &counter, sizeof counter);
        return Event::Woken;
    }
    // A socket error counts as readable too: the receive reports and clears it.
    return ready > 0 && count == 2 && fds[1].revents != 0 ? Event::Readable : Event::Woken;
}

}  // namespace qm462::platform
