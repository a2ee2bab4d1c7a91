/*
 * Turns a channel result and a sample into ordered JSON objects whose keys always come in the same
 * order, with each absent optional number written as null through OptJson. ChannelResultJson nests
 * each limit result as its own object in a "limits" array.
 */
#include "results/record_json.hpp"

namespace qm462::results {

Json OptJson(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

Json ChannelResultJson(const ChannelResult& c)
{
    Json limits = Json::array();
    for (const LimitResult& limit : c.limits) {
        // One object per limit, in the channel's own order; worst may be null, while worst_text is
        // always written.
        limits.push_back({{"limit", limit.limit},
                          {"passed", limit.passed},
                          {"worst", OptJson(limit.worst)},
                          {"worst_text", limit.worstText}});
    }
    return Json{{"channel", c.channel},
                {"freq_khz", OptJson(c.freqKhz)},
                {"rssi_mean", OptJson(c.rssiMean)},
                {"rssi_mean_min", OptJson(c.rssiMeanMin)},
                {"rssi_mean_max", OptJson(c.rssiMeanMax)},
                {"snr_mean", OptJson(c.snrMean)},
                {"snr_mean_min", OptJson(c.snrMeanMin)},
                {"snr_mean_max", OptJson(c.snrMeanMax)},
                {"worst_multipath", OptJson(c.worstMultipath)},
                {"valid", c.valid},
                {"pilot", c.pilot},
                {"stereo", c.stereo},
                {"limits", std::move(limits)},
                {"faults", c.faults}};
}

Json SampleJson(const Sample& s)
{
    // No record or run_id key here: FormatLine for samples adds both first and then merges these
    // keys after them.
    return Json{{"report", s.report},      {"channel", s.channel},  {"offset_ms", s.offsetMs},
                {"rssi", OptJson(s.rssi)}, {"snr", OptJson(s.snr)}, {"multipath", s.multipath},
                {"valid", s.valid},        {"pilot", s.pilot},      {"stereo", s.stereo}};
}

}  // namespace qm462::results
