/*
 * Writes and reads the JSON Lines records of a run: run, unit, sample and end lines, each tagged
 * by "record" and carrying run_id. FormatLine builds each kind with ordered keys, and Dump ends it
 * with a newline. FormatLines writes a batch grouped by kind. ParseLines reads a stream line by
 * line, and ParseLine picks the reader by record kind. The field readers throw invalid_argument
 * naming the field. A bad line is collected as an error with its number and any run id found in
 * it, so one bad line does not stop the rest.
 */
#include "results/run_lines.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "results/record_json.hpp"
#include "results/run_record.hpp"

namespace qm462::results {
namespace {

// Indent -1 puts the whole record on a single line, and the added newline ends it, matching
// ParseLines' one record per line.
std::string Dump(const Json& line)
{
    // Strict: every text here is valid UTF-8 already (CheckText), so a
    // replacement would hide a fault.
    return line.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
}

// Readers of one field each; the message names the field.
const nlohmann::json& Field(const nlohmann::json& object, const char* name)
{
    // Only a missing key is refused here; a present null passes, and each caller decides whether
    // to accept it.
    const auto found = object.find(name);
    if (found == object.end()) {
        throw std::invalid_argument(std::string("no \"") + name + "\"");
    }
    return *found;
}

std::string String(const nlohmann::json& object, const char* name)
{
    const nlohmann::json& value = Field(object, name);
    if (!value.is_string()) {
        throw std::invalid_argument(std::string("\"") + name + "\" is not a text");
    }
    std::string text = value.get<std::string>();
    // CheckText gets the quoted field name so that its message can name the field.
    CheckText(std::string("\"") + name + "\"", text);
    return text;
}

std::int64_t Integer(const nlohmann::json& object, const char* name)
{
    const nlohmann::json& value = Field(object, name);
    // A float such as 3.0 is refused: only JSON integers, signed or unsigned, pass.
    if (!value.is_number_integer()) {
        throw std::invalid_argument(std::string("\"") + name + "\" is not an integer");
    }
    // Unsigned past the signed range: never wrapped into a negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument(std::string("\"") + name + "\" is out of range: " + value.dump());
    }
    return value.get<std::int64_t>();
}

std::optional<double> OptDouble(const nlohmann::json& object, const char* name)
{
    const nlohmann::json& value = Field(object, name);
    // Null means absent; integers are accepted as well as floats and read as double.
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_number()) {
        throw std::invalid_argument(std::string("\"") + name + "\" is not a number or null");
    }
    return value.get<double>();
}

bool Boolean(const nlohmann::json& object, const char* name)
{
    const nlohmann::json& value = Field(object, name);
    if (!value.is_boolean()) {
        throw std::invalid_argument(std::string("\"") + name + "\" is not true or false");
    }
    return value.get<bool>();
}

std::vector<std::string> Strings(const nlohmann::json& object, const char* name)
{
    const nlohmann::json& value = Field(object, name);
    if (!value.is_array()) {
        throw std::invalid_argument(std::string("\"") + name + "\" is not a list");
    }
    std::vector<std::string> texts;
    for (const auto& item : value) {
        if (!item.is_string()) {
            throw std::invalid_argument(std::string("\"") + name + "\" holds something other than texts");
        }
        // Every item is checked, so one bad text refuses the whole list.
        texts.push_back(item.get<std::string>());
        CheckText(std::string("\"") + name + "\"", texts.back());
    }
    return texts;
}

UtcTime Time(const nlohmann::json& object, const char* name)
{
    const std::string text = String(object, name);
    // The text must be a time ParseIsoUtc accepts; otherwise the message quotes the text back.
    const auto time = ParseIsoUtc(text);
    if (!time) {
        throw std::invalid_argument(std::string("\"") + name + "\" is not a UTC time: " + text);
    }
    return *time;
}

std::int64_t Bounded(const nlohmann::json& object, const char* name, std::int64_t low, std::int64_t high)
{
    const std::int64_t value = Integer(object, name);
    // Both ends are inclusive: with low 1, a window of 1 passes and 0 is refused.
    if (value < low || value > high) {
        throw std::invalid_argument(std::string("\"") + name + "\" is out of range: " + std::to_string(value) + " (" +
                                    std::to_string(low) + " to " + std::to_string(high) + ")");
    }
    return value;
}

