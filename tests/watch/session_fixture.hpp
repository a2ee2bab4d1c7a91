#pragma once
// Replies as the link hands them over, built for the watch's tests.

#include <chrono>

#include "watch/unit_session.hpp"

namespace qm462::watch::test {

inline SteadyTime At(double seconds)
{
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(seconds)));
}

inline UnitInfo Info(std::wstring serial = L"QM462-00017")
{
    return {std::move(serial), 10020030, {}};  // "Firmware Version: 1.2.3"
}

inline Frequencies Freq(double kilohertz = 98500)
{
    const NumberItem item{kilohertz, ItemFlaw::None};
    return {{item, item, item, item}, {}};
}

// Every channel alike; `samples` of `window` filled.
inline QualityReport Quality(int samples, int window, int rssiMean = -40, int snrMean = 30,
                             std::wstring pilot = L"1")
{
    QualityReport report;
    for (ChannelQuality& c : report.channels) {
        c.rssiSample = {rssiMean - 1, ItemFlaw::None};
        c.rssiMean = rssiMean;
        c.rssiSum = std::int64_t{rssiMean} * samples;
        c.snrSample = {snrMean + 1, ItemFlaw::None};
        c.snrMean = snrMean;
        c.snrSum = std::int64_t{snrMean} * samples;
        c.multipath = {L"1", true};
        c.valid = {L"1", true};
        c.pilot = {pilot, true};
        c.stereo = {L"1", true};
        c.windowFull = samples >= window;
    }
    report.samples = samples;
    report.window = window;
    return report;
}

inline UnitAddress Unit(std::string text = "127.20.0.1")
{
    return {std::move(text), 0x0100147Fu};
}

}  // namespace qm462::watch::test
