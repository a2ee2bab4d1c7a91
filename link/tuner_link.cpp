#include "link/tuner_link.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "codec/messages.hpp"
#include "codec/value_text.hpp"

namespace qm462 {
namespace {

// How long a send waits for room before it counts as failed, and how often
// that wait looks at the stop signal.
constexpr std::chrono::milliseconds kRoomWait{200};
constexpr std::chrono::milliseconds kRoomWaitStep{10};

}  // namespace

TunerLink::TunerLink(LinkDisplay& display, SocketOpener openSocket, ThreadStarter startThread,
                     DatagramSender sendDatagram)
    : m_display(display), m_openSocket(std::move(openSocket)), m_startThread(std::move(startThread)),
      m_sendDatagram(std::move(sendDatagram))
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
        // Only a fallback for a wait that could not get its events: the
        // receive thread normally sleeps until a datagram is there.
        m_socket.SetReceiveTimeout(std::chrono::milliseconds(1));
        m_wait.Watch(m_socket);
    }
    try {
        m_thread = m_startThread([this] { RecvLoop(); });
    } catch (const std::system_error&) {
        // Without a receive thread nothing would be acknowledged: send nothing.
        m_socket.Close();
    }
    return error;
}

std::wstring TunerLink::SetAddress(std::wstring_view addressText, std::wstring_view windowText)
{
    {
        const std::lock_guard lock(m_lock);
        m_pending.serialLine.clear();
        m_pending.firmwareLine.clear();
    }
    // Text that is no IPv4 address keeps the address that was set.
    std::uint32_t address = 0;
    if (platform::ParseIpv4(addressText, address)) {
        m_addr.store(address);
        m_wait.Wake();  // an idle receive thread starts watching the socket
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
    const std::lock_guard lock(m_lock);
    for (std::size_t channel = 0; channel < m_rssiWindows.size(); ++channel) {
        m_rssiWindows[channel]->Reset(length);
        m_snrWindows[channel]->Reset(length);
        // The pending labels follow the flag, so the next view the display
        // takes shows the plain labels.
        m_bWindowFull[channel] = false;
    }
    return {};
}

void TunerLink::PollTick()
{
    const std::uint32_t address = m_addr.load();
    Request kind = Request::Find;
    if (m_bFindPending) {
        // Sent even to 0.0.0.0: the send simply fails, unreported.
        m_bFindPending = false;
    } else if (address != 0) {
        kind = m_bFreqTurn ? Request::Freq : Request::Quality;
        m_bFreqTurn = !m_bFreqTurn;
    } else {
        return;
    }
    if (!IsReceiving()) {
        return;  // nothing would be acknowledged: send nothing
    }
    // One thread sends everything: under Wine a second thread sending on the
    // non-blocking socket at the same moment gets "would block".
    {
        const std::lock_guard lock(m_requestLock);
        m_dueRequests.push_back({kind, address});
    }
    m_bRequestsDue.store(true);
    m_wait.Wake();
}

void TunerLink::SendDueRequests()
{
    if (!m_bRequestsDue.load(std::memory_order_relaxed) || !m_bRequestsDue.exchange(false)) {
        return;
    }
    std::vector<DueRequest> due;
    {
        const std::lock_guard lock(m_requestLock);
        due.swap(m_dueRequests);
    }
    for (const DueRequest& request : due) {
        MessageBuffer buffer;
        const std::int32_t id = TakeMsgId();
        Send(request.kind == Request::Find   ? FormatDevFind(buffer, id)
             : request.kind == Request::Freq ? FormatGetFmFreq(buffer, id)
                                             : FormatGetFmQuality(buffer, id),
             UnitEndpoint(request.address));
    }
}

void TunerLink::Send(std::string_view datagram, platform::Ipv4Endpoint to)
{
    using Outcome = platform::SendResult::Outcome;
    std::optional<std::chrono::steady_clock::time_point> giveUp;  // from the first "would block" on
    for (;;) {
        const Outcome outcome = m_sendDatagram(m_socket, datagram, to).outcome;
        if (outcome == Outcome::Sent) {
            if (giveUp) {
                m_waitedOutSends.fetch_add(1);
            }
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!giveUp) {
            giveUp = now + kRoomWait;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*giveUp - now);
        if (outcome == Outcome::Failed || left <= std::chrono::milliseconds::zero() || m_wait.Stopped()) {
            m_failedSends.fetch_add(1);
            return;
        }
        m_socket.WaitWritable(std::min(left, kRoomWaitStep));
    }
}

LinkView TunerLink::TakeView()
{
    const std::lock_guard lock(m_lock);
    m_bNoticeOutstanding = false;
    LinkView view = m_pending;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        view.channels[channel].windowFull = m_bWindowFull[channel];
    }
    return view;
}

void TunerLink::PublishView()
{
    if (!m_bViewChanged) {
        return;
    }
    m_bViewChanged = false;
    {
        const std::lock_guard lock(m_lock);
        if (m_bNoticeOutstanding) {
            return;
        }
        m_bNoticeOutstanding = true;
    }
    if (!m_display.ViewChanged()) {
        const std::lock_guard lock(m_lock);
        m_bNoticeOutstanding = false;
    }
}

void TunerLink::Close()
{
    m_wait.Stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_rssiWindows.clear();
    m_snrWindows.clear();
    m_socket.Close();
    const std::lock_guard lock(m_requestLock);
    m_dueRequests.clear();
}

std::int32_t TunerLink::WindowCapacity() const
{
    const std::lock_guard lock(m_lock);
    return m_rssiWindows.empty() ? AvgWindow::kInitialCapacity : m_rssiWindows.front()->Capacity();
}

}  // namespace qm462
