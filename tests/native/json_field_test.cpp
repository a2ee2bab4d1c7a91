#include "codec/json_field.hpp"

#include <gtest/gtest.h>

namespace qm462 {
namespace {

struct FieldCase {
    const wchar_t* text;
    const wchar_t* key;
    const wchar_t* value;
};

TEST(GetJsonField, Table)
{
    const FieldCase cases[] = {
        // Keys inside other keys do not match thanks to the quotes.
        {LR"({"ack_msg_id":3,"msg_id":7,"msg":"fm_freq"})", L"msg", L"fm_freq"},
        {LR"({"ack_msg_id":3,"msg_id":7,"msg":"fm_freq"})", L"msg_id", L"7"},
        {LR"({"msg":"ack","ack_msg_id":3})", L"msg_id", L""},
        // Scalars end at ',' or '}'; strings lose their quotes.
        {LR"({"msg":"dev_info","unit_id":12345})", L"unit_id", L"12345"},
        {LR"({"unit_id":"SN-7","x":1})", L"unit_id", L"SN-7"},
        {LR"({"msg":"a","x":true})", L"x", L"true"},
        // Missing key, key at the very end, value cut off before its end.
        {LR"({"msg":"a"})", L"freq", L""},
        {LR"({"msg":"a","freq")", L"freq", L""},
        {LR"({"msg":"a","freq":)", L"freq", L""},
        {LR"({"msg":"a","firmware":1020)", L"firmware", L""},
        // Lists end at the first ']' and lose '[' and quotes.
        {LR"({"freq":[98500,"87500",108000,90000]})", L"freq", L"98500,87500,108000,90000"},
        {LR"({"freq":[98500,87500,)", L"freq", L""},
        {LR"({"freq":[1,[2,3],4]})", L"freq", L"1,2,3"},
        {LR"({"freq":[]})", L"freq", L""},
        {LR"({"s":""})", L"s", L""},
        // White space is not skipped: blanks stay, the colon is skipped by position.
        {LR"({"msg": "fm_freq"})", L"msg", L" fm_freq"},
        {LR"({"freq": [1,2,3,4]})", L"freq", L" 1"},
        {LR"({"msg" :"x"})", L"msg", L":x"},
        // Nested objects are cut, escapes are not understood.
        {LR"({"o":{"a":1,"b":2}})", L"o", L"{a:1"},
        {LR"({"s":"say \"hi\"","n":1})", L"s", LR"(say \hi\)"},
        {LR"({"s":"a,b"})", L"s", L"a"},
        // The first occurrence of the quoted key wins, also inside a value.
        {LR"({"note":"msg","msg":"fm_freq"})", L"msg", L"msg:fm_freq"},
        {LR"({"msg":"a","msg":"b"})", L"msg", L"a"},
        {LR"(only brackets [[[[)", L"x", L""},
        {LR"("x":[[[[)", L"x", L""},
        {LR"("x")", L"x", L""},
        {L"", L"msg", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetJsonField(c.text, c.key), c.value)
            << testing::PrintToString(std::wstring(c.text)) << " key " << testing::PrintToString(std::wstring(c.key));
    }
}

TEST(SplitChannelList, Table)
{
    const struct {
        const wchar_t* value;
        ChannelItems items;
    } cases[] = {
        {L"1,2,3,4", {L"1", L"2", L"3", L"4"}}, {L"1,2,3,4,5", {L"1", L"2", L"3", L"4"}},
        {L"1,2", {L"1", L"2", L"", L""}},       {L"", {L"", L"", L"", L""}},
        {L"1,,3,4", {L"1", L"", L"3", L"4"}},   {L" 1, 2 ,3,4", {L" 1", L" 2 ", L"3", L"4"}},
        {L",,,,", {L"", L"", L"", L""}},        {L"a,b,c,", {L"a", L"b", L"c", L""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitChannelList(c.value), c.items) << testing::PrintToString(std::wstring(c.value));
    }
}

TEST(SplitChannelList, ComposesWithGetJsonField)
{
    // A blank before the list hides its '[': only the first item survives.
    EXPECT_EQ(SplitChannelList(GetJsonField(LR"({"rssi": [-40,-52,-61,-75]})", L"rssi")),
              (ChannelItems{L" -40", L"", L"", L""}));
    EXPECT_EQ(SplitChannelList(GetJsonField(LR"({"stereo":["on","off","on","on"]})", L"stereo")),
              (ChannelItems{L"on", L"off", L"on", L"on"}));
}

TEST(GetChannelList, TellsMissingItemsFromEmptyOnes)
{
    using List = ChannelList;
    const std::nullopt_t none = std::nullopt;
    const struct {
        const wchar_t* text;
        List items;
    } cases[] = {
        {LR"({"rssi":[1,2,3,4,5]})", {L"1", L"2", L"3", L"4"}},
        {LR"({"rssi":[1,2]})", {L"1", L"2", none, none}},
        {LR"({"rssi":[1,,3]})", {L"1", L"", L"3", none}},
        {LR"({"rssi":[ ]})", {L" ", none, none, none}},
        {LR"({"rssi":[]})", {none, none, none, none}},
        {LR"({"rssi":""})", {none, none, none, none}},
        {LR"({"snr":[1,2,3,4]})", {none, none, none, none}},
        {LR"({"rssi":[1,2,3,4)", {none, none, none, none}},  // no end
        {LR"({"rssi": [-40,-52]})", {L" -40", none, none, none}},
        {LR"({"rssi":["a","b","c","d"]})", {L"a", L"b", L"c", L"d"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetChannelList(c.text, L"rssi"), c.items) << testing::PrintToString(std::wstring(c.text));
    }
}

}  // namespace
}  // namespace qm462
