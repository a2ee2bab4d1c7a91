#pragma once
// Ctrl-C (and, where they exist, a termination request or a hang-up) asks a command-line
// program's main loop to end; the handler only sets a flag.

namespace qm462::platform {

void InstallStopHandlers();
bool StopRequested();

}  // namespace qm462::platform
