#include "monitor/qm462_app.hpp"

#include <windows.h>
#include <commctrl.h>

#include "monitor/qm462_dlg.hpp"

namespace qm462 {

bool QM462App::InitInstance()
{
    // The IP address control and the themed standard controls.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_INTERNET_CLASSES};
    ::InitCommonControlsEx(&controls);

    QM462Dlg dlg;
    RunMainWindow(dlg);
    return false;
}

void QM462App::RunMainWindow(win::Dialog& mainWindow)
{
    // -1: the window could not be made, or its loop broke off. A program
    // that was never shown must not look like one that ended well.
    m_nExitCode = mainWindow.DoModal() == -1 ? 1 : 0;
}

}  // namespace qm462
