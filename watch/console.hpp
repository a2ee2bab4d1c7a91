#pragma once
// The little the watch asks of the console it prints to.

#include <cstdio>

#include "watch/terminal_view.hpp"

namespace qm462::watch {

// A terminal that takes the table's escape codes (on Windows once they are
// switched on); false for a pipe or a file.
bool IsLiveTerminal(std::FILE* stream);
TableSize TerminalSize(std::FILE* stream);
// On Windows, UTF-8 output; elsewhere nothing to do.
void UseUtf8Console();

}  // namespace qm462::watch
