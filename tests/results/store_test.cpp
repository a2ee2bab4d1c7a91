// The store against real databases, the same cases on SQLite and on
// PostgreSQL: exact round trips, idempotent writes, attempts, filters,
// schema versions, hostile texts.

#include <gtest/gtest.h>

#include "results/limits_hash.hpp"
#include "results/pg_connection.hpp"
#include "results/schema.hpp"
#include "results/sqlite_connection.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

// A fixed start instant with a nonzero millisecond part, so round trips and conflict messages show
// whether milliseconds survive; the "another start" case moves it by one millisecond and expects
// the message to show .124 against .123.
const UtcTime kT0 = UtcTime{sys_days{year{2026} / 12 / 16}} + hours{2} + milliseconds{123};

// Each test runs once per backend and gets its own empty store made by FreshStore.
class StoreTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        QM462_NEED_BACKEND(GetParam());
        // FreshStore is kept for the whole test because later steps ask it for the store's target,
        // for example to reopen or migrate the same database.
        m_fresh = std::make_unique<FreshStore>(GetParam());
        m_store = m_fresh->Open();
    }

    // Counts the samples the filter selects by walking them through ForEachSample; the default
    // filter selects every sample in the store.
    std::size_t SampleCount(const RunFilter& filter = {})
    {
        std::size_t count = 0;
        m_store->ForEachSample(filter, [&](const Sample&) { ++count; });
        return count;
    }

    // Members are destroyed in reverse order, so m_store is closed before the FreshStore it was
    // opened from goes away.
    std::unique_ptr<FreshStore> m_fresh;
    std::unique_ptr<Store> m_store;
};

// The run line carries no unit and the unit arrives as its own line, so reading back must show the
// two merged into one start.
TEST_P(StoreTest, ARunReadsBackExactly)
{
    RunBatch batch = WholeRun(1, "QM462-00042", kT0, Outcome::Fail);
    // The unit is removed from the run line and sent as a separate unit record for the same run
    // id.
    batch.starts.front().unit.reset();
    batch.units.emplace_back(RunId(1), UnitIdentity{"QM462-00042", 66051, "1.2.3"});
    m_store->Write(batch);

    const auto runs = m_store->Runs({});
    ASSERT_EQ(runs.size(), 1u);
    // The expected start is the sent one with the unit line's identity put back in, which is what
    // Runs must return.
    RunStart expected = batch.starts.front();
    expected.unit = batch.units.front().second;
    EXPECT_EQ(runs[0].start, expected);
    // The stored hash must equal LimitsHash of the limits as sent, so the store and the hash
    // function agree on every backend.
    EXPECT_EQ(runs[0].limitsHash, LimitsHash(expected.limits));
    // The only run of its unit, so its attempt number is 1.
    EXPECT_EQ(runs[0].attempt, 1);
    ASSERT_TRUE(runs[0].end);
    RunEnd end = batch.ends.front();
    const auto channels = m_store->ChannelResults(RunId(1));
    EXPECT_EQ(channels, end.channels);  // limits come back by name, as they were made
    // The end returned by Runs carries no channel results, because those are read through
    // ChannelResults, so they are cleared before the whole end is compared.
    end.channels.clear();
    EXPECT_EQ(*runs[0].end, end);

    std::vector<Sample> samples;
    m_store->ForEachSample({}, [&](const Sample& s) { samples.push_back(s); });
    // Samples must come back equal and in the order they were written.
    EXPECT_EQ(samples, batch.samples);
}

TEST_P(StoreTest, SendingAnyPartAgainAddsOnlyWhatIsMissing)
{
    const RunBatch whole = WholeRun(1, "QM462-1", kT0, Outcome::Fail);
    RunBatch part;
    part.starts = whole.starts;
    // The first write sends the run line and only the first 13 samples, with no end.
    part.samples.assign(whole.samples.begin(), whole.samples.begin() + 13);
    const WriteCounts first = m_store->Write(part);
    EXPECT_EQ(first.runs, 1u);
    EXPECT_EQ(first.samples, 13u);

    // The run line is already stored, so no run is counted; only the samples after the first 13
    // and the end are new, so a whole run of N samples adds N minus 13.
    const WriteCounts second = m_store->Write(whole);
    EXPECT_EQ(second.runs, 0u);
    EXPECT_EQ(second.samples, whole.samples.size() - 13);
    EXPECT_EQ(second.ends, 1u);

    // Everything in the batch is already stored, so all three counts are zero.
    const WriteCounts third = m_store->Write(whole);
    EXPECT_EQ(third.runs + third.samples + third.ends, 0u);

    // An end sent again with another outcome is a conflict, and replaces nothing.
    RunBatch otherEnd;
    // The same run with a Pass outcome one hour later, against the stored Fail.
    otherEnd.ends.push_back(MakeEnd(RunId(1), Outcome::Pass, kT0 + hours{1}));
    EXPECT_THROW(m_store->Write(otherEnd), RunConflictError);

    // After the refused end the run still has its first outcome, every sample and the first
    // channel results.
    const auto runs = m_store->Runs({});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].end->outcome, Outcome::Fail);
    EXPECT_EQ(SampleCount(), whole.samples.size());
    EXPECT_EQ(m_store->ChannelResults(RunId(1)), whole.ends.front().channels);
}

