/*
 * Turns unit sessions into terminal text: escaped unit strings, verdict and event lines, and the
 * live table. TableLines orders units by standing, fits as many unit blocks as the terminal's rows
 * allow, sums up the rest in one line, and cuts each line to the width with CutToWidth, which
 * skips escape codes. LiveTable::Redraw then emits the cursor moves that overwrite the previous
 * frame, so each frame it replaces must have been drawn through it. Widths are counted in UTF-8
 * code points, not display columns.
 */
#include "watch/terminal_view.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "codec/value_text.hpp"
#include "watch/record.hpp"
#include "watch/utf8.hpp"

namespace qm462::watch {
namespace {

// ANSI SGR codes; kPlain resets both the colour and the bold.
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kPlain = "\x1b[0m";

// Code points, which is what a terminal shows for the texts units send.
std::size_t Width(std::string_view utf8)
{
    std::size_t width = 0;
    for (const char c : utf8) {
        // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per code point;
        // e.g. "é" is two bytes but width 1.
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return width;
}

// Cut to `width` code points, or padded with blanks to it.
std::string Fit(std::string text, std::size_t width)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Cuts at the start of the code point after the first `width`, so a multi-byte character
        // is never split; e.g. "abcd" at width 3 is cut at byte 3.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == width) {
            text.resize(i);
            break;
        }
    }
    return text + std::string(width - std::min(width, Width(text)), ' ');
}

// A value cell, marked when it missed a limit.
std::string Cell(std::wstring_view value, bool failing, std::size_t width)
{
    // The mark is added before fitting, so a value as wide as the cell loses its "!" but still
    // shows red; the colour codes wrap the fitted text and take no width.
    std::string text = TerminalText(value) + (failing ? "!" : "");
    text = Fit(std::move(text), width);
    return failing ? std::string(kRed) + text + std::string(kPlain) : text;
}

std::string ProgressBar(int samples, int window)
{
    constexpr int kBarWidth = 10;
    // Integer division: e.g. 7 of 20 samples fills 7*10/20 = 3; more samples than the window cap
    // at 10, and a zero window stays empty.
    const int filled = window > 0 ? std::min(kBarWidth, samples * kBarWidth / window) : 0;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "]";
}

std::string SerialText(const UnitSession& unit)
{
    return unit.Answered() ? "SN " + TerminalText(unit.Serial()) : "(no dev_info)";
}

std::string MeansText(const std::array<ChannelReading, kChannelCount>& readings)
{
    std::string rssi = "RSSI";
    std::string snr = "SNR";
    for (const ChannelReading& channel : readings) {
        rssi.append(" ").append(Utf8(MeanText(channel.rssiMean)));
        snr.append(" ").append(Utf8(MeanText(channel.snrMean)));
    }
    return rssi + ", " + snr;
}

}  // namespace

std::string TerminalText(std::wstring_view text)
{
    std::wstring safe;
    for (const wchar_t c : text) {
        // Escapes C0 controls, DEL, C1 controls (0x80 to 0x9F) and the backslash itself, so a
        // literal "\x41" in a unit's text cannot pass for an escape.
        if (c < 0x20 || c == 0x7F || c == L'\\' || (c >= 0x80 && c < 0xA0)) {
            wchar_t escaped[8];
            // Every escaped value is below 0x100, so "\xNN" plus its terminator fits in the
            // eight-wide buffer; e.g. ESC becomes \x1B.
            std::swprintf(escaped, 8, L"\\x%02X", static_cast<unsigned>(c));
            safe += escaped;
        } else {
            safe += c;
        }
    }
    return Utf8(safe);
}

std::string VerdictLine(const UnitSession& unit)
{
    const Verdict verdict = unit.Judge();
    std::string line = unit.Address().text + " " + SerialText(unit) + ": " + std::string(OutcomeText(verdict.outcome));
    const char* separator = ": ";
    for (const std::string& reason : verdict.reasons) {
        line += separator + reason;
        separator = ", ";
    }
    // Before the first violation: a space after a bare outcome, a semicolon after reasons.
    separator = verdict.reasons.empty() ? " " : "; ";
    for (const ChannelViolation& v : unit.Violations()) {
        // Channels are numbered from 1, hence the -1 into the limits array.
        const ChannelLimits& limits = unit.Rules().limits.channels[static_cast<std::size_t>(v.channel - 1)];
        line += separator;
        line += "ch" + std::to_string(v.channel) + " " + LimitText(v.violation.limit, limits) + ": measured " +
                TerminalText(v.violation.measured);
        separator = "; ";
    }
    return line;
}

std::string EventLine(const UnitSession& unit, Change change, std::chrono::system_clock::time_point when)
{
    std::string line = IsoUtc(when) + " " + unit.Address().text + " ";
    // The timeout's count is divided by 1000; e.g. a count of 2500 prints as 2.5.
    const std::string timeout = NumberText(unit.Rules().timeout.count() / 1000.0);
    switch (change) {
    case Change::Answered:
        return line + "answered: " + SerialText(unit) + ", " + TerminalText(unit.FirmwareLine());
    case Change::Report:
        return line + "report " + std::to_string(unit.Reports()) + ", windows " + std::to_string(unit.Samples()) +
               " of " + std::to_string(unit.Window()) + ": " + MeansText(*unit.Readings());
    case Change::WindowsFull:
        return line + "windows full";
    case Change::FellSilent:
        return line + "fell silent: nothing heard for " + timeout + " s";
    case Change::Back:
        return line + "answering again";
    case Change::NoAnswer:
        return line + "silent: no dev_info within " + timeout + " s";
    case Change::NoQuality:
        return line + "silent: no fm_quality within " + timeout + " s of dev_info";
    case Change::NoFreq:
        return line + "silent: no fm_freq within " + timeout + " s of dev_info";
    }
    // Reached only for a value outside the cases listed.
    return line;
}

