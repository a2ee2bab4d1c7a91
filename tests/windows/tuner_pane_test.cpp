// A tuner pane as the operator meets it: the first texts, the window
// command's warning, and the keys Enter and Escape in the panes.

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>

#include "monitor/qm462_dlg.hpp"
#include "gui_harness.hpp"
#include "monitor/res/resource.h"

namespace qm462::test {
namespace {

const std::wstring kWarning = L"Incorrect window. Must be 1 ... 600.";

HWND Tuner(const QM462Dlg& dlg, int k) { return dlg.Tuners()[k - 1]->GetSafeHwnd(); }
HWND Channel(const QM462Dlg& dlg, int k, int c) { return dlg.Tuners()[k - 1]->Channels()[c - 1]->GetSafeHwnd(); }

TEST(TunerPane, StartsWithWindowTenAndEverythingElseBlank)
{
    QM462Dlg dlg;
    RunModal(
        dlg, {[&](HWND) {
            ASSERT_EQ(dlg.Tuners().size(), 3u);
            for (int k = 1; k <= 3; ++k) {
                SCOPED_TRACE("tuner " + std::to_string(k));
                const HWND pane = Tuner(dlg, k);
                EXPECT_EQ(TextOf(::GetDlgItem(pane, IDC_WINDOW)), L"10");
                EXPECT_NE(::SendDlgItemMessageW(pane, IDC_IPADDRESS, IPM_ISBLANK, 0, 0), 0);
                EXPECT_EQ(TextOf(::GetDlgItem(pane, IDC_INFO1)), L"");
                EXPECT_EQ(TextOf(::GetDlgItem(pane, IDC_INFO2)), L"");
                for (int c = 1; c <= 4; ++c) {
                    for (const int field : {IDC_FREQ, IDC_RSSI, IDC_SNR, IDC_MP, IDC_VALID, IDC_PILOT, IDC_STEREO}) {
                        EXPECT_EQ(TextOf(::GetDlgItem(Channel(dlg, k, c), field)), L"") << c << "/" << field;
                    }
                }
            }
        }});
}

TEST(TunerPane, WindowSetWarnsOutsideOneToSixHundred)
{
    struct Case {
        const wchar_t* text;
        bool warns;
    };
    const Case cases[] = {
        {L"0", true},  {L"601", true},  {L"-5", true},    {L"", true},           {L"abc", true},
        {L"1", false}, {L"600", false}, {L" 42x", false}, {L"2147483648", true},
    };
    BoxWatcher boxes;
    QM462Dlg dlg;
    std::vector<Step> steps;
    for (const Case& c : cases) {
        steps.push_back([&](HWND main) {
            SCOPED_TRACE(std::string("window text '") + std::string(c.text, c.text + wcslen(c.text)) + "'");
            const HWND pane = Tuner(dlg, 3);
            const std::size_t before = boxes.Seen().size();
            ::SetDlgItemTextW(pane, IDC_WINDOW, c.text);
            Click(::GetDlgItem(pane, IDC_SET_WINDOW));  // returns once the box is answered
            const std::vector<SeenBox> seen = boxes.Seen();
            ASSERT_EQ(seen.size(), before + (c.warns ? 1 : 0));
            if (c.warns) {
                EXPECT_EQ(seen.back().text, kWarning);
                EXPECT_EQ(seen.back().caption, L"Warning");
                EXPECT_TRUE(seen.back().hasIcon);
                EXPECT_EQ(seen.back().owner, main);
            }
            // The text stays as typed either way.
            EXPECT_EQ(TextOf(::GetDlgItem(pane, IDC_WINDOW)), c.text);
        });
    }
    EXPECT_EQ(RunModal(dlg, std::move(steps)), IDOK);
}

void PostKey(HWND window, WPARAM key)
{
    ::PostMessageW(window, WM_KEYDOWN, key, 1);
    ::PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

// Enter and Escape go to the pane that holds the focus: in a tuner pane Enter
// runs the address command (seen by its emptied info line and, with the
// window text 0, its warning) and Escape does nothing; in a channel pane both
// do nothing. None of them reaches the main window, whose EXIT is the default
// button; Enter on EXIT itself ends the program. Focus on buttons matters:
// Wine's edits forward Enter and Escape to their parent by themselves.
TEST(Keyboard, EnterAndEscapeStayInThePaneWithTheFocus)
{
    enum class Focus { IpAddress, SetAddressButton, SetWindowButton, ChannelField };
    struct Case {
        const char* name;
        Focus focus;
        WPARAM key;
        bool runsAddressCommand;
    };
    const Case cases[] = {
        {"Enter in the IP address", Focus::IpAddress, VK_RETURN, true},
        {"Escape in the IP address", Focus::IpAddress, VK_ESCAPE, false},
        {"Enter on address SET", Focus::SetAddressButton, VK_RETURN, true},
        {"Escape on window SET", Focus::SetWindowButton, VK_ESCAPE, false},
        {"Enter in a channel field", Focus::ChannelField, VK_RETURN, false},
        {"Escape in a channel field", Focus::ChannelField, VK_ESCAPE, false},
    };

    BoxWatcher boxes;
    QM462Dlg dlg;
    const auto target = [&](Focus focus) {
        const HWND tuner = Tuner(dlg, 2);
        switch (focus) {
        case Focus::IpAddress:  // the control types into edits of its own
            return ::GetWindow(::GetDlgItem(tuner, IDC_IPADDRESS), GW_CHILD);
        case Focus::SetAddressButton:
            return ::GetDlgItem(tuner, IDC_SET_ADDRESS);
        case Focus::SetWindowButton:
            return ::GetDlgItem(tuner, IDC_SET_WINDOW);
        case Focus::ChannelField:
            return ::GetDlgItem(Channel(dlg, 2, 3), IDC_FREQ);
        }
        return HWND{};
    };
    const auto press = [](HWND window, WPARAM key) {
        ::SetFocus(window);
        EXPECT_EQ(::GetFocus(), window);
        PostKey(window, key);
    };

    std::size_t boxesBefore = 0;
    const Case* pressed = nullptr;
    // Each step checks what the key of the step before did, then presses the next.
    const auto checkPressed = [&](HWND main) {
        if (pressed == nullptr) {
            return;
        }
        SCOPED_TRACE(pressed->name);
        const HWND tuner = Tuner(dlg, 2);
        EXPECT_TRUE(::IsWindowVisible(main));
        EXPECT_EQ(TextOf(::GetDlgItem(tuner, IDC_INFO1)), pressed->runsAddressCommand ? L"" : L"SN: before");
        const std::vector<SeenBox> seen = boxes.Seen();
        ASSERT_EQ(seen.size(), boxesBefore + (pressed->runsAddressCommand ? 1 : 0));
        if (pressed->runsAddressCommand) {
            EXPECT_EQ(seen.back().text, kWarning);
        }
    };
    std::vector<Step> steps;
    for (const Case& c : cases) {
        steps.push_back([&](HWND main) {
            checkPressed(main);
            const HWND tuner = Tuner(dlg, 2);
            ::SetDlgItemTextW(tuner, IDC_WINDOW, L"0");
            ::SetDlgItemTextW(tuner, IDC_INFO1, L"SN: before");
            boxesBefore = boxes.Seen().size();
            pressed = &c;
            press(target(c.focus), c.key);
        });
    }
    steps.push_back([&](HWND main) {
        checkPressed(main);
        press(::GetDlgItem(main, IDOK), VK_RETURN);
    });
    EXPECT_EQ(RunModal(dlg, std::move(steps)), IDOK);
}

}  // namespace
}  // namespace qm462::test
