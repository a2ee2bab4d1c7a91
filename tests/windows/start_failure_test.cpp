// Start-up failures leave the program in a defined state: a main window that
// cannot be shown ends the program with a non-zero status, and a tuner pane
// whose window cannot be made is reported and left out while the others work,
// and a pane whose receive thread cannot start takes commands all the same.

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <thread>

#include "monitor/qm462_app.hpp"
#include "monitor/qm462_dlg.hpp"
#include "gui_harness.hpp"
#include "monitor/res/resource.h"

namespace qm462::test {
namespace {

// A main window that ends as soon as it is shown, with `result`.
class EndsAtOnce : public win::Dialog {
public:
    EndsAtOnce(int templateId, INT_PTR result) : Dialog(templateId), m_result(result) {}

protected:
    BOOL OnInitDialog() override
    {
        EndDialog(m_result);
        return TRUE;
    }

private:
    const INT_PTR m_result;
};

TEST(Application, ExitsNonZeroOnlyWhenTheMainWindowCannotBeShown)
{
    constexpr int kNoSuchTemplate = 9999;
    struct Case {
        const char* name;
        int templateId;
        INT_PTR result;
        int exitCode;
    };
    const Case cases[] = {
        {"EXIT", IDD_QM462_DIALOG, IDOK, 0},
        {"Escape", IDD_QM462_DIALOG, IDCANCEL, 0},
        {"no template", kNoSuchTemplate, IDOK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndsAtOnce window(c.templateId, c.result);
        QM462App app;
        app.RunMainWindow(window);
        EXPECT_EQ(app.ExitCode(), c.exitCode);
    }
}

// Tuner 2's window cannot be made, as when its template is missing.
bool FailTunerTwo(CTunerDlg& pane, HWND parent)
{
    if (pane.Tuner() == 2) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    return pane.Create(parent);
}

TEST(MainWindow, APaneThatCannotBeMadeIsReportedAndLeftOut)
{
    BoxWatcher boxes;
    QM462Dlg dlg(&platform::NetworkSession::StartSockets, &FailTunerTwo);
    HWND seenMain = nullptr;
    const INT_PTR result = RunModal(dlg, {[&](HWND main) {
        seenMain = main;
        ASSERT_EQ(dlg.Tuners().size(), 2u);
        const CTunerDlg& first = *dlg.Tuners()[0];
        const CTunerDlg& third = *dlg.Tuners()[1];
        EXPECT_EQ(first.Tuner(), 1);
        EXPECT_EQ(third.Tuner(), 3);
        EXPECT_EQ(TextOf(::GetDlgItem(third.GetSafeHwnd(), IDC_TUNER_GROUP)), L"Tuner 3");
        // The two panes stand side by side, EXIT centred below them.
        const RECT left = Rect(first.GetSafeHwnd());
        const RECT right = Rect(third.GetSafeHwnd());
        EXPECT_TRUE(::IsWindowVisible(third.GetSafeHwnd()));
        EXPECT_EQ(right.left, left.right);
        EXPECT_EQ(Rect(::GetDlgItem(main, IDOK)).left, right.right / 2 - 30);
                                          },
                                          [&](HWND) {
        // The pane after the missing one still answers its commands.
        const HWND pane = dlg.Tuners()[1]->GetSafeHwnd();
        ::SetDlgItemTextW(pane, IDC_WINDOW, L"0");
        Click(::GetDlgItem(pane, IDC_SET_WINDOW));
    }});
    EXPECT_EQ(result, IDOK);
    EXPECT_FALSE(::IsWindow(seenMain));
    EXPECT_TRUE(dlg.Tuners().empty());

    const std::vector<SeenBox> seen = boxes.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].caption, L"Error");
    EXPECT_EQ(seen[0].text, L"Tuner 2 window error: " + std::to_wstring(ERROR_RESOURCE_NAME_NOT_FOUND) + L"\n");
    EXPECT_EQ(seen[0].owner, seenMain);
    EXPECT_EQ(seen[1].caption, L"Warning");
}

TEST(TunerPane, PaneWhoseReceiveThreadCannotStartStaysUsable)
{
    BoxWatcher boxes;
    QM462Dlg dlg;
    RunModal(dlg, {[&](HWND main) {
                 CTunerDlg pane(3, [](std::function<void()>) -> std::thread {
                     throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                 });
                 ASSERT_TRUE(pane.Create(main));
                 EXPECT_FALSE(pane.IsReceiving());
                 EXPECT_TRUE(dlg.Tuners()[0]->IsReceiving());
                 // Both commands work as usual; nothing is reported.
                 ::SendDlgItemMessageW(pane.GetSafeHwnd(), IDC_IPADDRESS, IPM_SETADDRESS, 0,
                                       MAKEIPADDRESS(127, 0, 0, 9));
                 ::SetDlgItemTextW(pane.GetSafeHwnd(), IDC_INFO1, L"SN: before");
                 Click(::GetDlgItem(pane.GetSafeHwnd(), IDC_SET_ADDRESS));
                 EXPECT_EQ(TextOf(::GetDlgItem(pane.GetSafeHwnd(), IDC_INFO1)), L"");
                 ::SetDlgItemTextW(pane.GetSafeHwnd(), IDC_WINDOW, L"0");
                 Click(::GetDlgItem(pane.GetSafeHwnd(), IDC_SET_WINDOW));
                 ASSERT_EQ(boxes.Seen().size(), 1u);
                 EXPECT_EQ(boxes.Seen().back().caption, L"Warning");
                 pane.DestroyWindow();  // closes without a thread to wait for
                 EXPECT_EQ(pane.GetSafeHwnd(), nullptr);
             }});
}

}  // namespace
}  // namespace qm462::test
