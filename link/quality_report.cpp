#include <array>

#include "codec/json_field.hpp"
#include "codec/value_text.hpp"
#include "link/recv_loop.hpp"
#include "link/tuner_link.hpp"

namespace qm462 {
namespace {

using ChannelTexts = std::array<std::wstring, kChannelCount>;

void ShowChannels(LinkDisplay& display, const ChannelTexts& texts, int controlId)
{
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        display.SetChannelText(channel, controlId, texts[channel - 1]);
    }
}

void ShowLabels(LinkDisplay& display, int channel, bool full)
{
    display.SetChannelText(channel, control::kRssiLabel, full ? L">RSSI<" : L"RSSI");
    display.SetChannelText(channel, control::kSnrLabel, full ? L">SNR<" : L"SNR");
}

}  // namespace

void HandleQualityReport(TunerLink& link, const std::wstring& text)
{
    const auto push = [&](const wchar_t* key, std::vector<std::unique_ptr<AvgWindow>>& windows) {
        const ChannelItems items = SplitChannelList(GetJsonField(text, key));
        ChannelTexts means;
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            AvgWindow& window = *windows[channel - 1];
            window.Push(ReadInteger(items[channel - 1]));
            means[channel - 1] = FormatInteger(window.Mean());
        }
        return means;
    };

    // The window work, apart from the window command. No display write is
    // made under the lock: each write waits for the GUI thread, and the
    // window command holds the lock on the GUI thread.
    ChannelTexts rssiMeans;
    ChannelTexts snrMeans;
    std::array<bool, kChannelCount> becameFull{};
    std::uint64_t resets = 0;
    {
        const std::lock_guard lock(link.m_windowLock);
        rssiMeans = push(L"rssi", link.m_rssiWindows);
        snrMeans = push(L"snr", link.m_snrWindows);
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            // Both windows of a channel fill together; the RSSI one decides.
            bool& full = link.m_bWindowFull[channel - 1];
            if (link.m_rssiWindows[channel - 1]->IsFull() && !full) {
                full = becameFull[channel - 1] = true;
            }
        }
        resets = link.m_nWindowResets;
    }
    ShowChannels(link.m_display, rssiMeans, control::kRssi);
    ShowChannels(link.m_display, snrMeans, control::kSnr);

    // A window command between taking the flags and writing the marker has
    // written its own labels, maybe before ours: write again what the flags
    // now say, until no command came in between.
    std::array<bool, kChannelCount> shown = becameFull;
    const bool anyBecameFull = becameFull != std::array<bool, kChannelCount>{};
    while (anyBecameFull) {
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            if (becameFull[channel - 1]) {
                ShowLabels(link.m_display, channel, shown[channel - 1]);
            }
        }
        const std::lock_guard lock(link.m_windowLock);
        if (link.m_nWindowResets == resets) {
            break;
        }
        resets = link.m_nWindowResets;
        shown = link.m_bWindowFull;
    }

    for (const auto& [key, controlId] : {std::pair{L"multipath", control::kMultipath}, std::pair{L"valid", control::kValid},
                                         std::pair{L"pilot", control::kPilot}, std::pair{L"stereo", control::kStereo}}) {
        ShowChannels(link.m_display, SplitChannelList(GetJsonField(text, key)), controlId);
    }
}

}  // namespace qm462
