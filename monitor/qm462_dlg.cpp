#include "monitor/qm462_dlg.hpp"

#include <algorithm>
#include <string>

#include "qm462_version.h"
#include "monitor/res/resource.h"

namespace qm462 {
namespace {

constexpr int kTunerCount = 3;

// BeginPaint and EndPaint as one object.
class PaintContext {
public:
    explicit PaintContext(HWND window) : m_hWnd(window) { m_hDC = ::BeginPaint(window, &m_paint); }
    ~PaintContext() { ::EndPaint(m_hWnd, &m_paint); }
    PaintContext(const PaintContext&) = delete;
    PaintContext& operator=(const PaintContext&) = delete;
    HDC Dc() const { return m_hDC; }

private:
    HWND m_hWnd;
    PAINTSTRUCT m_paint{};
    HDC m_hDC;
};

}  // namespace

QM462Dlg::QM462Dlg(SocketsStartup startSockets, PaneCreation createPane)
    : Dialog(IDD_QM462_DIALOG),
      m_startSockets(startSockets),
      m_createPane(createPane),
      m_hIcon(::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME)))
{}

QM462Dlg::~QM462Dlg() { DestroyWindow(); }

BOOL QM462Dlg::OnInitDialog()
{
    // L"" makes the joined narrow literals of the caption one wide string.
    ::SetWindowTextW(GetSafeHwnd(), L"" QM462_CAPTION);

    // Without Windows Sockets each pane reports its own socket failure next.
    m_network.emplace(m_startSockets);
    if (const int error = m_network->Error(); error != 0) {
        MessageBox(L"WSAStartup error: " + std::to_wstring(error) + L"\n", L"Error", MB_OK);
    }

    ::SendMessageW(GetSafeHwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageW(GetSafeHwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    LONG x = 0;
    LONG h = 0;
    for (int tuner = 1; tuner <= kTunerCount; ++tuner) {
        auto made = std::make_unique<CTunerDlg>(tuner);
        if (!m_createPane(*made, GetSafeHwnd())) {
            // Reported like the other start-up failures; the panes that could
            // be made stand side by side and work as usual.
            const DWORD error = ::GetLastError();
            MessageBox(L"Tuner " + std::to_wstring(tuner) + L" window error: " + std::to_wstring(error) + L"\n",
                       L"Error", MB_OK);
            continue;
        }
        m_tuners.push_back(std::move(made));
        CTunerDlg& pane = *m_tuners.back();
        const RECT rect = win::RectInParent(pane.GetSafeHwnd());
        ::SetWindowPos(pane.GetSafeHwnd(), nullptr, rect.left + x, rect.top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::ShowWindow(pane.GetSafeHwnd(), SW_SHOW);
        x += rect.right - rect.left;
        h = std::max(h, rect.bottom - rect.top);
    }

    ::MoveWindow(GetDlgItem(IDOK), x / 2 - 30, h, 60, 25, FALSE);
    // Outer size: room for frame, caption and the button row.
    ::SetWindowPos(GetSafeHwnd(), nullptr, 0, 0, x + 20, h + 75, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return TRUE;
}

bool QM462Dlg::OnPaint()
{
    if (!::IsIconic(GetSafeHwnd())) {
        return false;
    }
    const PaintContext paint(GetSafeHwnd());
    ::SendMessageW(GetSafeHwnd(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(paint.Dc()), 0);
    const int cx = ::GetSystemMetrics(SM_CXICON);
    const int cy = ::GetSystemMetrics(SM_CYICON);
    RECT client{};
    ::GetClientRect(GetSafeHwnd(), &client);
    ::DrawIcon(paint.Dc(), (client.right - client.left - cx + 1) / 2, (client.bottom - client.top - cy + 1) / 2,
               m_hIcon);
    return true;
}

void QM462Dlg::OnDestroy()
{
    // Every receive thread is told first, so the threads end side by side.
    for (auto& pane : m_tuners) {
        pane->BeginClose();
    }
    // Tuners 1, 2, 3 in order; each returns once its receive thread has ended.
    for (auto& pane : m_tuners) {
        pane->DestroyWindow();
        pane.reset();
    }
    m_tuners.clear();
    m_network.reset();
}

}  // namespace qm462
