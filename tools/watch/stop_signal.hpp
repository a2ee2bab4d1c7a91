#pragma once
// Ctrl+C and SIGTERM ask the main loop to end; the handler only sets a flag.

namespace qm462::watch {

void InstallStopHandlers();
bool StopRequested();

}  // namespace qm462::watch