int BoundedInt(const nlohmann::json& object, const char* name, std::int64_t low, std::int64_t high)
{
    // Narrows to int after the range check, so the bounds given decide whether the value fits.
    return static_cast<int>(Bounded(object, name, low, high));
}

Json UnitFields(Json line, const UnitIdentity& unit)
{
    line["unit_id"] = unit.unitId;
    // An absent firmware code is written as null rather than left out, since ReadUnit requires the
    // key.
    line["firmware_code"] = unit.firmwareCode ? Json(*unit.firmwareCode) : Json(nullptr);
    line["firmware"] = unit.firmwareLine;
    return line;
}

UnitIdentity ReadUnit(const nlohmann::json& line)
{
    UnitIdentity unit;
    unit.unitId = String(line, "unit_id");
    const nlohmann::json& code = Field(line, "firmware_code");
    // A null firmware_code leaves the optional empty; any other value must be an integer within
    // int64.
    if (!code.is_null()) {
        unit.firmwareCode = Integer(line, "firmware_code");
    }
    unit.firmwareLine = String(line, "firmware");
    return unit;
}

RunStart ReadStart(const nlohmann::json& line)
{
    RunStart start;
    start.runId = CheckRunId(String(line, "run_id"));
    start.station = String(line, "station");
    start.operatorName = String(line, "operator");
    start.softwareVersion = String(line, "software_version");
    start.unitAddress = String(line, "unit_address");
    // A run line carries a unit only when unit_id is present; then firmware_code and firmware are
    // required too.
    if (line.contains("unit_id")) {
        start.unit = ReadUnit(line);
    }
    start.window = BoundedInt(line, "window", 1, kMaxStoredWindow);
    // limits is kept as a JSON object without reading its contents; only its type is checked.
    start.limits = Field(line, "limits");
    if (!start.limits.is_object()) {
        throw std::invalid_argument("\"limits\" is not an object");
    }
    start.started = Time(line, "started");
    const auto policy = ParseSamplePolicy(String(line, "samples"));
    if (!policy) {
        throw std::invalid_argument("\"samples\" is not all, failed or none");
    }
    start.samples = *policy;
    // A missing or null timeout_ms both leave the time-out unset; 0 and negative values are
    // refused by the lower bound of 1.
    if (line.contains("timeout_ms") && !line["timeout_ms"].is_null()) {
        start.timeoutMs = Bounded(line, "timeout_ms", 1, 2147483647);
    }
    return start;
}

Sample ReadSample(const nlohmann::json& line)
{
    Sample sample;
    sample.runId = CheckRunId(String(line, "run_id"));
    sample.report = BoundedInt(line, "report", 1, kMaxReport);
    sample.channel = BoundedInt(line, "channel", 1, kMaxChannel);
    sample.offsetMs = Bounded(line, "offset_ms", 0, kMaxOffsetMs);
    sample.rssi = OptDouble(line, "rssi");
    sample.snr = OptDouble(line, "snr");
    sample.multipath = String(line, "multipath");
    sample.valid = String(line, "valid");
    sample.pilot = String(line, "pilot");
    sample.stereo = String(line, "stereo");
    return sample;
}

