#include "codec/json_field.hpp"
#include "codec/value_text.hpp"
#include "link/recv_loop.hpp"
#include "link/tuner_link.hpp"

namespace qm462 {
namespace {

void ShowItems(LinkDisplay& display, const std::wstring& text, const wchar_t* key, int controlId)
{
    const ChannelItems items = SplitChannelList(GetJsonField(text, key));
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        display.SetChannelText(channel, controlId, items[channel - 1]);
    }
}

}  // namespace

void HandleQualityReport(TunerLink& link, const std::wstring& text)
{
    {
        // The window command must not meet this part half done, so that the
        // labels agree with the flags once both have run.
        const auto lock = link.LockWindowsFromReceiver();
        const auto average = [&](const wchar_t* key, std::vector<std::unique_ptr<AvgWindow>>& windows, int controlId) {
            const ChannelItems items = SplitChannelList(GetJsonField(text, key));
            for (int channel = 1; channel <= kChannelCount; ++channel) {
                AvgWindow& window = *windows[channel - 1];
                window.Push(ReadInteger(items[channel - 1]));
                link.m_display.SetChannelText(channel, controlId, FormatInteger(window.Mean()));
            }
        };
        average(L"rssi", link.m_rssiWindows, control::kRssi);
        average(L"snr", link.m_snrWindows, control::kSnr);

        for (int channel = 1; channel <= kChannelCount; ++channel) {
            // Both windows of a channel fill together; the RSSI one decides.
            bool& full = link.m_bWindowFull[channel - 1];
            if (link.m_rssiWindows[channel - 1]->IsFull() && !full) {
                full = true;
                link.m_display.SetChannelText(channel, control::kRssiLabel, L">RSSI<");
                link.m_display.SetChannelText(channel, control::kSnrLabel, L">SNR<");
            }
        }
    }
    ShowItems(link.m_display, text, L"multipath", control::kMultipath);
    ShowItems(link.m_display, text, L"valid", control::kValid);
    ShowItems(link.m_display, text, L"pilot", control::kPilot);
    ShowItems(link.m_display, text, L"stereo", control::kStereo);
}

}  // namespace qm462
