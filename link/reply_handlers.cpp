// What the unit's datagrams mean: the acknowledgement, the one dispatch by
// kind, and the three reply handlers. They run on the receive thread and
// never wait for the consumer's thread: values go to the consumer at once.
#include <algorithm>

#include "codec/json_field.hpp"
#include "codec/messages.hpp"
#include "codec/value_text.hpp"
#include "link/tuner_link.hpp"
#include "platform/datagram_text.hpp"

namespace qm462 {

std::string_view NotTakenText(NotTaken why)
{
    switch (why) {
    case NotTaken::TooLong:
        return "too long";
    case NotTaken::ZeroByte:
        return "zero byte";
    case NotTaken::UnknownKind:
        return "unknown message kind";
    case NotTaken::Unasked:
        return "unasked";
    }
    return "?";
}

void TunerLink::TellNotTaken(NotTaken why, std::uint32_t unit)
{
    const std::lock_guard lock(m_lock);
    if (m_addr.load() == unit) {
        m_consumer.ReplyNotTaken(why);
    }
}

void TunerLink::HandleDatagram(std::span<const char> bytes, std::uint32_t unit)
{
    const std::wstring text = platform::DatagramText(bytes);
    const std::wstring kind = GetJsonField(text, L"msg");
    if (kind == L"ack") {
        return;
    }
    const std::int32_t receivedId = ReadInteger(GetJsonField(text, L"msg_id"));
    MessageBuffer ack;
    Send(FormatAck(ack, TakeMsgId(), receivedId), UnitEndpoint(unit));

    if (std::find(bytes.begin(), bytes.end(), '\0') != bytes.end()) {
        // The text ends at the zero byte: whatever it is read as, the rest was never read.
        TellNotTaken(NotTaken::ZeroByte, unit);
    }
    if (kind == L"dev_info") {
        HandleDevInfo(text, bytes, unit);
    } else if (kind == L"fm_freq") {
        HandleFreq(text, bytes, unit);
    } else if (kind == L"fm_quality") {
        HandleQualityReport(text, bytes, unit);
    } else {
        TellNotTaken(NotTaken::UnknownKind, unit);
        return;
    }
    m_bHandled = true;
}

// Each handler reads the datagram first and then, under the lock, checks that
// its unit is still the one that is set: the address command may have come
// since the receive loop took the datagram.

void TunerLink::HandleDevInfo(const std::wstring& text, std::span<const char> bytes, std::uint32_t unit)
{
    UnitInfo info;
    info.unitId = GetJsonField(text, L"unit_id");
    info.firmwareCode = ReadInteger(GetJsonField(text, L"firmware"));
    info.datagram.assign(bytes.begin(), bytes.end());
    const std::lock_guard lock(m_lock);
    if (m_addr.load() != unit) {
        return;
    }
    m_bIdentified = true;
    m_consumer.UnitInfoReceived(info);
}

void TunerLink::HandleFreq(const std::wstring& text, std::span<const char> bytes, std::uint32_t unit)
{
    const ChannelList items = GetChannelList(text, L"freq");
    Frequencies frequencies;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        frequencies.kilohertz[channel] = ReadNumberItem(items[channel]);
    }
    frequencies.datagram.assign(bytes.begin(), bytes.end());
    const std::lock_guard lock(m_lock);
    if (m_addr.load() != unit) {
        return;
    }
    m_consumer.FrequenciesReceived(frequencies);
}

void TunerLink::HandleQualityReport(const std::wstring& text, std::span<const char> bytes, std::uint32_t unit)
{
    const ChannelList rssi = GetChannelList(text, L"rssi");
    const ChannelList snr = GetChannelList(text, L"snr");
    const ChannelList multipath = GetChannelList(text, L"multipath");
    const ChannelList valid = GetChannelList(text, L"valid");
    const ChannelList pilot = GetChannelList(text, L"pilot");
    const ChannelList stereo = GetChannelList(text, L"stereo");
    const auto textItem = [](const std::optional<std::wstring>& item) {
        return TextItem{item.value_or(std::wstring()), item.has_value()};
    };

    QualityReport report;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        ChannelQuality& q = report.channels[channel];
        q.rssiSample = ReadIntegerItem(rssi[channel]);
        q.snrSample = ReadIntegerItem(snr[channel]);
        q.multipath = textItem(multipath[channel]);
        q.valid = textItem(valid[channel]);
        q.pilot = textItem(pilot[channel]);
        q.stereo = textItem(stereo[channel]);
    }
    report.datagram.assign(bytes.begin(), bytes.end());

    // The window work and its report to the consumer, apart from the window
    // command: a report made before a reset never reaches the consumer after it.
    const std::lock_guard lock(m_lock);
    if (m_addr.load() != unit) {
        return;
    }
    if (m_options.askedReportsOnly) {
        if (m_qualityAsked == 0) {
            m_consumer.ReplyNotTaken(NotTaken::Unasked);
            return;
        }
        --m_qualityAsked;
    }
    for (int channel = 0; channel < kChannelCount; ++channel) {
        ChannelQuality& q = report.channels[channel];
        AvgWindow& rssiWindow = m_rssiWindows[channel];
        AvgWindow& snrWindow = m_snrWindows[channel];
        rssiWindow.Push(q.rssiSample.value);
        snrWindow.Push(q.snrSample.value);
        q.rssiSum = rssiWindow.Sum();
        q.snrSum = snrWindow.Sum();
        q.rssiMean = rssiWindow.Mean();
        q.snrMean = snrWindow.Mean();
        // Both windows of a channel fill together; the RSSI one decides.
        q.windowFull = rssiWindow.IsFull();
    }
    report.samples = m_rssiWindows.front().Count();
    report.window = m_rssiWindows.front().Capacity();
    m_consumer.QualityReceived(report);
}

}  // namespace qm462
