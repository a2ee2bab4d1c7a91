/*
 * Builds the replies that a unit session receives in the tests, each as parsed values paired with
 * a JSON datagram that carries the same values. The pairs agree unless a test changes one side. At
 * turns seconds into steady-clock time points. Info and Freq give a clean dev_info and fm_freq,
 * and Quality fills every channel alike. Resend writes the datagram again after a test has edited
 * the samples.
 */
#pragma once
// Replies as the link hands them over, built for the watch's tests.

#include <chrono>

#include <nlohmann/json.hpp>

#include "watch/utf8.hpp"

#include "watch/unit_session.hpp"

namespace qm462::watch::test {

inline SteadyTime At(double seconds)
{
    // duration_cast truncates toward zero, so a fractional second is cut to the clock's tick, not
    // rounded.
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(seconds)));
}

inline UnitInfo Info(std::wstring serial = L"QM462-00017")
{
    const std::string datagram =
        nlohmann::json{{"msg", "dev_info"}, {"unit_id", Utf8(serial)}, {"firmware", 10020030}}.dump();
    // The firmware code 10020030 is in both the parsed value and the datagram, so the two readings
    // agree.
    return {std::move(serial), 10020030, datagram};  // "Firmware Version: 1.2.3"
}

inline Frequencies Freq(double kilohertz = 98500)
{
    const NumberItem item{kilohertz, ItemFlaw::None};
    const std::string datagram =
        nlohmann::json{{"msg", "fm_freq"}, {"freq", {kilohertz, kilohertz, kilohertz, kilohertz}}}.dump();
    return {{item, item, item, item}, datagram};
}

// The datagram that the report's samples came in, after a test changed them.
inline void Resend(QualityReport& report)
{
    nlohmann::json rssi = nlohmann::json::array();
    nlohmann::json snr = nlohmann::json::array();
    for (const ChannelQuality& c : report.channels) {
        rssi.push_back(c.rssiSample.value);
        // Only the sample values go into the datagram. Means, sums, the text items and any flaw on
        // a sample are left out, because only .value is written.
        snr.push_back(c.snrSample.value);
    }
    report.datagram = nlohmann::json{{"msg", "fm_quality"}, {"rssi", rssi}, {"snr", snr}}.dump();
}

// Every channel alike; `samples` of `window` filled.
inline QualityReport Quality(int samples, int window, int rssiMean = -40, int snrMean = 30, std::wstring pilot = L"1")
{
    QualityReport report;
    for (ChannelQuality& c : report.channels) {
        // The RSSI sample lies one below the mean and the SNR sample one above it, so a check that
        // used the sample in place of the mean would give a different result.
        c.rssiSample = {rssiMean - 1, ItemFlaw::None};
        c.rssiMean = rssiMean;
        // The sum is the mean times the number of samples, so dividing by the samples gives the
        // mean back exactly: Quality(2, 2, -70) gives -140. The widening to int64 comes before the
        // multiply.
        c.rssiSum = std::int64_t{rssiMean} * samples;
        c.snrSample = {snrMean + 1, ItemFlaw::None};
        c.snrMean = snrMean;
        c.snrSum = std::int64_t{snrMean} * samples;
        c.multipath = {L"1", true};
        c.valid = {L"1", true};
        c.pilot = {pilot, true};
        c.stereo = {L"1", true};
        // A window counts as full once the samples reach the window size, so Quality(3, 3) is full
        // and Quality(4, 3) still is.
        c.windowFull = samples >= window;
    }
    report.samples = samples;
    report.window = window;
    Resend(report);
    return report;
}

inline UnitAddress Unit(std::string text = "127.20.0.1") { return {std::move(text), 0x0100147Fu}; }

}  // namespace qm462::watch::test
