// The run record as JSON Lines, the limits hash, times and store addresses:
// pure rules, no database.

#include <gtest/gtest.h>

#include <sstream>

#include "results/limits_hash.hpp"
#include "results/run_lines.hpp"
#include "results/store_target.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

TEST(RunLines, EveryRecordReadsBackAsWritten)
{
    const UtcTime t0 = UtcTime{sys_days{year{2026} / 12 / 16}} + milliseconds{7};
    RunBatch batch = WholeRun(1, "Q\"M,}\n\\xFF\xE2\x82\xAC", t0, Outcome::UnaskedReports, 2);
    batch.units.emplace_back(RunId(1), UnitIdentity{"QM-2", std::nullopt, ""});
    batch.ends.front().interrupted = true;
    std::istringstream in(FormatLines(batch));
    const ParsedLines parsed = ParseLines(in);
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_EQ(parsed.batch.starts, batch.starts);
    EXPECT_EQ(parsed.batch.units, batch.units);
    EXPECT_EQ(parsed.batch.samples, batch.samples);
    EXPECT_EQ(parsed.batch.ends, batch.ends);
}

TEST(RunLines, AMalformedLineIsNamedBySkippedAndTheRestRead)
{
    const UtcTime t0 = UtcTime{sys_days{year{2026} / 12 / 16}};
    const std::string sample = FormatLine(MakeSamples(RunId(1), 1).front());
    const std::string body = sample.substr(0, sample.size() - 1);  // without its line end
    const std::pair<std::string, std::string> bad[] = {
        {"{\"record\":\"sample\"", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"record":"nothing"})", "unknown record"},
        {R"({"record":"sample","run_id":"x"})", "not a UUID"},
        {R"({"record":"sample","run_id":"00000000-0000-4000-8000-000000000001","report":0,"channel":1})",
         "\"report\" is out of range"},
        {std::string(body).replace(body.find("\"rssi\":"), 7, "\"rssi\":\"x\",\"_\":"), "\"rssi\" is not a number"},
        {std::string(body).replace(body.find("\"valid\":\"1\""), 11, "\"valid\":\"\\u0000\""), "NUL"},
        {"{\"record\":\"unit\",\"run_id\":\"00000000-0000-4000-8000-000000000001\",\"unit_id\":\"\xFF\"}", "not JSON"},
        // Nested past the cap: refused while parsing, before anything copies it.
        {std::string(body).replace(body.find("\"rssi\":"), 7,
                                   "\"x\":" + std::string(70000, '[') + std::string(70000, ']') + ",\"rssi\":"),
         "nested deeper than 64 levels"},
        {std::string(body).replace(body.find("\"report\":1,"), 11, "\"report\":2147483648,"),
         "\"report\" is out of range: 2147483648"},
        {std::string(body).replace(body.find("\"offset_ms\":1001"), 16, "\"offset_ms\":9007199254740992"),
         "\"offset_ms\" is out of range"},
        {std::string(body).replace(body.find("\"offset_ms\":1001"), 16, "\"offset_ms\":-1"),
         "\"offset_ms\" is out of range"},
        {R"({"record":"unit","run_id":"00000000-0000-4000-8000-000000000001","unit_id":"U",)"
         R"("firmware_code":9223372036854775808,"firmware":"1"})",
         "\"firmware_code\" is out of range: 9223372036854775808"},
        {R"({"record":"end","run_id":"00000000-0000-4000-8000-000000000001","ended":"2026-12-16",)"
         R"("outcome":"PASS","interrupted":false,"reasons":["a\u0000"],"channels":[]})",
         "NUL"},
        {body.substr(0, body.find("\"report\"") + 5), "not JSON"},  // a torn line still names its run
    };
    std::string text = FormatLine(MakeStart(1, "QM-1", t0)) + "\n";
    for (const auto& [line, why] : bad) {
        text += line + "\n" + sample;
    }
    std::istringstream in(text);
    const ParsedLines parsed = ParseLines(in);
    ASSERT_EQ(parsed.errors.size(), std::size(bad));
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(bad[i].first);
        EXPECT_EQ(parsed.errors[i].line, 3 + 2 * i);
        EXPECT_NE(parsed.errors[i].message.find(bad[i].second), std::string::npos) << parsed.errors[i].message;
        EXPECT_EQ(parsed.errors[i].runId, bad[i].first.find(RunId(1)) == std::string::npos ? "" : RunId(1));
    }
    EXPECT_EQ(parsed.lines.starts, std::vector<std::size_t>{1});
    EXPECT_EQ(parsed.lines.samples.back(), 2 + 2 * std::size(bad));
    EXPECT_EQ(parsed.batch.starts.size(), 1u);
    EXPECT_EQ(parsed.batch.samples.size(), std::size(bad));
}

TEST(LimitsHash, Sha256OfKnownTextsAndTheCanonicalForm)
{
    const auto hex = [](std::string_view text) {
        std::string out;
        for (const auto byte : Sha256(text)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            out += two;
        }
        return out;
    };
    EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    EXPECT_EQ(CanonicalJson(nlohmann::json::parse(R"({ "b": [1, 2.5, -0.0], "a": {"y": true, "x": null} })")),
              R"({"a":{"x":null,"y":true},"b":[1,2.5,-0.0]})");
    EXPECT_EQ(LimitsHash(nlohmann::json::parse(R"({"b":1,"a":2})")),
              LimitsHash(nlohmann::json::parse(R"({"a":2, "b":1})")));
    EXPECT_NE(LimitsHash(nlohmann::json::parse(R"({"a":2})")), LimitsHash(nlohmann::json::parse(R"({"a":2.5})")));
}

TEST(IsoTimes, ReadInTheirUsualFormsAndRefusedOtherwise)
{
    const UtcTime day = UtcTime{sys_days{year{2026} / 12 / 16}};
    const std::pair<const char*, std::optional<UtcTime>> cases[] = {
        {"2026-12-16", day},
        {"2026-12-16T02:30", day + hours{2} + minutes{30}},
        {"2026-12-16 02:30:05", day + hours{2} + minutes{30} + seconds{5}},
        {"2026-12-16T02:30:05.1Z", day + hours{2} + minutes{30} + seconds{5} + milliseconds{100}},
        {"2026-12-16T02:30:05.123456Z", day + hours{2} + minutes{30} + seconds{5} + milliseconds{123}},
        {"2026-12-16T02:30+01:00", day + hours{1} + minutes{30}},
        {"2026-12-16T00:00-00:30", day + minutes{30}},
        {"9999-12-31T23:59:59.999Z", UtcTime{sys_days{year{10000} / 1 / 1}} - milliseconds{1}},
        {"0000-01-01T00:00Z", UtcTime{sys_days{year{0} / 1 / 1}}},
        // A zone that carries the time past what four digits write back.
        {"9999-12-31T23:59-00:01", std::nullopt},
        {"0000-01-01T00:00+00:01", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"2026-12-16T24:00", std::nullopt},
        {"2026-12-16T02", std::nullopt},
        {"16.12.2026", std::nullopt},
        {"2026-12-16Z ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, time] : cases) {
        EXPECT_EQ(ParseIsoUtc(text), time) << text;
    }
    EXPECT_EQ(IsoUtc(day + milliseconds{45}), "2026-12-16T00:00:00.045Z");
}

}  // namespace
}  // namespace qm462::results::test