// What the store holds of one run, to show that a refused write changed nothing.
struct Held {
    // Filled from Runs; stays default-constructed when the run id is unknown.
    RunStart start;
    std::optional<RunEnd> end;
    std::vector<ChannelResult> channels;
    std::vector<Sample> samples;

    // The defaulted equality compares all four members, so one comparison shows whether anything
    // of the run changed.
    bool operator==(const Held&) const = default;
};

// Collects the run line, end, channel results and samples of one run id; for an id the store lacks
// it returns an empty Held, which the refusal test compares with Held{}.
Held HeldOf(Store& store, const std::string& runId)
{
    RunFilter filter;
    filter.runId = runId;
    Held held;
    const auto runs = store.Runs(filter);
    if (!runs.empty()) {
        held.start = runs.front().start;
        held.end = runs.front().end;
    }
    held.channels = store.ChannelResults(runId);
    store.ForEachSample(filter, [&](const Sample& s) { held.samples.push_back(s); });
    return held;
}

TEST_P(StoreTest, ARecordSentAgainWithOtherContentIsAConflictAndChangesNothingOfItsRun)
{
    // One altered record and the refusal it must produce: kind is the record kind named in the
    // refusal, and why is a piece of text that must appear in its message.
    struct Case {
        const char* what;
        bool ended;  // the stored run had its end; else only its run line and samples
        std::function<void(RunBatch&)> change;
        RecordKind kind;
        const char* why;
    };
    const Case cases[] =
        {
            {"another station", true, [](RunBatch& b) { b.starts[0].station = "bench-2"; }, RecordKind::Start,
             "station \"bench-2\" differs from the stored \"bench-1\""},
            {"another operator", true, [](RunBatch& b) { b.starts[0].operatorName = "Bo"; }, RecordKind::Start,
             "operator \"Bo\" differs from the stored \"Ana\""},
            {"other limits", false, [](RunBatch& b) { b.starts[0].limits["window"] = 11; }, RecordKind::Start,
             "limits (hash) "},
            {"another start", true, [](RunBatch& b) { b.starts[0].started += milliseconds{1}; }, RecordKind::Start,
             "started 2026-12-16T02:00:00.124Z differs from the stored 2026-12-16T02:00:00.123Z"},
            {"a run line with another unit", true, [](RunBatch& b) { b.starts[0].unit->unitId = "QM462-2"; },
             RecordKind::Start, "unit_id \"QM462-2\" differs from the stored \"QM462-1\""},
            {"a unit line with another unit id", false,
             [](RunBatch& b) {
        // A unit line for the same run naming a unit other than the one on the stored run line.
        b.units.emplace_back(b.starts[0].runId, UnitIdentity{"QM462-9", 66051, "1.2.3"});
             },
             RecordKind::Unit, "unit_id \"QM462-9\" differs from the stored \"QM462-1\""},
            {"a unit line with another firmware", true,
             [](RunBatch& b) {
        // Same unit id, other firmware code, so only that field differs.
        b.units.emplace_back(b.starts[0].runId, UnitIdentity{"QM462-1", 7, "1.2.3"});
             },
             RecordKind::Unit, "firmware_code 7 differs from the stored 66051"},
               {"a sample with another value", true, [](RunBatch& b) { b.samples[5].rssi = -10.0; }, RecordKind::Sample,
                "sample report 2 channel 2: rssi -10.0 differs from the stored -42.25"},
               {"a sample of a running run with another value", false, [](RunBatch& b) { b.samples[2].snr.reset(); },
                RecordKind::Sample, "sample report 1 channel 3: snr null differs from the stored 27.0"},
               {"a sample twice in one batch", false,
                [](RunBatch& b) {
        // The same sample twice in one batch with different multipath; the stored copy from the
        // first write has "0", so the message names the stored value.
        b.samples.push_back(b.samples[0]);
        b.samples.back().multipath = "7";
                },
                RecordKind::Sample, "sample report 1 channel 1: multipath \"7\" differs from the stored \"0\""},
        {"a sample more under an ended run", true,
         [](RunBatch& b) {
        // A sample with a new report number; the run is ended, so the store refuses samples it
        // does not already hold.
        b.samples.push_back(b.samples[0]);
        b.samples.back().report = 99;
         },
         RecordKind::Sample, "sample report 99 channel 1 is not among the stored samples of the ended run"},
        {"another outcome", true, [](RunBatch& b) { b.ends[0].outcome = Outcome::Pass; }, RecordKind::End,
         "outcome PASS differs from the stored FAIL"},
        {"other reasons", true, [](RunBatch& b) { b.ends[0].reasons.clear(); }, RecordKind::End,
         "reasons [] differs from the stored [\"ch2 min-rssi -78: -80.5\"]"},
        {"interrupted", true, [](RunBatch& b) { b.ends[0].interrupted = true; }, RecordKind::End,
         "interrupted true differs from the stored false"},
        {"another channel result", true, [](RunBatch& b) { b.ends[0].channels[1].rssiMean = -90.0; }, RecordKind::End,
         "channel 2: rssi_mean -90.0 differs from the stored -42.5"},
        {"another limit result", true, [](RunBatch& b) { b.ends[0].channels[1].limits[0].passed = true; },
         RecordKind::End, "channel 2: limit \"min-rssi\": passed true differs from the stored false"},
        {"fewer channel results", true, [](RunBatch& b) { b.ends[0].channels.pop_back(); }, RecordKind::End,
         "the stored result of channel 4 is missing"},
        {"more channel results", true,
         [](RunBatch& b) {
        // A fifth channel result copied from channel 1, which the stored end lacks.
        b.ends[0].channels.push_back(b.ends[0].channels[0]);
        b.ends[0].channels.back().channel = 5;
         },
         RecordKind::End, "channel 5: not among the stored channel results"},
        {"fewer limit results", true, [](RunBatch& b) { b.ends[0].channels[0].limits.pop_back(); }, RecordKind::End,
         "channel 1: the stored limit \"require-stereo\" is missing"},
        {"more limit results", true,
         [](RunBatch& b) {
        // An extra limit result on channel 1 that the stored end does not have.
        b.ends[0].channels[0].limits.push_back({"max-rssi", true, -41.0, "-41"});
         },
         RecordKind::End, "channel 1: limit \"max-rssi\" is not among the stored results"},
        };
    // n steps by 10, so each case uses run ids n and n+1 (10 and 11, then 20 and 21, and so on)
    // and no case meets another case's runs.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        n += 10;
        const RunBatch whole = WholeRun(n, "QM462-1", kT0, Outcome::Fail, 2);
        RunBatch stored = whole;
        // For cases marked not ended the store holds only the run line and samples, so the
        // conflict comes from those records and not from an end.
        if (!c.ended) {
            stored.ends.clear();
        }
        m_store->Write(stored);
        // Snapshot taken after the first write; the refused write must leave the run exactly like
        // this.
        const Held before = HeldOf(*m_store, RunId(n));

        RunBatch sent = whole;
        c.change(sent);
        // Without Refusals::Report a conflicting batch throws.
        EXPECT_THROW(m_store->Write(sent), RunConflictError);
        // A valid second run is added so the report mode can show that refusing one run does not
        // stop the others.
        sent.Append(WholeRun(n + 1, "QM462-2", kT0, Outcome::Pass, 1));  // a run beside it goes in
        // In report mode the conflict is returned as a refusal instead of thrown, and the rest of
        // the batch is written.
        const WriteResult result = m_store->Write(sent, Refusals::Report);
        ASSERT_EQ(result.refused.size(), 1u);
        EXPECT_EQ(result.refused[0].runId, RunId(n));
        EXPECT_EQ(result.refused[0].reason, Refusal::Conflict);
        EXPECT_EQ(result.refused[0].record.kind, c.kind);
        EXPECT_NE(result.refused[0].why.find(c.why), std::string::npos) << result.refused[0].why;
        // Only the added run n+1 counts as new; the refused run adds nothing.
        EXPECT_EQ(result.runs, 1u);
        EXPECT_EQ(HeldOf(*m_store, RunId(n)), before);
        EXPECT_TRUE(HeldOf(*m_store, RunId(n + 1)).end);
    }
}

