// Windows Sockets is held by one session object: it releases only a start
// that succeeded, and the main window holds it from before its first pane
// is made until after its last one is gone.

#include <winsock2.h>

#include <gtest/gtest.h>

#include "monitor/qm462_dlg.hpp"
#include "gui_harness.hpp"
#include "platform/network_session.hpp"

namespace qm462::test {
namespace {

// Whether a socket can be made now, that is whether Windows Sockets is started.
bool CanOpenSocket()
{
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) {
        return false;
    }
    ::closesocket(probe);
    return true;
}

int FailingStart() { return WSASYSNOTREADY; }

TEST(NetworkSession, ReleasesOnlyWhatItStarted)
{
    ASSERT_FALSE(CanOpenSocket()) << "Windows Sockets is left started from before";
    {
        const platform::NetworkSession session;
        EXPECT_EQ(session.Error(), 0);
        EXPECT_TRUE(CanOpenSocket());
        {
            const platform::NetworkSession failed(&FailingStart);
            EXPECT_EQ(failed.Error(), WSASYSNOTREADY);
        }
        EXPECT_TRUE(CanOpenSocket()) << "a failed start took away another session's hold";
    }
    EXPECT_FALSE(CanOpenSocket()) << "the session did not release Windows Sockets";
}

const QM462Dlg* g_starting = nullptr;
std::size_t g_panesAtStart = 0;

int StartCountingPanes()
{
    g_panesAtStart = g_starting->Tuners().size();
    return platform::NetworkSession::StartSockets();
}

TEST(MainWindow, HoldsWindowsSocketsFromBeforeThePanesUntilTheWindowCloses)
{
    ASSERT_FALSE(CanOpenSocket()) << "Windows Sockets is left started from before";
    g_panesAtStart = 99;
    QM462Dlg dlg(&StartCountingPanes);
    g_starting = &dlg;
    bool startedWhileRunning = false;
    RunModal(dlg, {[&](HWND) { startedWhileRunning = CanOpenSocket(); }});
    g_starting = nullptr;
    EXPECT_EQ(g_panesAtStart, 0u) << "panes were made before Windows Sockets started";
    EXPECT_TRUE(startedWhileRunning);
    EXPECT_FALSE(CanOpenSocket()) << "closing the window did not release Windows Sockets";
}

}  // namespace
}  // namespace qm462::test
