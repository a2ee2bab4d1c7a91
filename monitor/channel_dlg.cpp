/*
 * Lays out one channel pane as its dialog initialises. It titles the pane with its channel number;
 * every channel but 1 hides the row labels, moves the value fields to the left edge, narrows the
 * pane by the freed width and shifts the title left by the same amount.
 */
#include "monitor/channel_dlg.hpp"

#include <string>

#include "monitor/res/resource.h"

namespace qm462 {
namespace {

constexpr int kLabels[] = {IDC_FREQ_LABEL,  IDC_RSSI_LABEL,  IDC_SNR_LABEL,   IDC_MP_LABEL,
                           IDC_VALID_LABEL, IDC_PILOT_LABEL, IDC_STEREO_LABEL};
constexpr int kValueFields[] = {IDC_FREQ, IDC_RSSI, IDC_SNR, IDC_MP, IDC_VALID, IDC_PILOT, IDC_STEREO};

}  // namespace

CChannelDlg::CChannelDlg(int channel) : Dialog(IDD_CHANNEL), m_nChannel(channel) {}

CChannelDlg::~CChannelDlg() { DestroyWindow(); }

BOOL CChannelDlg::OnInitDialog()
{
    SetDlgItemText(IDC_CH_TITLE, L"CH " + std::to_wstring(m_nChannel));
    if (m_nChannel == 1) {
        return TRUE;  // only channel 1 shows the labels that name the rows
    }

    RECT client{};
    ::GetClientRect(GetSafeHwnd(), &client);
    for (const int label : kLabels) {
        ::ShowWindow(GetDlgItem(label), SW_HIDE);
    }
    // The fields move to the left edge; d ends as their common former left.
    LONG d = 0;
    // d keeps only the last field's left, so the shrink assumes all fields share one left edge:
    // fields at 60 in a 200-wide client leave a pane 140 wide.
    for (const int field : kValueFields) {
        const RECT rect = win::RectInParent(GetDlgItem(field));
        d = rect.left;
        ::MoveWindow(GetDlgItem(field), 0, rect.top, rect.right - rect.left, rect.bottom - rect.top, FALSE);
    }
    ::SetWindowPos(GetSafeHwnd(), nullptr, 0, 0, client.right - d, client.bottom,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The title moves by the same d, keeping its place relative to the fields.
    const RECT title = win::RectInParent(GetDlgItem(IDC_CH_TITLE));
    ::MoveWindow(GetDlgItem(IDC_CH_TITLE), title.left - d, title.top, title.right - title.left,
                 title.bottom - title.top, FALSE);
    return TRUE;
}

}  // namespace qm462
