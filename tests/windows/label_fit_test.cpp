// Every static text shows whole in its own font: the labels as the templates
// give them, and the longest texts the program writes into them. Wine's
// Tahoma is a little wider than Windows', so what fits here fits there.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/qm462_dlg.hpp"
#include "gui_harness.hpp"
#include "monitor/res/resource.h"

namespace qm462::test {
namespace {

// The device context of a window, released on leaving.
class WindowDc {
public:
    explicit WindowDc(HWND window) : m_hWnd(window), m_hDC(::GetDC(window)) {}
    ~WindowDc() { ::ReleaseDC(m_hWnd, m_hDC); }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    HDC Dc() const { return m_hDC; }

private:
    HWND m_hWnd;
    HDC m_hDC;
};

// Width in pixels of `text` drawn in the control's own font.
LONG TextWidth(HWND control, const std::wstring& text)
{
    const WindowDc dc(control);
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    const HGDIOBJ previous = ::SelectObject(dc.Dc(), font != nullptr ? font : ::GetStockObject(SYSTEM_FONT));
    SIZE size{};
    ::GetTextExtentPoint32W(dc.Dc(), text.c_str(), static_cast<int>(text.size()), &size);
    ::SelectObject(dc.Dc(), previous);
    return size.cx;
}

LONG ClientWidth(HWND control)
{
    RECT client{};
    ::GetClientRect(control, &client);
    return client.right - client.left;
}

bool IsStaticText(HWND window)
{
    wchar_t className[16] = {};
    ::GetClassNameW(window, className, 16);
    return std::wstring(className) == L"Static";
}

std::vector<HWND> StaticTexts(HWND pane)
{
    std::vector<HWND> found;
    for (HWND child = ::GetWindow(pane, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
        if (IsStaticText(child)) {
            found.push_back(child);
        }
    }
    return found;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

void ExpectFits(HWND control, const std::wstring& text)
{
    EXPECT_LE(TextWidth(control, text), ClientWidth(control))
        << "control " << ::GetDlgCtrlID(control) << " cuts '" << Narrow(text) << "'";
}

// A grown label must not reach into its neighbours: it keeps off every
// other control of its pane, the group box that frames them aside.
void ExpectClearOfNeighbours(HWND pane, HWND label)
{
    const RECT rect = Rect(label);
    for (HWND other = ::GetWindow(pane, GW_CHILD); other != nullptr; other = ::GetWindow(other, GW_HWNDNEXT)) {
        if (other == label || ::GetDlgCtrlID(other) == IDC_TUNER_GROUP || !::IsWindowVisible(other)) {
            continue;
        }
        RECT overlap{};
        const RECT otherRect = Rect(other);
        EXPECT_FALSE(::IntersectRect(&overlap, &rect, &otherRect))
            << "control " << ::GetDlgCtrlID(label) << " overlaps control " << ::GetDlgCtrlID(other);
    }
}

TEST(Labels, EveryStaticTextFitsItsControl)
{
    // The longest texts that the program writes into its static texts.
    struct Longest {
        bool inChannel;
        int control;
        const wchar_t* text;
    };
    const Longest longest[] = {
        {false, IDC_INFO1, L"SN: XXXXXXXXXXXXXXXX"},  // a 16-character unit id
        {false, IDC_INFO2, L"Firmware Version: 99.999.999-PR"},
        {true, IDC_RSSI_LABEL, L">RSSI<"},
        {true, IDC_SNR_LABEL, L">SNR<"},
        {true, IDC_CH_TITLE, L"CH 4"},
    };

    QM462Dlg dlg;
    RunModal(
        dlg, {[&](HWND) {
            ASSERT_EQ(dlg.Tuners().size(), 3u);
            const CTunerDlg& tuner = *dlg.Tuners()[0];
            ASSERT_EQ(tuner.Channels().size(), 4u);
            // Channel 1 is the one that shows its labels.
            const HWND panes[] = {tuner.GetSafeHwnd(), tuner.Channels()[0]->GetSafeHwnd()};

            for (const HWND pane : panes) {
                const std::vector<HWND> texts = StaticTexts(pane);
                EXPECT_FALSE(texts.empty());
                for (const HWND text : texts) {
                    SCOPED_TRACE("control " + std::to_string(::GetDlgCtrlID(text)) + " '" + Narrow(TextOf(text)) + "'");
                    ExpectFits(text, TextOf(text));
                    ExpectClearOfNeighbours(pane, text);
                }
            }
            for (const Longest& entry : longest) {
                const HWND pane = panes[entry.inChannel ? 1 : 0];
                ExpectFits(::GetDlgItem(pane, entry.control), entry.text);
            }

            // The info lines stay inside the group box's frame.
            const RECT box = Rect(::GetDlgItem(panes[0], IDC_TUNER_GROUP));
            for (const int line : {IDC_INFO1, IDC_INFO2}) {
                const RECT rect = Rect(::GetDlgItem(panes[0], line));
                EXPECT_GT(rect.left, box.left) << "info line " << line;
                EXPECT_LT(rect.right, box.right) << "info line " << line;
            }
        }});
}

}  // namespace
}  // namespace qm462::test
