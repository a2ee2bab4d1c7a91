#pragma once
// One tuner pane: the operator's view of one QM-462 unit. It owns the unit's
// tuner link, the link's view model and four channel panes, and shows the
// view in its controls whenever the view model posts that it has news.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/tuner_link.hpp"
#include "monitor/channel_dlg.hpp"
#include "monitor/tuner_view.hpp"
#include "platform/win/dialog.hpp"

namespace qm462 {

class CTunerDlg : public win::Dialog, private TunerView::Owner {
public:
    // startThread: replaceable so that a test can make the receive thread fail.
    explicit CTunerDlg(int tuner, TunerLink::ThreadStarter startThread = &TunerLink::StartThread);
    ~CTunerDlg() override;

    int Tuner() const { return m_nTuner; }
    // The channel panes, index channel number - 1; empty before creation and after closing.
    const std::vector<std::unique_ptr<CChannelDlg>>& Channels() const { return m_channels; }
    // False when the receive thread could not be started or ended on an
    // error: the pane then takes commands but talks to no unit.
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
    bool ViewChanged() override;                       // receive thread
    void LinkFailed(std::string_view cause) override;  // receive thread
    // Takes the view model's view and writes the texts that changed.
    void ShowView();
    void ShowWindowWarning(bool windowAccepted) const;

    const int m_nTuner;
    std::vector<std::unique_ptr<CChannelDlg>> m_channels;
    PaneView m_shown;  // what the controls show: the templates' first texts at start
    std::chrono::steady_clock::time_point m_lastShown;
    bool m_bShowDue = false;  // the show timer runs
    TunerView m_view{*this};
    TunerLink m_link;  // after the view model: closed before it goes
};

}  // namespace qm462
