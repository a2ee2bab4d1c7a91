#include "platform/win/dialog.hpp"

#include <exception>

#include "platform/win/debug_output.hpp"

namespace qm462::win {
namespace {

// The class atom of every dialog window (WC_DIALOG).
constexpr ATOM kDialogClassAtom = 0x8002;

bool IsDialogWindow(HWND window) { return static_cast<ATOM>(::GetClassLongPtrW(window, GCW_ATOM)) == kDialogClassAtom; }

void ReportFailure(UINT message, const char* cause) noexcept
{
    try {
        DebugOutput(L"Dialog message " + std::to_wstring(message) + L" failed: " + WidenCause(cause));
    } catch (...) {
        ::OutputDebugStringW(L"Dialog message failed\n");  // no memory left for the details
    }
}

}  // namespace

RECT RectInParent(HWND window)
{
    RECT rect{};
    ::GetWindowRect(window, &rect);
    ::MapWindowPoints(HWND_DESKTOP, ::GetParent(window), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

Dialog::Dialog(int templateId) : m_nTemplate(templateId) {}

Dialog::~Dialog()
{
    // A derived class destroys its window itself while its own OnDestroy can
    // still run; this only catches a window that is left.
    DestroyWindow();
}

INT_PTR Dialog::DoModal()
{
    m_bEndModal = false;
    m_nModalResult = -1;
    if (::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_nTemplate), nullptr, DialogProc,
                             reinterpret_cast<LPARAM>(this)) == nullptr) {
        return -1;
    }
    // The system's modal loop offers keys to the main dialog only; ours offers
    // them to the pane that holds the focus.
    MSG message;
    while (!m_bEndModal && m_hWnd != nullptr) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            ::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (got == -1) {
            break;
        }
        if (!RouteDialogKey(message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    if (m_hWnd != nullptr) {
        // Hidden first, so the window vanishes at once while the panes close.
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        DestroyWindow();
    }
    return m_nModalResult;
}

bool Dialog::Create(HWND parent)
{
    return ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_nTemplate), parent, DialogProc,
                                reinterpret_cast<LPARAM>(this)) != nullptr;
}

void Dialog::EndDialog(INT_PTR result)
{
    m_nModalResult = result;
    m_bEndModal = true;
    if (m_hWnd != nullptr) {
        ::PostMessageW(m_hWnd, WM_NULL, 0, 0);  // wakes the modal loop
    }
}

void Dialog::DestroyWindow()
{
    if (m_hWnd != nullptr) {
        ::DestroyWindow(m_hWnd);  // m_hWnd is cleared on WM_NCDESTROY
    }
}

HWND Dialog::GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }

std::wstring Dialog::GetDlgItemText(int id) const
{
    const HWND item = GetDlgItem(id);
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(item)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(item, text.data(), static_cast<int>(text.size()))));
    return text;
}

void Dialog::SetDlgItemText(int id, const std::wstring& text) const { ::SetDlgItemTextW(m_hWnd, id, text.c_str()); }

int Dialog::MessageBox(const std::wstring& text, const wchar_t* caption, UINT style) const
{
    return ::MessageBoxW(m_hWnd, text.c_str(), caption, style);
}

INT_PTR CALLBACK Dialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Dialog* dialog = nullptr;
    if (message == WM_INITDIALOG) {
        dialog = reinterpret_cast<Dialog*>(lParam);
        dialog->m_hWnd = window;
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
    } else {
        dialog = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(window, DWLP_USER));
    }
    if (dialog == nullptr) {
        return FALSE;  // messages before WM_INITDIALOG, such as WM_SETFONT
    }
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(window, DWLP_USER, 0);
        dialog->m_hWnd = nullptr;
        return FALSE;
    }
    // No exception may cross the window system: the message counts as
    // unhandled and the cause goes to the debugger.
    try {
        return dialog->HandleMessage(message, wParam, lParam);
    } catch (const std::exception& error) {
        ReportFailure(message, error.what());
    } catch (...) {
        ReportFailure(message, "unknown exception");
    }
    return FALSE;
}

INT_PTR Dialog::HandleMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        // BN_CLICKED is 0, as are keyboard-generated IDOK and IDCANCEL.
        if (HIWORD(wParam) != BN_CLICKED) {
            return FALSE;
        }
        switch (LOWORD(wParam)) {
        case IDOK:
            OnOK();
            return TRUE;
        case IDCANCEL:
            OnCancel();
            return TRUE;
        default:
            return OnCommand(LOWORD(wParam)) ? TRUE : FALSE;
        }
    case WM_TIMER:
        OnTimer(static_cast<UINT_PTR>(wParam));
        return FALSE;  // the default handling runs as well
    case WM_DESTROY:
        OnDestroy();
        return TRUE;
    case WM_PAINT:
        return OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
        // One of the messages whose dialog-procedure result is the answer itself.
        return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    default:
        return message >= WM_APP && message <= 0xBFFF && OnAppMessage(message) ? TRUE : FALSE;
    }
}

bool RouteDialogKey(MSG& message)
{
    if (message.message < WM_KEYFIRST || message.message > WM_KEYLAST || message.hwnd == nullptr) {
        return false;
    }
    // Innermost first: the dialog manager of a dialog takes every key for the
    // windows inside it, so the first dialog found is the one that acts.
    for (HWND window = message.hwnd; window != nullptr; window = ::GetAncestor(window, GA_PARENT)) {
        if (IsDialogWindow(window) && ::IsDialogMessageW(window, &message)) {
            return true;
        }
        if ((::GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD) == 0) {
            break;
        }
    }
    return false;
}

}  // namespace qm462::win
