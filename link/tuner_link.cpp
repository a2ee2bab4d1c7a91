#include "link/tuner_link.hpp"

#include <system_error>

#include "codec/messages.hpp"

namespace qm462 {

TunerLink::TunerLink(LinkConsumer& consumer, SocketOpener openSocket, ThreadStarter startThread)
    : m_consumer(consumer), m_openSocket(std::move(openSocket)), m_startThread(std::move(startThread))
{
}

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
        m_consumer.AddressSet(m_addr.load());
    }
    if (address) {
        m_wait.Wake();  // an idle receive thread starts watching the socket
    }
    m_bFindPending = true;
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
    if (!m_bReceiving.load()) {
        return;  // nothing sent could be acknowledged
    }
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
    m_wait.Stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_bReceiving = false;
    m_socket.Close();
}

std::int32_t TunerLink::WindowCapacity() const
{
    const std::lock_guard lock(m_lock);
    return m_rssiWindows.front().Capacity();
}

}  // namespace qm462
