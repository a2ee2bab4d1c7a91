#pragma once
// One tuner pane: the operator's view of one QM-462 unit. It owns the unit's
// tuner link and four channel panes, and shows the link's view in its
// controls whenever the link posts that it has news.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link/link_display.hpp"
#include "link/tuner_link.hpp"
#include "monitor/channel_dlg.hpp"
#include "platform/win/dialog.hpp"

namespace qm462 {

class CTunerDlg : public win::Dialog, private LinkDisplay {
public:
    // startThread: replaceable so that a test can make the receive thread fail.
    explicit CTunerDlg(int tuner, TunerLink::ThreadStarter startThread = &TunerLink::StartThread);
    ~CTunerDlg() override;

    int Tuner() const { return m_nTuner; }
    // The channel panes, index channel number - 1; empty before creation and after closing.
    const std::vector<std::unique_ptr<CChannelDlg>>& Channels() const { return m_channels; }
    // False when the receive thread could not be started: the pane then
    // takes commands but talks to no unit.
    bool IsReceiving() const { return m_link.IsReceiving(); }

    void OnSetAddress();
    void OnSetWindow();
    // Stops polling and tells the receive thread to end, without waiting;
    // destroying the window then waits for it.
    void BeginClose();

protected:
    BOOL OnInitDialog() override;
    void OnOK() override { OnSetAddress(); }  // Enter in the pane
    void OnCancel() override {}               // Escape: a pane never closes itself
    bool OnCommand(int controlId) override;
    void OnTimer(UINT_PTR timerId) override;
    bool OnAppMessage(UINT message) override;
    void OnDestroy() override;

private:
    bool ViewChanged() override;  // receive thread
    // Takes the link's view and writes the texts that changed.
    void ShowView();
    void ShowWarning(const std::wstring& warning) const;

    const int m_nTuner;
    std::vector<std::unique_ptr<CChannelDlg>> m_channels;
    LinkView m_shown;  // what the controls show: the templates' first texts at start
    std::chrono::steady_clock::time_point m_lastShown;
    bool m_bShowDue = false;  // the show timer runs
    TunerLink m_link;
};

}  // namespace qm462