// Fields a record leaves empty are not compared, so a run line without a unit does not conflict
// with a stored unit, and repeats of equal records add nothing.
TEST_P(StoreTest, WhatARecordDoesNotCarryIsNotComparedAndEqualRecordsAddNothing)
{
    // The watch writes its run line before the unit answers, then a unit line.
    RunBatch start;
    // The run line is written first with no unit, and the identity is kept to send later.
    start.starts.push_back(MakeStart(1, "QM462-1", kT0));
    const UnitIdentity unit = *start.starts[0].unit;
    start.starts[0].unit.reset();
    m_store->Write(start);
    // The rest of the run, plus a unit line for it.
    RunBatch rest = WholeRun(1, "QM462-1", kT0, Outcome::Pass, 2);
    rest.units.emplace_back(RunId(1), unit);
    const WriteResult first = m_store->Write(rest, Refusals::Report);
    EXPECT_TRUE(first.refused.empty());
    // The unit line fills the missing unit, so it counts once, and the end counts once.
    EXPECT_EQ(first.units, 1u);
    EXPECT_EQ(first.ends, 1u);
    const Held held = HeldOf(*m_store, RunId(1));
    EXPECT_EQ(held.start.unit, unit);

    // The early run line (no unit), everything again, both in one batch: nothing changes.
    RunBatch again = start;
    again.Append(RunBatch(rest));
    again.Append(RunBatch(rest));
    const WriteResult second = m_store->Write(again, Refusals::Report);
    // Nothing is refused and every count is zero: the unit-less run line does not clear the stored
    // unit, and duplicates inside the batch add nothing.
    EXPECT_TRUE(second.refused.empty()) << second.refused.front().why;
    EXPECT_EQ(second.runs + second.units + second.samples + second.ends, 0u);
    EXPECT_EQ(HeldOf(*m_store, RunId(1)), held);
}

