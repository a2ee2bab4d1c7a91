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
    return {std::move(serial), 10020030, L"Firmware Version: 1.2.3"};
}

inline Frequencies Freq(std::wstring mhz = L"98.5")
{
    return {{mhz, mhz, mhz, mhz}};
}

// Every channel alike; `samples` of `window` filled.
inline QualityReport Quality(int samples, int window, int rssiMean = -40, int snrMean = 30,
                             std::wstring pilot = L"1")
{
    QualityReport report;
    for (ChannelQuality& c : report.channels) {
        c = {rssiMean - 1, rssiMean, snrMean + 1, snrMean, L"1", L"1", pilot, L"1", samples >= window};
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
