/*
 * Builds a self-contained HTML quality-test report as one string: a stylesheet, a meta line with
 * run times, window and limits, a summary table of the units, then one section per unit. Each
 * section holds a per-channel table whose cells turn red where the unit fails a limit, followed by
 * one inline SVG chart per channel drawn by Chart. Wide text from the units goes through Esc, so
 * it reaches the page as escaped UTF-8. HtmlEscaped is the one escaping routine the rest relies
 * on.
 */
#include "tools/watch/html_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "codec/value_text.hpp"
#include "tools/watch/record.hpp"
#include "tools/watch/utf8.hpp"

namespace qm462::watch {
namespace {

// Embedded in the page's style element, so the report needs no other file; the outcome classes
// here are matched by the class names that OutcomeCell builds.
constexpr std::string_view kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 28px 0 4px; border-top: 1px solid #ccc; padding-top: 12px; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { border: 1px solid #ccc; padding: 3px 8px; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
.PASS { color: #0a7a22; font-weight: bold; }
.FAIL, .SILENT, .NO-ANSWER, .INCOMPLETE { color: #b00020; font-weight: bold; }
td.bad { background: #fde2e4; color: #b00020; font-weight: bold; }
.charts { display: flex; flex-wrap: wrap; gap: 12px; }
figure { margin: 0; }
figcaption { font-size: 12px; color: #555; }
svg text { font: 10px system-ui, sans-serif; fill: #444; }
.meta { color: #555; }
)";

// Wide text becomes UTF-8 first and is then escaped, so non-ASCII serials and firmware lines
// survive the byte-wise escaping.
std::string Esc(std::wstring_view text) { return HtmlEscaped(Utf8(text)); }

std::string OutcomeCell(Outcome outcome)
{
    // The outcome text is both shown and used as the CSS class; spaces become hyphens because a
    // class name cannot hold one, so a two-word text can meet a selector like .NO-ANSWER.
    std::string name(OutcomeText(outcome));
    std::string cls = name;
    std::replace(cls.begin(), cls.end(), ' ', '-');
    return "<span class=\"" + cls + "\">" + name + "</span>";
}

// One channel: RSSI and SNR samples (thin) and means (thick) against time,
// with the minimum limits as dashed lines.
std::string Chart(const SampleSeries& series, const ChannelLimits& limits, int channel)
{
    // Above this many samples, the per-point dots are left out and only the polylines are drawn.
    constexpr std::size_t kMostDots = 120;
    // The plot area in SVG units is 380-34-8 = 338 wide and 190-10-22 = 158 tall; the left margin
    // holds the grid labels and the bottom margin holds the time labels.
    constexpr double kWidth = 380, kHeight = 190, kLeft = 34, kRight = 8, kTop = 10, kBottom = 22;
    const auto& points = series.Points();
    std::string svg = "<figure><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"380\" height=\"190\" "
                      "viewBox=\"0 0 380 190\" role=\"img\"><rect x=\"0\" y=\"0\" width=\"380\" height=\"190\" "
                      "fill=\"#fff\" stroke=\"#ddd\"/>";
    if (points.empty()) {
        svg += "<text x=\"120\" y=\"95\">no quality report</text></svg>";
    } else {
        // The value range starts at the first RSSI sample and widens over all four series and any
        // set limit, so the dashed limit lines always fall inside the plot.
        double low = points.front().rssiSample, high = low;
        const auto widen = [&](double v) { low = std::min(low, v), high = std::max(high, v); };
        for (const SamplePoint& p : points) {
            widen(p.rssiSample), widen(p.rssiMean), widen(p.snrSample), widen(p.snrMean);
        }
        if (limits.minRssi) widen(*limits.minRssi);
        if (limits.minSnr) widen(*limits.minSnr);
        // A 2-unit margin keeps the lines off the frame and makes high - low at least 4, so y
        // never divides by zero, even when every value is equal.
        low -= 2, high += 2;
        const double t0 = points.front().seconds;
        // The span is at least one second, so a single report (t1 == t0) does not divide by zero
        // in x.
        const double t1 = std::max(points.back().seconds, t0 + 1);
        // Example: with t0 = 0 and t1 = 10, a sample at 5 s lands at 34 + 0.5 * 338 = 203.
        const auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * (kWidth - kLeft - kRight); };
        // Higher values plot nearer the top; for example, low -92, high -38 and v = -65 give 10 +
        // 27/54 * 158 = 89.
        const auto y = [&](double v) { return kTop + (high - v) / (high - low) * (kHeight - kTop - kBottom); };
        // Shared by the lambdas below; each snprintf overwrites it, so its text is appended before
        // the next call.
        char buffer[200];
        // value picks one field of a SamplePoint, so the same code draws all four series.
        const auto line = [&](auto value, std::string_view color, double width) {
            std::string out = "<polyline fill=\"none\" stroke=\"" + std::string(color) + "\" stroke-width=\"" +
                              NumberText(width) + "\" points=\"";
            for (const SamplePoint& p : points) {
                std::snprintf(buffer, sizeof buffer, "%.1f,%.1f ", x(p.seconds), y(value(p)));
                out += buffer;
            }
            out += "\"/>";
            // A few points get a dot each, so that even one report shows.
            for (std::size_t i = 0; points.size() <= kMostDots && i < points.size(); ++i) {
                std::snprintf(buffer, sizeof buffer, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"%s\"/>",
                              x(points[i].seconds), y(value(points[i])), width + 0.5, std::string(color).c_str());
                out += buffer;
            }
            return out;
        };
        // Draws a limit as a dashed horizontal line across the plot, in the colour of its series'
        // mean, labelled just above with its name and value.
        const auto level = [&](double v, std::string_view color, std::string_view label) {
            std::snprintf(buffer, sizeof buffer,
                          "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                          "stroke-dasharray=\"5 3\"/>",
                          kLeft, kWidth - kRight, y(v), y(v), std::string(color).c_str());
            std::string out = buffer;
            std::snprintf(buffer, sizeof buffer, "<text x=\"%.1f\" y=\"%.1f\">", kLeft + 4, y(v) - 3);
            return out + buffer + std::string(label) + " " + NumberText(v) + "</text>";
        };
        // Grid lines every 10 units, labelled on the left.
        for (double v = std::ceil(low / 10) * 10; v <= high; v += 10) {
            std::snprintf(buffer, sizeof buffer,
                          "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#eee\"/>"
                          "<text x=\"2\" y=\"%.1f\">%s</text>",
                          kLeft, kWidth - kRight, y(v), y(v), y(v) + 3, NumberText(v).c_str());
            svg += buffer;
        }
        // The time axis is labelled only at its ends: 0 s at the left and the shown span, t1 - t0,
        // near the right.
        std::snprintf(buffer, sizeof buffer, "<text x=\"%.1f\" y=\"186\">0 s</text><text x=\"%.1f\" y=\"186\">%.1f s</text>",
                      kLeft, kWidth - kRight - 40, t1 - t0);
        svg += buffer;
        // The thin light samples go first so the thick dark means are drawn over them; the limit
        // lines go last, on top.
        svg += line([](const SamplePoint& p) { return p.rssiSample; }, "#9ec5ea", 1);
        svg += line([](const SamplePoint& p) { return p.rssiMean; }, "#1f5fa8", 2.5);
        svg += line([](const SamplePoint& p) { return p.snrSample; }, "#f3c48b", 1);
        svg += line([](const SamplePoint& p) { return p.snrMean; }, "#c25e00", 2.5);
        if (limits.minRssi) svg += level(*limits.minRssi, "#1f5fa8", "min-rssi");
        if (limits.minSnr) svg += level(*limits.minSnr, "#c25e00", "min-snr");
        svg += "</svg>";
    }
    // The caption is added in both branches, so a channel without reports still gets its labelled
    // figure.
    return svg + "<figcaption>Channel " + std::to_string(channel) +
           ": RSSI (blue) and SNR (orange), samples thin, means thick, limits dashed</figcaption></figure>";
}

std::string UnitSection(const UnitSession& unit)
{
    // The heading carries the address and serial, followed by the firmware line, the verdict, the
    // report count and the window's samples against its size.
    std::string out = "<section><h2>" + HtmlEscaped(unit.Address().text) + " &mdash; SN " + Esc(unit.Serial()) +
                      "</h2>\n<p>" + Esc(unit.FirmwareLine()) + "</p>\n<p>Verdict: " + OutcomeCell(unit.Result()) +
                      " &mdash; " + std::to_string(unit.Reports()) + " quality reports, windows " +
                      std::to_string(unit.Samples()) + " of " + std::to_string(unit.Window()) + "</p>\n";

    // Nine columns; every row below fills all nine.
    out += "<table><tr><th>channel</th><th>FREQ MHz</th><th>RSSI mean</th><th>SNR mean</th><th>MP</th>"
           "<th>VALID</th><th>PILOT</th><th>STEREO</th><th>limits missed (worst value)</th></tr>\n";
    // The quality cells show only the last report, while the violations come separately from the
    // session, so the last column can list limits the current values do not show.
    const auto& quality = unit.LastQuality();
    const auto violations = unit.Violations();
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        // A cell turns red when the session says this channel fails that limit; the shown text
        // itself is not compared here.
        const auto cell = [&](std::wstring_view text, Limit limit) {
            return std::string(unit.ChannelFails(channel, limit) ? "<td class=\"bad\">" : "<td>") + Esc(text) +
                   "</td>";
        };
        out += "<tr><td>" + std::to_string(channel) + "</td>" + cell(unit.FreqTexts()[index], Limit::Freq);
        if (quality) {
            const ChannelQuality& q = quality->channels[index];
            out += cell(FormatInteger(q.rssiMean), Limit::MinRssi) + cell(FormatInteger(q.snrMean), Limit::MinSnr) +
                   cell(q.multipath, Limit::MaxMultipath) + cell(q.valid, Limit::RequireValid) +
                   cell(q.pilot, Limit::RequirePilot) + cell(q.stereo, Limit::RequireStereo);
        } else {
            // Six empty cells keep the row aligned with the header when the unit has given no
            // quality report.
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
        out += Chart(unit.Series(channel), unit.Rules().limits.channels[static_cast<std::size_t>(channel - 1)],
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
    // When every channel has the same limits, one list covers them all; otherwise each channel is
    // named, as in "ch1: ...; ch2: ...".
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
    // The whole joined text is escaped once, here.
    return HtmlEscaped(out);
}

}  // namespace

// Works byte by byte: UTF-8 multi-byte sequences use only bytes 0x80 and up, which none of the
// five cases match, so they pass unchanged; the reserve is a lower bound, since escapes only grow
// the text.
std::string HtmlEscaped(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string HtmlReport(std::span<const UnitSession> units, const ReportRun& run)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<title>QM-462 quality test</title><style>" +
                      std::string(kStyle) + "</style></head><body>\n<h1>QM-462 quality test</h1>\n";
    // With no units, default rules fill the meta line; otherwise the first unit's rules stand for
    // the whole run.
    const TestRules& rules = units.empty() ? TestRules{} : units.front().Rules();
    out += "<p class=\"meta\">From " + IsoUtc(run.started) + " to " + IsoUtc(run.ended) + " (UTC); window " +
           std::to_string(rules.window) + " reports; limits: " + LimitsSummary(rules.limits) + "; exit status " +
           std::to_string(run.exitStatus) + "</p>\n";
    // A summary row per unit, in the given order, comes before the per-unit sections.
    out += "<table><tr><th>unit</th><th>serial</th><th>firmware</th><th>verdict</th></tr>\n";
    for (const UnitSession& unit : units) {
        out += "<tr><td>" + HtmlEscaped(unit.Address().text) + "</td><td>" + Esc(unit.Serial()) + "</td><td>" +
               Esc(unit.FirmwareLine()) + "</td><td>" + OutcomeCell(unit.Result()) + "</td></tr>\n";
    }
    out += "</table>\n";
    for (const UnitSession& unit : units) {
        out += UnitSection(unit);
    }
    return out + "</body></html>\n";
}

}  // namespace qm462::watch
