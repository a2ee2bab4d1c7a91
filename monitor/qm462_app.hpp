#pragma once
// The application object: prepares the controls and runs the main window.

#include "platform/win/dialog.hpp"

namespace qm462 {

class QM462App {
public:
    // The program's whole run; FALSE, since there is no message loop after it.
    bool InitInstance();
    // Runs `mainWindow` modally and keeps how it went in ExitCode.
    void RunMainWindow(win::Dialog& mainWindow);
    // The process's exit status after the run: 0, or 1 when the main window
    // could not be shown.
    int ExitCode() const { return m_nExitCode; }

private:
    int m_nExitCode = 0;
};

}  // namespace qm462
