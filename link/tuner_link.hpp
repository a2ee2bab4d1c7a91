#pragma once
// The conversation of one tuner pane with one QM-462 unit: the UDP socket,
// the poll tick, the receive thread, the eight averaging windows and the
// pending view of what the pane shows. Everything but the receive thread runs
// on the display's thread (the GUI thread in the monitor). Every datagram goes
// out from the receive thread: the poll tick hands its request over.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/avg_window.hpp"
#include "link/link_display.hpp"
#include "platform/receive_wait.hpp"
#include "platform/udp_socket.hpp"

namespace qm462 {

inline constexpr std::uint16_t kUnitPort = 5000;
inline constexpr int kMinWindow = 1;
inline constexpr int kMaxWindow = 600;
// Datagrams of up to this many bytes are read; a longer one is lost whole.
inline constexpr std::size_t kMaxDatagram = 511;

inline constexpr wchar_t kWindowWarning[] = L"Incorrect window. Must be 1 ... 600.";

class TunerLink {
public:
    using SocketOpener = std::function<platform::UdpSocket(int& errorCode)>;
    // Starts the receive thread; throws std::system_error when it cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    static std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }
    // Hands one datagram to the system; a test may answer "would block".
    using DatagramSender =
        std::function<platform::SendResult(const platform::UdpSocket&, std::string_view, platform::Ipv4Endpoint)>;

    explicit TunerLink(LinkDisplay& display, SocketOpener openSocket = &platform::UdpSocket::Open,
                       ThreadStarter startThread = &StartThread,
                       DatagramSender sendDatagram = &platform::UdpSocket::SendTo);
    ~TunerLink();  // closes the link if it is open
    TunerLink(const TunerLink&) = delete;
    TunerLink& operator=(const TunerLink&) = delete;

    // Creates the eight windows and the socket and starts the receive thread.
    // Returns the text to show in an "Error" box when the socket cannot be
    // made ("UDP_socket() error: <code>\n"), else empty text; the link then
    // stays up and idles. A thread that cannot be started is not reported:
    // the link then closes its socket and sends nothing (IsReceiving false).
    std::wstring Open();
    bool IsReceiving() const { return m_thread.joinable(); }

    // Address command: empties both info lines, stores the address, makes a
    // "dev_find" due and runs the window command. Returns its warning text.
    std::wstring SetAddress(std::wstring_view addressText, std::wstring_view windowText);

    // Window command: 1 to 600 resets all eight windows and takes away the
    // full-window markers; anything else returns the text for a "Warning"
    // box and changes nothing. Empty text when accepted.
    std::wstring SetWindow(std::wstring_view windowText);

    // One firing of the 500 ms timer: at most one request, which the receive
    // thread numbers and sends at once (nothing without a receive thread).
    void PollTick();

    // The latest view, taken whole; the next change notifies the display again.
    LinkView TakeView();

    // Tells the receive thread to stop, without waiting: closing several
    // links goes faster when all are told first.
    void RequestStop() { m_wait.Stop(); }

    // Stops the receive thread, waits for its end, then frees the windows and
    // closes the socket. The receive thread never waits for the display, so
    // this returns within about the handling of one datagram.
    void Close();

    // Channel 1's RSSI window capacity, for the window field's first text.
    std::int32_t WindowCapacity() const;

    // What became of the link's sends. The operator is never told (the
    // monitor never reported a send); tests and benchmarks read it.
    struct SendCounts {
        std::uint64_t failed = 0;     // a real error (no route, no socket): that identifier never went out
        std::uint64_t waitedOut = 0;  // sent after a wait for room in the socket
    };
    SendCounts Sends() const { return {m_failedSends.load(), m_waitedOutSends.load()}; }

    // One datagram accepted from the unit at `unit`, on the receive thread:
    // acknowledged (unless it is the unit's own "ack") and handed to the
    // handler of its kind. The display hears of the new view when the
    // receive loop has taken what is queued (TakeView sees it at once).
    // Public for the fuzz target and the handler tests.
    void HandleDatagram(std::span<const char> bytes, std::uint32_t unit);

private:
    enum class Request { Find, Quality, Freq };
    struct DueRequest {
        Request kind;
        std::uint32_t address;
    };

    void RecvLoop();
    void DrainSocket(std::span<char> buffer);
    // Receive thread: numbers and sends what the poll ticks handed over.
    void SendDueRequests();
    // Sends one datagram; "would block" waits for room, briefly, and sends
    // again. Whatever still fails is counted, never repeated.
    void Send(std::string_view datagram, platform::Ipv4Endpoint to);
    void HandleDevInfo(const std::wstring& text);
    void HandleFreq(const std::wstring& text);
    void HandleQualityReport(const std::wstring& text);
    // With m_lock released: notifies the display of a changed view if no
    // notice is outstanding.
    void PublishView();

    std::int32_t TakeMsgId() { return m_nMsgId.fetch_add(1, std::memory_order_relaxed); }
    platform::Ipv4Endpoint UnitEndpoint(std::uint32_t address) const { return {address, kUnitPort}; }

    LinkDisplay& m_display;
    SocketOpener m_openSocket;
    ThreadStarter m_startThread;
    DatagramSender m_sendDatagram;

    platform::ReceiveWait m_wait;  // stop signal, address and poll tick wake-ups, socket readiness
    platform::UdpSocket m_socket;
    std::atomic<std::uint32_t> m_addr{0};  // unit's IPv4 address, network byte order; 0: none
    std::atomic<std::int32_t> m_nMsgId{1};
    bool m_bFreqTurn = false;
    bool m_bFindPending = false;
    bool m_bViewChanged = false;  // receive thread: handled since the last notice

    std::mutex m_requestLock;  // the poll tick's hand-over
    std::vector<DueRequest> m_dueRequests;
    std::atomic<bool> m_bRequestsDue{false};
    std::atomic<std::uint64_t> m_failedSends{0};
    std::atomic<std::uint64_t> m_waitedOutSends{0};

    // Guarded by m_lock once the receive thread runs. Held only for
    // arithmetic and copying texts, never across a display call.
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<AvgWindow>> m_rssiWindows;
    std::vector<std::unique_ptr<AvgWindow>> m_snrWindows;
    std::array<bool, kChannelCount> m_bWindowFull{};  // the pending labels follow these flags
    LinkView m_pending;
    bool m_bNoticeOutstanding = false;

    std::thread m_thread;
};

}  // namespace qm462