TEST_P(StoreTest, ARunThatCannotBeStoredIsLeftOutWholeAndTheRestWritten)
{
    struct Case {
        const char* what;
        std::function<void(RunBatch&)> spoil;
        Refusal reason;
        RecordKind kind;
        const char* why;
    };
    // Each case damages run n in one way; the reason and record kind say what was refused and
    // where.
    const Case cases[] = {
        {"a NUL in a reason", [](RunBatch& b) { b.ends[0].reasons = {std::string("a\0b", 3)}; }, Refusal::Invalid,
         RecordKind::End, "reason: byte 1"},
        {"a NUL in a fault", [](RunBatch& b) { b.ends[0].channels[2].faults = {std::string("\0", 1)}; },
         Refusal::Invalid, RecordKind::End, "fault: byte 0"},
        {"a report past its column", [](RunBatch& b) { b.samples[3].report = -1; }, Refusal::Invalid,
         RecordKind::Sample, "report: -1 is out of range"},
        {"an offset past a year's follow", [](RunBatch& b) { b.samples[1].offsetMs = std::int64_t{1} << 53; },
         Refusal::Invalid, RecordKind::Sample, "offset_ms: 9007199254740992 is out of range"},
        {"a channel twice in an end", [](RunBatch& b) { b.ends[0].channels[1].channel = 1; }, Refusal::Invalid,
         RecordKind::End, "channel 1: twice"},
        {"no run line", [](RunBatch& b) { b.starts.clear(); }, Refusal::NoRunLine, RecordKind::Sample, "no run line"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        n += 10;
        // n steps by 10 so each case's two runs have ids of their own.
        RunBatch batch = WholeRun(n, "QM462-1", kT0, Outcome::Fail, 2);
        c.spoil(batch);
        batch.Append(WholeRun(n + 1, "QM462-2", kT0, Outcome::Pass, 1));
        const WriteResult result = m_store->Write(batch, Refusals::Report);
        ASSERT_EQ(result.refused.size(), 1u);
        EXPECT_EQ(result.refused[0].runId, RunId(n));
        EXPECT_EQ(result.refused[0].reason, c.reason);
        EXPECT_EQ(result.refused[0].record.kind, c.kind);
        EXPECT_NE(result.refused[0].why.find(c.why), std::string::npos) << result.refused[0].why;
        // A refused run leaves nothing behind, not even its valid records such as the run line or
        // samples.
        EXPECT_EQ(HeldOf(*m_store, RunId(n)), Held{});
        // The run beside it is written whole, end included.
        EXPECT_TRUE(HeldOf(*m_store, RunId(n + 1)).end);
    }
}

TEST_P(StoreTest, ABatchOfManyRunsGoesInOnceWhateverWasThereBefore)
{
    // More runs, samples and results than one statement takes, in counts that are no multiple of it.
    RunBatch whole;
    // 70 runs with distinct unit ids and start times one second apart.
    for (int n = 1; n <= 70; ++n) {
        whole.Append(WholeRun(n, "QM-" + std::to_string(n), kT0 + seconds{n}, Outcome::Fail, 3));
    }
    RunBatch some;
    some.starts = whole.starts;
    // Every seventh sample, starting at index 0 (0, 7, 14, ...), so the runs are left with gaps.
    for (std::size_t i = 0; i < whole.samples.size(); i += 7) {
        some.samples.push_back(whole.samples[i]);
    }
    // The first sample again, so a duplicate inside one batch counts only once.
    some.samples.push_back(some.samples.front());  // twice in one batch
    const WriteCounts first = m_store->Write(some);
    EXPECT_EQ(first.runs, 70u);
    // The duplicate adds nothing, so the count is one less than what was sent.
    EXPECT_EQ(first.samples, some.samples.size() - 1);

    const WriteCounts second = m_store->Write(whole);
    EXPECT_EQ(second.runs, 0u);
    // The second write adds only the samples the first one left out, and all 70 ends.
    EXPECT_EQ(second.samples, whole.samples.size() - first.samples);
    EXPECT_EQ(second.ends, 70u);
    const WriteCounts third = m_store->Write(whole);
    EXPECT_EQ(third.runs + third.samples + third.ends, 0u);

    std::vector<Sample> samples;
    m_store->ForEachSample({}, [&](const Sample& s) { samples.push_back(s); });
    // Read-back returns every sample once and in the order of the whole batch, across all 70 runs.
    EXPECT_EQ(samples, whole.samples);
    EXPECT_EQ(m_store->Runs({}).size(), 70u);
    for (const RunEnd& end : whole.ends) {
        EXPECT_EQ(m_store->ChannelResults(end.runId), end.channels) << end.runId;
    }
}

TEST_P(StoreTest, AFailedBatchKeepsNothing)
{
    RunBatch batch = WholeRun(1, "QM462-1", kT0, Outcome::Pass);
    // A sample of run 2, which is neither in the batch nor in the store.
    batch.samples.push_back(MakeSamples(RunId(2), 1).front());  // a run never written
    // Without report mode a sample with no run throws, and run 1 from the same batch is not kept
    // either.
    EXPECT_THROW(m_store->Write(batch), MissingRunError);
    EXPECT_TRUE(m_store->Runs({}).empty());
    EXPECT_EQ(SampleCount(), 0u);
}

TEST_P(StoreTest, UnitIdsKeepEveryByteOfTheirRecordForm)
{
    // Quotes, SQL fragments, multibyte UTF-8, escaped record form, control characters and
    // placeholder-like tokens must all be stored and matched byte for byte.
    const std::string ids[] = {
        "QM\"462\"",
        "'; DROP TABLE run; --",
        "x' OR '1'='1",
        "\xC3\x9Cn\xC3\xAFt-\xE2\x82\xAC",  // Ünït-€
        "QM462-\\xFF\\xFE",                 // bytes that were not UTF-8, in record form
        "line\nbreak\r\ttab",
        "back\\slash $1 ?1 %s",
    };
    int n = 0;
    for (const std::string& id : ids) {
        ++n;
        // Start times a minute apart keep the runs distinct.
        RunBatch batch = WholeRun(n, id, kT0 + minutes{n}, Outcome::Pass, 1);
        // The same text goes into station, operator and the first sample's multipath, so each
        // column is checked.
        batch.starts.front().station = id;
        batch.starts.front().operatorName = id;
        batch.samples.front().multipath = id;
        m_store->Write(batch);
    }
    n = 0;
    for (const std::string& id : ids) {
        ++n;
        // PrintToString shows control characters escaped, so the trace stays readable.
        SCOPED_TRACE(testing::PrintToString(id));
        RunFilter filter;
        filter.unitId = id;
        // An exact match on the unit id must find only the run written with it.
        const auto runs = m_store->Runs(filter);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].start.runId, RunId(n));
        EXPECT_EQ(runs[0].start.unit->unitId, id);
        EXPECT_EQ(runs[0].start.station, id);
        EXPECT_EQ(runs[0].start.operatorName, id);
        RunFilter byStation;
        byStation.station = id;
        EXPECT_EQ(m_store->Runs(byStation).size(), 1u);
        std::string multipath;
        // The first sample was written with channel 1, so the multipath read back from channel 1
        // must equal the id.
        m_store->ForEachSample(filter, [&](const Sample& s) {
            if (s.channel == 1) {
                multipath = s.multipath;
            }
        });
        EXPECT_EQ(multipath, id);
    }
    // Each id gave exactly one run.
    EXPECT_EQ(m_store->Runs({}).size(), std::size(ids));
}

