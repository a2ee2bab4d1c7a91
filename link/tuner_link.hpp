#pragma once
// The conversation of one tuner pane with one QM-462 unit: the UDP socket,
// the poll tick, the receive thread and the eight averaging windows. It hands
// its consumer what the unit said as values. Everything but the receive
// thread runs on the consumer's own thread (the GUI thread in the monitor).
// Every datagram goes out from the receive thread: the poll tick hands its
// request over.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "codec/avg_window.hpp"
#include "codec/protocol.hpp"
#include "link/link_replies.hpp"
#include "platform/receive_wait.hpp"
#include "platform/udp_socket.hpp"

namespace qm462 {

// What a test of the unit asks of the link beyond the monitor's conversation.
// Off by default: the monitor sends and takes exactly what it always did.
struct LinkOptions {
    // Every poll tick sends "dev_find" until a "dev_info" comes: a unit that
    // powers on late, or a lost datagram, still gets identified.
    bool resendFind = false;
    // A quality report goes into the windows only as the answer to a
    // "get_fm_quality" sent and not yet answered; others reach the consumer
    // as NotTaken::Unasked.
    bool askedReportsOnly = false;
};

class TunerLink {
public:
    using SocketOpener = std::function<platform::UdpSocket(int& errorCode)>;
    // Starts the receive thread; throws std::system_error when it cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    static std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }
    // Hands one datagram to the system; a test may answer "would block".
    using DatagramSender =
        std::function<platform::SendResult(const platform::UdpSocket&, std::string_view, platform::Ipv4Endpoint)>;

    explicit TunerLink(LinkConsumer& consumer, SocketOpener openSocket = &platform::UdpSocket::Open,
                       ThreadStarter startThread = &StartThread,
                       DatagramSender sendDatagram = &platform::UdpSocket::SendTo);
    ~TunerLink();  // closes the link if it is open
    TunerLink(const TunerLink&) = delete;
    TunerLink& operator=(const TunerLink&) = delete;

    struct OpenResult {
        bool refused = false;            // the link was opened before: nothing changed
        std::optional<int> socketError;  // no socket could be made: the OS error
    };
    // Makes the socket and starts the receive thread, once in a link's life.
    // Without a socket the link stays up and idles. A thread that cannot be
    // started is not reported: the link then closes its socket and sends
    // nothing (IsReceiving false).
    OpenResult Open();
    // Before Open.
    void SetOptions(LinkOptions options) { m_options = options; }
    // False without a receive thread: it could not start, or it ended on an error.
    bool IsReceiving() const { return m_bReceiving.load(); }

    // Address command: stores the address (none keeps the one that was set),
    // makes a "dev_find" due and runs the window command; returns its result.
    // Once this returns, no reply of another address reaches the consumer.
    [[nodiscard]] bool SetAddress(std::optional<std::uint32_t> address, std::int32_t window);

    // Window command: kMinWindow to kMaxWindow resets all eight windows and
    // returns true; any other length changes nothing and returns false.
    [[nodiscard]] bool SetWindow(std::int32_t length);

    // One firing of the 500 ms timer: at most one request, which the receive
    // thread numbers and sends at once (nothing without a receive thread).
    void PollTick();

    // Tells the receive thread to stop, without waiting: closing several
    // links goes faster when all are told first.
    void RequestStop() { m_wait.Stop(); }

    // Stops the receive thread, waits for its end, then closes the socket.
    // The receive thread never waits for the consumer's thread, so this
    // returns within about the handling of one datagram.
    void Close();

    // The windows' length, for the window field's first text.
    std::int32_t WindowCapacity() const;

    // What became of the link's sends. The operator is never told (the
    // monitor never reported a send); tests and benchmarks read it.
    struct SendCounts {
        std::uint64_t failed = 0;     // a real error (no route, no socket): that identifier never went out
        std::uint64_t waitedOut = 0;  // sent after a wait for room in the socket
    };
    SendCounts Sends() const { return {m_failedSends.load(), m_waitedOutSends.load()}; }

    // One datagram accepted from the unit at `unit`, on the receive thread:
    // acknowledged (unless it is the unit's own "ack") and, while `unit` is
    // the address that is set, handed to the handler of its kind.
    // Public for the fuzz target and the handler tests.
    void HandleDatagram(std::span<const char> bytes, std::uint32_t unit);

private:
    enum class Request { Find, Quality, Freq };
    struct DueRequest {
        Request kind;
        std::uint32_t address;
    };

    void RecvLoop();
    void ReceiveUntilStopped();
    void DrainSocket(std::span<char> buffer);
    void TellRepliesTaken();
    void TellFailure(const char* cause) noexcept;
    void TellNotTaken(NotTaken why, std::uint32_t unit);
    void HandleDevInfo(const std::wstring& text, std::span<const char> bytes, std::uint32_t unit);
    void HandleFreq(const std::wstring& text, std::span<const char> bytes, std::uint32_t unit);
    void HandleQualityReport(const std::wstring& text, std::span<const char> bytes, std::uint32_t unit);
    void ResetWindows(std::int32_t length);  // with m_lock held
    // Receive thread: numbers and sends what the poll ticks handed over.
    void SendDueRequests();
    // Sends one datagram; "would block" waits for room, briefly, and sends
    // again. Whatever still fails is counted, never repeated.
    void Send(std::string_view datagram, platform::Ipv4Endpoint to);

    std::int32_t TakeMsgId() { return m_nMsgId.fetch_add(1, std::memory_order_relaxed); }
    platform::Ipv4Endpoint UnitEndpoint(std::uint32_t address) const { return {address, kUnitPort}; }

    LinkConsumer& m_consumer;
    LinkOptions m_options;
    SocketOpener m_openSocket;
    ThreadStarter m_startThread;
    DatagramSender m_sendDatagram;

    platform::ReceiveWait m_wait;  // stop signal, address and poll tick wake-ups, socket readiness
    platform::UdpSocket m_socket;
    std::atomic<std::uint32_t> m_addr{0};  // unit's IPv4 address, network byte order; 0: none
    std::atomic<std::int32_t> m_nMsgId{1};
    std::atomic<bool> m_bReceiving{false};
    bool m_bOpened = false;
    bool m_bFreqTurn = false;
    bool m_bFindPending = false;
    std::atomic<bool> m_bIdentified{false};  // a "dev_info" came since the address command
    std::int64_t m_qualityAsked = 0;         // guarded by m_lock: "get_fm_quality" sent, not yet answered
    std::atomic<bool> m_bHandled{false};     // replies handled since RepliesTaken

    std::mutex m_requestLock;  // the poll tick's hand-over
    std::vector<DueRequest> m_dueRequests;
    std::atomic<bool> m_bRequestsDue{false};
    std::atomic<std::uint64_t> m_failedSends{0};
    std::atomic<std::uint64_t> m_waitedOutSends{0};

    // Guarded by m_lock once the receive thread runs: the windows, the
    // address changes and every consumer call that reports them, so that the
    // consumer sees them in one order. Never held across a wait.
    mutable std::mutex m_lock;
    std::array<AvgWindow, kChannelCount> m_rssiWindows;  // index channel number - 1
    std::array<AvgWindow, kChannelCount> m_snrWindows;

    std::thread m_thread;
};

}  // namespace qm462
