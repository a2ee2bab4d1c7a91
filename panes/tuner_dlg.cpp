#include "panes/tuner_dlg.hpp"

#include <algorithm>

#include "res/resource.h"

namespace qm462 {
namespace {

constexpr UINT_PTR kPollTimer = 0;
constexpr UINT kPollMs = 500;

}  // namespace

CTunerDlg::CTunerDlg(int tuner) : Dialog(IDD_TUNER), m_nTuner(tuner), m_link(*this, *this) {}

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
        pane->Create(GetSafeHwnd());
        const HWND paneWindow = pane->GetSafeHwnd();
        const RECT rect = win::RectInParent(paneWindow);
        ::SetWindowPos(paneWindow, nullptr, rect.left + x, rect.top + group.bottom, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::ShowWindow(paneWindow, SW_SHOW);
        x += rect.right - rect.left;
        h = std::max(h, rect.bottom - rect.top);
        m_channels.push_back(std::move(pane));
    }
    SetDlgItemText(IDC_WINDOW, win::FormatText(L"%d", static_cast<int>(m_link.WindowCapacity())));

    group.bottom += h + 10;
    group.right = std::max(group.right, x);
    ::MoveWindow(GetDlgItem(IDC_TUNER_GROUP), group.left, group.top, group.right - group.left,
                 group.bottom - group.top, FALSE);
    SetDlgItemText(IDC_TUNER_GROUP, win::FormatText(L"Tuner %d", m_nTuner));
    ::SetWindowPos(GetSafeHwnd(), nullptr, 0, 0, group.right - group.left + 10, group.bottom - group.top + 10,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Only the main window starts and cleans up Windows Sockets: a clean-up
    // here after a failed socket would take it away from the other panes.
    const std::wstring error = m_link.Open();
    if (!error.empty()) {
        MessageBox(error, L"Error", MB_OK);
    }
    ::SetTimer(GetSafeHwnd(), kPollTimer, kPollMs, nullptr);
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

void CTunerDlg::OnSetAddress()
{
    ShowWarning(m_link.SetAddress(GetDlgItemText(IDC_IPADDRESS), GetDlgItemText(IDC_WINDOW)));
}

void CTunerDlg::OnSetWindow() { ShowWarning(m_link.SetWindow(GetDlgItemText(IDC_WINDOW))); }

void CTunerDlg::ShowWarning(const std::wstring& warning) const
{
    if (!warning.empty()) {
        MessageBox(warning, L"Warning", MB_ICONWARNING | MB_OK);
    }
}

void CTunerDlg::OnTimer(UINT_PTR timerId)
{
    if (timerId == kPollTimer) {
        m_link.PollTick();
    }
}

void CTunerDlg::BeginClose()
{
    ::KillTimer(GetSafeHwnd(), kPollTimer);
    m_link.RequestStop();
}

void CTunerDlg::OnDestroy()
{
    BeginClose();
    m_link.Close();  // returns once the receive thread has ended
    for (auto& pane : m_channels) {
        pane->DestroyWindow();
    }
    m_channels.clear();
}

void CTunerDlg::SetTunerText(int controlId, const std::wstring& text) { SetDlgItemText(controlId, text); }

void CTunerDlg::SetChannelText(int channel, int controlId, const std::wstring& text)
{
    m_channels[static_cast<std::size_t>(channel - 1)]->SetDlgItemText(controlId, text);
}

void CTunerDlg::WaitBriefly()
{
    // Wake for a display write sent by the receive thread, or after 1 ms, and
    // apply the writes that are waiting: PeekMessage delivers sent messages.
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_SENDMESSAGE);
    MSG message;
    ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

}  // namespace qm462
