#include "link/tuner_link.hpp"

#include "codec/messages.hpp"
#include "codec/value_text.hpp"
#include "link/recv_loop.hpp"

namespace qm462 {

TunerLink::TunerLink(LinkDisplay& display, GuiWait& guiWait, SocketOpener openSocket)
    : m_display(display), m_guiWait(guiWait), m_openSocket(std::move(openSocket))
{
}

TunerLink::~TunerLink() { Close(); }

std::wstring TunerLink::Open()
{
    for (int channel = 0; channel < kChannelCount; ++channel) {
        m_rssiWindows.push_back(std::make_unique<AvgWindow>());
        m_snrWindows.push_back(std::make_unique<AvgWindow>());
    }

    std::wstring error;
    int errorCode = 0;
    m_socket = m_openSocket(errorCode);
    if (!m_socket.IsValid()) {
        error = L"UDP_socket() error: " + FormatInteger(errorCode) + L"\n";
    } else {
        m_socket.SetReceiveTimeout(std::chrono::milliseconds(1));
    }
    // Without a socket the receive thread only idles; the pane stays usable.
    m_thread = std::thread(RecvThread, this);
    return error;
}

std::wstring TunerLink::SetAddress(std::wstring_view addressText, std::wstring_view windowText)
{
    m_display.SetTunerText(control::kInfoLine1, L"");
    m_display.SetTunerText(control::kInfoLine2, L"");
    // Text that is no IPv4 address keeps the address that was set.
    std::uint32_t address = 0;
    if (platform::ParseIpv4(addressText, address)) {
        m_addr.store(address);
    }
    m_bFindPending = true;
    return SetWindow(windowText);
}

std::wstring TunerLink::SetWindow(std::wstring_view windowText)
{
    const std::int32_t length = ReadInteger(windowText);
    if (length < kMinWindow || length > kMaxWindow) {
        return kWindowWarning;
    }
    const std::lock_guard lock(m_windowLock);
    ++m_nWindowResets;
    for (int channel = 0; channel < static_cast<int>(m_rssiWindows.size()); ++channel) {
        m_rssiWindows[channel]->Reset(length);
        m_snrWindows[channel]->Reset(length);
        if (m_bWindowFull[channel]) {
            m_bWindowFull[channel] = false;
            m_display.SetChannelText(channel + 1, control::kRssiLabel, L"RSSI");
            m_display.SetChannelText(channel + 1, control::kSnrLabel, L"SNR");
        }
    }
    return {};
}

void TunerLink::PollTick()
{
    MessageBuffer buffer;
    const std::uint32_t address = m_addr.load();
    if (m_bFindPending) {
        // Sent even to 0.0.0.0: the send simply fails, unreported.
        m_socket.SendTo(FormatDevFind(buffer, TakeMsgId()), UnitEndpoint(address));
        m_bFindPending = false;
    } else if (address != 0) {
        const std::int32_t id = TakeMsgId();
        m_socket.SendTo(m_bFreqTurn ? FormatGetFmFreq(buffer, id) : FormatGetFmQuality(buffer, id),
                        UnitEndpoint(address));
        m_bFreqTurn = !m_bFreqTurn;
    }
}

void TunerLink::Close()
{
    if (m_thread.joinable()) {
        m_stop.store(true);
        // The receive thread may be blocked on a display write that only this
        // thread can apply; keep applying them until it has ended.
        while (!m_threadDone.load()) {
            m_guiWait.WaitBriefly();
        }
        m_thread.join();
    }
    m_rssiWindows.clear();
    m_snrWindows.clear();
    m_socket.Close();
}

std::int32_t TunerLink::WindowCapacity() const
{
    return m_rssiWindows.empty() ? AvgWindow::kInitialCapacity : m_rssiWindows.front()->Capacity();
}

}  // namespace qm462
