// A load generator that plays one tuner unit for the monitor benchmark.
// It answers the monitor's polls like a unit and, once asked anything, sends
// fm_quality reports at a fixed rate. Every report carries a sequence number
// as its msg_id, as channel 1's RSSI and as channel 4's stereo text, so that
// the monitor's acknowledgement ("ack_msg_id") and the text it shows can each
// be matched to the moment the report was sent.
//
// Usage: unit_load --address A [--rate R] [--pairs P] [--duration S]
//                  [--linger S] [--sent-log FILE] [--rcvbuf BYTES]
//   --rate R      unsolicited reports per second (0: answer polls only)
//   --pairs P     P times a second a report and, right behind it, an fm_freq;
//                 pair_ack_* time the fm_freq from its send to its ack, which
//                 shows whether the report's handling holds the next ack back
//   --duration S  seconds of sending, counted from the first request
//   --linger S    afterwards keep counting acknowledgements until none came
//                 for 1 s, at most S seconds (default 30)
//   --sent-log    one line "SEQ UNIX-MICROSECONDS" per report sent
//   --rcvbuf      the socket's receive buffer (as root beyond the system's
//                 limit), so that the unit itself drops nothing
// Prints one summary line of KEY=VALUE pairs on exit; accepted_per_s counts
// the reports acknowledged over the sending time plus the time the monitor
// took to work off what was still queued when sending stopped (drain_s).
// It also checks what the monitor sent: ids counts its datagrams, id_gaps the
// identifiers that never arrived between the first and the last one seen,
// id_disorder those that came lower than one before, dup_acks the
// acknowledgements of a datagram acknowledged before, and rx_drops what this
// unit's own socket dropped (SO_RXQ_OVFL): with rx_drops 0 a gap is the
// monitor's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers other than reports carry ids from here on, so that their
// acknowledgements are not mistaken for a report's.
constexpr long long kOtherIds = 2000000000;
// The second datagram of each pair: below kOtherIds, above any report's seq.
constexpr long long kPairIds = 1500000000;
// A flood that fell behind sends at most this many due reports at once.
constexpr int kMostPerBatch = 64;

struct Options {
    std::string address = "127.0.0.11";
    double rate = 0;
    double pairs = 0;
    double duration = 10;
    double linger = 30;
    std::string sentLog;
    int rcvbuf = 0;
};