TEST_P(StoreTest, TextsNoStoreKeepsAreRefusedBeforeWriting)
{
    struct Case {
        const char* what;
        std::function<void(RunBatch&)> spoil;
    };
    const Case cases[] = {
        {"unit id not UTF-8", [](RunBatch& b) { b.starts[0].unit->unitId = "QM\xFF"; }},
        {"a NUL", [](RunBatch& b) { b.starts[0].station = std::string("a\0b", 3); }},
        {"a run id that is no UUID", [](RunBatch& b) { b.samples[0].runId = "1'; DROP TABLE run; --"; }},
        {"a number that is not finite", [](RunBatch& b) { b.samples[0].rssi = std::nan(""); }},
        {"an overlong UTF-8 form", [](RunBatch& b) { b.ends[0].reasons.push_back("\xC0\xAF"); }},
    };
    // Each case uses a fresh RunId(1), because a refused batch leaves the store empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunBatch batch = WholeRun(1, "QM462-1", kT0, Outcome::Pass, 1);
        c.spoil(batch);
        // Such texts and numbers are refused with std::invalid_argument, and nothing is written.
        EXPECT_THROW(m_store->Write(batch), std::invalid_argument);
        EXPECT_TRUE(m_store->Runs({}).empty());
    }
}

TEST_P(StoreTest, AttemptsFollowStartTimesNotArrival)
{
    // Outboxes arrive late: the retest is written before the first test.
    m_store->Write(WholeRun(3, "QM462-7", kT0 + hours{2}, Outcome::Pass, 1));
    m_store->Write(WholeRun(1, "QM462-7", kT0, Outcome::Fail, 1));
    m_store->Write(WholeRun(4, "QM462-8", kT0 + hours{1}, Outcome::Pass, 1));
    m_store->Write(WholeRun(2, "QM462-7", kT0 + hours{1}, Outcome::Fail, 1));
    RunBatch silent;
    // A run with an empty unit id and no unit, started one minute before all the others.
    silent.starts.push_back(MakeStart(5, "", kT0 - minutes{1}));
    silent.starts.front().unit.reset();
    m_store->Write(silent);

    RunFilter unit7;
    unit7.unitId = "QM462-7";
    const auto runs = m_store->Runs(unit7);
    // Unit 7's three runs come in start order and are numbered 1, 2, 3 whatever order they arrived
    // in; run 4 belongs to unit 8 and is not counted.
    ASSERT_EQ(runs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].start.runId, RunId(i + 1));
        EXPECT_EQ(runs[i].attempt, i + 1);
    }
    // Filtering by time does not renumber.
    RunFilter late;
    // Only run 3 starts at or after this time, and it keeps attempt 3.
    late.since = kT0 + hours{2};
    const auto lateRuns = m_store->Runs(late);
    ASSERT_EQ(lateRuns.size(), 1u);
    EXPECT_EQ(lateRuns[0].attempt, 3);

    const auto all = m_store->Runs({});
    // All five runs in start order, so the silent run started earlier comes first.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_FALSE(all[0].start.unit);  // the silent run: started first, no unit id, no attempt
    EXPECT_FALSE(all[0].attempt);
    EXPECT_FALSE(all[0].end);
}

