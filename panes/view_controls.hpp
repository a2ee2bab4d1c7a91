#pragma once
// Where each part of a link's view is shown: the one table from meanings to
// control identifiers. No Windows header, so the link's tests use it too.

#include <array>
#include <string>

#include "link/link_display.hpp"
#include "res/resource.h"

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

// Calls show(ControlText) for every control that shows a part of the view.
template <class Show>
void ForEachControlText(const LinkView& view, Show&& show)
{
    show(ControlText{0, IDC_INFO1, view.serialLine.c_str()});
    show(ControlText{0, IDC_INFO2, view.firmwareLine.c_str()});
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const ChannelView& shown = view.channels[channel - 1];
        for (int field = 0; field < kFieldCount; ++field) {
            show(ControlText{channel, kFieldControls[field], shown.fields[field].c_str()});
        }
        show(ControlText{channel, IDC_RSSI_LABEL, RssiLabel(shown.windowFull)});
        show(ControlText{channel, IDC_SNR_LABEL, SnrLabel(shown.windowFull)});
    }
}

}  // namespace qm462
