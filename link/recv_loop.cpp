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

// Display writes wait for the GUI thread. A unit that floods its pane would
// keep that thread busy without a break, and the operator's clicks, EXIT
// among them, would wait behind the writes. After each datagram the loop
// leaves the GUI thread three times as long as the datagram took, so three
// flooded panes still leave it a quarter of its time; at the usual two
// replies a second this costs nothing visible.
constexpr int kGuiShare = 3;
constexpr auto kLongestPause = std::chrono::milliseconds(100);
constexpr auto kPauseStep = std::chrono::milliseconds(5);

void PauseAfterDatagram(const TunerLink& link, std::chrono::steady_clock::duration handling);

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
        const auto started = std::chrono::steady_clock::now();
        HandleDatagram(link, std::span(buffer.data(), static_cast<std::size_t>(received)), unit);
        PauseAfterDatagram(link, std::chrono::steady_clock::now() - started);
    }
}

namespace {

void PauseAfterDatagram(const TunerLink& link, std::chrono::steady_clock::duration handling)
{
    // In steps, so the stop signal is still seen within a few milliseconds.
    const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                               handling * kGuiShare, kLongestPause);
    while (!link.StopRequested()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kPauseStep));
    }
}

}  // namespace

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
