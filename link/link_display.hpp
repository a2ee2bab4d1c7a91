#pragma once
// What a tuner link shows, and how the GUI thread waits for it. The Win32
// tuner pane implements both with real controls; tests with recorders.

#include <string>

namespace qm462 {

// Numbers of the controls that the link writes.
namespace control {
// In the tuner pane.
inline constexpr int kInfoLine1 = 1021;  // "SN: ..."
inline constexpr int kInfoLine2 = 1022;  // "Firmware Version: ..."
// In each channel pane.
inline constexpr int kFreq = 1005;
inline constexpr int kRssi = 1007;
inline constexpr int kSnr = 1008;
inline constexpr int kMultipath = 1009;
inline constexpr int kValid = 1010;
inline constexpr int kPilot = 1011;
inline constexpr int kStereo = 1012;
inline constexpr int kRssiLabel = 1014;
inline constexpr int kSnrLabel = 1015;
}  // namespace control

inline constexpr int kChannelCount = 4;

class LinkDisplay {
public:
    // Called from the receive thread and from the GUI thread. A write from the
    // receive thread may block until the GUI thread has applied it.
    virtual void SetTunerText(int controlId, const std::wstring& text) = 0;
    // channel: 1 to 4.
    virtual void SetChannelText(int channel, int controlId, const std::wstring& text) = 0;

protected:
    ~LinkDisplay() = default;
};

class GuiWait {
public:
    // Waits about a millisecond, or less, while still applying the display
    // writes that other threads are blocked on. Every wait of the GUI thread
    // on a receive thread is a loop around this, so the two never deadlock.
    virtual void WaitBriefly() = 0;

protected:
    ~GuiWait() = default;
};

}  // namespace qm462
