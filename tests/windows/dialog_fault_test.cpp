// An exception in a dialog's handler stops at the dialog procedure: the
// message counts as unhandled, and the dialog goes on taking messages.

#include <windows.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "monitor/res/resource.h"
#include "platform/win/dialog.hpp"

namespace qm462::test {
namespace {

constexpr int kThrows = 40001;
constexpr int kWorks = 40002;

class FaultyDialog : public win::Dialog {
public:
    FaultyDialog() : Dialog(IDD_QM462_DIALOG) {}
    ~FaultyDialog() override { DestroyWindow(); }

    int commands = 0;

protected:
    bool OnCommand(int controlId) override
    {
        ++commands;
        if (controlId == kThrows) {
            throw std::runtime_error("fault in a command handler");
        }
        return true;
    }
    bool OnAppMessage(UINT) override { throw std::bad_alloc(); }
    void OnTimer(UINT_PTR) override { throw 42; }  // not even a std::exception
};

TEST(DialogLayer, AnExceptionInAHandlerLeavesTheMessageUnhandledAndTheDialogWorking)
{
    FaultyDialog dialog;
    ASSERT_TRUE(dialog.Create(nullptr));
    const HWND window = dialog.GetSafeHwnd();

    EXPECT_EQ(::SendMessageW(window, WM_COMMAND, MAKEWPARAM(kThrows, BN_CLICKED), 0), 0);
    EXPECT_EQ(::SendMessageW(window, WM_APP + 7, 0, 0), 0);
    ::SendMessageW(window, WM_TIMER, 3, 0);
    EXPECT_EQ(dialog.commands, 1);

    // Still a working dialog: the next command is handled.
    ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(kWorks, BN_CLICKED), 0);
    EXPECT_EQ(dialog.commands, 2);
    EXPECT_NE(::IsWindow(window), FALSE);
}

}  // namespace
}  // namespace qm462::test