TEST_P(StoreTest, RunsFilterByTimeStationOutcomeAndLimits)
{
    // Runs at hourly steps: B on another station, C with an outcome and a limit set of its own.
    RunBatch a = WholeRun(1, "A", kT0, Outcome::Pass, 1);
    RunBatch b = WholeRun(2, "B", kT0 + hours{1}, Outcome::Fail, 1);
    b.starts[0].station = "bench-2";
    RunBatch c = WholeRun(3, "C", kT0 + hours{2}, Outcome::ProtocolFault, 1);
    // C's limits differ from the others, so filtering by limits hash selects only run 3.
    c.starts[0].limits = nlohmann::json::parse(R"({"window":10,"channels":[{"min-snr":18.5,"min-rssi":-70}]})");
    for (const RunBatch* batch : {&a, &b, &c}) {
        m_store->Write(*batch);
    }
    // An upper-case copy of C's hash to show that hash filters ignore letter case.
    const std::string hashC = LimitsHash(c.starts[0].limits);
    std::string hashCUpper = hashC;
    for (char& ch : hashCUpper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    struct Case {
        const char* what;
        RunFilter filter;
        std::vector<int> runs;
    };
    // Builds a RunFilter from a lambda that sets one field, so each case stays on one line.
    const auto filter = [](auto set) {
        RunFilter f;
        set(f);
        return f;
    };
    // since includes its bound, so since kT0+1h gives runs 2 and 3; until excludes it, so until
    // kT0+1h leaves only run 1.
    const Case cases[] = {
        {"all", {}, {1, 2, 3}},
        {"since", filter([](RunFilter& f) { f.since = kT0 + hours{1}; }), {2, 3}},
        {"until is exclusive", filter([](RunFilter& f) { f.until = kT0 + hours{1}; }), {1}},
        {"station", filter([](RunFilter& f) { f.station = "bench-2"; }), {2}},
        {"outcome", filter([](RunFilter& f) { f.outcome = Outcome::ProtocolFault; }), {3}},
        {"limits hash prefix", filter([&](RunFilter& f) { f.limitsHash = hashC.substr(0, 8); }), {3}},
        {"limits hash in capitals", filter([&](RunFilter& f) { f.limitsHash = hashCUpper; }), {3}},
        {"no match", filter([](RunFilter& f) { f.station = "bench-2' OR '1'='1"; }), {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<int> found;
        for (const StoredRun& run : m_store->Runs(k.filter)) {
            // The run number is read back from the run id from position 24 on, so the found runs
            // can be compared as plain numbers.
            found.push_back(std::stoi(run.start.runId.substr(24)));
        }
        EXPECT_EQ(found, k.runs);
    }
    // Key order and spacing do not change a limit set's hash.
    EXPECT_EQ(
        m_store->Runs({})[0].limitsHash,
        LimitsHash(nlohmann::json::parse(R"({ "window": 10, "channels": [ { "min-snr": 18.5, "min-rssi": -78 } ] })")));
}

TEST_P(StoreTest, AnOlderStoreIsMigratedOnOpenAndANewerOneRefused)
{
    // A store left at version 1 with a run in it.
    m_store.reset();
    FreshStore old(GetParam());
    std::unique_ptr<DbConnection> db;
    if (GetParam() == Backend::Sqlite) {
        // A raw connection, not a Store, so the schema can be left at version 1.
        db = std::make_unique<SqliteConnection>(old.Target().location, SqliteConnection::Create::IfMissing);
    } else {
        db = std::make_unique<PgConnection>(old.Target());
    }
    // The schema is brought only as far as version 1, and the version read back confirms it.
    EXPECT_EQ(Migrate(*db, 1), 0);
    EXPECT_EQ(ReadSchemaVersion(*db), 1);
    // A limit set and a run inserted through version 1 columns only; the run has no sample policy
    // of its own.
    db->ExecuteScript(
        "INSERT INTO limit_set (hash, limits) VALUES ('h', '{}');"
        "INSERT INTO run (run_uuid, station, operator, unit_address, unit_id, software_version, "
        "window_length, limits_hash, started_ms) VALUES ('" +
        RunId(9) +
        "', 's', 'o', 'a', 'U', "
        "'1.0.0', 5, 'h', 1000)");
    db.reset();

    // CreateFile::Never requires the store to exist; opening it brings it to kSchemaVersion.
    auto store = Store::Open(old.Target(), CreateFile::Never);
    EXPECT_EQ(store->SchemaVersion(), kSchemaVersion);
    const auto runs = store->Runs({});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].start.unit->unitId, "U");
    // The old run reads back with SamplePolicy::All after the migration.
    EXPECT_EQ(runs[0].start.samples, SamplePolicy::All);
    // The migrated store accepts new runs next to the old one.
    store->Write(WholeRun(1, "U", kT0, Outcome::Pass, 1));
    EXPECT_EQ(store->Runs({}).size(), 2u);

    // Setting a version above this program's makes the next open fail with an error naming that
    // version.
    store->Db().ExecuteScript("UPDATE schema_version SET version = 99");
    store.reset();
    try {
        Store::Open(old.Target(), CreateFile::Never);
        ADD_FAILURE() << "a store of schema version 99 was opened";
    } catch (const StoreOpenError& error) {
        EXPECT_NE(std::string(error.what()).find("schema version 99, newer than this program's"), std::string::npos)
            << error.what();
    }
}

// Every StoreTest case runs on SQLite and on PostgreSQL, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

TEST(SqliteStore, NeverMadeWhereNotAskedAndNeverOverAForeignFile)
{
    const TempDir dir;
    const auto missing = dir.Path() / "missing.sqlite";
    // Never on a missing path throws and must not leave a file behind.
    EXPECT_THROW(Store::Open(ParseStoreTarget(missing.string()), CreateFile::Never), StoreOpenError);
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto foreign = dir.Path() / "foreign.sqlite";
    {
        // A valid SQLite file that holds another table, to show that IfMissing does not take over
        // an existing database.
        SqliteConnection db(foreign.string(), SqliteConnection::Create::IfMissing);
        db.ExecuteScript("CREATE TABLE notes (text TEXT)");
    }
    try {
        Store::Open(ParseStoreTarget(foreign.string()), CreateFile::IfMissing);
        ADD_FAILURE() << "a foreign database was opened as a store";
    } catch (const StoreOpenError& error) {
        EXPECT_NE(std::string(error.what()).find("not a results store"), std::string::npos) << error.what();
    }
}

// Two threads, each with its own Store on one SQLite file, must both finish all their writes.
TEST(SqliteStore, TwoWritersOnOneFileBothComplete)
{
    const TempDir dir;
    const StoreTarget target = ParseStoreTarget((dir.Path() / "shared.sqlite").string());
    // The file is made once before the threads start, so both can open it with CreateFile::Never.
    Store::Open(target, CreateFile::IfMissing);
    const auto writer = [&](int first) {
        try {
            auto store = Store::Open(target, CreateFile::Never);
            // Runs 1 to 40 and 1001 to 1040, so the two writers never share a run id.
            for (int n = first; n < first + 40; ++n) {
                store->Write(WholeRun(n, "QM" + std::to_string(n), kT0 + seconds{n}, Outcome::Pass, 2));
            }
        } catch (const std::exception& error) {
            // An exception leaving a thread's function would call std::terminate, so it is turned
            // into a test failure here.
            ADD_FAILURE() << "writer from run " << first << ": " << error.what();
        }
    };
    std::thread a(writer, 1);
    std::thread b(writer, 1001);
    a.join();
    b.join();
    auto store = Store::Open(target, CreateFile::Never);
    EXPECT_EQ(store->Runs({}).size(), 80u);
    std::size_t samples = 0;
    store->ForEachSample({}, [&](const Sample&) { ++samples; });
    // 80 runs of eight samples each, 4 channels for each of 2 reports.
    EXPECT_EQ(samples, 80u * 8);
}

}  // namespace
}  // namespace qm462::results::test

