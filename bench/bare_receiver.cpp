// The platform's limit for the monitor benchmark: a Windows program that does
// nothing but receive and acknowledge. One UDP socket sends one request to the
// unit (so that bench/unit_load starts its flood), then for SECONDS answers
// every datagram with the same "ack" text the monitor sends, as soon as the
// socket has it: the same event-driven wait as the monitor's receive thread,
// and no display at all.
// Usage: bare_receiver UNIT-ADDRESS SECONDS
// Prints "ready" once the request is sent and, at the end, one line of
// KEY=VALUE pairs (received, acked, per_s).
#include <winsock2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>

#include "codec/messages.hpp"
#include "platform/receive_wait.hpp"
#include "platform/udp_socket.hpp"

namespace {

using qm462::platform::Ipv4Endpoint;
using qm462::platform::ReceiveWait;
using qm462::platform::UdpSocket;

constexpr std::uint16_t kUnitPort = 5000;

// Windows Sockets for the life of the program.
class WinsockSession {
public:
    WinsockSession()
    {
        WSADATA data;
        m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession()
    {
        if (m_started) {
            ::WSACleanup();
        }
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    bool Started() const { return m_started; }

private:
    bool m_started = false;
};

// The integer after "msg_id": in a unit's text (0 when there is none).
std::int32_t MsgId(std::string_view text)
{
    constexpr std::string_view key = R"("msg_id":)";
    const auto at = text.find(key);
    return at == std::string_view::npos ? 0 : std::atoi(text.data() + at + key.size());
}

struct Counts {
    long long received = 0;
    long long acked = 0;
};

// Until the stop: take every queued datagram from the unit and acknowledge it.
void ReceiveAndAcknowledge(const UdpSocket& socket, ReceiveWait& wait, Ipv4Endpoint unit, Counts& counts)
{
    char buffer[512];
    qm462::MessageBuffer ack;
    std::int32_t nextId = 1;
    while (wait.Wait(true) != ReceiveWait::Event::Stopped) {
        for (;;) {
            Ipv4Endpoint from;
            const int n = socket.ReceiveFrom(std::span(buffer, sizeof buffer - 1), from);
            if (n == UdpSocket::kNothing) {
                break;
            }
            if (n == UdpSocket::kLost || from.address != unit.address) {
                continue;
            }
            ++counts.received;
            const std::string_view text(buffer, static_cast<std::size_t>(n));
            if (text.find(R"("msg":"ack")") != std::string_view::npos) {
                continue;  // an acknowledgement is never acknowledged
            }
            socket.SendTo(qm462::FormatAck(ack, nextId++, MsgId(text)), unit);
            ++counts.acked;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("Usage: bare_receiver UNIT-ADDRESS SECONDS\n", stderr);
        return 2;
    }
    const WinsockSession winsock;
    Ipv4Endpoint unit{::inet_addr(argv[1]), kUnitPort};
    const double seconds = std::atof(argv[2]);
    int error = 0;
    UdpSocket socket = UdpSocket::Open(error);
    if (!winsock.Started() || !socket.IsValid() || unit.address == INADDR_NONE) {
        std::fprintf(stderr, "bare_receiver: no socket (error %d) or a bad address\n", error);
        return 1;
    }
    ReceiveWait wait;
    wait.Watch(socket);
    qm462::MessageBuffer request;
    socket.SendTo(qm462::FormatDevFind(request, 0), unit);
    std::puts("ready");
    std::fflush(stdout);

    Counts counts;
    const auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] { ReceiveAndAcknowledge(socket, wait, unit, counts); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    wait.Stop();
    receiver.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("received=%lld acked=%lld per_s=%.1f\n", counts.received, counts.acked,
                static_cast<double>(counts.acked) / elapsed);
    return 0;
}
