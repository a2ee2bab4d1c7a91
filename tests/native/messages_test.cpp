/*
 * Checks the texts the codec writes into a MessageBuffer for requests and acknowledgements: the
 * exact bytes of each kind, negative and extreme identifiers, and that reusing one buffer after
 * its longest text still yields the short text alone.
 */
#include "codec/messages.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm462 {
namespace {

// kMin has the longest decimal form, 11 characters with its sign; twice that plus the 37 fixed
// characters of an acknowledgement gives the 59 bytes checked below.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(Messages, RequestsAreByteExact)
{
    MessageBuffer buffer;
    EXPECT_EQ(FormatDevFind(buffer, 1), R"({"msg":"dev_find","msg_id":1})");
    EXPECT_EQ(FormatDevFind(buffer, 1).size(), 29u);
    EXPECT_EQ(FormatGetFmFreq(buffer, 5), R"({"msg":"get_fm_freq","msg_id":5})");
    EXPECT_EQ(FormatGetFmQuality(buffer, -12), R"({"msg":"get_fm_quality","msg_id":-12})");
    EXPECT_EQ(FormatGetFmQuality(buffer, kMax), R"({"msg":"get_fm_quality","msg_id":2147483647})");
}

TEST(Messages, AckCarriesOwnThenReceivedIdentifier)
{
    MessageBuffer buffer;
    EXPECT_EQ(FormatAck(buffer, 2, 17), R"({"msg":"ack","msg_id":2,"ack_msg_id":17})");
    EXPECT_EQ(FormatAck(buffer, 0, -5), R"({"msg":"ack","msg_id":0,"ack_msg_id":-5})");
    // The longest acknowledgement is 59 bytes.
    EXPECT_EQ(FormatAck(buffer, kMin, kMin).size(), 59u);
}

TEST(Messages, TextDoesNotDependOnEarlierContent)
{
    MessageBuffer buffer;
    (void)FormatAck(buffer, kMin, kMin);
    EXPECT_EQ(FormatDevFind(buffer, 3), R"({"msg":"dev_find","msg_id":3})");
}

}  // namespace
}  // namespace qm462
