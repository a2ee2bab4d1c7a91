/*
 * Lets tests drive real dialogs on the GUI thread without a person. BoxWatcher polls the GUI
 * thread's top-level windows from a thread of its own, records each owned, visible dialog-class
 * window as a SeenBox and posts OK to it. RunModal puts a Script in the global g_script and starts
 * a thread timer, so RunNextStep runs inside the dialog's own DoModal loop. It runs one step per
 * tick while the main window is visible and enabled, then clicks IDOK once. Since g_script is a
 * single global, only one RunModal may run at a time.
 */
#include "gui_harness.hpp"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <chrono>

namespace qm462::test {
namespace {

using Clock = std::chrono::steady_clock;

bool IsMessageBox(HWND window)
{
    // Sixteen characters hold "#32770" and "Static"; a longer class name is cut short and so never
    // matches.
    wchar_t className[16] = {};
    ::GetClassNameW(window, className, 16);
    // Our main window has no owner; every message box here has one.
    return std::wstring(className) == L"#32770" && ::IsWindowVisible(window) &&
           ::GetWindow(window, GW_OWNER) != nullptr;
}

SeenBox Describe(HWND box)
{
    SeenBox seen;
    seen.caption = TextOf(box);
    seen.owner = ::GetWindow(box, GW_OWNER);
    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t className[16] = {};
        ::GetClassNameW(child, className, 16);
        if (std::wstring(className) != L"Static") {
            continue;
        }
        // A static that answers STM_GETICON with a handle shows the box's icon. Otherwise its
        // non-empty text becomes the message, and a later static overwrites an earlier one.
        if (::SendMessageW(child, STM_GETICON, 0, 0) != 0) {
            seen.hasIcon = true;
        } else if (const std::wstring text = TextOf(child); !text.empty()) {
            seen.text = text;
        }
    }
    return seen;
}

struct Script {
    win::Dialog* dialog = nullptr;
    std::vector<Step> steps;
    std::size_t next = 0;
    bool busy = false;
    bool exitClicked = false;
    Clock::time_point deadline;
};
Script* g_script = nullptr;

void CALLBACK RunNextStep(HWND, UINT, UINT_PTR, DWORD)
{
    Script& script = *g_script;
    // The timer also fires inside a message box's loop that a step opens, so without this flag a
    // second step would start inside the first.
    if (script.busy) {
        return;  // a message box of the step itself runs a loop of its own
    }
    // The limit is 30 s from the start of RunModal. Ending with -2 returns that value from
    // RunModal.
    if (Clock::now() > script.deadline) {
        ADD_FAILURE() << "the dialog did not end in time";
        script.dialog->EndDialog(-2);
        return;
    }
    const HWND main = script.dialog->GetSafeHwnd();
    if (main == nullptr || !::IsWindowVisible(main) || !::IsWindowEnabled(main)) {
        return;  // still initialising, or a message box is open
    }
    script.busy = true;
    if (script.next < script.steps.size()) {
        // The index moves on before the step runs, so a step that ends the dialog still counts as
        // run in the check after DoModal.
        script.steps[script.next++](main);
    } else if (!script.exitClicked) {
        // Set before clicking so that EXIT is clicked only once, even if the dialog stays open.
        script.exitClicked = true;
        Click(::GetDlgItem(main, IDOK));
    }
    script.busy = false;
}

}  // namespace

// The header declares m_guiThread before m_thread, so it is set before Watch starts reading it.
BoxWatcher::BoxWatcher() : m_guiThread(::GetCurrentThreadId()), m_thread([this] { Watch(); }) {}

BoxWatcher::~BoxWatcher()
{
    // Watch checks the flag once per pass, so join can wait out a pass, including up to 5 s for
    // each box it found.
    m_stop = true;
    m_thread.join();
}

std::vector<SeenBox> BoxWatcher::Seen() const
{
    // Returns a copy under the lock, since the watcher thread may be appending at the same moment.
    const std::lock_guard lock(m_mutex);
    return m_seen;
}

void BoxWatcher::Watch()
{
    while (!m_stop) {
        std::vector<HWND> boxes;
        ::EnumThreadWindows(
            m_guiThread,
            [](HWND window, LPARAM found) {
            if (IsMessageBox(window)) {
                reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
            }
            return TRUE;
            },
            reinterpret_cast<LPARAM>(&boxes));
        for (const HWND box : boxes) {
            SeenBox seen = Describe(box);
            {
                const std::lock_guard lock(m_mutex);
                m_seen.push_back(std::move(seen));
            }
            ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            // Gone before the next look, so that no box is counted twice.
            const auto until = Clock::now() + std::chrono::seconds(5);
            // Gives up after 5 s, so a box that never closes cannot hold up the destructor for
            // good.
            while (::IsWindow(box) && ::IsWindowVisible(box) && Clock::now() < until) {
                ::Sleep(2);
            }
        }
        ::Sleep(10);
    }
}

INT_PTR RunModal(win::Dialog& dialog, std::vector<Step> steps)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_INTERNET_CLASSES};
    ::InitCommonControlsEx(&controls);

    Script script;
    script.dialog = &dialog;
    script.steps = std::move(steps);
    script.deadline = Clock::now() + std::chrono::seconds(30);
    g_script = &script;
    // With no window the timer belongs to the thread, and DoModal's loop dispatches it every 20
    // ms.
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 20, RunNextStep);
    const INT_PTR result = dialog.DoModal();
    ::KillTimer(nullptr, timer);
    g_script = nullptr;
    // Steps left over mean the dialog closed early, for example by a step's own click.
    EXPECT_EQ(script.next, script.steps.size()) << "the dialog ended before all steps ran";
    return result;
}

std::wstring TextOf(HWND window)
{
    // Text longer than 511 characters comes back cut short.
    wchar_t text[512] = {};
    ::GetWindowTextW(window, text, 512);
    return text;
}

void Click(HWND button) { ::SendMessageW(button, BM_CLICK, 0, 0); }

RECT Rect(HWND window) { return win::RectInParent(window); }

// MapDialogRect scales by the dialog's font, so the same units give different pixels under other
// fonts.
RECT DialogUnits(HWND dialog, int left, int top, int right, int bottom)
{
    RECT rect{left, top, right, bottom};
    ::MapDialogRect(dialog, &rect);
    return rect;
}

}  // namespace qm462::test
