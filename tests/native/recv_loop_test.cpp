// What the receive loop accepts, acknowledges and hands on.
#include <gtest/gtest.h>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

// A "fm_freq" reply padded with blanks inside its list to exactly `size` bytes.
std::string FreqReplyOfSize(std::size_t size, int msgId)
{
    // The head stops inside the frequency list, after its first item, and the blanks go before the
    // closing "]}", so the text stays valid JSON at any size; `size` must be at least head plus
    // tail, or the unsigned subtraction wraps.
    const std::string head = R"({"msg":"fm_freq","msg_id":)" + std::to_string(msgId) + R"(,"freq":[98500)";
    const std::string tail = "]}";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(RecvLoop, AcknowledgementCopiesTheReceivedIdentifier)
{
    // The cases show how the acknowledged identifier is read: a quoted number counts, a missing or
    // unreadable one gives 0, one beyond 32 bits is clamped to 2147483647, and an acknowledgement
    // goes out whatever the kind, even for an empty datagram.
    const struct {
        const char* datagram;
        std::int32_t ackMsgId;
    } cases[] = {
        {R"({"msg":"fm_freq","msg_id":17})", 17},
        {R"({"msg":"dev_info","msg_id":-5})", -5},
        {R"({"msg":"dev_info","msg_id":"12"})", 12},
        {R"({"msg":"dev_info"})", 0},
        {R"({"msg":"x","msg_id":99999999999})", 2147483647},
        {"", 0},
        {"not json at all", 0},
        {R"({"msg" : "fm_freq","msg_id":8})", 8},  // unknown kind, still acknowledged
        {R"({"msg":"FM_FREQ","msg_id":9})", 9},
        {R"({"msg":"ACK","msg_id":10})", 10},
    };
    LinkTest t;  // dev_find took identifier 1
    const std::size_t before = t.display.WriteCount();
    // The link's own identifiers count on from 2, one per acknowledgement, so each case's
    // acknowledgement must carry the next in order.
    std::int32_t own = 2;
    for (const auto& c : cases) {
        const auto ack = t.SendAndAck(c.datagram);
        ASSERT_TRUE(ack) << c.datagram;
        EXPECT_EQ(Kind(ack->text), "ack");
        EXPECT_EQ(MsgId(ack->text), own++) << c.datagram;
        EXPECT_EQ(AckMsgId(ack->text), c.ackMsgId) << c.datagram;
    }
    // Only the "fm_freq" (4 fields) and the "dev_info" replies (the same 2 lines each) show anything.
    EXPECT_TRUE(t.display.WaitForWrites(before + 6));
    // Equality after the wait shows that no case other than the fm_freq and dev_info ones wrote
    // anything.
    EXPECT_EQ(t.display.WriteCount(), before + 6);
    // The last dev_info case carries no firmware, so its line ends in 0.0.0.
    EXPECT_EQ(t.display.Text(0, IDC_INFO2), L"Firmware Version: 0.0.0");
    // Exactly one acknowledgement each.
    EXPECT_FALSE(t.unit.Receive(100ms));
}

TEST(RecvLoop, UnitAcknowledgementsAreNotAnswered)
{
    LinkTest t;
    // The unit's acknowledgement goes first; had the link answered it, the next acknowledgement
    // would acknowledge 5 and carry identifier 3.
    t.unit.Reply(R"({"msg":"ack","msg_id":5,"ack_msg_id":1})");
    const auto ack = t.SendAndAck(R"({"msg":"other","msg_id":6})");
    ASSERT_TRUE(ack);
    EXPECT_EQ(AckMsgId(ack->text), 6);
    EXPECT_EQ(MsgId(ack->text), 2);  // the unit's ack took no identifier
}

TEST(RecvLoop, ForeignSendersAreDropped)
{
    LinkTest t;
    const std::size_t before = t.display.WriteCount();
    FakeUnit stranger(NextUnitAddress());
    // The stranger sends from another loopback address to the very endpoint the link sends from.
    stranger.SendTo(R"({"msg":"fm_freq","msg_id":1,"freq":[1000,1000,1000,1000]})", t.unit.LastRequester());
    // Same port, other address: dropped. The unit's own reply is the first one handled.
    const auto ack = t.SendAndAck(R"({"msg":"fm_freq","msg_id":2,"freq":[2000]})");
    ASSERT_TRUE(ack);
    EXPECT_EQ(AckMsgId(ack->text), 2);
    ASSERT_TRUE(t.display.WaitForWrites(before + 4));
    EXPECT_EQ(t.display.Text(1, IDC_FREQ), L"2.0");
    EXPECT_EQ(t.display.WriteCount(), before + 4);
    EXPECT_FALSE(stranger.Receive(100ms));
}

TEST(RecvLoop, AcknowledgementGoesToPort5000WhateverThePortOfTheReply)
{
    LinkTest t;
    FakeUnit otherPort(t.unit.Address(), 6000);
    otherPort.SendTo(R"({"msg":"fm_freq","msg_id":31})", t.unit.LastRequester());
    // The acknowledgement arrives at the unit's own socket, not at the port the reply came from.
    const auto ack = t.unit.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(AckMsgId(ack->text), 31);
    EXPECT_FALSE(otherPort.Receive(100ms));
}

TEST(RecvLoop, DatagramsOver511BytesAreLostWhole)
{
    LinkTest t;
    // 512 bytes is one too many: that reply is dropped unacknowledged, so the first
    // acknowledgement received is the one for the 511-byte reply.
    t.unit.Reply(FreqReplyOfSize(512, 50));
    const auto ack = t.SendAndAck(FreqReplyOfSize(511, 51));
    ASSERT_TRUE(ack);
    EXPECT_EQ(AckMsgId(ack->text), 51);
    EXPECT_TRUE(t.display.WaitForText(1, IDC_FREQ, L"98.5"));
    // 65507 bytes is the largest UDP payload over IPv4; it too is dropped without an
    // acknowledgement.
    t.unit.Reply(std::string(65507, 'x'));
    EXPECT_FALSE(t.unit.Receive(100ms));
}

TEST(RecvLoop, EachDatagramIsReadAsItsOwnBytes)
{
    LinkTest t;
    auto ack = t.SendAndAck(R"({"msg":"dev_info","msg_id":1,"unit_id":"LONG-SERIAL","firmware":10200})");
    ASSERT_TRUE(ack);
    ASSERT_TRUE(t.display.WaitForText(0, IDC_INFO1, L"SN: LONG-SERIAL"));
    // A shorter datagram must not see the tail that the long one left behind.
    ack = t.SendAndAck(R"({"msg":"dev_info"})");
    ASSERT_TRUE(ack);
    EXPECT_TRUE(t.display.WaitForText(0, IDC_INFO1, L"SN: "));
    EXPECT_TRUE(t.display.WaitForText(0, IDC_INFO2, L"Firmware Version: 0.0.0"));

    // Text ends at the first zero byte.
    const char raw[] = "{\"msg\":\"dev_info\",\"unit_id\":\"A\"}\0,\"msg_id\":77";
    // Subtracting one drops only the literal's final terminator, so the datagram keeps its
    // embedded zero and the msg_id after it, which the link never reads; hence an acknowledged
    // identifier of 0.
    const std::string withZero(raw, sizeof raw - 1);
    ack = t.SendAndAck(withZero);
    ASSERT_TRUE(ack);
    EXPECT_EQ(AckMsgId(ack->text), 0);
    EXPECT_TRUE(t.display.WaitForText(0, IDC_INFO1, L"SN: A"));
}

TEST(RecvLoop, CloseReturnsPromptlyWhileIdleAndWhileReceiving)
{
    // Once with the receive thread merely idle, and once after a poll has gone out, so Close must
    // also end a thread that has sent.
    for (bool withAddress : {false, true}) {
        RecordingDisplay display;
        TunerLink link(display);
        ASSERT_TRUE(Opened(link.Open()));
        if (withAddress) {
            AddressCommand(link, L"127.1.255.2", L"10");
            link.PollTick();
        }
        // Gives the receive thread time to block in its receive before Close.
        std::this_thread::sleep_for(20ms);
        const auto start = std::chrono::steady_clock::now();
        link.Close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    }
}

}  // namespace
}  // namespace qm462::test

