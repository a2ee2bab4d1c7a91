#include "monitor/tuner_dlg.hpp"

#include <algorithm>

#include "monitor/view_controls.hpp"
#include "monitor/res/resource.h"
#include "platform/win/debug_output.hpp"

namespace qm462 {
namespace {

constexpr UINT_PTR kPollTimer = 0;
constexpr UINT kPollMs = 500;
// Posted by the receive thread: the link's view has news.
constexpr UINT kViewChanged = WM_APP + 1;
// A flooded pane shows its news at most this often: every text write is a
// request to the window system, and a flood would otherwise spend the GUI
// thread (and, under Wine, the server that the receive thread needs too) on
// values no eye can follow. The notice waits on this timer.
constexpr UINT_PTR kShowTimer = 1;
constexpr auto kShowInterval = std::chrono::milliseconds(25);

}  // namespace

CTunerDlg::CTunerDlg(int tuner, TunerLink::ThreadStarter startThread)
    : Dialog(IDD_TUNER), m_nTuner(tuner), m_link(m_view, &platform::UdpSocket::Open, std::move(startThread))
{}

CTunerDlg::~CTunerDlg()
{
    // Here, not in the base, so that our OnDestroy closes the link.
    DestroyWindow();
}

BOOL CTunerDlg::OnInitDialog()
{
    RECT group = win::RectInParent(GetDlgItem(IDC_TUNER_GROUP));
    LONG x = 10;
    LONG h = 0;
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        auto pane = std::make_unique<CChannelDlg>(channel);
        if (!pane->Create(GetSafeHwnd())) {
            // Kept without a window: its texts go nowhere, the other channels show theirs.
            win::DebugOutput(L"Tuner " + std::to_wstring(m_nTuner) + L" channel " + std::to_wstring(channel) +
                             L": window error " + std::to_wstring(::GetLastError()));
            m_channels.push_back(std::move(pane));
            continue;
        }
        const HWND paneWindow = pane->GetSafeHwnd();
        const RECT rect = win::RectInParent(paneWindow);
        ::SetWindowPos(paneWindow, nullptr, rect.left + x, rect.top + group.bottom, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::ShowWindow(paneWindow, SW_SHOW);
        x += rect.right - rect.left;
        h = std::max(h, rect.bottom - rect.top);
        m_channels.push_back(std::move(pane));
    }
    SetDlgItemText(IDC_WINDOW, std::to_wstring(m_link.WindowCapacity()));

    group.bottom += h + 10;
    group.right = std::max(group.right, x);
    ::MoveWindow(GetDlgItem(IDC_TUNER_GROUP), group.left, group.top, group.right - group.left, group.bottom - group.top,
                 FALSE);
    SetDlgItemText(IDC_TUNER_GROUP, L"Tuner " + std::to_wstring(m_nTuner));
    ::SetWindowPos(GetSafeHwnd(), nullptr, 0, 0, group.right - group.left + 10, group.bottom - group.top + 10,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Only the main window starts and cleans up Windows Sockets: a clean-up
    // here after a failed socket would take it away from the other panes.
    if (const TunerLink::OpenResult opened = m_link.Open(); opened.socketError) {
        MessageBox(SocketErrorText(*opened.socketError), L"Error", MB_OK);
    }
    if (::SetTimer(GetSafeHwnd(), kPollTimer, kPollMs, nullptr) == 0) {
        // The pane stays up and takes commands; nothing is polled.
        win::DebugOutput(L"Tuner " + std::to_wstring(m_nTuner) + L": poll timer error " +
                         std::to_wstring(::GetLastError()));
    }
    return TRUE;
}

bool CTunerDlg::OnCommand(int controlId)
{
    switch (controlId) {
    case IDC_SET_ADDRESS:
        OnSetAddress();
        return true;
    case IDC_SET_WINDOW:
        OnSetWindow();
        return true;
    default:
        return false;
    }
}

// Each command shows its effect at once, before a warning box can wait:
// the labels then agree with the windows after every step of this thread.
void CTunerDlg::OnSetAddress()
{
    const bool accepted =
        m_link.SetAddress(ReadAddressField(GetDlgItemText(IDC_IPADDRESS)), ReadWindowField(GetDlgItemText(IDC_WINDOW)));
    // Emptied in any case, whatever the pane believes they show.
    SetDlgItemText(IDC_INFO1, L"");
    SetDlgItemText(IDC_INFO2, L"");
    m_shown.serialLine.clear();
    m_shown.firmwareLine.clear();
    ShowView();
    ShowWindowWarning(accepted);
}

void CTunerDlg::OnSetWindow()
{
    const bool accepted = m_link.SetWindow(ReadWindowField(GetDlgItemText(IDC_WINDOW)));
    ShowView();
    ShowWindowWarning(accepted);
}

void CTunerDlg::ShowWindowWarning(bool windowAccepted) const
{
    if (!windowAccepted) {
        MessageBox(WindowWarning(), L"Warning", MB_ICONWARNING | MB_OK);
    }
}

void CTunerDlg::OnTimer(UINT_PTR timerId)
{
    if (timerId == kPollTimer) {
        m_link.PollTick();
    } else if (timerId == kShowTimer) {
        ::KillTimer(GetSafeHwnd(), kShowTimer);
        m_bShowDue = false;
        ShowView();
    }
}

void CTunerDlg::BeginClose()
{
    ::KillTimer(GetSafeHwnd(), kPollTimer);
    ::KillTimer(GetSafeHwnd(), kShowTimer);
    m_link.RequestStop();
}

bool CTunerDlg::OnAppMessage(UINT message)
{
    if (message != kViewChanged) {
        return false;
    }
    const auto since = std::chrono::steady_clock::now() - m_lastShown;
    if (since >= kShowInterval) {
        ShowView();
    } else if (!m_bShowDue) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kShowInterval - since);
        m_bShowDue = ::SetTimer(GetSafeHwnd(), kShowTimer, static_cast<UINT>(wait.count()), nullptr) != 0;
        if (!m_bShowDue) {
            ShowView();  // no timer to be had: show now rather than never
        }
    }
    return true;
}

void CTunerDlg::OnDestroy()
{
    BeginClose();
    m_link.Close();  // the receive thread never waits for this one: a plain join
    for (auto& pane : m_channels) {
        pane->DestroyWindow();
    }
    m_channels.clear();
}

bool CTunerDlg::ViewChanged() { return ::PostMessageW(GetSafeHwnd(), kViewChanged, 0, 0) != FALSE; }

void CTunerDlg::LinkFailed(std::string_view cause)
{
    win::DebugOutput(L"Tuner " + std::to_wstring(m_nTuner) + L": receive loop ended: " + win::WidenCause(cause));
}

void CTunerDlg::ShowView()
{
    if (m_channels.size() != kChannelCount) {
        return;  // closing: the channel panes are gone
    }
    const PaneView next = m_view.TakeView();
    ForEachChangedControl(m_shown, next, [this](const ControlText& c) {
        const HWND pane = c.channel == 0 ? GetSafeHwnd() : m_channels[c.channel - 1]->GetSafeHwnd();
        ::SetDlgItemTextW(pane, c.control, c.text);
    });
    m_shown = next;
    m_lastShown = std::chrono::steady_clock::now();
}

}  // namespace qm462
