// The Windows build of the link under Wine, against a unit played by a native
// program (Wine cannot own a unit's loopback address): it polls as fast as it
// can while it acknowledges the unit's flood. The native unit checks that
// every identifier arrived; this side checks that no send failed.
// Run by link_send.sh, which starts the unit and reads its verdict.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "link/tuner_link.hpp"
#include "platform/network_session.hpp"

namespace qm462::test {
namespace {

using namespace std::chrono_literals;

// Nobody shows anything: every notice is declined, so none stays outstanding.
class NoDisplay : public LinkDisplay {
public:
    bool ViewChanged() override { return false; }
};

TEST(LinkSendUnderWine, EveryDatagramGoesOutWhilePollingDuringAFlood)
{
    const char* unit = std::getenv("QM462_SEND_UNIT");
    ASSERT_NE(unit, nullptr) << "QM462_SEND_UNIT must name the native unit's address";
    const char* seconds = std::getenv("QM462_SEND_SECONDS");
    const auto duration = std::chrono::milliseconds(seconds != nullptr ? std::atoi(seconds) * 1000 : 6000);

    const platform::NetworkSession session;
    ASSERT_EQ(session.Error(), 0);
    NoDisplay display;
    TunerLink link(display);
    ASSERT_EQ(link.Open(), L"");
    const std::string address(unit);
    ASSERT_EQ(link.SetAddress(std::wstring(address.begin(), address.end()), L"10"), L"");
    // A tick every 2 ms instead of 500: many chances to meet an acknowledgement.
    const auto end = std::chrono::steady_clock::now() + duration;
    int ticks = 0;
    while (std::chrono::steady_clock::now() < end) {
        link.PollTick();
        ++ticks;
        std::this_thread::sleep_for(2ms);
    }
    link.Close();
    const TunerLink::SendCounts sends = link.Sends();
    std::printf("link: %d poll ticks, sends failed=%llu waited_out=%llu\n", ticks,
                static_cast<unsigned long long>(sends.failed), static_cast<unsigned long long>(sends.waitedOut));
    EXPECT_EQ(sends.failed, 0u);
}

}  // namespace
}  // namespace qm462::test
