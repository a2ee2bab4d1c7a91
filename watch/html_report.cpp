/*
 * Builds the HTML quality-test report as one string: a stylesheet, a meta line with times, window,
 * limits and exit status, a notice if the run was interrupted, a summary row per unit with its
 * verdict and reasons, then one section per unit. Each section has a per-channel table whose
 * failing cells turn red, followed by one chart per channel from ChannelChart. The optional means
 * of the readings are shown through MeanText; wide text is escaped through Esc, and narrow text
 * directly through HtmlEscaped.
 */
#include "watch/html_report.hpp"

#include <algorithm>

#include "codec/value_text.hpp"
#include "watch/record.hpp"
#include "watch/svg_chart.hpp"
#include "watch/utf8.hpp"

namespace qm462::watch {
namespace {

// The outcome classes here are matched by the class names that OutcomeCell builds.
constexpr std::string_view kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 28px 0 4px; border-top: 1px solid #ccc; padding-top: 12px; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { border: 1px solid #ccc; padding: 3px 8px; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
.PASS { color: #0a7a22; font-weight: bold; }
.FAIL, .SILENT, .INCOMPLETE, .PROTOCOL-FAULT, .UNASKED-REPORTS { color: #b00020; font-weight: bold; }
td.bad { background: #fde2e4; color: #b00020; font-weight: bold; }
.charts { display: flex; flex-wrap: wrap; gap: 12px; }
figure { margin: 0; }
figcaption { font-size: 12px; color: #555; }
svg text { font: 10px system-ui, sans-serif; fill: #444; }
.meta { color: #555; }
)";

// Wide text becomes UTF-8 before the byte-wise escaping.
std::string Esc(std::wstring_view text) { return HtmlEscaped(Utf8(text)); }

std::string OutcomeCell(Outcome outcome)
{
    std::string name(OutcomeText(outcome));
    std::string cls = name;
    // A class name cannot hold a space, so a two-word outcome text can meet a selector like
    // .PROTOCOL-FAULT.
    std::replace(cls.begin(), cls.end(), ' ', '-');
    return "<span class=\"" + cls + "\">" + name + "</span>";
}

// The verdict and why, without the limits missed (the table shows those).
std::string VerdictCell(const Verdict& verdict)
{
    // Example: FAIL with the reasons a and b gives "FAIL: a, b"; with no reasons, the outcome
    // stands alone.
    std::string out = OutcomeCell(verdict.outcome);
    const char* separator = ": ";
    for (const std::string& reason : verdict.reasons) {
        out += separator + HtmlEscaped(reason);
        separator = ", ";
    }
    return out;
}

std::string UnitSection(const UnitSession& unit)
{
    // UnitId is already narrow text, so it is escaped directly, unlike the wide firmware line.
    std::string out = "<section><h2>" + HtmlEscaped(unit.Address().text) + " &mdash; SN " + HtmlEscaped(unit.UnitId()) +
                      "</h2>\n<p>" + Esc(unit.FirmwareLine()) + "</p>\n<p>Verdict: " + VerdictCell(unit.Judge()) +
                      " &mdash; " + std::to_string(unit.Reports()) + " quality reports, windows " +
                      std::to_string(unit.Samples()) + " of " + std::to_string(unit.Window()) + "</p>\n";

    out +=
        "<table><tr><th>channel</th><th>FREQ MHz</th><th>RSSI mean</th><th>SNR mean</th><th>MP</th>"
        "<th>VALID</th><th>PILOT</th><th>STEREO</th><th>limits missed (worst value)</th></tr>\n";
    // The readings are optional; until they exist, the row gets empty quality cells, while the
    // violations are listed either way.
    const auto& readings = unit.Readings();
    const auto violations = unit.Violations();
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        const auto cell = [&](std::wstring_view text, Limit limit) {
            // A cell turns red when the session says this channel fails that limit, whatever text
            // it shows.
            return std::string(unit.ChannelFails(channel, limit) ? "<td class=\"bad\">" : "<td>") + Esc(text) + "</td>";
        };
        out += "<tr><td>" + std::to_string(channel) + "</td>" + cell(unit.FreqTexts()[index], Limit::Freq);
        if (readings) {
            const ChannelReading& q = (*readings)[index];
            out += cell(MeanText(q.rssiMean), Limit::MinRssi) + cell(MeanText(q.snrMean), Limit::MinSnr) +
                   cell(q.multipath.text, Limit::MaxMultipath) + cell(q.valid.text, Limit::RequireValid) +
                   cell(q.pilot.text, Limit::RequirePilot) + cell(q.stereo.text, Limit::RequireStereo);
        } else {
            // Six empty cells keep the row at the header's nine columns.
            out += "<td></td><td></td><td></td><td></td><td></td><td></td>";
        }
        std::string missed;
        // Each violation of this channel goes on its own line, as the limit's text followed by the
        // value recorded with it.
        for (const ChannelViolation& v : violations) {
            if (v.channel == channel) {
                missed += (missed.empty() ? "" : "<br>") +
                          HtmlEscaped(LimitText(v.violation.limit, unit.Rules().limits.channels[index])) + ": " +
                          Esc(v.violation.measured);
            }
        }
        out += "<td>" + (missed.empty() ? std::string("none") : missed) + "</td></tr>\n";
    }
    out += "</table>\n<div class=\"charts\">";
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        out += ChannelChart(unit.Series(channel), unit.Rules().limits.channels[static_cast<std::size_t>(channel - 1)],
                            channel);
    }
    return out + "</div></section>\n";
}

// Returns plain, unescaped text, so callers escape it; it lists each limit the channel sets, in
// kAllLimits order, or "none".
std::string ChannelLimitsText(const ChannelLimits& c)
{
    std::string names;
    for (const Limit limit : kAllLimits) {
        if (HasLimit(limit, c)) {
            names += (names.empty() ? "" : ", ") + LimitText(limit, c);
        }
    }
    return names.empty() ? "none" : names;
}

std::string LimitsSummary(const Limits& limits)
{
    if (!limits.Any()) {
        return "none";
    }
    // Identical limits on every channel collapse into one list; otherwise each channel is named
    // with its own limits.
    const bool alike = std::all_of(limits.channels.begin(), limits.channels.end(),
                                   [&](const ChannelLimits& c) { return c == limits.channels.front(); });
    if (alike) {
        return HtmlEscaped(ChannelLimitsText(limits.channels.front()));
    }
    std::string out;
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        out += (out.empty() ? "" : "; ") + ("ch" + std::to_string(channel) + ": ") +
               ChannelLimitsText(limits.channels[static_cast<std::size_t>(channel - 1)]);
    }
    return HtmlEscaped(out);
}

}  // namespace

std::string HtmlEscaped(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    // UTF-8 multi-byte sequences use only bytes 0x80 and up, which no case matches, so they pass
    // through unchanged.
    for (const char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string HtmlReport(std::span<const UnitSession> units, const ReportRun& run)
{
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>QM-462 quality test</title><style>" +
        std::string(kStyle) + "</style></head><body>\n<h1>QM-462 quality test</h1>\n";
    // With no units, default rules fill the meta line; otherwise the first unit's rules stand for
    // the whole run.
    const TestRules& rules = units.empty() ? TestRules{} : units.front().Rules();
    out += "<p class=\"meta\">From " + IsoUtc(run.started) + " to " + IsoUtc(run.ended) + " (UTC); window " +
           std::to_string(rules.window) + " reports; limits: " + LimitsSummary(rules.limits) + "; exit status " +
           std::to_string(run.exitStatus) + "</p>\n";
    // Shown only when the run carries an interruption text, styled as INCOMPLETE, so the red
    // marking carries over.
    if (!run.interruption.empty()) {
        out += "<p class=\"INCOMPLETE\">Run interrupted: " + HtmlEscaped(run.interruption) + "</p>\n";
    }
    out += "<table><tr><th>unit</th><th>serial</th><th>firmware</th><th>verdict</th></tr>\n";
    // A summary row per unit, in the given order, comes before the per-unit sections.
    for (const UnitSession& unit : units) {
        out += "<tr><td>" + HtmlEscaped(unit.Address().text) + "</td><td>" + HtmlEscaped(unit.UnitId()) + "</td><td>" +
               Esc(unit.FirmwareLine()) + "</td><td>" + VerdictCell(unit.Judge()) + "</td></tr>\n";
    }
    out += "</table>\n";
    for (const UnitSession& unit : units) {
        out += UnitSection(unit);
    }
    return out + "</body></html>\n";
}

}  // namespace qm462::watch