long long UnixUs()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "unit_load: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--address") {
            o.address = value();
        } else if (a == "--rate") {
            o.rate = std::atof(value().c_str());
        } else if (a == "--pairs") {
            o.pairs = std::atof(value().c_str());
        } else if (a == "--duration") {
            o.duration = std::atof(value().c_str());
        } else if (a == "--linger") {
            o.linger = std::atof(value().c_str());
        } else if (a == "--sent-log") {
            o.sentLog = value();
        } else if (a == "--rcvbuf") {
            o.rcvbuf = std::atoi(value().c_str());
        } else {
            std::fprintf(stderr, "unit_load: unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

// The text after "KEY": up to the next comma or closing brace.
std::optional<long long> IntField(const std::string& text, const char* key)
{
    const std::string quoted = std::string("\"") + key + "\":";
    const auto at = text.find(quoted);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::atoll(text.c_str() + at + quoted.size());
}

std::string Report(long long seq)
{
    const std::string s = std::to_string(seq);
    return "{\"msg\":\"fm_quality\",\"msg_id\":" + s + ",\"rssi\":[" + s + ",-52,-61,-75],\"snr\":[30,28,25,20]," +
           "\"multipath\":[1,2,3,4],\"valid\":[1,1,1,1],\"pilot\":[1,0,1,1],\"stereo\":[1,0,1," + s + "]}";
}

std::string Frequencies(long long id)
{
    return "{\"msg\":\"fm_freq\",\"msg_id\":" + std::to_string(id) + ",\"freq\":[98500,87500,104300,108000]}";
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = Parse(argc, argv);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5000);
    if (::inet_pton(AF_INET, o.address.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "unit_load: cannot bind %s:5000\n", o.address.c_str());
        return 2;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
        std::fprintf(stderr, "unit_load: cannot count the socket's drops (SO_RXQ_OVFL): %s\n", std::strerror(errno));
        return 2;
    }
    if (o.rcvbuf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &o.rcvbuf, sizeof o.rcvbuf) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf) != 0) {
        std::fprintf(stderr, "unit_load: cannot set the receive buffer to %d bytes: %s\n", o.rcvbuf,
                     std::strerror(errno));
        return 2;
    }
    FILE* sentLog = o.sentLog.empty() ? nullptr : std::fopen(o.sentLog.c_str(), "w");
    std::printf("unit_load: listening on %s:5000\n", o.address.c_str());
    std::fflush(stdout);

    // Sequence numbers differ from run to run, so acknowledgements of an
    // earlier run's reports, still queued in the monitor, are not counted.
    const long long firstSeq = 1 + (UnixUs() / 1000) % 1000000 * 1000;
    long long nextSeq = firstSeq;
    std::unordered_map<long long, Clock::time_point> sentAt;
    std::vector<double> ackMs;
    std::unordered_map<long long, Clock::time_point> pairSentAt;
    std::vector<double> pairAckMs;
    long long nextPairId = kPairIds;
    Clock::time_point nextPair{};
    std::optional<sockaddr_in> requester;
    std::optional<Clock::time_point> start;
    Clock::time_point nextSend{};
    Clock::time_point lastAck{};
    long long reports = 0, acks = 0, polls = 0, strayAcks = 0;
    // What the monitor sent: its identifiers in order, each acknowledgement once.
    std::optional<long long> lastMonitorId;
    long long monitorIds = 0, idGaps = 0, idDisorder = 0, dupAcks = 0;
    std::unordered_set<long long> ackedIds;
    std::uint32_t rxDrops = 0;
    const auto pairStep =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(o.pairs, 1e-3)));
    const auto step =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(o.rate, 1e-3)));
    const auto sendDuration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    const auto lingerMax = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.linger));
    const auto startWaitMax = 60s;
    const auto born = Clock::now();

    auto sendReport = [&](const sockaddr_in& to) {
        const long long seq = nextSeq++;
        const std::string text = Report(seq);
        const auto now = Clock::now();
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        sentAt.emplace(seq, now);
        ++reports;
        if (sentLog) {
            std::fprintf(sentLog, "%lld %lld\n", seq, UnixUs());
        }
    };

    char buffer[2048];
    for (;;) {
        const auto now = Clock::now();
        if (!start && now - born > startWaitMax) {
            break;
        }
        const bool sending = start && now - *start < sendDuration;
        if (start && !sending) {
            // Lingering: the monitor may still be working through its backlog.
            if (now - (*start + sendDuration) > lingerMax || (now - std::max(lastAck, *start + sendDuration) > 1s)) {
                break;
            }
        }
        if (sending && o.rate > 0 && requester) {
            for (int i = 0; nextSend <= now && i < kMostPerBatch; ++i) {
                sendReport(*requester);
                nextSend += step;
            }
            if (now - nextSend > 1s) {
                nextSend = now;
            }
        }
        if (sending && o.pairs > 0 && requester && nextPair <= now) {
            sendReport(*requester);
            const long long id = nextPairId++;
            const std::string second = Frequencies(id);
            pairSentAt.emplace(id, Clock::now());
            ::sendto(fd, second.data(), second.size(), 0, reinterpret_cast<const sockaddr*>(&*requester),
                     sizeof *requester);
            nextPair = std::max(nextPair + pairStep, now);
        }
        // Sleep until the next send is due (to the microsecond: a flood must
        // not spin, the unit would take a core from the monitor it measures).
        auto wakeAt = Clock::now() + 50ms;
        if (sending && requester) {
            if (o.rate > 0) {
                wakeAt = std::min(wakeAt, nextSend);
            }
            if (o.pairs > 0) {
                wakeAt = std::min(wakeAt, nextPair);
            }
        }
        const auto waitNs =
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - Clock::now()).count());
        const timespec wait{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        if (::ppoll(&p, 1, &wait, nullptr) <= 0) {
            continue;
        }
        sockaddr_in from{};
        iovec io{buffer, sizeof buffer - 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n < 0) {
            continue;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::memcpy(&rxDrops, CMSG_DATA(c), sizeof rxDrops);  // the socket's running count
            }
        }
        const std::string text(buffer, static_cast<size_t>(n));
        const auto received = Clock::now();
        if (const auto monitorId = IntField(text, "msg_id")) {
            ++monitorIds;
            if (lastMonitorId && *monitorId <= *lastMonitorId) {
                ++idDisorder;
            } else {
                if (lastMonitorId) {
                    idGaps += *monitorId - *lastMonitorId - 1;
                }
                lastMonitorId = monitorId;
            }
        }
        if (text.find("\"msg\":\"ack\"") != std::string::npos) {
            const auto id = IntField(text, "ack_msg_id");
            if (id && !ackedIds.insert(*id).second) {
                ++dupAcks;
                continue;
            }
            const auto pair = id ? pairSentAt.find(*id) : pairSentAt.end();
            if (pair != pairSentAt.end()) {
                pairAckMs.push_back(std::chrono::duration<double, std::milli>(received - pair->second).count());
                pairSentAt.erase(pair);
                lastAck = received;
                continue;
            }
            const auto found = id ? sentAt.find(*id) : sentAt.end();
            if (found != sentAt.end()) {
                ackMs.push_back(std::chrono::duration<double, std::milli>(received - found->second).count());
                sentAt.erase(found);
                ++acks;
                lastAck = received;
            } else if (!id || *id < kOtherIds) {
                ++strayAcks;
            }
            continue;
        }
        // A request: answer it to where it came from, as a unit does.
        ++polls;
        if (!start) {
            start = received;
            nextSend = received + step;
            nextPair = received + pairStep;
        }
        requester = from;
        const long long id = IntField(text, "msg_id").value_or(0);
        std::string reply;
        if (text.find("\"dev_find\"") != std::string::npos) {
            reply = "{\"msg\":\"dev_info\",\"msg_id\":" + std::to_string(kOtherIds + id) +
                    ",\"unit_id\":\"LOAD-1\",\"firmware\":10020030}";
        } else if (text.find("\"get_fm_freq\"") != std::string::npos) {
            reply = "{\"msg\":\"fm_freq\",\"msg_id\":" + std::to_string(kOtherIds + id) +
                    ",\"freq\":[98500,87500,104300,108000]}";
        } else if (text.find("\"get_fm_quality\"") != std::string::npos && sending) {
            sendReport(from);
        }
        if (!reply.empty()) {
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
    }
    if (sentLog) {
        std::fclose(sentLog);
    }
    const double sendSeconds = start ? std::min(Seconds(Clock::now() - *start), o.duration) : 0;
    const double drainSeconds =
        start && lastAck > *start + sendDuration ? Seconds(lastAck - (*start + sendDuration)) : 0;
    std::printf(
        "offered_per_s=%.1f accepted_per_s=%.1f reports=%lld acks=%lld lost_pct=%.1f "
        "ack_p50_ms=%.1f ack_p99_ms=%.1f ack_max_ms=%.1f drain_s=%.2f polls=%lld stray_acks=%lld\n",
        sendSeconds > 0 ? static_cast<double>(reports) / sendSeconds : 0,
        sendSeconds > 0 ? static_cast<double>(acks) / (sendSeconds + drainSeconds) : 0, reports, acks,
        reports > 0 ? 100.0 * static_cast<double>(reports - acks) / static_cast<double>(reports) : 0,
        Percentile(ackMs, 0.5), Percentile(ackMs, 0.99), Percentile(ackMs, 1.0), drainSeconds, polls, strayAcks);
    std::printf("ids=%lld id_gaps=%lld id_disorder=%lld dup_acks=%lld rx_drops=%u\n", monitorIds, idGaps, idDisorder,
                dupAcks, rxDrops);
    if (o.pairs > 0) {
        std::printf("pairs=%lld pair_acks=%zu pair_ack_p50_ms=%.2f pair_ack_p99_ms=%.2f pair_ack_max_ms=%.2f\n",
                    nextPairId - kPairIds, pairAckMs.size(), Percentile(pairAckMs, 0.5), Percentile(pairAckMs, 0.99),
                    Percentile(pairAckMs, 1.0));
    }
    return start ? 0 : 1;
}
