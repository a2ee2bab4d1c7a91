#include "watch/terminal_view.hpp"

#include <cstdio>

#include "codec/value_text.hpp"
#include "watch/record.hpp"
#include "watch/utf8.hpp"

namespace qm462::watch {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kPlain = "\x1b[0m";

// Code points, which is what a terminal shows for the texts units send.
std::size_t Width(std::string_view utf8)
{
    std::size_t width = 0;
    for (const char c : utf8) {
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return width;
}

// Cut to `width` code points, or padded with blanks to it.
std::string Fit(std::string text, std::size_t width)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
    std::string text = TerminalText(value) + (failing ? "!" : "");
    text = Fit(std::move(text), width);
    return failing ? std::string(kRed) + text + std::string(kPlain) : text;
}

std::string ProgressBar(int samples, int window)
{
    constexpr int kBarWidth = 10;
    const int filled = window > 0 ? std::min(kBarWidth, samples * kBarWidth / window) : 0;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "]";
}

std::string SerialText(const UnitSession& unit)
{
    return unit.Answered() ? "SN " + TerminalText(unit.Serial()) : "(no dev_info)";
}

std::string MeansText(const QualityReport& report)
{
    std::string rssi = "RSSI";
    std::string snr = "SNR";
    for (const ChannelQuality& channel : report.channels) {
        rssi.append(" ").append(std::to_string(channel.rssiMean));
        snr.append(" ").append(std::to_string(channel.snrMean));
    }
    return rssi + ", " + snr;
}

}  // namespace

std::string TerminalText(std::wstring_view text)
{
    std::wstring safe;
    for (const wchar_t c : text) {
        if (c < 0x20 || c == 0x7F || c == L'\\' || (c >= 0x80 && c < 0xA0)) {
            wchar_t escaped[8];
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
    std::string line = unit.Address().text + " " + SerialText(unit) + ": " + std::string(OutcomeText(unit.Result()));
    switch (unit.Result()) {
    case Outcome::NoAnswer:
        line += " to dev_find within " + NumberText(unit.Rules().timeout.count() / 1000.0) + " s";
        break;
    case Outcome::Silent:
        line += ": nothing heard for more than " + NumberText(unit.Rules().timeout.count() / 1000.0) + " s";
        break;
    case Outcome::Incomplete:
        line += ": windows " + std::to_string(unit.Samples()) + " of " + std::to_string(unit.Window()) +
                (unit.WindowsFull() ? ", no fm_freq with full windows" : "");
        break;
    case Outcome::Pass:
        if (!unit.Rules().limits.Any()) {
            line += " (answered; no limits given)";
        }
        break;
    case Outcome::Fail: break;
    }
    const char* separator = " ";
    for (const ChannelViolation& v : unit.Violations()) {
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
    const std::string timeout = NumberText(unit.Rules().timeout.count() / 1000.0);
    switch (change) {
    case Change::Answered:
        return line + "answered: " + SerialText(unit) + ", " + TerminalText(unit.FirmwareLine());
    case Change::Report:
        return line + "report " + std::to_string(unit.Reports()) + ", windows " + std::to_string(unit.Samples()) +
               " of " + std::to_string(unit.Window()) + ": " + MeansText(*unit.LastQuality());
    case Change::WindowsFull: return line + "windows full";
    case Change::FellSilent: return line + "fell silent: nothing heard for " + timeout + " s";
    case Change::Back: return line + "answering again";
    case Change::NoAnswer: return line + "no answer to dev_find within " + timeout + " s";
    }
    return line;
}

std::vector<std::string> TableLines(std::span<const UnitSession> units, SteadyTime now, TableSize size)
{
    std::vector<std::string> lines;
    lines.push_back(std::string(kBold) + "  ch FREQ    RSSI   SNR    MP       VALID    PILOT    STEREO" +
                    std::string(kPlain));
    constexpr int kLinesPerUnit = 1 + kChannelCount;
    const int room = std::max(1, (size.rows - 2) / kLinesPerUnit);
    const auto shown = std::min(units.size(), static_cast<std::size_t>(room));

    for (std::size_t u = 0; u < shown; ++u) {
        const UnitSession& unit = units[u];
        std::string head = unit.Address().text + "  " + SerialText(unit) + "  " + TerminalText(unit.FirmwareLine()) +
                           "  " + unit.StateText(now);
        if (unit.Answered()) {
            head += " " + ProgressBar(unit.Samples(), unit.Window());
        }
        lines.push_back(Fit(head, static_cast<std::size_t>(std::max(20, size.columns - 1))));
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            const auto index = static_cast<std::size_t>(channel - 1);
            const auto fails = [&](Limit limit) { return unit.ChannelFails(channel, limit); };
            std::string row = "  " + std::to_string(channel) + "  " +
                              Cell(unit.FreqTexts()[index], fails(Limit::Freq), 7) + " ";
            if (const auto& quality = unit.LastQuality()) {
                const ChannelQuality& q = quality->channels[index];
                row += Cell(FormatInteger(q.rssiMean), fails(Limit::MinRssi), 6) + " " +
                       Cell(FormatInteger(q.snrMean), fails(Limit::MinSnr), 6) + " " +
                       Cell(q.multipath.text, fails(Limit::MaxMultipath), 8) + " " +
                       Cell(q.valid.text, fails(Limit::RequireValid), 8) + " " +
                       Cell(q.pilot.text, fails(Limit::RequirePilot), 8) + " " +
                       Cell(q.stereo.text, fails(Limit::RequireStereo), 8);
            }
            lines.push_back(row);
        }
    }
    if (shown < units.size()) {
        int done = 0;
        for (std::size_t u = shown; u < units.size(); ++u) {
            done += units[u].Finished() ? 1 : 0;
        }
        lines.push_back("... " + std::to_string(units.size() - shown) + " more units (" + std::to_string(done) +
                        " of them done); a taller terminal shows them");
    }
    return lines;
}

std::string LiveTable::Redraw(const std::vector<std::string>& lines)
{
    std::string out;
    if (m_drawn > 0) {
        out += "\x1b[" + std::to_string(m_drawn) + "F";  // to the start of the first line drawn
    }
    for (const std::string& line : lines) {
        out += line + "\x1b[K\n";
    }
    out += "\x1b[J";  // whatever the last frame had below
    m_drawn = lines.size();
    return out;
}

}  // namespace qm462::watch
