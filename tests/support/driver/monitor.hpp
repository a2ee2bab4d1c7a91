#pragma once
// The running monitor seen from outside, as an operator sees it: its main
// window, the tuner panes left to right, their channel panes left to right,
// and the controls in them, found by number and position.

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qm462::drive {

// A control an operator can read or use, named as in the driver's commands.
struct Field {
    int channel = 0;  // 0: a control of the tuner pane itself
    int control = 0;  // control number within its pane
    const char* name = "";
};

// "ip", "sn", "fw", "window", "title", "chK.freq", "chK.rssi-label", ...
std::optional<Field> ParseField(const std::string& name);
// Every readable field of one tuner pane, in display order.
std::vector<Field> AllFields();
std::string FieldName(const Field& field);

class Monitor {
public:
    // The shown main window, found by its caption; nullptr while there is none.
    static HWND FindMain();

    explicit Monitor(HWND main) : m_main(main) {}

    HWND Main() const { return m_main; }
    DWORD ProcessId() const;

    // Tuner pane 1 to 3 and its channel pane 1 to 4; nullptr if missing.
    HWND TunerPane(int tuner) const;
    HWND ChannelPane(int tuner, int channel) const;
    // The control behind a field; nullptr if missing.
    HWND Control(int tuner, const Field& field) const;

    // The text as the monitor shows it; the IP control as "a.b.c.d".
    std::optional<std::wstring> Text(int tuner, const Field& field) const;

    // The monitor's open "Warning" box, if any.
    HWND WarningBox() const;

private:
    HWND m_main;
    // The panes stay where they are for the window's life, and finding them
    // by position takes far longer than reading a text: found once, when
    // all are there.
    static constexpr int kTuners = 3;
    mutable std::vector<HWND> m_tunerPanes;
    mutable std::array<std::vector<HWND>, kTuners> m_channelPanes;
};

// The text of a window of another process; nullopt when it does not answer.
std::optional<std::wstring> WindowText(HWND window);
// Child dialogs of `parent`, left to right.
std::vector<HWND> ChildDialogsByPosition(HWND parent);

std::string Narrow(const std::wstring& text);
std::wstring Wide(const std::string& text);

}  // namespace qm462::drive