namespace {

// Cut to `width` visible code points; escape codes take no room, and a cut
// inside a colour ends it.
std::string CutToWidth(const std::string& line, std::size_t width)
{
    std::string out;
    std::size_t seen = 0;
    bool coloured = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            // An escape runs to its first byte from this set of final letters, e.g. "\x1b[31m"
            // ends at "m"; with none, the rest of the line is taken as the escape.
            const std::size_t end = line.find_first_of("ABCDEFGHJKSTfmnsu", i);
            const std::size_t last = end == std::string::npos ? line.size() - 1 : end;
            out.append(line, i, last + 1 - i);
            // Colour counts as open after any "m" code other than the plain reset, so a cut inside
            // it appends kPlain.
            coloured = line.compare(i, last + 1 - i, kPlain) != 0 && line[last] == 'm';
            i = last;
            continue;
        }
        const bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        // A line of exactly `width` code points is kept whole; the cut falls on the first code
        // point after them.
        if (starts && seen++ == width) {
            return coloured ? out + std::string(kPlain) : out;
        }
        out += line[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> TableLines(std::span<const UnitSession> units, SteadyTime now, TableSize size)
{
    std::vector<std::string> lines;
    lines.push_back(std::string(kBold) + "  ch FREQ    RSSI   SNR    MP       VALID    PILOT    STEREO" +
                    std::string(kPlain));

    // Failing and silent units first, each group in the command line's order.
    std::vector<std::pair<Standing, const UnitSession*>> order;
    for (const UnitSession& unit : units) {
        order.emplace_back(unit.StandingNow(), &unit);
    }
    // stable_sort keeps units of equal standing in the order they were given.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The last row stays free for the cursor, and one more for the line that sums up the hidden units.
    constexpr int kLinesPerUnit = 1 + kChannelCount;
    // E.g. with 5 lines per unit and 24 rows, spare is 22 and fits 4 units; with more units the
    // summary line takes a row, leaving (22-1)/5 = 4.
    const int spare = size.rows - 2;
    int room = std::max(0, spare / kLinesPerUnit);
    if (static_cast<std::size_t>(room) < units.size()) {
        room = std::max(0, (spare - 1) / kLinesPerUnit);
    }
    const auto shown = std::min(units.size(), static_cast<std::size_t>(room));

    for (std::size_t u = 0; u < shown; ++u) {
        const UnitSession& unit = *order[u].second;
        std::string head = unit.Address().text + "  " + SerialText(unit) + "  " + TerminalText(unit.FirmwareLine()) +
                           "  " + unit.StateText(now);
        if (unit.Answered()) {
            head += " " + ProgressBar(unit.Samples(), unit.Window());
        }
        lines.push_back(head);
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            const auto index = static_cast<std::size_t>(channel - 1);
            const auto fails = [&](Limit limit) { return unit.ChannelFails(channel, limit); };
            std::string row =
                "  " + std::to_string(channel) + "  " + Cell(unit.FreqTexts()[index], fails(Limit::Freq), 7) + " ";
            // Without readings the row holds only the frequency cell.
            if (const auto& readings = unit.Readings()) {
                const ChannelReading& q = (*readings)[index];
                row += Cell(MeanText(q.rssiMean), fails(Limit::MinRssi), 6) + " " +
                       Cell(MeanText(q.snrMean), fails(Limit::MinSnr), 6) + " " +
                       Cell(q.multipath.text, fails(Limit::MaxMultipath), 8) + " " +
                       Cell(q.valid.text, fails(Limit::RequireValid), 8) + " " +
                       Cell(q.pilot.text, fails(Limit::RequirePilot), 8) + " " +
                       Cell(q.stereo.text, fails(Limit::RequireStereo), 8);
            }
            lines.push_back(row);
        }
    }
    if (shown < units.size()) {
        // std::map orders the hidden counts by Standing, the same order as the sort above.
        std::map<Standing, int> hidden;
        for (std::size_t u = shown; u < order.size(); ++u) {
            ++hidden[order[u].first];
        }
        std::string counts;
        for (const auto& [standing, count] : hidden) {
            counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + std::string(StandingName(standing));
        }
        lines.push_back("... " + std::to_string(units.size() - shown) + " more units: " + counts +
                        "; a taller terminal shows them");
    }
    // Cut, never wrapped: a wrapped line would scroll the frame out from under its redraw.
    const auto width = static_cast<std::size_t>(std::max(1, size.columns - 1));
    for (std::string& line : lines) {
        line = CutToWidth(line, width);
    }
    // If the lines still reach the row count, only the last rows-1 are kept, so the header goes
    // first; e.g. 3 rows and 7 lines keep the last 2.
    if (lines.size() >= static_cast<std::size_t>(std::max(1, size.rows))) {
        lines.erase(lines.begin(), lines.end() - std::max(1, size.rows - 1));
    }
    return lines;
}

std::string LiveTable::Redraw(const std::vector<std::string>& lines)
{
    std::string out;
    // "\x1b[nF" moves the cursor up n lines to the first column; nothing moves before the first
    // frame.
    if (m_drawn > 0) {
        out += "\x1b[" + std::to_string(m_drawn) + "F";  // to the start of the first line drawn
    }
    for (const std::string& line : lines) {
        // "\x1b[K" clears whatever a longer line of the last frame left to the right.
        out += line + "\x1b[K\n";
    }
    out += "\x1b[J";  // whatever the last frame had below
    // The cursor now sits below the last line, where the next Redraw's upward move expects it.
    m_drawn = lines.size();
    return out;
}

}  // namespace qm462::watch