RunEnd ReadEnd(const nlohmann::json& line)
{
    RunEnd end;
    end.runId = CheckRunId(String(line, "run_id"));
    end.ended = Time(line, "ended");
    const auto outcome = ParseOutcome(String(line, "outcome"));
    if (!outcome) {
        throw std::invalid_argument("\"outcome\" is not a known outcome");
    }
    end.outcome = *outcome;
    end.interrupted = Boolean(line, "interrupted");
    end.reasons = Strings(line, "reasons");
    // Channels and their limits go through the same field readers, so a message names the inner
    // field, such as worst_text, but not which channel it was in.
    const nlohmann::json& channels = Field(line, "channels");
    if (!channels.is_array()) {
        throw std::invalid_argument("\"channels\" is not a list");
    }
    for (const nlohmann::json& item : channels) {
        if (!item.is_object()) {
            throw std::invalid_argument("a channel is not an object");
        }
        ChannelResult c;
        c.channel = BoundedInt(item, "channel", 1, kMaxChannel);
        c.freqKhz = OptDouble(item, "freq_khz");
        c.rssiMean = OptDouble(item, "rssi_mean");
        c.rssiMeanMin = OptDouble(item, "rssi_mean_min");
        c.rssiMeanMax = OptDouble(item, "rssi_mean_max");
        c.snrMean = OptDouble(item, "snr_mean");
        c.snrMeanMin = OptDouble(item, "snr_mean_min");
        c.snrMeanMax = OptDouble(item, "snr_mean_max");
        c.worstMultipath = OptDouble(item, "worst_multipath");
        c.valid = String(item, "valid");
        c.pilot = String(item, "pilot");
        c.stereo = String(item, "stereo");
        c.faults = Strings(item, "faults");
        const nlohmann::json& limits = Field(item, "limits");
        if (!limits.is_array()) {
            throw std::invalid_argument("\"limits\" of a channel is not a list");
        }
        for (const nlohmann::json& limit : limits) {
            if (!limit.is_object()) {
                throw std::invalid_argument("a limit is not an object");
            }
            // A braced list evaluates left to right, so the first bad field of a limit is the one
            // reported.
            c.limits.push_back({String(limit, "limit"), Boolean(limit, "passed"), OptDouble(limit, "worst"),
                                String(limit, "worst_text")});
        }
        end.channels.push_back(std::move(c));
    }
    return end;
}

}  // namespace

std::string FormatLine(const RunStart& start)
{
    Json line;
    line["record"] = "run";
    line["run_id"] = start.runId;
    line["station"] = start.station;
    line["operator"] = start.operatorName;
    line["software_version"] = start.softwareVersion;
    line["unit_address"] = start.unitAddress;
    // The unit fields go between unit_address and window, with the same keys a unit line carries.
    if (start.unit) {
        line = UnitFields(std::move(line), *start.unit);
    }
    line["window"] = start.window;
    line["limits"] = Json::parse(start.limits.dump());  // keys sorted, as hashed
    line["started"] = IsoUtc(start.started);
    line["samples"] = SamplePolicyName(start.samples);
    // timeout_ms is left out when unset, which ReadStart accepts.
    if (start.timeoutMs) {
        line["timeout_ms"] = *start.timeoutMs;
    }
    return Dump(line);
}

std::string FormatLine(const std::string& runId, const UnitIdentity& unit)
{
    Json line;
    line["record"] = "unit";
    line["run_id"] = runId;
    return Dump(UnitFields(std::move(line), unit));
}

std::string FormatLine(const Sample& sample)
{
    Json line;
    line["record"] = "sample";
    line["run_id"] = sample.runId;
    // update appends the sample's keys after record and run_id, which keeps those two keys first.
    line.update(SampleJson(sample));
    return Dump(line);
}

std::string FormatLine(const RunEnd& end)
{
    Json line;
    line["record"] = "end";
    line["run_id"] = end.runId;
    line["ended"] = IsoUtc(end.ended);
    line["outcome"] = OutcomeName(end.outcome);
    line["interrupted"] = end.interrupted;
    line["reasons"] = end.reasons;
    Json channels = Json::array();
    for (const ChannelResult& c : end.channels) {
        channels.push_back(ChannelResultJson(c));
    }
    line["channels"] = std::move(channels);
    return Dump(line);
}

std::string FormatLines(const RunBatch& batch)
{
    std::string text;
    for (const RunStart& start : batch.starts) {
        text += FormatLine(start);
    }
    // Records are grouped by kind, not by run: every run line comes before any unit, sample or end
    // line.
    for (const auto& [runId, unit] : batch.units) {
        text += FormatLine(runId, unit);
    }
    for (const Sample& sample : batch.samples) {
        text += FormatLine(sample);
    }
    for (const RunEnd& end : batch.ends) {
        text += FormatLine(end);
    }
    return text;
}

