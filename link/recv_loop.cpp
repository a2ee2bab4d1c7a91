#include "link/recv_loop.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "codec/json_field.hpp"
#include "codec/messages.hpp"
#include "codec/value_text.hpp"
#include "link/tuner_link.hpp"
#include "platform/datagram_text.hpp"

namespace qm462 {
namespace {

// Datagrams of up to 511 bytes are read; a longer one does not fit and is lost.
constexpr std::size_t kMaxDatagram = 511;
constexpr auto kIdlePause = std::chrono::milliseconds(10);

}  // namespace

void RecvThread(TunerLink* link)
{
    RecvLoop(*link);
    link->m_threadDone.store(true);
}

void RecvLoop(TunerLink& link)
{
    std::array<char, kMaxDatagram + 1> buffer;
    while (!link.m_stop.load()) {
        const std::uint32_t unit = link.m_addr.load();  // one value for the whole pass
        if (!link.m_socket.IsValid() || unit == 0) {
            std::this_thread::sleep_for(kIdlePause);
            continue;
        }
        platform::Ipv4Endpoint sender;
        const int received = link.m_socket.ReceiveFrom(std::span(buffer.data(), kMaxDatagram), sender);
        if (received < 0 || sender.address != unit) {
            continue;  // time-out, error, or not our unit: nothing to report
        }
        HandleDatagram(link, std::span(buffer.data(), static_cast<std::size_t>(received)), unit);
    }
}

void HandleDatagram(TunerLink& link, std::span<const char> bytes, std::uint32_t unit)
{
    const std::wstring text = platform::DatagramText(bytes);
    const std::wstring kind = GetJsonField(text, L"msg");
    if (kind == L"ack") {
        return;
    }
    const std::int32_t receivedId = ReadInteger(GetJsonField(text, L"msg_id"));
    MessageBuffer ack;
    link.m_socket.SendTo(FormatAck(ack, link.TakeMsgId(), receivedId), link.UnitEndpoint(unit));

    if (kind == L"dev_info") {
        HandleDevInfo(link, text);
    } else if (kind == L"fm_freq") {
        HandleFreq(link, text);
    } else if (kind == L"fm_quality") {
        HandleQualityReport(link, text);
    }
}

}  // namespace qm462
