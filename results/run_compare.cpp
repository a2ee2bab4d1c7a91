/*
 * Compares a record sent again with the stored one field by field and returns a message for the
 * first difference, or nullopt when they agree. FirstDifference chains the checks and keeps only
 * the first message; later checks still run but leave it unchanged. Texts and lists are shown as
 * JSON dumps, so quotes and control characters come out escaped. Optional numbers are shown as
 * JSON numbers or null, and Word fields exactly as given. ChannelDiffers falls through to
 * LimitsDiffer, and EndDiffers walks both channel lists, so missing or extra channels and limits
 * count as differences too.
 */
#include "results/run_compare.hpp"

#include <nlohmann/json.hpp>

namespace qm462::results {
namespace {

// Values as JSON shows them: texts quoted and escaped, so a message never
// carries a control character.
std::string Shown(const nlohmann::json& value)
{
    // Indent -1 keeps the dump on one line; invalid UTF-8 is replaced rather than thrown, so even
    // a bad text still yields a message.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string Shown(const std::optional<double>& value) { return value ? Shown(nlohmann::json(*value)) : "null"; }

std::string Differs(std::string_view field, const std::string& sent, const std::string& stored)
{
    // Example: Number with field rssi, sent -71.5 and stored absent gives "rssi -71.5 differs from
    // the stored null".
    return std::string(field) + " " + sent + " differs from the stored " + stored;
}

// Field by field in the order of the record's line; the first difference wins.
class FirstDifference {
public:
    // For any value nlohmann can hold: strings show quoted, lists as JSON arrays, booleans bare;
    // both sides must be the same type and comparable with !=.
    template <typename T>
    FirstDifference& Text(std::string_view field, const T& sent, const T& stored)
    {
        if (!m_found && sent != stored) {
            m_found = Differs(field, Shown(nlohmann::json(sent)), Shown(nlohmann::json(stored)));
        }
        return *this;
    }
    // Two absent numbers are equal; an absent and a present one differ and show as null against
    // the number. The comparison is exact, with no tolerance.
    FirstDifference& Number(std::string_view field, const std::optional<double>& sent,
                            const std::optional<double>& stored)
    {
        if (!m_found && sent != stored) {
            m_found = Differs(field, Shown(sent), Shown(stored));
        }
        return *this;
    }
    // Shows its texts unquoted and as given, so callers pass words already formatted, such as
    // true, false, times or numbers.
    FirstDifference& Word(std::string_view field, std::string_view sent, std::string_view stored)
    {
        if (!m_found && sent != stored) {
            m_found = Differs(field, std::string(sent), std::string(stored));
        }
        return *this;
    }
    // Takes a message already built elsewhere, kept only if no earlier difference was found.
    FirstDifference& Then(const std::optional<std::string>& found)
    {
        if (!m_found) {
            m_found = found;
        }
        return *this;
    }
    std::optional<std::string> Found() const { return m_found; }

private:
    std::optional<std::string> m_found;
};

std::optional<std::string> LimitsDiffer(const ChannelResult& sent, const ChannelResult& stored)
{
    const std::string channel = "channel " + std::to_string(sent.channel) + ": ";
    for (const LimitResult& limit : sent.limits) {
        const LimitResult* match = nullptr;
        for (const LimitResult& other : stored.limits) {
            // No break: if a limit name appears twice among the stored results, the last match is
            // the one compared.
            if (other.limit == limit.limit) {
                match = &other;
            }
        }
        // Sent limits are checked in sent order; the first one that is missing or differs ends the
        // search.
        if (!match) {
            return channel + "limit " + Shown(nlohmann::json(limit.limit)) + " is not among the stored results";
        }
        const auto found = FirstDifference{}
                               .Word("passed", limit.passed ? "true" : "false", match->passed ? "true" : "false")
                               .Number("worst", limit.worst, match->worst)
                               .Text("worst_text", limit.worstText, match->worstText)
                               .Found();
        if (found) {
            return channel + "limit " + Shown(nlohmann::json(limit.limit)) + ": " + *found;
        }
    }
    // Reached only when every sent limit matched: a stored limit the sent record lacks is also a
    // difference.
    for (const LimitResult& other : stored.limits) {
        bool sentToo = false;
        for (const LimitResult& limit : sent.limits) {
            sentToo = sentToo || limit.limit == other.limit;
        }
        if (!sentToo) {
            return channel + "the stored limit " + Shown(nlohmann::json(other.limit)) + " is missing";
        }
    }
    return std::nullopt;
}

std::optional<std::string> ChannelDiffers(const ChannelResult& sent, const ChannelResult& stored)
{
    // Limits are compared only when every channel-level field agrees, since a found message
    // returns first.
    const auto found = FirstDifference{}
                           .Number("freq_khz", sent.freqKhz, stored.freqKhz)
                           .Number("rssi_mean", sent.rssiMean, stored.rssiMean)
                           .Number("rssi_mean_min", sent.rssiMeanMin, stored.rssiMeanMin)
                           .Number("rssi_mean_max", sent.rssiMeanMax, stored.rssiMeanMax)
                           .Number("snr_mean", sent.snrMean, stored.snrMean)
                           .Number("snr_mean_min", sent.snrMeanMin, stored.snrMeanMin)
                           .Number("snr_mean_max", sent.snrMeanMax, stored.snrMeanMax)
                           .Number("worst_multipath", sent.worstMultipath, stored.worstMultipath)
                           .Text("valid", sent.valid, stored.valid)
                           .Text("pilot", sent.pilot, stored.pilot)
                           .Text("stereo", sent.stereo, stored.stereo)
                           .Text("faults", sent.faults, stored.faults)
                           .Found();
    if (found) {
        return "channel " + std::to_string(sent.channel) + ": " + *found;
    }
    return LimitsDiffer(sent, stored);
}

const ChannelResult* FindChannel(const std::vector<ChannelResult>& channels, int channel)
{
    for (const ChannelResult& c : channels) {
        if (c.channel == channel) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> StartDiffers(const RunStart& sent, const std::string& sentLimitsHash, const RunStart& stored,
                                        const std::string& storedLimitsHash)
{
    // The checks follow the run line's field order. Only the first 12 characters of each limits
    // hash are compared and shown.
    return FirstDifference{}
        .Text("station", sent.station, stored.station)
        .Text("operator", sent.operatorName, stored.operatorName)
        .Text("software_version", sent.softwareVersion, stored.softwareVersion)
        .Text("unit_address", sent.unitAddress, stored.unitAddress)
        .Word("window", std::to_string(sent.window), std::to_string(stored.window))
        .Word("limits (hash)", sentLimitsHash.substr(0, 12), storedLimitsHash.substr(0, 12))
        .Word("started", IsoUtc(sent.started), IsoUtc(stored.started))
        .Word("samples", SamplePolicyName(sent.samples), SamplePolicyName(stored.samples))
        // A line from before the time-out was kept carries none: nothing to compare.
        .Word("timeout_ms", sent.timeoutMs ? std::to_string(*sent.timeoutMs) : "",
              sent.timeoutMs ? (stored.timeoutMs ? std::to_string(*stored.timeoutMs) : "null") : "")
        .Found();
}

std::optional<std::string> UnitDiffers(const UnitIdentity& sent, const UnitIdentity& stored)
{
    // An absent firmware code shows as null, so null against a stored 0 still differs.
    const auto code = [](const std::optional<std::int64_t>& value) {
        return value ? std::to_string(*value) : std::string("null");
    };
    return FirstDifference{}
        .Text("unit_id", sent.unitId, stored.unitId)
        .Word("firmware_code", code(sent.firmwareCode), code(stored.firmwareCode))
        .Text("firmware", sent.firmwareLine, stored.firmwareLine)
        .Found();
}

std::optional<std::string> SampleDiffers(const Sample& sent, const Sample& stored)
{
    // Report and channel are not compared here; they only name the sample in the message.
    const auto found = FirstDifference{}
                           .Word("offset_ms", std::to_string(sent.offsetMs), std::to_string(stored.offsetMs))
                           .Number("rssi", sent.rssi, stored.rssi)
                           .Number("snr", sent.snr, stored.snr)
                           .Text("multipath", sent.multipath, stored.multipath)
                           .Text("valid", sent.valid, stored.valid)
                           .Text("pilot", sent.pilot, stored.pilot)
                           .Text("stereo", sent.stereo, stored.stereo)
                           .Found();
    if (!found) {
        return std::nullopt;
    }
    return "sample report " + std::to_string(sent.report) + " channel " + std::to_string(sent.channel) + ": " + *found;
}

std::optional<std::string> EndDiffers(const RunEnd& sent, const RunEnd& stored)
{
    FirstDifference first;
    // The run's own fields come first, so a changed outcome is reported ahead of any channel
    // difference.
    first.Word("ended", IsoUtc(sent.ended), IsoUtc(stored.ended))
        .Word("outcome", OutcomeName(sent.outcome), OutcomeName(stored.outcome))
        .Word("interrupted", sent.interrupted ? "true" : "false", stored.interrupted ? "true" : "false")
        .Text("reasons", sent.reasons, stored.reasons);
    // Each sent channel is matched by number in the stored list; a channel with no match is itself
    // the difference.
    for (const ChannelResult& channel : sent.channels) {
        const ChannelResult* match = FindChannel(stored.channels, channel.channel);
        first.Then(match ? ChannelDiffers(channel, *match)
                         : std::optional("channel " + std::to_string(channel.channel) +
                                         ": not among the stored channel results"));
    }
    // Stored channels the sent record lacks are checked last, in stored order.
    for (const ChannelResult& channel : stored.channels) {
        if (!FindChannel(sent.channels, channel.channel)) {
            first.Then("the stored result of channel " + std::to_string(channel.channel) + " is missing");
        }
    }
    return first.Found();
}

}  // namespace qm462::results
