#pragma once
// Where each part of a pane's view is shown: the one table from meanings to
// control identifiers. No Windows header, so the view model's tests use it too.

#include <array>
#include <string>

#include "monitor/res/resource.h"
#include "monitor/tuner_view.hpp"

namespace qm462 {

// The value field of each Field, in a channel pane.
inline constexpr std::array<int, kFieldCount> kFieldControls = {IDC_FREQ,  IDC_RSSI,  IDC_SNR,   IDC_MP,
                                                                IDC_VALID, IDC_PILOT, IDC_STEREO};

// Channel 0 stands for the tuner pane itself, 1 to 4 for its channel panes.
struct ControlText {
    int channel;
    int control;
    const wchar_t* text;
};

inline const wchar_t* RssiLabel(bool windowFull) { return windowFull ? L">RSSI<" : L"RSSI"; }
inline const wchar_t* SnrLabel(bool windowFull) { return windowFull ? L">SNR<" : L"SNR"; }

// Calls show(ControlText) for every control whose text differs between the
// view it shows and the next one: unchanged texts cost nothing.
template <class Show>
void ForEachChangedControl(const PaneView& shown, const PaneView& next, Show&& show)
{
    if (shown.serialLine != next.serialLine) {
        show(ControlText{0, IDC_INFO1, next.serialLine.c_str()});
    }
    if (shown.firmwareLine != next.firmwareLine) {
        show(ControlText{0, IDC_INFO2, next.firmwareLine.c_str()});
    }
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const ChannelView& before = shown.channels[channel - 1];
        const ChannelView& after = next.channels[channel - 1];
        for (int field = 0; field < kFieldCount; ++field) {
            if (before.fields[field] != after.fields[field]) {
                show(ControlText{channel, kFieldControls[field], after.fields[field].c_str()});
            }
        }
        if (before.windowFull != after.windowFull) {
            show(ControlText{channel, IDC_RSSI_LABEL, RssiLabel(after.windowFull)});
            show(ControlText{channel, IDC_SNR_LABEL, SnrLabel(after.windowFull)});
        }
    }
}

}  // namespace qm462
