#include "watch/record.hpp"

#include <cstdio>

#include "watch/utf8.hpp"

namespace qm462::watch {

namespace {

template <typename Number, typename Field>
FieldValue Optional(const std::optional<Number>& value)
{
    return value ? FieldValue(Field{*value}) : FieldValue();
}

}  // namespace

std::array<RecordField, kRecordFieldCount> RecordFields(const Record& r)
{
    const ChannelReading& q = r.quality;
    return {{
        {"time", IsoUtc(r.time)},
        {"address", r.address},
        {"serial", r.serial},
        {"firmware", Utf8(r.firmware)},
        {"channel", std::int64_t{r.channel}},
        {"freq_mhz", r.freq.empty() ? FieldValue() : FieldValue(Utf8(r.freq))},
        {"rssi_sample", Optional<std::int32_t, std::int64_t>(q.rssiSample)},
        {"rssi_mean", Optional<double, double>(q.rssiMean)},
        {"snr_sample", Optional<std::int32_t, std::int64_t>(q.snrSample)},
        {"snr_mean", Optional<double, double>(q.snrMean)},
        {"multipath", Utf8(q.multipath.text)},
        {"valid", Utf8(q.valid.text)},
        {"pilot", Utf8(q.pilot.text)},
        {"stereo", Utf8(q.stereo.text)},
        {"window_full", q.windowFull},
    }};
}

std::string IsoUtc(std::chrono::system_clock::time_point time)
{
    // The calendar of <chrono>, not gmtime: the same on every platform, and
    // right before 1970 too.
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

}  // namespace qm462::watch
