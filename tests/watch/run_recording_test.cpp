// What the watch hands the store of a unit's run: ids, the record form of
// unit texts, samples and the channel results at the end.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "results/run_record.hpp"
#include "tests/watch/session_fixture.hpp"
#include "watch/run_recording.hpp"

namespace qm462::watch {
namespace {

using namespace test;

TEST(RunRecording, RunIdsAreDistinctVersion4Uuids)
{
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = NewRunId();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        EXPECT_EQ(results::CheckRunId(id), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Linux hands over one character per byte; Windows hands over UTF-16, kept as UTF-8.
#ifndef _WIN32
TEST(RunRecording, UnitTextsInTheRecordForm)
{
    const struct {
        std::wstring received;  // one character per byte, as the link hands them over
        std::string stored;
    } cases[] = {
        {L"QM462-00017", "QM462-00017"},
        {L"'; DROP TABLE run; --", "'; DROP TABLE run; --"},
        {L"A\\B\nC", "A\\B\nC"},                                             // valid UTF-8 stays as it is
        {std::wstring{L'\xC3', L'\xA9'}, "\xC3\xA9"},                        // "é" sent as UTF-8
        {std::wstring{L'C', L'\xE9', L'\xFF', L'\x01'}, "C\\xE9\\xFF\x01"},  // not UTF-8: named
        {std::wstring{L'\xC0', L'\xAF'}, "\\xC0\\xAF"},                      // an overlong "/"
        {std::wstring{L'\xED', L'\xA0', L'\x80'}, "\\xED\\xA0\\x80"},        // a surrogate
        {std::wstring{L'x', L'\0', L'y'}, "x\\x00y"},                        // no store keeps a NUL
        {std::wstring{L'\xE2', L'\x82'}, "\\xE2\\x82"},                      // cut short
    };
    for (const auto& c : cases) {
        const std::string stored = RecordForm(c.received);
        EXPECT_EQ(stored, c.stored);
        EXPECT_NO_THROW(results::CheckText("unit id", stored)) << stored;
    }
}
#endif

// Records keep the unit id as sent; the monitor's reading only where the
// reply is no JSON to decode.
TEST(RunRecording, UnitIdAsTheUnitSentIt)
{
    const struct {
        const char* name;
        UnitInfo info;
        std::string recorded;
    } cases[] = {
        {"plain", {L"QM462-1", 1, R"({"msg":"dev_info","unit_id":"QM462-1","firmware":1})"}, "QM462-1"},
        {"a comma and a brace", {L"QM", 1, R"({"msg":"dev_info","unit_id":"QM,4}62","firmware":1})"}, "QM,4}62"},
        {"escapes", {L"A", 1, R"({"msg":"dev_info","unit_id":"A\"B\u00dc\n","firmware":1})"}, "A\"B\xC3\x9C\n"},
        {"a NUL escape", {L"AB", 1, R"({"msg":"dev_info","unit_id":"AB\u0000CD","firmware":1})"}, "AB\\x00CD"},
        {"a number", {L"462", 1, R"({"msg":"dev_info","unit_id":462,"firmware":1})"}, "462"},
        {"missing", {L"", 1, R"({"msg":"dev_info","firmware":1})"}, ""},
        {"no JSON: the monitor's reading, bytes named",
         {std::wstring{L'Q', L'\xE9'}, 1, "{\"msg\":\"dev_info\",\"unit_id\":\"Q\xE9\"}"},
#ifdef _WIN32
         "Q\xC3\xA9"
#else
         "Q\\xE9"
#endif
        },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordedUnitId(c.info), c.recorded) << c.name;
    }
}

struct Collected : RunSink {
    std::vector<results::RunStart> starts;
    std::vector<std::pair<std::string, results::UnitIdentity>> units;
    std::vector<results::Sample> samples;
    std::vector<results::RunEnd> ends;
    void Begin(const results::RunStart& s) override { starts.push_back(s); }
    void Identify(const std::string& id, const results::UnitIdentity& u) override { units.emplace_back(id, u); }
    void Add(const results::Sample& s) override { samples.push_back(s); }
    void End(const results::RunEnd& e) override { ends.push_back(e); }
};

QualityReport WithSums(QualityReport report, std::int64_t rssiSum, std::int64_t snrSum)
{
    for (ChannelQuality& c : report.channels) {
        c.rssiSum = rssiSum;
        c.snrSum = snrSum;
    }
    return report;
}

TEST(RunRecording, AUnitsRunFromStartToVerdict)
{
    TestRules rules;
    rules.window = 2;
    for (ChannelLimits& channel : rules.limits.channels) {
        channel.minRssi = -65;
    }
    std::vector<UnitSession> sessions;
    sessions.emplace_back(Unit(), rules, At(0));
    Collected sink;
    RunRecording recording({"bench-1", "Ana", results::SamplePolicy::Failed}, rules, {&sink});
    recording.Start(sessions, std::chrono::system_clock::time_point{}, At(0));
    ASSERT_EQ(sink.starts.size(), 1u);
    EXPECT_EQ(sink.starts[0].runId, recording.RunId(0));
    EXPECT_EQ(sink.starts[0].limits["min-rssi"], nlohmann::json({-65.0, -65.0, -65.0, -65.0}));
    EXPECT_EQ(sink.starts[0].samples, results::SamplePolicy::Failed);

    sessions[0].OnInfo(Info(), At(0.5));
    recording.OnInfo(0, Info());
    recording.OnFrequencies(0, Freq(87512.5));
    QualityReport first = WithSums(Quality(1, 2, -60), -61, 31);
    first.channels[1].rssiSample = {0, ItemFlaw::NotANumber};
    first.channels[1].multipath = {L"n/a", true};
    QualityReport second = WithSums(Quality(2, 2, -70), -141, 62);  // exact mean -70.5
    for (const auto& [report, at] : {std::pair{first, 1.25}, std::pair{second, 2.5}}) {
        sessions[0].OnQuality(report, At(at));
        recording.OnQuality(0, sessions[0], report, At(at));
    }
    recording.End(sessions, std::chrono::system_clock::time_point{}, false);

    ASSERT_EQ(sink.units.size(), 1u);
    EXPECT_EQ(sink.units[0].second.unitId, "QM462-00017");
    EXPECT_EQ(sink.units[0].second.firmwareCode, 10020030);
    ASSERT_EQ(sink.samples.size(), 8u);
    EXPECT_EQ(sink.samples[1].report, 1);
    EXPECT_EQ(sink.samples[1].channel, 2);
    EXPECT_EQ(sink.samples[1].offsetMs, 1250);
    EXPECT_EQ(sink.samples[1].rssi, std::nullopt);  // no clean number sent
    EXPECT_EQ(sink.samples[1].multipath, "n/a");
    EXPECT_EQ(sink.samples[4].report, 2);

    ASSERT_EQ(sink.ends.size(), 1u);
    const results::RunEnd& end = sink.ends[0];
    // A sample that is no clean number outweighs the missed limit.
    EXPECT_EQ(end.outcome, results::Outcome::ProtocolFault);
    ASSERT_EQ(end.channels.size(), 4u);
    const results::ChannelResult& ch1 = end.channels[0];
    EXPECT_EQ(ch1.rssiMean, -70.5);
    EXPECT_EQ(ch1.rssiMeanMin, -70.5);
    EXPECT_EQ(ch1.rssiMeanMax, -61);
    const results::ChannelResult& ch2 = end.channels[1];
    EXPECT_EQ(ch2.freqKhz, 87512.5);
    // Every window of channel 2 held the sample that was not clean: no mean,
    // as the verdict saw it (no -61 or -70.5 from the raw sums).
    EXPECT_EQ(ch2.rssiMean, std::nullopt);
    EXPECT_EQ(ch2.rssiMeanMin, std::nullopt);
    EXPECT_EQ(ch2.rssiMeanMax, std::nullopt);
    EXPECT_EQ(ch2.snrMean, 31);
    EXPECT_EQ(ch2.worstMultipath, 1);  // "n/a" is no number
    EXPECT_EQ(ch2.faults, std::vector<std::string>{"rssi: not a number"});
    ASSERT_EQ(ch2.limits.size(), 1u);
    EXPECT_EQ(ch2.limits[0].limit, "min-rssi");
    EXPECT_FALSE(ch2.limits[0].passed);
    // The window still held the bad sample when the limit was checked: no mean to name.
    EXPECT_FALSE(ch2.limits[0].worst.has_value());
    EXPECT_EQ(ch2.limits[0].worstText, "none");
}

}  // namespace
}  // namespace qm462::watch
