/*
 * Finds the running monitor's windows from outside and reads them: field names map to control
 * numbers through two tables, panes are child dialogs ordered by their left edge on the screen,
 * and texts come from timed WM_GETTEXT messages, so a hung monitor yields nullopt instead of a
 * blocked driver. Monitor caches a pane list only once every pane of that level is present, and
 * Text joins the IP control's parts into "a.b.c.d". WarningBox scans the top-level windows for a
 * visible dialog of the monitor's process captioned Warning. Narrow and Wide convert between
 * UTF-16 and UTF-8.
 */
#include "tests/support/driver/monitor.hpp"

#include <algorithm>
#include <cstring>

#include "qm462_version.h"
#include "codec/protocol.hpp"
#include "monitor/res/resource.h"

namespace qm462::drive {
namespace {

// The system dialog class, which the main window and the message boxes both have.
constexpr wchar_t kDialogClass[] = L"#32770";
// The empty wide literal makes the concatenated caption macro a wide string.
constexpr wchar_t kMainCaption[] = L"" QM462_CAPTION;
// A busy monitor (a flood of reports) still answers well within this.
constexpr UINT kAnswerMs = 5000;

struct NamedControl {
    const char* name;
    int control;
};

// "title" appears in both tables; ParseField checks this one first, so a bare "title" is the
// tuner's and a channel's needs "chK.title".
constexpr NamedControl kTunerControls[] = {
    {"ip", IDC_IPADDRESS}, {"sn", IDC_INFO1}, {"fw", IDC_INFO2}, {"window", IDC_WINDOW}, {"title", IDC_TUNER_GROUP},
};
// This order, repeated for each channel, is the order dump prints in.
constexpr NamedControl kChannelControls[] = {
    {"title", IDC_CH_TITLE},
    {"freq", IDC_FREQ},
    {"rssi", IDC_RSSI},
    {"snr", IDC_SNR},
    {"mp", IDC_MP},
    {"valid", IDC_VALID},
    {"pilot", IDC_PILOT},
    {"stereo", IDC_STEREO},
    {"rssi-label", IDC_RSSI_LABEL},
    {"snr-label", IDC_SNR_LABEL},
};

bool IsDialog(HWND window)
{
    // 16 characters hold "#32770"; a longer class name is cut short and does not match.
    wchar_t name[16] = {};
    ::GetClassNameW(window, name, 16);
    return std::wcscmp(name, kDialogClass) == 0;
}

// Children of `parent` (direct ones only) for which `keep` holds, left to right.
template <typename Keep>
std::vector<HWND> ChildrenByPosition(HWND parent, Keep keep)
{
    std::vector<std::pair<LONG, HWND>> found;
    for (HWND child = ::GetWindow(parent, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        if (!keep(child)) {
            continue;
        }
        RECT rect{};
        ::GetWindowRect(child, &rect);
        found.emplace_back(rect.left, child);
    }
    // Stable, so windows with equal left edges keep their order among the children.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HWND> result;
    for (const auto& entry : found) {
        result.push_back(entry.second);
    }
    return result;
}

struct BoxSearch {
    DWORD process;
    HWND box;
};

// Returning FALSE stops EnumWindows at the first match; TRUE moves on to the next window.
BOOL CALLBACK FindWarning(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<BoxSearch*>(data);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process != search->process || !IsDialog(window) || !::IsWindowVisible(window)) {
        return TRUE;
    }
    // A window that does not answer gives nullopt, which never equals the caption.
    if (WindowText(window) == L"Warning") {
        search->box = window;
        return FALSE;
    }
    return TRUE;
}

// Child dialog n (1 = leftmost) of `parent`, listed into `known` once all
// `count` of them are there; nullptr if missing.
HWND NthPane(HWND parent, int count, std::vector<HWND>& known, int n)
{
    if (n < 1 || n > count) {
        return nullptr;
    }
    if (known.empty()) {
        auto panes = ChildDialogsByPosition(parent);
        if (static_cast<int>(panes.size()) < count) {
            // An incomplete set is not cached, so the next call searches again; meanwhile the pane
            // at position n is returned if one is there.
            return n <= static_cast<int>(panes.size()) ? panes[n - 1] : nullptr;
        }
        known = std::move(panes);
    }
    return known[n - 1];
}

}  // namespace

std::optional<Field> ParseField(const std::string& name)
{
    for (const auto& entry : kTunerControls) {
        if (name == entry.name) {
            return Field{0, entry.control, entry.name};
        }
    }
    // "chK.NAME" with K = 1 to 4
    if (name.size() > 4 && name.compare(0, 2, "ch") == 0 && name[2] >= '1' && name[2] <= '4' && name[3] == '.') {
        const std::string rest = name.substr(4);
        for (const auto& entry : kChannelControls) {
            if (rest == entry.name) {
                return Field{name[2] - '0', entry.control, entry.name};
            }
        }
    }
    return std::nullopt;
}

std::vector<Field> AllFields()
{
    std::vector<Field> fields;
    for (const auto& entry : kTunerControls) {
        fields.push_back({0, entry.control, entry.name});
    }
    for (int channel = 1; channel <= 4; ++channel) {
        for (const auto& entry : kChannelControls) {
            fields.push_back({channel, entry.control, entry.name});
        }
    }
    return fields;
}

std::string FieldName(const Field& field)
{
    if (field.channel == 0) {
        return field.name;
    }
    return "ch" + std::to_string(field.channel) + "." + field.name;
}

HWND Monitor::FindMain()
{
    HWND main = ::FindWindowW(kDialogClass, kMainCaption);
    // A window that exists but is hidden counts as absent, so wait-window waits until it is shown.
    return main && ::IsWindowVisible(main) ? main : nullptr;
}

DWORD Monitor::ProcessId() const
{
    DWORD process = 0;
    ::GetWindowThreadProcessId(m_main, &process);
    return process;
}

HWND Monitor::TunerPane(int tuner) const { return NthPane(m_main, kTuners, m_tunerPanes, tuner); }

HWND Monitor::ChannelPane(int tuner, int channel) const
{
    HWND pane = TunerPane(tuner);
    // A non-null tuner pane means tuner is 1 to 3, so tuner - 1 is a valid index.
    return pane ? NthPane(pane, kChannelCount, m_channelPanes[tuner - 1], channel) : nullptr;
}

HWND Monitor::Control(int tuner, const Field& field) const
{
    HWND pane = field.channel == 0 ? TunerPane(tuner) : ChannelPane(tuner, field.channel);
    return pane ? ::GetDlgItem(pane, field.control) : nullptr;
}

std::optional<std::wstring> Monitor::Text(int tuner, const Field& field) const
{
    HWND control = Control(tuner, field);
    if (!control) {
        return std::nullopt;
    }
    if (field.control != IDC_IPADDRESS || field.channel != 0) {
        return WindowText(control);
    }
    // The IP control keeps its address in four edit fields, left to right;
    // its address message would need memory of the monitor's process.
    std::wstring address;
    // All children, left to right, are taken as the address's parts.
    const auto parts = ChildrenByPosition(control, [](HWND) { return true; });
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto part = WindowText(parts[i]);
        if (!part) {
            return std::nullopt;
        }
        address += (i ? L"." : L"") + *part;
    }
    return address;
}

HWND Monitor::WarningBox() const
{
    BoxSearch search{ProcessId(), nullptr};
    ::EnumWindows(FindWarning, reinterpret_cast<LPARAM>(&search));
    return search.box;
}

std::optional<std::wstring> WindowText(HWND window)
{
    // WM_GETTEXT, not GetWindowText: the latter does not ask another
    // process's edit controls for their text.
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kAnswerMs, &length)) {
        return std::nullopt;
    }
    // One more character than the length, for the terminating null WM_GETTEXT writes.
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL,
                               kAnswerMs, &copied)) {
        return std::nullopt;
    }
    // The smaller of the two counts drops the null and copes with a text that got shorter between
    // the two messages.
    text.resize(std::min<size_t>(copied, length));
    return text;
}

std::vector<HWND> ChildDialogsByPosition(HWND parent) { return ChildrenByPosition(parent, IsDialog); }

std::string Narrow(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    // First call asks only for the size; the second writes into a string of exactly that size.
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(size, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                          nullptr);
    return result;
}

std::wstring Wide(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(size, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

}  // namespace qm462::drive
