#pragma once
// Ctrl-C (and, where it exists, a termination request) asks the main loop to end.

namespace qm462::sim {

void InstallStopHandlers();
bool StopRequested();

}  // namespace qm462::sim
