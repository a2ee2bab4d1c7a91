/*
 * Splits a request target into a decoded path and a map of decoded query values, then pulls
 * checked values out of it for the API: a period or an explicit range, a serial, a run id, and a
 * measure with its channel. Every check throws BadRequest with a text that says what is wrong.
 * AllowOnly rejects names an endpoint does not take, while each *Of function reads only its own
 * names, so the two together decide what a request may carry.
 */
#include "query_params.hpp"

#include <chrono>

#include "results/record_json.hpp"
#include "results/run_record.hpp"

namespace qm462::board {
namespace {

using namespace std::chrono;

constexpr std::size_t kSerialMax = 256;

// Returns -1 for any character that is not a hex digit, so Decode can reject it.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decoding is the same for the path and the query: '+' becomes a space, so "a%2Fb+c" decodes to
// "a/b c", and an escaped slash in the path becomes a real one.
std::string Decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // The test i + 2 < size makes sure both digits exist, so a trailing "%4" is rejected.
            // For "%41", high 4 and low 1 give the byte 4*16+1 = 65.
            const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                throw BadRequest("a % not followed by two hex digits");
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

const std::string* Find(const Target& target, const std::string& name)
{
    const auto found = target.query.find(name);
    return found == target.query.end() ? nullptr : &found->second;
}

results::UtcTime TimeOf(const std::string& name, const std::string& text)
{
    const auto time = results::ParseIsoUtc(text);
    // Beyond these years a time is a typing error, not a line's history.
    constexpr auto kFirst = sys_days{year{2000} / 1 / 1};
    constexpr auto kLast = sys_days{year{2200} / 1 / 1};
    // The allowed span is half-open: 2000-01-01T00:00:00Z passes, and 2200-01-01T00:00:00Z fails.
    if (!time || *time < kFirst || *time >= kLast) {
        throw BadRequest(name + ": not a time between 2000 and 2200 such as 2026-12-16T08:30:00Z");
    }
    return *time;
}

}  // namespace

Target ParseTarget(std::string_view target)
{
    Target out;
    // Only the first '?' splits the target; any later '?' stays part of the query text.
    const std::size_t question = target.find('?');
    out.path = Decode(target.substr(0, question));
    if (question == std::string_view::npos) {
        return out;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pieces, from "&&" or a trailing "&", are skipped.
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        std::string name = Decode(pair.substr(0, equals));
        // A name without '=' gets an empty value, so "?a" and "?a=" both give a = "".
        std::string value = equals == std::string_view::npos ? std::string{} : Decode(pair.substr(equals + 1));
        // A repeated name is a 400 even when the value repeats, so neither the first nor the last
        // value wins; "a" and "a=" also collide.
        if (!out.query.emplace(std::move(name), std::move(value)).second) {
            throw BadRequest("a query value given twice");
        }
    }
    return out;
}

void AllowOnly(const Target& target, std::initializer_list<std::string_view> allowed)
{
    for (const auto& [name, value] : target.query) {
        bool known = false;
        for (const std::string_view ok : allowed) {
            known = known || name == ok;
        }
        if (!known) {
            // The unknown name is dumped as a JSON string with invalid UTF-8 replaced, so whatever
            // bytes it decoded to appear quoted and escaped in the message.
            throw BadRequest("unknown query value: " +
                             results::Json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
}

results::Period PeriodOf(const Target& target, results::UtcTime now, bool allowRange)
{
    const std::string* period = Find(target, "period");
    const std::string* from = Find(target, "from");
    const std::string* to = Find(target, "to");
    if (from || to) {
        if (!allowRange) {
            throw BadRequest("from and to are not taken here: give period");
        }
        if (period) {
            throw BadRequest("give period, or from and to, not both");
        }
        if (!from || !to) {
            throw BadRequest("give both from and to");
        }
        results::Period range{TimeOf("from", *from), TimeOf("to", *to)};
        // Equal from and to are rejected too, since the range would hold no time.
        if (*range.until <= *range.since) {
            throw BadRequest("to is not after from: the period holds no time");
        }
        return range;
    }
    const std::string name = period ? *period : "today";
    if (name == "today") {
        // "today" starts at midnight UTC of now's date, and every named period is left open at its
        // end.
        return {floor<days>(now), std::nullopt};
    }
    if (name == "24h") {
        return {now - hours{24}, std::nullopt};
    }
    if (name == "7d") {
        return {now - days{7}, std::nullopt};
    }
    if (name == "30d") {
        return {now - days{30}, std::nullopt};
    }
    throw BadRequest("period: not today, 24h, 7d or 30d");
}

std::string SerialOf(const Target& target)
{
    const std::string* serial = Find(target, "serial");
    // "serial=" with nothing after it counts the same as no serial at all.
    if (!serial || serial->empty()) {
        throw BadRequest("give serial: the unit id");
    }
    if (serial->size() > kSerialMax) {
        throw BadRequest("serial: longer than 256 bytes");
    }
    try {
        // The message from CheckText is passed on as the request's error.
        results::CheckText("serial", *serial);
    } catch (const std::invalid_argument& error) {
        throw BadRequest(error.what());
    }
    return *serial;
}

std::string RunIdOf(const Target& target)
{
    const std::string* id = Find(target, "id");
    if (!id) {
        throw BadRequest("give id: the run id");
    }
    try {
        return results::CheckRunId(*id);
    } catch (const std::invalid_argument&) {
        throw BadRequest("id: not a run id (a UUID)");
    }
}

std::optional<std::pair<results::Measure, int>> FigureOf(const Target& target)
{
    const std::string* measure = Find(target, "measure");
    const std::string* channel = Find(target, "channel");
    if (!measure && !channel) {
        return std::nullopt;
    }
    if (!measure || !channel) {
        throw BadRequest("give measure and channel together");
    }
    const auto parsed = results::ParseMeasure(*measure);
    if (!parsed) {
        throw BadRequest("measure: not rssi or snr");
    }
    // The channel must be a single character from '1' up to the digit for kChannelCount, so "01"
    // or "1 " is rejected even when it names a valid channel.
    if (channel->size() != 1 || (*channel)[0] < '1' || (*channel)[0] > '0' + static_cast<char>(kChannelCount)) {
        throw BadRequest("channel: not 1 to " + std::to_string(kChannelCount));
    }
    // The channel's digit is returned as its number, paired with the parsed measure.
    return std::pair{*parsed, (*channel)[0] - '0'};
}

}  // namespace qm462::board