namespace qm462::test {
namespace {

TEST(RecvLoop, UnitThatDisappearsAndComesBackIsShownAgain)
{
    RecordingDisplay display;
    TunerLink link(display);
    ASSERT_TRUE(Opened(link.Open()));
    auto unit = std::make_unique<FakeUnit>(NextUnitAddress());
    const std::uint32_t address = unit->Address();
    AddressCommand(link, unit->AddressText(), L"10");
    link.PollTick();
    ASSERT_TRUE(unit->Receive());
    unit->Reply(R"({"msg":"dev_info","msg_id":1,"unit_id":"FIRST"})");
    ASSERT_TRUE(display.WaitForText(0, IDC_INFO1, L"SN: FIRST"));

    unit.reset();  // polls now meet a closed port
    for (int i = 0; i < 6; ++i) {
        link.PollTick();
        std::this_thread::sleep_for(5ms);
    }
    // A new unit on the same address; the link polls that address throughout, so the next tick
    // reaches it without another address command, and its reply is shown again.
    unit = std::make_unique<FakeUnit>(address);
    link.PollTick();
    const auto poll = unit->Receive();
    ASSERT_TRUE(poll);
    unit->Reply(R"({"msg":"fm_freq","msg_id":2,"freq":[101100]})");
    const auto ack = unit->Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(AckMsgId(ack->text), 2);
    EXPECT_TRUE(display.WaitForText(1, IDC_FREQ, L"101.1"));
}

}  // namespace
}  // namespace qm462::test