namespace qm462::results::test {
namespace {

// A read that hands rows over one at a time: every row once and in order,
// other queries between rows, and a reader that gives up midway leaves the
// connection as it was (on PostgreSQL a cursor in a transaction of its own).
TEST_P(StoreTest, RowsComeOneAtATimeAndAReaderMayStopMidway)
{
    constexpr int kReports = 1500;  // 6000 rows: more than one fetch
    RunBatch batch;
    batch.starts.push_back(MakeStart(1, "QM-1", kT0));
    batch.samples = MakeSamples(RunId(1), kReports);
    m_store->Write(batch);
    DbConnection& db = m_store->Db();
    // Ordered by report and then channel, so row k (counting from 0) has report k/4+1 and channel
    // k%4+1; for example row 5 is report 2, channel 2.
    const std::string sql = "SELECT report, channel FROM sample ORDER BY report, channel";

    const auto readAll = [&] {
        std::int64_t count = 0;
        db.ForEachRow(sql, {}, [&](const DbRow& row) {
            ASSERT_EQ(row[0].Int(), count / 4 + 1);
            ASSERT_EQ(row[1].Int(), count % 4 + 1);
            if (++count % 1000 == 0) {
                // Every 1000 rows another query runs on the same connection while the row read is
                // still open.
                EXPECT_EQ(db.Query("SELECT COUNT(*) FROM run", {}).front().front().Int(), 1);
            }
        });
        return count;
    };
    EXPECT_EQ(readAll(), 4 * kReports);

    // A type of its own, so the thrown object can only come from the reader below.
    struct Enough {};
    int seen = 0;
    EXPECT_THROW(db.ForEachRow(
                     sql, {},
                     [&](const DbRow&) {
        // The reader gives up after 3000 of the 6000 rows.
        if (++seen == 3000) {
            throw Enough{};
        }
                     }),
                 Enough);
    // After the abandoned read a full read still sees every row in order, so the connection was
    // left usable.
    EXPECT_EQ(readAll(), 4 * kReports);

    // Inside a writer's transaction the rows come from it, and it goes on.
    {
        // Inside an open transaction, rows read through ForEachRow see the transaction's own
        // update before it commits.
        DbTransaction transaction(db);
        const std::array id = {DbValue{RunId(1)}};
        db.Execute("UPDATE run SET last_seen_ms = 12345 WHERE run_uuid = $1", id);
        std::int64_t lastSeen = 0;
        db.ForEachRow("SELECT last_seen_ms FROM run WHERE run_uuid = $1", id,
                      [&](const DbRow& row) { lastSeen = row[0].Int(); });
        EXPECT_EQ(lastSeen, 12345);
        transaction.Commit();
    }
    // After the commit, Runs shows the new last_seen_ms as 12345 ms after the epoch.
    EXPECT_EQ(m_store->Runs({}).front().lastSeen, UtcTime{milliseconds{12345}});
    // The read inside the transaction did not affect the samples: all 6000 are still there.
    EXPECT_EQ(SampleCount(), static_cast<std::size_t>(4 * kReports));
}

}  // namespace
}  // namespace qm462::results::test
