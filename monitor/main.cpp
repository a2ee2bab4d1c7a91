// The program's entry: one application object, run once.

#include <windows.h>

#include "monitor/qm462_app.hpp"

namespace {
qm462::QM462App theApp;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    theApp.InitInstance();
    return theApp.ExitCode();
}
