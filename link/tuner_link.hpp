#pragma once
// The conversation of one tuner pane with one QM-462 unit: the UDP socket,
// the poll tick, the receive thread, and the eight averaging windows.
// Everything but the receive thread runs on the GUI thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/avg_window.hpp"
#include "link/link_display.hpp"
#include "link/recv_loop.hpp"
#include "platform/udp_socket.hpp"

namespace qm462 {

inline constexpr std::uint16_t kUnitPort = 5000;
inline constexpr int kMinWindow = 1;
inline constexpr int kMaxWindow = 600;

inline constexpr wchar_t kWindowWarning[] = L"Incorrect window. Must be 1 ... 600.";

class TunerLink {
public:
    using SocketOpener = std::function<platform::UdpSocket(int& errorCode)>;

    TunerLink(LinkDisplay& display, GuiWait& guiWait, SocketOpener openSocket = &platform::UdpSocket::Open);
    ~TunerLink();  // closes the link if it is open
    TunerLink(const TunerLink&) = delete;
    TunerLink& operator=(const TunerLink&) = delete;

    // Creates the eight windows and the socket (1 ms receive time-out) and
    // starts the receive thread. Returns the text to show in an "Error" box
    // when the socket cannot be made ("UDP_socket() error: <code>\n"), else
    // empty text; the link then stays up and idles.
    std::wstring Open();

    // Address command: empties both info lines, stores the address, makes a
    // "dev_find" due and runs the window command. Returns its warning text.
    std::wstring SetAddress(std::wstring_view addressText, std::wstring_view windowText);

    // Window command: 1 to 600 resets all eight windows and takes away the
    // full-window markers; anything else returns the text for a "Warning"
    // box and changes nothing. Empty text when accepted.
    std::wstring SetWindow(std::wstring_view windowText);

    // One firing of the 500 ms timer: sends at most one request.
    void PollTick();

    // Tells the receive thread to stop, without waiting. Closing several
    // links goes faster when all are told first: a flooded link's display
    // writes then stop keeping the GUI thread busy while it waits for another.
    void RequestStop() { m_stop.store(true); }
    bool StopRequested() const { return m_stop.load(); }

    // Signals the receive thread, waits for its end while still applying
    // display writes, then frees the windows and closes the socket.
    void Close();

    // Channel 1's RSSI window capacity, for the window field's first text.
    std::int32_t WindowCapacity() const;

private:
    friend void RecvThread(TunerLink* link);
    friend void RecvLoop(TunerLink& link);
    friend void HandleDatagram(TunerLink& link, std::span<const char> bytes, std::uint32_t unit);
    friend void HandleDevInfo(TunerLink& link, const std::wstring& text);
    friend void HandleFreq(TunerLink& link, const std::wstring& text);
    friend void HandleQualityReport(TunerLink& link, const std::wstring& text);

    std::int32_t TakeMsgId() { return m_nMsgId.fetch_add(1, std::memory_order_relaxed); }
    platform::Ipv4Endpoint UnitEndpoint(std::uint32_t address) const { return {address, kUnitPort}; }

    LinkDisplay& m_display;
    GuiWait& m_guiWait;
    SocketOpener m_openSocket;

    std::atomic<bool> m_stop{false};
    platform::UdpSocket m_socket;
    std::atomic<std::uint32_t> m_addr{0};  // unit's IPv4 address, network byte order; 0: none
    std::atomic<std::int32_t> m_nMsgId{1};
    bool m_bFreqTurn = false;
    bool m_bFindPending = false;

    // Guarded by m_windowLock once the receive thread runs. The receive
    // thread makes no display write while it holds the lock, so the GUI
    // thread may simply block on it.
    std::mutex m_windowLock;
    std::vector<std::unique_ptr<AvgWindow>> m_rssiWindows;
    std::vector<std::unique_ptr<AvgWindow>> m_snrWindows;
    std::array<bool, kChannelCount> m_bWindowFull{};  // channel pane shows ">RSSI<" / ">SNR<"
    std::uint64_t m_nWindowResets = 0;                // accepted window commands so far

    std::thread m_thread;
    std::atomic<bool> m_threadDone{false};
};

}  // namespace qm462
