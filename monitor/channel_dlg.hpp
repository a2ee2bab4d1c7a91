#pragma once
// One channel's pane inside a tuner pane: seven value fields that the tuner
// link writes. Channels 2 to 4 hide their labels to fit four in a row.

#include "platform/win/dialog.hpp"

namespace qm462 {

class CChannelDlg : public win::Dialog {
public:
    explicit CChannelDlg(int channel);
    ~CChannelDlg() override;

    int Channel() const { return m_nChannel; }

protected:
    BOOL OnInitDialog() override;
    // A channel pane never closes itself: Enter and Escape do nothing.
    void OnOK() override {}
    void OnCancel() override {}

private:
    const int m_nChannel;
};

}  // namespace qm462
