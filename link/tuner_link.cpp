#include "link/tuner_link.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "codec/messages.hpp"

namespace qm462 {
namespace {

// How long a send waits for room before it counts as failed, and how often
// that wait looks at the stop signal.
constexpr std::chrono::milliseconds kRoomWait{200};
constexpr std::chrono::milliseconds kRoomWaitStep{10};

}  // namespace

TunerLink::TunerLink(LinkConsumer& consumer, SocketOpener openSocket, ThreadStarter startThread,
                     DatagramSender sendDatagram)
    : m_consumer(consumer),
      m_openSocket(std::move(openSocket)),
      m_startThread(std::move(startThread)),
      m_sendDatagram(std::move(sendDatagram))
{}

TunerLink::~TunerLink() { Close(); }

TunerLink::OpenResult TunerLink::Open()
{
    OpenResult result;
    if (m_bOpened) {
        // A second receive thread would share the socket and the windows.
        result.refused = true;
        return result;
    }
    m_bOpened = true;

    int errorCode = 0;
    m_socket = m_openSocket(errorCode);
    if (!m_socket.IsValid()) {
        result.socketError = errorCode;
    } else {
        // Only a fallback for a wait that could not get its events: the
        // receive thread normally sleeps until a datagram is there.
        m_socket.SetReceiveTimeout(std::chrono::milliseconds(1));
        m_wait.Watch(m_socket);
    }
    m_bReceiving = true;
    try {
        m_thread = m_startThread([this] { RecvLoop(); });
    } catch (const std::system_error&) {
        // Without a receive thread nothing would be acknowledged: send nothing.
        m_bReceiving = false;
        m_socket.Close();
    }
    return result;
}

bool TunerLink::SetAddress(std::optional<std::uint32_t> address, std::int32_t window)
{
    {
        // Under the lock that the reply handlers hold: a reply of the old
        // address is either handled before this or dropped after it.
        const std::lock_guard lock(m_lock);
        if (address) {
            m_addr.store(*address);
        }
        m_qualityAsked = 0;
        m_consumer.AddressSet(m_addr.load());
    }
    if (address) {
        m_wait.Wake();  // an idle receive thread starts watching the socket
    }
    m_bFindPending = true;
    m_bIdentified = false;
    return SetWindow(window);
}

bool TunerLink::SetWindow(std::int32_t length)
{
    if (length < kMinWindow || length > kMaxWindow) {
        return false;
    }
    const std::lock_guard lock(m_lock);
    ResetWindows(length);
    return true;
}

void TunerLink::ResetWindows(std::int32_t length)
{
    for (int channel = 0; channel < kChannelCount; ++channel) {
        m_rssiWindows[channel].Reset(length);
        m_snrWindows[channel].Reset(length);
    }
    m_consumer.WindowsReset(length);
}

void TunerLink::PollTick()
{
    const std::uint32_t address = m_addr.load();
    Request kind = Request::Find;
    if (m_bFindPending) {
        // Sent even to 0.0.0.0: the send simply fails, unreported.
        m_bFindPending = false;
    } else if (m_options.resendFind && address != 0 && !m_bIdentified.load()) {
        // Again until the unit is identified.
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
        if (request.kind == Request::Quality && m_options.askedReportsOnly) {
            const std::lock_guard lock(m_lock);
            if (m_addr.load() == request.address) {
                ++m_qualityAsked;
            }
        }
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

void TunerLink::Close()
{
    m_wait.Stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_bReceiving = false;
    m_socket.Close();
    const std::lock_guard lock(m_requestLock);
    m_dueRequests.clear();
}

std::int32_t TunerLink::WindowCapacity() const
{
    const std::lock_guard lock(m_lock);
    return m_rssiWindows.front().Capacity();
}

}  // namespace qm462
