/*
 * Opens and binds a UDP socket, then loops until a stop signal or the deadline. Each pass sends
 * any flood reports that are due, waits briefly for one datagram, logs it and sends SimUnit's
 * answer back to the sender. The last sender that got an answer becomes the requester of the
 * flood. The receive time-out is recomputed on each pass so the loop wakes for the next report or
 * the deadline.
 */
#include "sim/run_unit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/datagram_text.hpp"
#include "platform/network_session.hpp"
#include "platform/udp_socket.hpp"
#include "sim/log_line.hpp"
#include "platform/stop_signal.hpp"
#include "sim/unit.hpp"

namespace qm462::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one receive may block, so that a stop is noticed promptly.
constexpr milliseconds kLongestWait{50};
// A flood that fell this far behind skips ahead instead of sending a burst.
constexpr std::chrono::seconds kMostBehind{1};
// Due reports sent before the socket is read again.
constexpr int kMostPerBatch = 256;

void PrintLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int RunUnit(const SimOptions& options)
{
    const platform::Ipv4Endpoint local{options.address, options.port};

    const platform::NetworkSession network;
    if (network.Error() != 0) {
        std::fprintf(stderr, "qm462-sim: cannot start Windows Sockets (error %d)\n", network.Error());
        return 1;
    }
    int openError = 0;
    platform::UdpSocket socket = platform::UdpSocket::Open(openError);
    if (!socket.IsValid()) {
        std::fprintf(stderr, "qm462-sim: cannot open a UDP socket (error %d)\n", openError);
        return 1;
    }
    if (!socket.Bind(local)) {
        std::fprintf(stderr, "qm462-sim: cannot bind %s: in use, or not an address of this machine\n",
                     EndpointText(local).c_str());
        return 2;
    }
    platform::InstallStopHandlers();
    PrintLine("qm462-sim: unit " + PrintableText(options.unitId) + " listening on " + EndpointText(local));

    SimUnit unit(options);
    const bool flood = options.floodRate > 0;
    // One report every 1/rate seconds in clock ticks, e.g. 10 ms at rate 100; at least one tick,
    // so a very high rate still advances nextFlood.
    const auto floodStep =
        std::max(Clock::duration{1},
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.floodRate)));
    std::optional<Clock::time_point> deadline;
    if (options.durationSeconds > 0) {
        deadline = Clock::now() +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.durationSeconds));
    }

    std::optional<platform::Ipv4Endpoint> requester;
    Clock::time_point nextFlood{};
    milliseconds timeout{-1};
    std::vector<char> buffer(65536);
    unsigned long long received = 0;
    unsigned long long sent = 0;

    while (!platform::StopRequested()) {
        Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) {
            break;
        }
        // A steady schedule: every report has its due time, and all that are
        // due go out together when the loop was held up.
        if (flood && requester) {
            // At most kMostPerBatch reports per pass, so a backlog cannot leave the socket unread:
            // at rate 100000, a 50 ms stall leaves 5000 due, sent 256 per pass.
            for (int batch = 0; nextFlood <= now && batch < kMostPerBatch; ++batch) {
                socket.SendTo(unit.QualityReport(), *requester);
                nextFlood += floodStep;
                ++sent;
            }
            // Once more than kMostBehind late, the schedule restarts from now and the rest of the
            // backlog is dropped.
            if (now - nextFlood > kMostBehind) {
                nextFlood = now;
            }
        }

        milliseconds wait = kLongestWait;
        if (flood && requester) {
            // Rounded up so the wake-up is not before the due time; a report already due gives 0
            // or less, which is raised to 1 ms below.
            wait = std::min(wait, std::chrono::ceil<milliseconds>(nextFlood - now));
        }
        if (deadline) {
            wait = std::min(wait, std::chrono::ceil<milliseconds>(*deadline - now));
        }
        // A zero time-out would mean no time-out at all.
        wait = std::max(wait, milliseconds{1});
        if (wait != timeout) {
            socket.SetReceiveTimeout(wait);
            timeout = wait;
        }

        platform::Ipv4Endpoint from;
        const int length = socket.ReceiveFrom(buffer, from);
        // A negative length means nothing arrived in time, or an error; the loop goes round to
        // check the stop, the deadline and the flood again.
        if (length < 0) {
            continue;
        }
        ++received;
        const std::span<const char> datagram(buffer.data(), static_cast<std::size_t>(length));
        if (!options.quiet) {
            PrintLine(ReceivedLine(std::chrono::system_clock::now(), from, datagram));
        }
        const std::string reply = unit.Answer(platform::DatagramText(datagram));
        if (reply.empty()) {
            continue;
        }
        socket.SendTo(reply, from);
        ++sent;
        // Flooding starts one step after the first answer; otherwise nextFlood would still be the
        // clock's epoch and a full batch would go out at once.
        if (flood && !requester) {
            nextFlood = Clock::now() + floodStep;
        }
        // Only answered datagrams change the requester, so the flood follows whoever last got a
        // reply.
        requester = from;
    }

    PrintLine("qm462-sim: stopped after " + std::to_string(received) + " datagrams received, " + std::to_string(sent) +
              " sent");
    return 0;
}

}  // namespace qm462::sim
