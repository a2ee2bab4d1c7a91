#pragma once
// What a tuner link learns about its unit, in the program's own terms.
//
// The receive thread never waits for a display. It keeps the latest texts in
// a pending view and tells its display once that there is news; the display
// takes the view on its own thread when it suits it (TunerLink::TakeView).
// Displays that keep a record of every reply get each one as well.

#include <array>
#include <cstdint>
#include <string>

#include "codec/protocol.hpp"

namespace qm462 {

// A channel's value fields, in the order of the channel pane's rows.
enum class Field { Freq, Rssi, Snr, Multipath, Valid, Pilot, Stereo };
inline constexpr int kFieldCount = 7;

struct ChannelView {
    std::array<std::wstring, kFieldCount> fields;  // empty until the first reply that fills them
    bool windowFull = false;                        // the labels read ">RSSI<" and ">SNR<"

    const std::wstring& operator[](Field field) const { return fields[static_cast<std::size_t>(field)]; }
    std::wstring& operator[](Field field) { return fields[static_cast<std::size_t>(field)]; }
};

// Everything a tuner pane shows of its unit.
struct LinkView {
    std::wstring serialLine;    // info line 1: "SN: " and the unit's identifier
    std::wstring firmwareLine;  // info line 2: "Firmware Version: ..."
    std::array<ChannelView, kChannelCount> channels;  // index channel number - 1
};

// One "dev_info" reply.
struct UnitInfo {
    std::wstring unitId;  // as sent, without "SN: "
    std::int32_t firmwareCode = 0;
    std::wstring firmwareLine;
};

// One "fm_freq" reply: each channel's frequency in MHz as shown ("98.5").
struct Frequencies {
    std::array<std::wstring, kChannelCount> megahertz;
};

// One "fm_quality" reply after its samples went into the windows.
struct ChannelQuality {
    std::int32_t rssiSample = 0;
    std::int32_t rssiMean = 0;
    std::int32_t snrSample = 0;
    std::int32_t snrMean = 0;
    std::wstring multipath;
    std::wstring valid;
    std::wstring pilot;
    std::wstring stereo;
    bool windowFull = false;
};
struct QualityReport {
    std::array<ChannelQuality, kChannelCount> channels;
    std::int32_t samples = 0;  // samples each window now holds
    std::int32_t window = 0;   // the windows' length
};

class LinkDisplay {
public:
    // Receive thread: the pending view changed, for the first time since the
    // display last took it. Returns at once; false when the notice could not
    // be given, so that the next change tries again.
    virtual bool ViewChanged() = 0;

    // Receive thread, once for every reply handled, after the pending view
    // took it. For displays that record each reply; must not wait long.
    virtual void UnitInfoReceived(const UnitInfo&) {}
    virtual void FrequenciesReceived(const Frequencies&) {}
    virtual void QualityReceived(const QualityReport&) {}

protected:
    ~LinkDisplay() = default;
};

}  // namespace qm462