namespace {

nlohmann::json ParseJson(std::string_view text)
{
    // The depth is refused while parsing: a value nested 70,000 deep would
    // crash whatever copies, dumps or frees it recursively afterwards.
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // Reaching kMaxJsonDepth stops the parse. The invalid_argument passes ParseLine's catch of
        // json exceptions and reaches ParseLines as that line's error.
        if (depth >= kMaxJsonDepth) {
            throw std::invalid_argument("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
        return true;
    });
}

}  // namespace

// Finds a run id in a line that may not parse. It scans for the "run_id" key, then optional spaces
// or tabs, a colon, and a 36-character quoted value that CheckRunId accepts. A false match moves
// on to the next occurrence of the key. It returns empty when none is found.
std::string RunIdOfLine(std::string_view text)
{
    constexpr std::string_view kKey = "\"run_id\"";
    for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
        std::size_t i = at + kKey.size();
        const auto skipSpace = [&] {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
                ++i;
            }
        };
        skipSpace();
        if (i >= text.size() || text[i] != ':') {
            continue;
        }
        ++i;
        skipSpace();
        // i + 38 covers the opening quote, the 36 characters and the closing quote at i + 37.
        if (i + 38 > text.size() || text[i] != '"' || text[i + 37] != '"') {
            continue;
        }
        try {
            return CheckRunId(text.substr(i + 1, 36));
        } catch (const std::invalid_argument&) {
        }
    }
    return {};
}

RunLine ParseLine(std::string_view text)
{
    nlohmann::json line;
    try {
        line = ParseJson(text);
    } catch (const nlohmann::json::exception& error) {
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without the prefix
        std::string message = error.what();
        const std::size_t at = message.find("] ");
        throw std::invalid_argument("not JSON: " + (at == std::string::npos ? message : message.substr(at + 2)));
    }
    if (!line.is_object()) {
        throw std::invalid_argument("not a JSON object");
    }
    // record is read first, and a kind other than the four known ones is refused at the end.
    const std::string kind = String(line, "record");
    if (kind == "run") {
        return ReadStart(line);
    }
    if (kind == "unit") {
        // A unit line becomes a pair of run id and unit, the form that batch.units holds.
        return std::pair{CheckRunId(String(line, "run_id")), ReadUnit(line)};
    }
    if (kind == "sample") {
        return ReadSample(line);
    }
    if (kind == "end") {
        return ReadEnd(line);
    }
    throw std::invalid_argument("unknown record \"" + kind + "\"");
}

ParsedLines ParseLines(std::istream& in)
{
    ParsedLines parsed;
    std::string text;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        // A trailing carriage return is dropped, so CRLF line ends parse the same as LF.
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Blank or whitespace-only lines are skipped but still counted, so the numbers match the
        // stream's own lines.
        if (text.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        try {
            // Each record goes to its kind's list in batch, and its line number to the matching
            // list in lines, at the same index.
            std::visit(
                [&](auto&& record) {
                using T = std::decay_t<decltype(record)>;
                if constexpr (std::is_same_v<T, RunStart>) {
                    parsed.batch.starts.push_back(std::move(record));
                    parsed.lines.starts.push_back(number);
                } else if constexpr (std::is_same_v<T, Sample>) {
                    parsed.batch.samples.push_back(std::move(record));
                    parsed.lines.samples.push_back(number);
                } else if constexpr (std::is_same_v<T, RunEnd>) {
                    parsed.batch.ends.push_back(std::move(record));
                    parsed.lines.ends.push_back(number);
                } else {
                    parsed.batch.units.push_back(std::move(record));
                    parsed.lines.units.push_back(number);
                }
                },
                ParseLine(text));
        } catch (const std::invalid_argument& error) {
            // Only invalid_argument is caught here. The line is recorded with its number, message
            // and any run id, and reading goes on; other exceptions propagate.
            parsed.errors.push_back({number, error.what(), RunIdOfLine(text)});
        }
    }
    return parsed;
}

}  // namespace qm462::results
