/*
 * Builds each reply by appending text: Header opens the object with "msg" and "msg_id", AppendList
 * adds a key with a four-element array, and each Format function closes the object. Nothing is
 * escaped: the unit id goes between quotes as given and Items are copied verbatim, so what the
 * options hold is what the monitor receives.
 */
#include "sim/replies.hpp"

#include <charconv>

namespace qm462::sim {
namespace {

void AppendInteger(std::string& out, std::int32_t value)
{
    // Sixteen characters hold any int32, the longest being "-2147483648" at 11, so to_chars
    // succeeds here.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

std::string Header(std::string_view kind, std::int32_t msgId)
{
    std::string out;
    out.reserve(kMaxReplyBytes);
    out.append(R"({"msg":")").append(kind).append(R"(","msg_id":)");
    AppendInteger(out, msgId);
    return out;
}

void AppendList(std::string& out, std::string_view key, const Numbers& values)
{
    out.append(",\"").append(key).append("\":[");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        AppendInteger(out, values[i]);
    }
    out += ']';
}

void AppendList(std::string& out, std::string_view key, const Items& items)
{
    out.append(",\"").append(key).append("\":[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += items[i];
    }
    out += ']';
}

}  // namespace

std::string FormatDevInfo(std::int32_t msgId, std::string_view unitId, std::int32_t firmware)
{
    std::string out = Header("dev_info", msgId);
    out.append(R"(,"unit_id":")").append(unitId).append(R"(","firmware":)");
    AppendInteger(out, firmware);
    out += '}';
    return out;
}

// For example, message id 7 with the default frequencies gives
// {"msg":"fm_freq","msg_id":7,"freq":[98500,87500,104300,108000]}.
std::string FormatFmFreq(std::int32_t msgId, const Numbers& freq)
{
    std::string out = Header("fm_freq", msgId);
    AppendList(out, "freq", freq);
    out += '}';
    return out;
}

std::string FormatFmQuality(std::int32_t msgId, const Numbers& rssi, const Numbers& snr, const SimOptions& options)
{
    std::string out = Header("fm_quality", msgId);
    AppendList(out, "rssi", rssi);
    AppendList(out, "snr", snr);
    AppendList(out, "multipath", options.multipath);
    AppendList(out, "valid", options.valid);
    AppendList(out, "pilot", options.pilot);
    AppendList(out, "stereo", options.stereo);
    out += '}';
    return out;
}

}  // namespace qm462::sim
