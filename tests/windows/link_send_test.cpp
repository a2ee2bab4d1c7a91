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

// Nobody shows or keeps anything: only the sends are looked at.
class NoConsumer : public LinkConsumer {
public:
    void UnitInfoReceived(const UnitInfo&) override {}
    void FrequenciesReceived(const Frequencies&) override {}
    void QualityReceived(const QualityReport&) override {}
};

TEST(LinkSendUnderWine, EveryDatagramGoesOutWhilePollingDuringAFlood)
{
    const char* unit = std::getenv("QM462_SEND_UNIT");
    ASSERT_NE(unit, nullptr) << "QM462_SEND_UNIT must name the native unit's address";
    const char* seconds = std::getenv("QM462_SEND_SECONDS");
    const auto duration = std::chrono::milliseconds(seconds != nullptr ? std::atoi(seconds) * 1000 : 6000);

    const platform::NetworkSession session;
    ASSERT_EQ(session.Error(), 0);
    NoConsumer consumer;
    TunerLink link(consumer);
    ASSERT_FALSE(link.Open().socketError);
    std::uint32_t address = 0;
    ASSERT_TRUE(platform::ParseIpv4(std::string_view(unit), address)) << unit;
    ASSERT_TRUE(link.SetAddress(address, 10));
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
