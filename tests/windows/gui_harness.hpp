#pragma once
// Drives real dialogs inside their own modal loop, and answers the message
// boxes that they show, so that tests neither block nor need a person.

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/dialog.hpp"

namespace qm462::test {

struct SeenBox {
    std::wstring caption;
    std::wstring text;
    bool hasIcon = false;
    HWND owner = nullptr;
};

// Watches the calling thread for message boxes; records and closes each one
// (OK) from a thread of its own, so that the box's modal loop returns.
class BoxWatcher {
public:
    BoxWatcher();
    ~BoxWatcher();
    BoxWatcher(const BoxWatcher&) = delete;
    BoxWatcher& operator=(const BoxWatcher&) = delete;

    std::vector<SeenBox> Seen() const;

private:
    void Watch();

    const DWORD m_guiThread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<SeenBox> m_seen;
    std::thread m_thread;
};

// Runs `dialog` with DoModal and, once its window is shown, each step in turn
// from a timer inside its modal loop, so that messages a step posts (keys)
// pass through that loop before the next step. After the last step EXIT is
// clicked unless the dialog has ended. A dialog that ends before its last
// step, or not within a time limit, fails the test.
using Step = std::function<void(HWND main)>;
INT_PTR RunModal(win::Dialog& dialog, std::vector<Step> steps);

// Text of a control, read as the operator sees it.
std::wstring TextOf(HWND window);
// Clicks a button as the mouse would.
void Click(HWND button);
// A window's rectangle in its parent's client coordinates.
RECT Rect(HWND window);
// A rectangle of dialog units of `dialog` in pixels.
RECT DialogUnits(HWND dialog, int left, int top, int right, int bottom);

}  // namespace qm462::test
