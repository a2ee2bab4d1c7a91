// The main window as a whole: caption, frame, icons, the placement of the
// three tuner panes and their channel panes, start-up without Windows
// Sockets, and closing.

#include <winsock2.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "monitor/qm462_dlg.hpp"
#include "gui_harness.hpp"
#include "monitor/res/resource.h"

namespace qm462::test {
namespace {

// Width and Height turn edge pairs into sizes, so the layout checks below can compare spans
// without caring where a rectangle sits.
LONG Width(const RECT& r) { return r.right - r.left; }
LONG Height(const RECT& r) { return r.bottom - r.top; }

TEST(MainWindow, CaptionFrameAndIcons)
{
    QM462Dlg dlg;
    HWND seenMain = nullptr;
    const INT_PTR result = RunModal(dlg, {[&](HWND main) {
                                        seenMain = main;
                                        EXPECT_EQ(TextOf(main), L"QM-462 Quality Test 1.0.2");
                                        const LONG_PTR style = ::GetWindowLongPtrW(main, GWL_STYLE);
                                        EXPECT_TRUE(style & WS_CAPTION);
                                        EXPECT_FALSE(style & WS_SYSMENU) << "the window must have no close box";
                                        EXPECT_TRUE(::GetWindowLongPtrW(main, GWL_EXSTYLE) & WS_EX_APPWINDOW);

                                        // WM_GETICON answers with the icon handle as an LRESULT;
                                        // the small icon and the drag icon must be that same
                                        // handle, so one icon serves all three uses.
                                        const auto big = ::SendMessageW(main, WM_GETICON, ICON_BIG, 0);
                                        EXPECT_NE(big, 0);
                                        EXPECT_EQ(::SendMessageW(main, WM_GETICON, ICON_SMALL, 0), big);
                                        EXPECT_EQ(::SendMessageW(main, WM_QUERYDRAGICON, 0, 0), big);
                                    }});
    // IDOK is the EXIT button's identifier, as the layout test reads it, so the modal run ends as
    // if EXIT was pressed.
    EXPECT_EQ(result, IDOK);
    // EXIT destroyed the window, its panes and their channel panes.
    EXPECT_FALSE(::IsWindow(seenMain));
    // The dialog object is still alive here, yet its tuner list is empty: panes are dropped when
    // the window goes, not when the object does.
    EXPECT_TRUE(dlg.Tuners().empty());
}

TEST(MainWindow, LaysOutTunerPanesChannelPanesAndExit)
{
    QM462Dlg dlg;
    RunModal(dlg, {[&](HWND main) {
                 ASSERT_EQ(dlg.Tuners().size(), 3u);
                 // x carries the previous pane's right edge, so each pane must start where the
                 // last ended; after the loop x is the three panes' total width and h the tallest
                 // pane's height, both used for EXIT and the outer frame.
                 LONG x = 0;
                 LONG h = 0;
                 for (int k = 1; k <= 3; ++k) {
                     SCOPED_TRACE("tuner " + std::to_string(k));
                     // Tuners() is indexed from 0 while tuner numbers run 1 to 3, hence k - 1.
                     const CTunerDlg& tuner = *dlg.Tuners()[k - 1];
                     const HWND pane = tuner.GetSafeHwnd();
                     EXPECT_TRUE(::IsWindowVisible(pane));
                     EXPECT_EQ(TextOf(::GetDlgItem(pane, IDC_TUNER_GROUP)), L"Tuner " + std::to_wstring(k));

                     // Left to right without gaps from the client area's left edge.
                     const RECT paneRect = Rect(pane);
                     EXPECT_EQ(paneRect.left, x);
                     EXPECT_EQ(paneRect.top, 0);
                     x = paneRect.right;
                     h = std::max(h, Height(paneRect));

                     // Channel panes in one row from x = 10, tops on the template's box bottom.
                     const RECT boxTemplate = DialogUnits(pane, 4, 3, 164, 71);
                     ASSERT_EQ(tuner.Channels().size(), 4u);
                     const HWND first = tuner.Channels()[0]->GetSafeHwnd();
                     const RECT full = DialogUnits(first, 0, 0, 69, 128);
                     // A rectangle at 33,0,33,0 has no size; its left is the pixel width of the
                     // 33-unit label strip. For instance, with full 120 px wide and strip 57,
                     // channels 2 to 4 come out 63 px wide.
                     const LONG strip = DialogUnits(first, 33, 0, 33, 0).left;
                     // Channels start 10 pixels in from the pane's left and each begins at the
                     // previous one's right edge; ch ends as the tallest channel.
                     LONG cx = 10;
                     LONG ch = 0;
                     for (int c = 1; c <= 4; ++c) {
                         SCOPED_TRACE("channel " + std::to_string(c));
                         const HWND channel = tuner.Channels()[c - 1]->GetSafeHwnd();
                         const RECT r = Rect(channel);
                         EXPECT_TRUE(::IsWindowVisible(channel));
                         EXPECT_EQ(r.left, cx);
                         EXPECT_EQ(r.top, boxTemplate.bottom);
                         // Channel 1 keeps its full template width; the others lose the label
                         // strip.
                         EXPECT_EQ(Width(r), c == 1 ? Width(full) : Width(full) - strip);
                         EXPECT_EQ(Height(r), Height(full));
                         cx = r.right;
                         ch = std::max(ch, Height(r));
                     }

                     const RECT box = Rect(::GetDlgItem(pane, IDC_TUNER_GROUP));
                     EXPECT_EQ(box.left, boxTemplate.left);
                     EXPECT_EQ(box.top, boxTemplate.top);
                     // The box widens only when the channel row runs past the template's right
                     // edge; its bottom is the row's bottom, the template box bottom plus ch, plus
                     // a 10-pixel margin.
                     EXPECT_EQ(box.right, std::max(boxTemplate.right, cx));
                     EXPECT_EQ(box.bottom, boxTemplate.bottom + ch + 10);
                     // Since the box keeps the template's left and top, these extra 10 pixels each
                     // way are the room around it inside the pane.
                     EXPECT_EQ(Width(paneRect), Width(box) + 10);
                     EXPECT_EQ(Height(paneRect), Height(box) + 10);
                 }

                 const RECT exit = Rect(::GetDlgItem(main, IDOK));
                 // EXIT is 60 pixels wide and centred on the panes' total width: with x = 900 its
                 // left is 420, so it spans 420 to 480 around 450, and its top rests on the
                 // tallest pane's bottom.
                 EXPECT_EQ(exit.left, x / 2 - 30);
                 EXPECT_EQ(exit.top, h);
                 EXPECT_EQ(Width(exit), 60);
                 EXPECT_EQ(Height(exit), 25);

                 // GetWindowRect measures the outer frame, so the extra 20 across and 75 down
                 // include the frame and caption besides the client area; the 75 must also hold
                 // EXIT's 25 pixels below h.
                 RECT outer{};
                 ::GetWindowRect(main, &outer);
                 EXPECT_EQ(Width(outer), x + 20);
                 EXPECT_EQ(Height(outer), h + 75);
             }});
}

// Only tuner 2's channels are checked, reached as index 1.
TEST(ChannelPane, OnlyChannelOneShowsLabelsTheOthersShiftLeft)
{
    // kLabels and kFields pair by position in row order: kFields[row] is the field on row row, and
    // its label is kLabels[row].
    constexpr int kLabels[] = {IDC_FREQ_LABEL,  IDC_RSSI_LABEL,  IDC_SNR_LABEL,   IDC_MP_LABEL,
                               IDC_VALID_LABEL, IDC_PILOT_LABEL, IDC_STEREO_LABEL};
    constexpr int kFields[] = {IDC_FREQ, IDC_RSSI, IDC_SNR, IDC_MP, IDC_VALID, IDC_PILOT, IDC_STEREO};
    QM462Dlg dlg;
    RunModal(dlg, {[&](HWND) {
                 ASSERT_EQ(dlg.Tuners().size(), 3u);
                 for (const auto& channelPane : dlg.Tuners()[1]->Channels()) {
                     const int c = channelPane->Channel();
                     SCOPED_TRACE("channel " + std::to_string(c));
                     const HWND pane = channelPane->GetSafeHwnd();
                     // strip is 0 for channel 1, so the same expected positions serve all four
                     // channels.
                     const LONG strip = c == 1 ? 0 : DialogUnits(pane, 33, 0, 33, 0).left;
                     EXPECT_EQ(TextOf(::GetDlgItem(pane, IDC_CH_TITLE)), L"CH " + std::to_wstring(c));
                     EXPECT_EQ(Rect(::GetDlgItem(pane, IDC_CH_TITLE)).left,
                               DialogUnits(pane, 39, 0, 39, 0).left - strip);
                     for (const int label : kLabels) {
                         // IsWindowVisible returns a BOOL; comparing it with FALSE gives a bool
                         // that can equal c == 1.
                         EXPECT_EQ(::IsWindowVisible(::GetDlgItem(pane, label)) != FALSE, c == 1) << "label " << label;
                     }
                     for (int row = 0; row < 7; ++row) {
                         // Each field keeps its row and size; only the label strip goes.
                         const RECT expected = DialogUnits(pane, 33, 16 + 16 * row, 63, 30 + 16 * row);
                         const RECT field = Rect(::GetDlgItem(pane, kFields[row]));
                         EXPECT_EQ(field.left, expected.left - strip) << "field " << kFields[row];
                         EXPECT_EQ(field.top, expected.top) << "field " << kFields[row];
                         EXPECT_EQ(Width(field), Width(expected)) << "field " << kFields[row];
                     }
                 }
             }});
}

// Given to QM462Dlg as its start-up function, this starts nothing and reports WSASYSNOTREADY, so
// every socket the panes try to make afterwards fails.
int FailingStartup() { return WSASYSNOTREADY; }

TEST(MainWindow, WithoutWindowsSocketsEveryFailureIsShownAndTheProgramStaysUsable)
{
    // Collects each message box shown while it lives; Seen() lists them in the order they
    // appeared, with caption, text, icon and owner.
    BoxWatcher boxes;
    QM462Dlg dlg(&FailingStartup);
    HWND seenMain = nullptr;
    bool panesShown = false;
    // The first step only records; the checks run after RunModal, where a failed ASSERT ends the
    // test rather than just this step.
    std::vector<Step> steps = {[&](HWND main) {
        seenMain = main;
        panesShown = dlg.Tuners().size() == 3 &&
                     std::all_of(dlg.Tuners().begin(), dlg.Tuners().end(),
                                 [](const auto& tuner) { return ::IsWindowVisible(tuner->GetSafeHwnd()) != FALSE; });
    }};
    // Both commands on every pane, then poll ticks, all without a socket.
    steps.push_back([&](HWND) {
        ASSERT_EQ(dlg.Tuners().size(), 3u);
        for (const auto& tuner : dlg.Tuners()) {
            const HWND pane = tuner->GetSafeHwnd();
            ::SendDlgItemMessageW(pane, IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 9));
            Click(::GetDlgItem(pane, IDC_SET_ADDRESS));
            ::SetDlgItemTextW(pane, IDC_WINDOW, L"3");
            Click(::GetDlgItem(pane, IDC_SET_WINDOW));
        }
    });
    // Empty steps only keep the dialog running long enough for the panes' poll ticks to fire.
    for (int i = 0; i < 60; ++i) {  // about 1.2 s: two ticks or more
        steps.push_back([](HWND) {});
    }
    const INT_PTR result = RunModal(dlg, std::move(steps));
    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(panesShown);
    EXPECT_FALSE(::IsWindow(seenMain));
    EXPECT_TRUE(dlg.Tuners().empty());

    // The start-up failures only: the commands, ticks and closing add none.
    const std::vector<SeenBox> seen = boxes.Seen();
    // One box for the start-up and one UDP_socket error for each of the three panes.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].text, L"WSAStartup error: " + std::to_wstring(WSASYSNOTREADY) + L"\n");
    const std::wstring socketError = L"UDP_socket() error: ";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        EXPECT_EQ(seen[i].caption, L"Error");
        EXPECT_FALSE(seen[i].hasIcon);
        EXPECT_EQ(seen[i].owner, seenMain);
        if (i > 0) {
            // The code is the system's; it must be a real one, not 0.
            const std::wstring& text = seen[i].text;
            // rfind with position 0 matches only at the start, so this is a starts-with test.
            ASSERT_EQ(text.rfind(socketError, 0), 0u) << std::string(text.begin(), text.end());
            const std::wstring code = text.substr(socketError.size());
            EXPECT_EQ(code.back(), L'\n');
            // stoi reads the leading digits and stops at the newline: "UDP_socket() error: 42\n"
            // gives 42.
            EXPECT_GT(std::stoi(code), 0);
        }
    }
}

}  // namespace
}  // namespace qm462::test
