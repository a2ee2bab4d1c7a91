/*
 * Turns a Record into the fixed list of named values the record writers take, and formats
 * wall-clock times as ISO UTC text. Wide texts pass through Utf8, and an absent optional reading
 * becomes monostate, so a writer shows an empty cell or a null instead of a number.
 */
#include "watch/record.hpp"

#include "results/run_record.hpp"
#include "watch/utf8.hpp"

namespace qm462::watch {

namespace {

// Number is the type the reading is stored as and Field the variant alternative it is widened to;
// for example, an int32 RSSI sample becomes int64.
template <typename Number, typename Field>
FieldValue Optional(const std::optional<Number>& value)
{
    return value ? FieldValue(Field{*value}) : FieldValue();
}

}  // namespace

std::array<RecordField, kRecordFieldCount> RecordFields(const Record& r)
{
    const ChannelReading& q = r.quality;
    // The order of the entries is the order of the fields. Because the array is sized by
    // kRecordFieldCount, adding or removing an entry means changing that count with it.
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
    // The time is floored to whole milliseconds, so 02:30:00.1239 gives .123 and is never rounded
    // up.
    return results::IsoUtc(std::chrono::floor<std::chrono::milliseconds>(time));
}

}  // namespace qm462::watch
