#pragma once
// What the watch prints while it runs: on a terminal a table redrawn in
// place, elsewhere one plain line per event; and the verdict lines.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "watch/unit_session.hpp"

namespace qm462::watch {

// A unit's text made safe for one line of a terminal: UTF-8, with control
// characters (line breaks, escapes) and backslashes written as \xNN.
std::string TerminalText(std::wstring_view text);

// "127.0.0.2 SN QM462-00017: FAIL ch2 min-rssi -60: measured -72; ..."
std::string VerdictLine(const UnitSession& unit);

// One line, no escape codes, for a pipe or a log.
std::string EventLine(const UnitSession& unit, Change change, std::chrono::system_clock::time_point when);

struct TableSize {
    int rows = 24;
    int columns = 80;
};

// The live table: a header, then per unit one line and one line per channel.
// Units that do not fit are summed up in a last line.
std::vector<std::string> TableLines(std::span<const UnitSession> units, SteadyTime now, TableSize size);

// Redraws the table over its previous frame.
class LiveTable {
public:
    // The escape codes and text that replace the last frame with `lines`.
    std::string Redraw(const std::vector<std::string>& lines);

private:
    std::size_t m_drawn = 0;  // lines of the last frame, cursor below them
};

}  // namespace qm462::watch
