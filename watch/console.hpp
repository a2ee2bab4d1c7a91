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
// A reader that goes away makes writes fail (and the run end with complete
// files) instead of killing the program; nothing to do on Windows.
void IgnoreBrokenPipe();

}  // namespace qm462::watch
