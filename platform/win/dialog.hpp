#pragma once
// Our small dialog layer over plain Win32: dialogs made from resource
// templates, their window messages handed to virtual handlers, controls
// reached by number. Only what the monitor uses.

#include <windows.h>

#include <string>

namespace qm462::win {

// A window's rectangle in the client coordinates of its parent.
RECT RectInParent(HWND window);

class Dialog {
public:
    explicit Dialog(int templateId);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Creates the dialog as a top-level window and runs our own modal loop
    // until EndDialog; the window is destroyed before this returns. Returns
    // EndDialog's result, or -1 when the window could not be made.
    INT_PTR DoModal();
    // Creates the dialog as a modeless child of `parent`; OnInitDialog has
    // run when this returns.
    bool Create(HWND parent);
    void EndDialog(INT_PTR result);
    void DestroyWindow();

    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND GetDlgItem(int id) const;
    std::wstring GetDlgItemText(int id) const;
    void SetDlgItemText(int id, const std::wstring& text) const;
    int MessageBox(const std::wstring& text, const wchar_t* caption, UINT style) const;

protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // BN_CLICKED from a control other than IDOK and IDCANCEL; true when handled.
    virtual bool OnCommand(int /*controlId*/) { return false; }
    virtual void OnTimer(UINT_PTR /*timerId*/) {}
    virtual void OnDestroy() {}
    // False lets the dialog's default painting run.
    virtual bool OnPaint() { return false; }
    virtual HICON OnQueryDragIcon() { return nullptr; }
    // A message of the program's own (WM_APP and above); true when handled.
    virtual bool OnAppMessage(UINT /*message*/) { return false; }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    const int m_nTemplate;
    HWND m_hWnd = nullptr;
    bool m_bEndModal = false;
    INT_PTR m_nModalResult = -1;
};

// Offers a keyboard message to the innermost dialog around its window first,
// then to the dialogs outside it, so that Enter and Escape reach the pane that
// holds the focus rather than the main window. True when a dialog took it.
bool RouteDialogKey(MSG& message);

}  // namespace qm462::win
