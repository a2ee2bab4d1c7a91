// Whatever arrives from the unit's address leaves the link running and
// showing exactly what the reading rules give.
#include <gtest/gtest.h>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

// A control's text expected after the datagram is handled, looked up by channel and control id.
struct Shown {
    int channel;  // 0: the tuner pane
    int control;
    std::wstring text;
};

// An empty shown list means the datagram must change nothing on the display.
struct HostileCase {
    const char* name;
    std::string datagram;
    std::optional<std::int32_t> ackMsgId;  // none: no acknowledgement at all
    std::vector<Shown> shown;
};

std::string Repeat(const std::string& piece, std::size_t times)
{
    std::string s;
    for (std::size_t i = 0; i < times; ++i)
        s += piece;
    return s;
}

std::vector<HostileCase> Cases()
{
    // longList grows by "-9," until it reaches at least 500 bytes (505 after its close): far more
    // items than channels, yet under the 511-byte limit.
    const std::string quality = R"({"msg":"fm_quality","msg_id":4,)";
    std::string longList = quality + R"("rssi":[)";
    while (longList.size() < 500)
        longList += "-9,";
    longList += "-9]}";
    // deep opens 400 lists but closes only 10; the resize caps it at 509 bytes so the closing "]}"
    // keeps it within 511.
    std::string deep = R"({"msg":"fm_freq","msg_id":5,"freq":)" + Repeat("[", 400) + "98500" + Repeat("]", 10);
    deep.resize(std::min<std::size_t>(deep.size(), 509));
    deep += "]}";

    // The prefix plus "[87500" is 41 bytes and the closing "]}" two more, so 511 - 43 spaces make
    // exactly 511 bytes, and 512 - 43 make one byte over, which must bring no acknowledgement.
    return {
        {"not JSON", "hello unit", 0, {}},
        {"empty", "", 0, {}},
        {"only a zero byte", std::string(1, '\0') + R"({"msg_id":3})", 0, {}},
        {"zero byte inside",
         std::string(R"({"msg":"dev_info","unit_id":"AB)") + '\0' + R"(","msg_id":9})",
         0,
         {{0, IDC_INFO1, L"SN: "}}},  // the value has no end before the zero byte
        {"bytes above 0x7F",
         "{\"msg\":\"dev_info\",\"msg_id\":2,\"unit_id\":\"\xE9\xFF\x80\"}",
         2,
         {{0, IDC_INFO1, L"SN: \u00E9\u00FF\u0080"}}},
        {"repeated keys: the first wins",
         R"({"msg":"fm_freq","msg":"dev_info","msg_id":1,"msg_id":2,"freq":[1000]})",
         1,
         {{1, IDC_FREQ, L"1.0"}, {2, IDC_FREQ, L"0.0"}}},
        {"msg_id beyond 32 bits", R"({"msg":"x","msg_id":-123456789012345678901234567890})", INT32_MIN, {}},
        {"deeply bracketed", deep, 5, {{1, IDC_FREQ, L"98.5"}}},
        {"as many items as fit", longList, 4, {{1, IDC_RSSI, L"-9"}, {4, IDC_RSSI, L"-9"}}},
        {"only brackets and quotes",
         quality + R"("rssi":[[[[[[,"snr":"""""","valid":]]]]]]})",
         4,
         {{1, IDC_RSSI, L"0"}, {1, IDC_SNR, L"0"}, {1, IDC_VALID, L"]]]]]]"}, {2, IDC_VALID, L""}}},
        {"list without its end",
         quality + R"("rssi":[-40,-41,-42,-43,"snr":[1,2,3,4]})",
         4,
         {{2, IDC_RSSI, L"-41"}, {2, IDC_SNR, L"2"}}},
        {"511 bytes",
         R"({"msg":"fm_freq","msg_id":6,"freq":[87500)" + std::string(511 - 43, ' ') + "]}",
         6,
         {{1, IDC_FREQ, L"87.5"}}},
        {"512 bytes",
         R"({"msg":"fm_freq","msg_id":7,"freq":[87500)" + std::string(512 - 43, ' ') + "]}",
         std::nullopt,
         {}},
        {"65507 bytes", std::string(65507, '{'), std::nullopt, {}},
    };
}

TEST(HostileDatagrams, EachGivesItsSpecifiedOutcome)
{
    for (const HostileCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        LinkTest t;
        // Counted before sending, so a case that shows nothing can prove that no write happened.
        const std::size_t before = t.display.WriteCount();
        if (!c.ackMsgId) {
            t.unit.Reply(c.datagram);
            // With no ackMsgId the link must not answer at all within 200 ms.
            EXPECT_FALSE(t.unit.Receive(200ms));
        } else {
            const auto ack = t.SendAndAck(c.datagram);
            ASSERT_TRUE(ack);
            EXPECT_EQ(Kind(ack->text), "ack");
            EXPECT_EQ(AckMsgId(ack->text), *c.ackMsgId);
        }
        for (const Shown& s : c.shown) {
            EXPECT_TRUE(t.display.WaitForText(s.channel, s.control, s.text))
                << "control " << s.control << " of " << s.channel << " shows "
                << testing::PrintToString(t.display.Text(s.channel, s.control));
        }
        if (c.shown.empty()) {
            // The link still works, and the datagram showed nothing.
            const auto next = t.SendAndAck(R"({"msg":"probe","msg_id":77})");
            ASSERT_TRUE(next);
            EXPECT_EQ(AckMsgId(next->text), 77);
            // Neither the hostile datagram nor the probe may have written to the display.
            EXPECT_EQ(t.display.WriteCount(), before);
        }
    }
}

}  // namespace
}  // namespace qm462::test
