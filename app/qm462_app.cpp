#include "app/qm462_app.hpp"

#include <windows.h>
#include <commctrl.h>

#include "app/qm462_dlg.hpp"

namespace qm462 {

bool QM462App::InitInstance()
{
    // The IP address control and the themed standard controls.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_INTERNET_CLASSES};
    ::InitCommonControlsEx(&controls);

    QM462Dlg dlg;
    dlg.DoModal();  // the program lives inside; its result does not matter
    return false;
}

}  // namespace qm462

namespace {
qm462::QM462App theApp;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    theApp.InitInstance();
    return 0;
}
