#pragma once
// The application object: prepares the controls and runs the main window.

namespace qm462 {

class QM462App {
public:
    // The program's whole run; FALSE, since there is no message loop after it.
    bool InitInstance();
};

}  // namespace qm462
