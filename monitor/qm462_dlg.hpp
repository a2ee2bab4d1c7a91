#pragma once
// The main window: three tuner panes side by side and the EXIT button.
// It starts Windows Sockets before the panes and releases it after them.

#include <memory>
#include <optional>
#include <vector>

#include "monitor/tuner_dlg.hpp"
#include "platform/network_session.hpp"
#include "platform/win/dialog.hpp"

namespace qm462 {

class QM462Dlg : public win::Dialog {
public:
    // Starts Windows Sockets 2.2; 0 or the error code. Replaceable so that a
    // test can make the start fail.
    using SocketsStartup = platform::NetworkSession::Start;
    // Creates a tuner pane's window inside `parent`; false when it could not
    // be made. Replaceable so that a test can make a creation fail.
    using PaneCreation = bool (*)(CTunerDlg& pane, HWND parent);
    static bool CreatePane(CTunerDlg& pane, HWND parent) { return pane.Create(parent); }

    explicit QM462Dlg(SocketsStartup startSockets = &platform::NetworkSession::StartSockets,
                      PaneCreation createPane = &CreatePane);
    ~QM462Dlg() override;

    // The tuner panes, left to right; empty before creation and after closing.
    // A pane whose window could not be made is left out.
    const std::vector<std::unique_ptr<CTunerDlg>>& Tuners() const { return m_tuners; }

protected:
    BOOL OnInitDialog() override;
    bool OnPaint() override;
    HICON OnQueryDragIcon() override { return m_hIcon; }
    void OnDestroy() override;

private:
    const SocketsStartup m_startSockets;
    const PaneCreation m_createPane;
    HICON m_hIcon;  // shared resource icon: the system frees it
    // From before the first pane is made until after the last one is gone.
    std::optional<platform::NetworkSession> m_network;
    std::vector<std::unique_ptr<CTunerDlg>> m_tuners;
};

}  // namespace qm462
