/*
 * Turns a record into its named fields in a fixed order, and formats a time point as ISO 8601 UTC
 * with milliseconds.
 */
#include "tools/watch/record.hpp"

#include <cstdio>
#include <ctime>

#include "tools/watch/utf8.hpp"

namespace qm462::watch {

std::array<RecordField, kRecordFieldCount> RecordFields(const Record& r)
{
    const ChannelQuality& q = r.quality;
    // The order of this list is the order in which the fields are handed to any writer that walks
    // them in sequence.
    return {{
        {"time", IsoUtc(r.time)},
        {"address", r.address},
        {"serial", Utf8(r.serial)},
        {"firmware", Utf8(r.firmware)},
        {"channel", std::int64_t{r.channel}},
        {"freq_mhz", Utf8(r.freq)},
        {"rssi_sample", std::int64_t{q.rssiSample}},
        {"rssi_mean", std::int64_t{q.rssiMean}},
        {"snr_sample", std::int64_t{q.snrSample}},
        {"snr_mean", std::int64_t{q.snrMean}},
        {"multipath", Utf8(q.multipath)},
        {"valid", Utf8(q.valid)},
        {"pilot", Utf8(q.pilot)},
        {"stereo", Utf8(q.stereo)},
        {"window_full", q.windowFull},
    }};
}

std::string IsoUtc(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto since = duration_cast<milliseconds>(time.time_since_epoch());
    // duration_cast truncates toward zero, so before 1970 the millisecond remainder comes out
    // negative.
    auto secondsPart = duration_cast<seconds>(since);
    auto millis = (since - secondsPart).count();
    if (millis < 0) {  // before 1970: borrow a second
        // Example: -1500 ms splits into -1 s and -500 ms, which becomes -2 s and 500 ms, printed
        // as 1969-12-31T23:59:58.500Z.
        millis += 1000;
        secondsPart -= seconds{1};
    }
    const std::time_t whole = static_cast<std::time_t>(secondsPart.count());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &whole);
#else
    gmtime_r(&whole, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

}  // namespace qm462::watch
