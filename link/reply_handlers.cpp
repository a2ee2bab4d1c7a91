// What the unit's datagrams mean: the acknowledgement, the one dispatch by
// kind, and the three reply handlers. They run on the receive thread and
// never wait for the display: texts go into the pending view.
#include "codec/firmware.hpp"
#include "codec/json_field.hpp"
#include "codec/messages.hpp"
#include "codec/value_text.hpp"
#include "link/tuner_link.hpp"
#include "platform/datagram_text.hpp"

namespace qm462 {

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

    if (kind == L"dev_info") {
        HandleDevInfo(text);
    } else if (kind == L"fm_freq") {
        HandleFreq(text);
    } else if (kind == L"fm_quality") {
        HandleQualityReport(text);
    }
}

void TunerLink::HandleDevInfo(const std::wstring& text)
{
    UnitInfo info;
    info.unitId = GetJsonField(text, L"unit_id");
    info.firmwareCode = ReadInteger(GetJsonField(text, L"firmware"));
    info.firmwareLine = FirmwareLine(info.firmwareCode);
    {
        const std::lock_guard lock(m_lock);
        m_pending.serialLine = L"SN: " + info.unitId;
        m_pending.firmwareLine = info.firmwareLine;
    }
    m_bViewChanged = true;
    m_display.UnitInfoReceived(info);
}

void TunerLink::HandleFreq(const std::wstring& text)
{
    const ChannelItems items = SplitChannelList(GetJsonField(text, L"freq"));
    Frequencies frequencies;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        // Items are kilohertz; the field shows megahertz.
        frequencies.megahertz[channel] = FormatOneDecimal(ReadNumber(items[channel]) / 1000.0);
    }
    {
        const std::lock_guard lock(m_lock);
        for (int channel = 0; channel < kChannelCount; ++channel) {
            m_pending.channels[channel][Field::Freq] = frequencies.megahertz[channel];
        }
    }
    m_bViewChanged = true;
    m_display.FrequenciesReceived(frequencies);
}

void TunerLink::HandleQualityReport(const std::wstring& text)
{
    const ChannelItems rssi = SplitChannelList(GetJsonField(text, L"rssi"));
    const ChannelItems snr = SplitChannelList(GetJsonField(text, L"snr"));
    const ChannelItems multipath = SplitChannelList(GetJsonField(text, L"multipath"));
    const ChannelItems valid = SplitChannelList(GetJsonField(text, L"valid"));
    const ChannelItems pilot = SplitChannelList(GetJsonField(text, L"pilot"));
    const ChannelItems stereo = SplitChannelList(GetJsonField(text, L"stereo"));

    QualityReport report;
    {
        // The window work and the view, apart from the window command.
        const std::lock_guard lock(m_lock);
        for (int channel = 0; channel < kChannelCount; ++channel) {
            ChannelQuality& q = report.channels[channel];
            AvgWindow& rssiWindow = *m_rssiWindows[channel];
            AvgWindow& snrWindow = *m_snrWindows[channel];
            q.rssiSample = ReadInteger(rssi[channel]);
            q.snrSample = ReadInteger(snr[channel]);
            rssiWindow.Push(q.rssiSample);
            snrWindow.Push(q.snrSample);
            q.rssiMean = rssiWindow.Mean();
            q.snrMean = snrWindow.Mean();
            // Both windows of a channel fill together; the RSSI one decides.
            if (rssiWindow.IsFull()) {
                m_bWindowFull[channel] = true;
            }
            q.windowFull = m_bWindowFull[channel];
            q.multipath = multipath[channel];
            q.valid = valid[channel];
            q.pilot = pilot[channel];
            q.stereo = stereo[channel];

            ChannelView& shown = m_pending.channels[channel];
            shown[Field::Rssi] = FormatInteger(q.rssiMean);
            shown[Field::Snr] = FormatInteger(q.snrMean);
            shown[Field::Multipath] = q.multipath;
            shown[Field::Valid] = q.valid;
            shown[Field::Pilot] = q.pilot;
            shown[Field::Stereo] = q.stereo;
        }
        report.samples = m_rssiWindows.front()->Count();
        report.window = m_rssiWindows.front()->Capacity();
    }
    m_bViewChanged = true;
    m_display.QualityReceived(report);
}

}  // namespace qm462
