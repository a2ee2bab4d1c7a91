// What becomes of the link's sends when the socket answers "would block" or
// fails: every identifier taken arrives, unless its send failed for real.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

using Outcome = platform::SendResult::Outcome;

// A socket seam: `answer` picks the outcome of each attempt (numbered from 1);
// a Sent attempt goes out on the real socket.
struct ScriptedSends {
    std::function<Outcome(int attempt, std::string_view datagram)> answer;
    std::atomic<int> attempts{0};

    TunerLink::DatagramSender Sender()
    {
        return [this](const platform::UdpSocket& socket, std::string_view datagram, platform::Ipv4Endpoint to) {
            switch (answer(++attempts, datagram)) {
            case Outcome::WouldBlock:
                return platform::SendResult{Outcome::WouldBlock, EAGAIN};
            case Outcome::Failed:
                return platform::SendResult{Outcome::Failed, ENETUNREACH};
            case Outcome::Sent:
                break;
            }
            return socket.SendTo(datagram, to);
        };
    }
};

struct SeamLink {
    explicit SeamLink(ScriptedSends& sends)
        : unit(NextUnitAddress()), link(display, &platform::UdpSocket::Open, &TunerLink::StartThread, sends.Sender())
    {
        EXPECT_TRUE(Opened(link.Open()));
        EXPECT_TRUE(link.SetAddress(unit.Address(), 10));
    }
    ~SeamLink() { link.Close(); }

    RecordingDisplay display;
    FakeUnit unit;
    TunerLink link;
};

// Waits until the link has made `count` attempts; false after two seconds.
bool WaitForAttempts(const ScriptedSends& sends, int count)
{
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (sends.attempts.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string Reply(int msgId) { return R"({"msg":"fm_freq","msg_id":)" + std::to_string(msgId) + "}"; }

TEST(LinkSending, WouldBlockNowAndThenLosesNothing)
{
    // Every third attempt finds no room, a retry included.
    ScriptedSends sends{
        [](int attempt, std::string_view) { return attempt % 3 == 0 ? Outcome::WouldBlock : Outcome::Sent; }};
    SeamLink s(sends);

    s.link.PollTick();
    const auto find = s.unit.Receive();
    ASSERT_TRUE(find) << "the dev_find";
    std::vector<std::string> received{find->text};

    // Rounds of ten replies and one poll tick, so that the unit's socket never overflows.
    constexpr int kRounds = 30;
    constexpr int kRepliesPerRound = 10;
    int replyId = 1000;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kRepliesPerRound; ++i) {
            s.unit.Reply(Reply(++replyId));
        }
        s.link.PollTick();
        const std::size_t expected = received.size() + kRepliesPerRound + 1;
        while (received.size() < expected) {
            const auto datagram = s.unit.Receive();
            ASSERT_TRUE(datagram) << "round " << round << ": " << received.size() << " of " << expected
                                  << " datagrams from the link";
            received.push_back(datagram->text);
        }
    }
    EXPECT_FALSE(s.unit.Receive(100ms)) << "a datagram more than was sent";

    // Identifiers 1, 2, 3, ... in the order they arrived; each reply acknowledged once.
    std::map<std::int32_t, int> acks;
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(MsgId(received[i]), static_cast<std::int32_t>(i + 1)) << received[i];
        if (Kind(received[i]) == "ack") {
            ++acks[AckMsgId(received[i])];
        }
    }
    EXPECT_EQ(acks.size(), static_cast<std::size_t>(kRounds * kRepliesPerRound));
    for (const auto& [id, count] : acks) {
        EXPECT_EQ(count, 1) << "acknowledgements of reply " << id;
    }
    EXPECT_EQ(s.link.Sends().failed, 0u);
    EXPECT_GT(s.link.Sends().waitedOut, 0u);
}

TEST(LinkSending, RealErrorsAndEndlessWouldBlockAreCountedNotRepeated)
{
    // Attempt 2 (the first acknowledgement) fails for real; the third
    // datagram finds no room for longer than a send waits.
    ScriptedSends sends{[](int attempt, std::string_view datagram) {
        if (attempt == 2) {
            return Outcome::Failed;
        }
        return MsgId(std::string(datagram)) == 3 ? Outcome::WouldBlock : Outcome::Sent;
    }};
    SeamLink s(sends);
    s.link.PollTick();
    auto datagram = s.unit.Receive();
    ASSERT_TRUE(datagram) << "the dev_find";
    EXPECT_EQ(MsgId(datagram->text), 1);
    s.unit.Reply(Reply(500));  // its acknowledgement (2) fails
    ASSERT_TRUE(WaitForAttempts(sends, 2)) << "the acknowledgement of reply 500";
    s.link.PollTick();  // this request (3) never finds room
    s.link.PollTick();
    datagram = s.unit.Receive();
    ASSERT_TRUE(datagram) << "the request after the one that found no room";
    EXPECT_EQ(datagram->text, R"({"msg":"get_fm_freq","msg_id":4})");
    EXPECT_FALSE(s.unit.Receive(100ms)) << "a failed send was repeated";
    EXPECT_EQ(s.link.Sends().failed, 2u);
}

TEST(LinkSending, CloseEndsASendThatWaitsForRoom)
{
    ScriptedSends sends{[](int, std::string_view) { return Outcome::WouldBlock; }};
    SeamLink s(sends);
    s.link.PollTick();
    ASSERT_TRUE(WaitForAttempts(sends, 2)) << "a second attempt at the dev_find";  // it now waits for room
    const auto start = std::chrono::steady_clock::now();
    s.link.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(s.link.Sends().failed, 1u);
}

}  // namespace
}  // namespace qm462::test
