// The writer the watch uses: batches in its own thread, an outbox while the
// store fails, forwarding when it is back, and an honest answer at the end.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <sys/mount.h>

#include "results/live_state.hpp"
#include "results/outbox.hpp"
#include "results/store_writer.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

const UtcTime kT0 = UtcTime{sys_days{year{2026} / 12 / 17}} + hours{9};
constexpr milliseconds kGrace{20000};  // for a busy machine; a healthy run needs far less

WriterOptions Options(const StoreTarget& target, const std::filesystem::path& outbox)
{
    WriterOptions options;
    options.store = target;
    options.outbox = outbox;
    options.flushEvery = milliseconds{100};
    options.retryEvery = milliseconds{100};
    return options;
}

// Feeds one whole run through the writer's calls.
void Feed(StoreWriter& writer, const RunBatch& run)
{
    writer.Begin(run.starts.front());
    for (const Sample& sample : run.samples) {
        writer.Add(sample);
    }
    writer.End(run.ends.front());
}

std::size_t CountSamples(Store& store, const std::string& runId = "")
{
    RunFilter filter;
    if (!runId.empty()) {
        filter.runId = runId;
    }
    std::size_t count = 0;
    store.ForEachSample(filter, [&](const Sample&) { ++count; });
    return count;
}

LiveUnit Row(int unit, int reports)
{
    LiveUnit row;
    row.station = "bench-1";
    row.unitAddress = "192.168.1." + std::to_string(20 + unit);
    row.runId = RunId(unit);
    row.unitId = "QM-" + std::to_string(unit);
    row.limitsHash = "0123abcd";
    row.window = 10;
    row.timeout = milliseconds{5000};
    row.started = kT0;
    row.updated = kT0 + milliseconds{reports};
    row.reports = reports;
    row.state = "measuring " + std::to_string(std::min(reports, 10)) + " of 10";
    row.channels[0].rssiMean = -40.0 - reports;
    return row;
}

LiveUnit Ended(LiveUnit row, Outcome outcome)
{
    row.outcome = outcome;
    row.ended = row.updated;
    row.state = std::string(OutcomeName(outcome));
    return row;
}

// Every write of a live row, in the store itself: reports in the order written.
class LiveLog {
public:
    explicit LiveLog(Store& store) : m_store(store)
    {
        if (store.Db().Kind() == Backend::Sqlite) {
            store.Db().ExecuteScript(
                "CREATE TABLE live_log (seq INTEGER PRIMARY KEY, unit_address TEXT, reports INTEGER);"
                "CREATE TRIGGER live_log_insert AFTER INSERT ON live_unit BEGIN "
                "INSERT INTO live_log (unit_address, reports) VALUES (new.unit_address, new.reports); END;"
                "CREATE TRIGGER live_log_update AFTER UPDATE ON live_unit BEGIN "
                "INSERT INTO live_log (unit_address, reports) VALUES (new.unit_address, new.reports); END;");
        } else {
            store.Db().ExecuteScript(
                "CREATE TABLE live_log (seq BIGSERIAL PRIMARY KEY, unit_address TEXT, reports BIGINT);"
                "CREATE FUNCTION live_log_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "INSERT INTO live_log (unit_address, reports) VALUES (NEW.unit_address, NEW.reports); "
                "RETURN NULL; END $$;"
                "CREATE TRIGGER live_log_row AFTER INSERT OR UPDATE ON live_unit "
                "FOR EACH ROW EXECUTE FUNCTION live_log_row();");
        }
    }

    std::vector<int> Writes(const std::string& address)
    {
        std::vector<int> reports;
        const DbValue params[] = {address};
        for (const DbRow& row :
             m_store.Db().Query("SELECT reports FROM live_log WHERE unit_address = $1 ORDER BY seq", params)) {
            reports.push_back(static_cast<int>(row[0].Int()));
        }
        return reports;
    }

private:
    Store& m_store;
};

class WriterTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        QM462_NEED_BACKEND(GetParam());
        m_fresh = std::make_unique<FreshStore>(GetParam());
    }
    std::unique_ptr<FreshStore> m_fresh;
    TempDir m_outboxDir;
};

TEST_P(WriterTest, WritesEveryRunAndSaysSo)
{
    StoreWriter writer(Options(m_fresh->Target(), m_outboxDir.Path() / "outbox"));
    const RunBatch a = WholeRun(1, "QM-A", kT0, Outcome::Pass);
    const RunBatch b = WholeRun(2, "QM-B", kT0, Outcome::Fail);
    Feed(writer, a);
    Feed(writer, b);
    const WriterReport report = writer.Finish(kGrace);
    EXPECT_TRUE(report.allStored) << report.storeError;
    EXPECT_EQ(report.notStored, 0u);

    auto store = m_fresh->Open();
    EXPECT_EQ(store->Runs({}).size(), 2u);
    EXPECT_EQ(CountSamples(*store), a.samples.size() + b.samples.size());
    EXPECT_FALSE(std::filesystem::exists(m_outboxDir.Path() / "outbox" / (RunId(1) + ".jsonl")));
}

TEST_P(WriterTest, SamplePolicyIsKeptWithoutDeleting)
{
    struct Case {
        SamplePolicy policy;
        std::size_t passSamples;
        std::size_t failSamples;
    };
    for (const Case c :
         {Case{SamplePolicy::All, 40, 40}, Case{SamplePolicy::Failed, 0, 40}, Case{SamplePolicy::None, 0, 0}}) {
        SCOPED_TRACE(std::string(SamplePolicyName(c.policy)));
        FreshStore fresh(GetParam());
        WriterOptions options = Options(fresh.Target(), m_outboxDir.Path() / "outbox");
        options.samples = c.policy;
        StoreWriter writer(options);
        Feed(writer, WholeRun(1, "QM-PASS", kT0, Outcome::Pass));
        Feed(writer, WholeRun(2, "QM-FAIL", kT0, Outcome::Fail));
        ASSERT_TRUE(writer.Finish(kGrace).allStored);
        auto store = fresh.Open();
        EXPECT_EQ(CountSamples(*store, RunId(1)), c.passSamples);
        EXPECT_EQ(CountSamples(*store, RunId(2)), c.failSamples);
        for (const StoredRun& run : store->Runs({})) {
            EXPECT_EQ(run.start.samples, c.policy);
        }
    }
}

TEST_P(WriterTest, AStoreThatNeverAnswersLeavesAnOutboxTheNextRunForwards)
{
    // A store that cannot be reached: a folder that does not exist, a port nobody listens on.
    const StoreTarget unreachable =
        ParseStoreTarget(GetParam() == Backend::Sqlite ? (m_outboxDir.Path() / "no-such-folder" / "x.sqlite").string()
                                                       : "postgresql://qm462:secret-pw@127.0.0.1:1/none");
    const auto outbox = m_outboxDir.Path() / "outbox";
    const RunBatch a = WholeRun(1, "QM-A", kT0, Outcome::Fail);
    const RunBatch b = WholeRun(2, "QM-B", kT0, Outcome::Pass, 3);
    {
        StoreWriter writer(Options(unreachable, outbox));
        Feed(writer, a);
        Feed(writer, b);
        const WriterReport report = writer.Finish(milliseconds{300});
        EXPECT_FALSE(report.allStored);
        EXPECT_EQ(report.notStored, a.Size() + b.Size());
        EXPECT_EQ(report.inOutbox, report.notStored);
        EXPECT_EQ(report.outbox, outbox);
        EXPECT_FALSE(report.storeError.empty());
        EXPECT_EQ(report.storeError.find("secret-pw"), std::string::npos) << report.storeError;
    }
    ASSERT_EQ(Outbox(outbox).Files().size(), 2u);

    // Half of one file got into the store by hand meanwhile: forwarding adds the rest only.
    {
        auto store = m_fresh->Open();
        RunBatch half;
        half.starts = a.starts;
        half.samples.assign(a.samples.begin(), a.samples.begin() + 7);
        store->Write(half);
    }
    StoreWriter next(Options(m_fresh->Target(), outbox));
    const RunBatch c = WholeRun(3, "QM-C", kT0 + hours{1}, Outcome::Pass, 2);
    Feed(next, c);
    const WriterReport report = next.Finish(kGrace);
    EXPECT_TRUE(report.allStored) << report.storeError;
    EXPECT_EQ(report.othersForwarded, 2u);
    EXPECT_TRUE(Outbox(outbox).Files().empty());

    auto store = m_fresh->Open();
    EXPECT_EQ(store->Runs({}).size(), 3u);
    EXPECT_EQ(CountSamples(*store, RunId(1)), a.samples.size());
    EXPECT_EQ(CountSamples(*store, RunId(2)), b.samples.size());
    EXPECT_EQ(CountSamples(*store, RunId(3)), c.samples.size());
    EXPECT_EQ(store->ChannelResults(RunId(1)), a.ends.front().channels);
}

TEST_P(WriterTest, AStoreThatComesBackMidRunGetsEverythingOnce)
{
    // SQLite: the store's folder appears mid-run. PostgreSQL: the database does.
    StoreTarget target = m_fresh->Target();
    std::filesystem::path later = m_outboxDir.Path() / "later";
    std::string database;
    if (GetParam() == Backend::Sqlite) {
        target = ParseStoreTarget((later / "results.sqlite").string());
    } else {
        database = m_fresh->Database() + "_later";
        target = ParseStoreTarget("postgresql:///" + database);
    }
    StoreWriter writer(Options(target, m_outboxDir.Path() / "outbox"));
    const RunBatch run = WholeRun(1, "QM-A", kT0, Outcome::Fail);
    writer.Begin(run.starts.front());
    for (std::size_t i = 0; i < 20; ++i) {
        writer.Add(run.samples[i]);
    }
    ASSERT_TRUE(WaitFor([&] { return writer.Status().waiting == 21; }, seconds{20}))
        << "waited for 21 records in the outbox; waiting " << writer.Status().waiting;
    EXPECT_FALSE(writer.Status().storeUp);

    if (GetParam() == Backend::Sqlite) {
        std::filesystem::create_directories(later);
    } else {
        PostgresAdmin("CREATE DATABASE " + database);
    }
    ASSERT_TRUE(WaitFor([&] { return writer.Status().storeUp && writer.Status().waiting == 0; }, seconds{20}))
        << "waited for the outbox to be forwarded; waiting " << writer.Status().waiting;
    for (std::size_t i = 20; i < run.samples.size(); ++i) {
        writer.Add(run.samples[i]);
    }
    writer.End(run.ends.front());
    const WriterReport report = writer.Finish(kGrace);
    EXPECT_TRUE(report.allStored) << report.storeError;
    {
        auto store = Store::Open(target, CreateFile::Never);
        EXPECT_EQ(CountSamples(*store), run.samples.size());
        EXPECT_EQ(store->Runs({}).at(0).end->outcome, Outcome::Fail);
    }
    if (!database.empty()) {
        PostgresAdmin("DROP DATABASE " + database + " WITH (FORCE)");
    }
}

TEST_P(WriterTest, CallsThatCannotBeStoredAreRefusedAtOnce)
{
    StoreWriter writer(Options(m_fresh->Target(), m_outboxDir.Path() / "outbox"));
    RunStart start = MakeStart(1, "QM\xFF", kT0);
    EXPECT_THROW(writer.Begin(start), std::invalid_argument);
    start.unit->unitId = "QM\\xFF";
    writer.Begin(start);
    EXPECT_THROW(writer.Begin(start), std::logic_error);
    EXPECT_THROW(writer.Add(MakeSamples(RunId(2), 1).front()), std::logic_error);
    writer.End(MakeEnd(RunId(1), Outcome::Pass, kT0));
    EXPECT_THROW(writer.End(MakeEnd(RunId(1), Outcome::Pass, kT0)), std::logic_error);
    LiveUnit row = Row(1, 1);
    row.state = "silent\xFF";
    EXPECT_THROW(writer.Live(row), std::invalid_argument);
    row = Row(1, 1);
    row.channels[1].snrMean = std::numeric_limits<double>::infinity();
    EXPECT_THROW(writer.Live(row), std::invalid_argument);
    EXPECT_TRUE(writer.Finish(kGrace).allStored);
}

TEST_P(WriterTest, LiveRowsCoalesceToTheLatestAtMostTwiceASecondPerUnit)
{
    auto store = m_fresh->Open();
    LiveLog log(*store);
    StoreWriter writer(Options(m_fresh->Target(), m_outboxDir.Path() / "outbox"));
    const RunBatch run = WholeRun(1, "QM-1", kT0, Outcome::Pass);
    writer.Begin(run.starts.front());

    // Three units flood the writer for a while; the run's records go on beside them.
    constexpr int kUnits = 3;
    const auto start = steady_clock::now();
    int reports = 0;
    std::size_t added = 0;
    while (steady_clock::now() - start < milliseconds{1300}) {
        ++reports;
        for (int unit = 1; unit <= kUnits; ++unit) {
            writer.Live(Row(unit, reports));
        }
        if (added < run.samples.size()) {
            writer.Add(run.samples[added++]);
        }
        std::this_thread::sleep_for(microseconds{200});
    }
    const std::vector<LiveUnit> latest = {Row(1, reports), Row(2, reports), Row(3, reports)};
    ASSERT_TRUE(WaitFor([&] { return ReadLive(store->Db()) == latest; }, kGrace)) << "the latest rows never arrived";
    const auto elapsed = steady_clock::now() - start;
    const auto most = static_cast<std::size_t>(elapsed / milliseconds{500}) + 1;

    for (int unit = 1; unit <= kUnits; ++unit) {
        const std::vector<int> writes = log.Writes(Row(unit, 0).unitAddress);
        SCOPED_TRACE("unit " + std::to_string(unit) + ", " + std::to_string(reports) + " rows given");
        EXPECT_LE(writes.size(), most) << "more than one write per half second";
        EXPECT_GE(writes.size(), 2u) << "a row should go out while the unit runs, not only at the end";
        EXPECT_TRUE(std::is_sorted(writes.begin(), writes.end())) << "an older row written after a newer one";
        EXPECT_EQ(writes.back(), reports);
    }
    const std::size_t written = log.Writes(Row(1, 0).unitAddress).size();
    for (std::size_t i = added; i < run.samples.size(); ++i) {
        writer.Add(run.samples[i]);
    }
    writer.End(run.ends.front());
    const WriterReport report = writer.Finish(kGrace);
    EXPECT_TRUE(report.allStored) << report.storeError;
    EXPECT_EQ(CountSamples(*store), run.samples.size()) << "live rows kept run records out";
    EXPECT_EQ(log.Writes(Row(1, 0).unitAddress).size(), written) << "a row written again with nothing new";
}

TEST_P(WriterTest, TheLastRowGoesOutAtOnceAndFinishWritesWhatWaits)
{
    auto store = m_fresh->Open();
    WriterOptions options = Options(m_fresh->Target(), m_outboxDir.Path() / "outbox");
    options.liveEvery = hours{1};  // after its first row, a unit's running rows wait for the end
    StoreWriter writer(options);
    writer.Live(Row(1, 1));
    writer.Live(Row(2, 1));
    ASSERT_TRUE(WaitFor([&] { return ReadLive(store->Db()).size() == 2; }, kGrace));

    writer.Live(Row(1, 2));
    writer.Live(Row(2, 2));
    const LiveUnit last = Ended(Row(1, 3), Outcome::Fail);
    writer.Live(last);
    ASSERT_TRUE(WaitFor([&] { return ReadLive(store->Db()).front() == last; }, kGrace))
        << "the row with the verdict waited";
    EXPECT_EQ(ReadLive(store->Db()).back(), Row(2, 1)) << "a running row went out within the hour";

    const WriterReport report = writer.Finish(kGrace);
    EXPECT_TRUE(report.allStored);
    EXPECT_EQ(ReadLive(store->Db()), (std::vector{last, Row(2, 2)}));
    EXPECT_THROW(writer.Live(Row(3, 1)), std::logic_error);
}

TEST_P(WriterTest, AUnitsFirstRowAndFirstReportGoOutAtOnceLaterOnesWait)
{
    auto store = m_fresh->Open();
    WriterOptions options = Options(m_fresh->Target(), m_outboxDir.Path() / "outbox");
    options.flushEvery = hours{1};
    options.liveEvery = hours{1};
    StoreWriter writer(options);
    writer.Live(Row(1, 0));
    writer.Live(Row(2, 0));
    ASSERT_TRUE(WaitFor(
        [&] {
        return ReadLive(store->Db()) == std::vector{Row(1, 0), Row(2, 0)};
        },
        kGrace))
        << "the first rows waited for the first flush";

    writer.Live(Row(1, 1));
    ASSERT_TRUE(WaitFor([&] { return ReadLive(store->Db()).front() == Row(1, 1); }, kGrace))
        << "the first report waited for the next pass";
    writer.Live(Row(1, 2));
    writer.Live(Row(2, 1));
    ASSERT_TRUE(WaitFor([&] { return ReadLive(store->Db()).back() == Row(2, 1); }, kGrace))
        << "the other unit's first report waited";
    EXPECT_EQ(ReadLive(store->Db()).front(), Row(1, 1)) << "a second report went out within the hour";

    EXPECT_TRUE(writer.Finish(kGrace).allStored);
    EXPECT_EQ(ReadLive(store->Db()), (std::vector{Row(1, 2), Row(2, 1)}));
}

TEST_P(WriterTest, TheNextRunOnAnAddressHasItsFirstReportOutAtOnceToo)
{
    // A watch that follows the line tests unit after unit on one address.
    auto store = m_fresh->Open();
    WriterOptions options = Options(m_fresh->Target(), m_outboxDir.Path() / "outbox");
    options.liveEvery = hours{1};
    StoreWriter writer(options);
    writer.Live(Row(1, 1));
    writer.Live(Ended(Row(1, 2), Outcome::Pass));
    const auto shown = [&] {
        const std::vector<LiveUnit> rows = ReadLive(store->Db());
        return rows.empty() ? std::optional<LiveUnit>{} : rows.front();
    };
    ASSERT_TRUE(WaitFor([&] { return shown() && shown()->outcome; }, kGrace));

    LiveUnit next = Row(1, 0);
    next.runId = RunId(7);
    writer.Live(next);
    next.reports = 1;
    writer.Live(next);
    EXPECT_TRUE(WaitFor([&] { return shown() == next; }, kGrace))
        << "the next run's first report waited for the unit's pacing";
    EXPECT_TRUE(writer.Finish(kGrace).allStored);
}

TEST_P(WriterTest, UnitsPacedOutAreWrittenPromptlyEvenRightAfterAnotherUnitsPass)
{
    // The units of a watch answer one tick a moment apart: none may wait a
    // whole pacing period behind the pass that wrote the first of them.
    auto store = m_fresh->Open();
    WriterOptions options = Options(m_fresh->Target(), m_outboxDir.Path() / "outbox");
    options.liveEvery = milliseconds{2000};
    StoreWriter writer(options);
    constexpr int kUnits = 16;
    const auto rows = [](int report) {
        std::vector<LiveUnit> all;
        for (int unit = 1; unit <= kUnits; ++unit) {
            all.push_back(Row(unit, report));
        }
        return all;
    };
    for (const LiveUnit& row : rows(1)) {
        writer.Live(row);
    }
    ASSERT_TRUE(WaitFor([&] { return ReadLive(store->Db()).size() == kUnits; }, kGrace));
    std::this_thread::sleep_for(options.liveEvery + milliseconds{100});

    for (const LiveUnit& row : rows(2)) {
        writer.Live(row);
        std::this_thread::sleep_for(microseconds{100});
    }
    const auto given = steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return ReadLive(store->Db()) == rows(2); }, kGrace));
    EXPECT_LT(steady_clock::now() - given, milliseconds{1000}) << "a unit waited for another one's pass";
    EXPECT_TRUE(writer.Finish(kGrace).allStored);
}

TEST_P(WriterTest, AFailedStoreDropsLiveRowsAndGetsTheLatestWhenBack)
{
    // SQLite: the store's folder appears later. PostgreSQL: the database does.
    const auto outbox = m_outboxDir.Path() / "outbox";
    const std::filesystem::path later = m_outboxDir.Path() / "later";
    const std::string database = GetParam() == Backend::Postgres ? m_fresh->Database() + "_later" : "";
    const StoreTarget target =
        ParseStoreTarget(database.empty() ? (later / "results.sqlite").string() : "postgresql:///" + database);
    {
        // Live rows alone are nothing to keep: no outbox, and the end says all is stored.
        StoreWriter writer(Options(target, outbox));
        writer.Live(Row(1, 1));
        writer.Live(Ended(Row(1, 2), Outcome::Pass));
        const WriterReport report = writer.Finish(milliseconds{300});
        EXPECT_TRUE(report.allStored);
        EXPECT_EQ(report.notStored, 0u);
        EXPECT_FALSE(report.storeError.empty()) << "the store was never reached";
        EXPECT_TRUE(Outbox(outbox).Files().empty());
    }

    StoreWriter writer(Options(target, outbox));
    writer.Live(Row(1, 1));
    ASSERT_TRUE(WaitFor([&] { return !writer.Status().lastError.empty(); }, kGrace));
    writer.Live(Row(1, 2));
    EXPECT_EQ(writer.Status().waiting, 0u) << "live rows counted as records";
    if (database.empty()) {
        std::filesystem::create_directories(later);
    } else {
        PostgresAdmin("CREATE DATABASE " + database);
    }
    const auto rows = [&] {
        try {
            return ReadLive(Store::Open(target, CreateFile::Never)->Db());
        } catch (const std::exception&) {
            return std::vector<LiveUnit>{};
        }
    };
    EXPECT_TRUE(WaitFor([&] { return rows() == std::vector{Row(1, 2)}; }, kGrace)) << "the latest row never arrived";
    EXPECT_TRUE(writer.Finish(kGrace).allStored);
    EXPECT_TRUE(Outbox(outbox).Files().empty());
    if (!database.empty()) {
        PostgresAdmin("DROP DATABASE " + database + " WITH (FORCE)");
    }
}

TEST_P(WriterTest, AnOutboxFileThatConflictsWithTheStoreIsKeptAndNamed)
{
    auto store = m_fresh->Open();
    store->Write(WholeRun(1, "QM-1", kT0, Outcome::Pass, 2));
    Outbox outbox(m_outboxDir.Path());
    // The same run id with another verdict, as an outbox file holds it.
    RunBatch other = WholeRun(1, "QM-1", kT0, Outcome::Fail, 2);
    const RunStart start = other.starts.front();
    other.starts.clear();
    outbox.Append(start, FormatLines(other));
    const auto file = outbox.FileOf(RunId(1));

    const Outbox::ForwardResult result = outbox.Forward(file, *store);
    EXPECT_EQ(result.outcome, Outbox::Forwarded::Rejected);
    ASSERT_EQ(result.conflicts.size(), 1u);
    EXPECT_EQ(result.conflicts[0], "line 10: run " + RunId(1) + ": outcome FAIL differs from the stored PASS");
    EXPECT_NE(result.message.find(result.conflicts[0]), std::string::npos) << result.message;
    std::filesystem::path kept = file;
    kept += ".conflict";
    EXPECT_TRUE(std::filesystem::exists(kept)) << "the file with the conflict is gone";
    EXPECT_TRUE(outbox.Files().empty());
    RunFilter filter;
    filter.runId = RunId(1);
    EXPECT_EQ(store->Runs(filter).front().end->outcome, Outcome::Pass);

    // Sent again as it is stored, the same file is forwarded and removed.
    std::filesystem::remove(kept);
    RunBatch same = WholeRun(1, "QM-1", kT0, Outcome::Pass, 2);
    same.starts.clear();
    outbox.Append(start, FormatLines(same));
    EXPECT_EQ(outbox.Forward(file, *store).outcome, Outbox::Forwarded::Stored);
    EXPECT_FALSE(std::filesystem::exists(file));

    // A line that cannot be read still rejects its whole file, kept beside.
    const RunStart torn = MakeStart(2, "QM-2", kT0);
    const std::string sample = FormatLine(MakeSamples(RunId(2), 1).front());
    outbox.Append(torn, sample + sample.substr(0, 40) + "\n");
    const Outbox::ForwardResult rejected = outbox.Forward(outbox.FileOf(RunId(2)), *store);
    EXPECT_EQ(rejected.outcome, Outbox::Forwarded::Rejected);
    EXPECT_NE(rejected.message.find("line 3: not JSON"), std::string::npos) << rejected.message;
    std::filesystem::path keptRejected = outbox.FileOf(RunId(2));
    keptRejected += ".rejected";
    EXPECT_TRUE(std::filesystem::exists(keptRejected));
    filter.runId = RunId(2);
    EXPECT_TRUE(store->Runs(filter).empty());

    // A file of many runs (more than one transaction takes) with one conflict
    // among them: every other run goes in, the file is kept and names it.
    RunBatch many;
    for (int n = 100; n < 230; ++n) {
        many.Append(WholeRun(n, "QM-" + std::to_string(n), kT0, n == 170 ? Outcome::Pass : Outcome::Fail, 1));
    }
    store->Write(WholeRun(170, "QM-170", kT0, Outcome::Fail, 1));
    const RunStart manyStart = many.starts.front();
    many.starts.erase(many.starts.begin());
    outbox.Append(manyStart, FormatLines(many));
    const Outbox::ForwardResult mixed = outbox.Forward(outbox.FileOf(RunId(100)), *store);
    EXPECT_EQ(mixed.outcome, Outbox::Forwarded::Rejected);
    ASSERT_EQ(mixed.conflicts.size(), 1u);
    EXPECT_NE(mixed.conflicts[0].find("run " + RunId(170) + ": outcome PASS differs from the stored FAIL"),
              std::string::npos)
        << mixed.conflicts[0];
    EXPECT_EQ(mixed.added.runs, 129u);
    EXPECT_EQ(store->Runs({}).size(), 1u + 130u);  // run 1, and these (170 as it was)
}

INSTANTIATE_TEST_SUITE_P(Backends, WriterTest, testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

TEST(OutboxFile, TwoWritersAndAForwarderNeverLoseALine)
{
    // Appends race a forwarder that removes what it stored: every line ends
    // up in the store or still in the file, none twice.
    const TempDir dir;
    FreshStore fresh(Backend::Sqlite);
    auto store = fresh.Open();
    const Outbox outbox(dir.Path());
    const RunStart start = MakeStart(1, "QM-1", kT0);
    const std::vector<Sample> samples = MakeSamples(RunId(1), 100);
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (const Sample& sample : samples) {
            Outbox(dir.Path()).Append(start, FormatLine(sample));
        }
        done = true;
    });
    while (!done) {
        for (const auto& file : outbox.Files()) {
            outbox.Forward(file, *store);
        }
    }
    appender.join();
    for (const auto& file : outbox.Files()) {
        EXPECT_EQ(outbox.Forward(file, *store).outcome, Outbox::Forwarded::Stored);
    }
    EXPECT_EQ(CountSamples(*store), samples.size());
}

TEST(SqliteFullDisk, WhatDoesNotFitGoesToTheOutboxAndTheEndSaysSo)
{
    const TempDir dir;
    const auto small = dir.Path() / "small";
    std::filesystem::create_directories(small);
    if (::mount("qm462-full", small.c_str(), "tmpfs", 0, "size=320k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): needs root";
    }
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};

    const StoreTarget target = ParseStoreTarget((small / "results.sqlite").string());
    const auto outbox = dir.Path() / "outbox";
    StoreWriter writer(Options(target, outbox));
    std::size_t records = 0;
    for (int n = 1; n <= 60; ++n) {
        const RunBatch run = WholeRun(n, "QM-" + std::to_string(n), kT0 + seconds{n}, Outcome::Fail, 10);
        Feed(writer, run);
        records += run.Size();
    }
    const WriterReport report = writer.Finish(milliseconds{500});
    EXPECT_FALSE(report.allStored);
    EXPECT_GT(report.inOutbox, 0u);
    EXPECT_EQ(report.inOutbox, report.notStored);
    EXPECT_NE(report.storeError.find("full"), std::string::npos) << report.storeError;

    // Everything is in one place or the other, once: the store holds some
    // runs; the outbox, imported into a second store, holds the rest.
    FreshStore other(Backend::Sqlite);
    auto rest = other.Open();
    for (const auto& file : Outbox(outbox).Files()) {
        std::ifstream in(file);
        const ParsedLines lines = ParseLines(in);
        EXPECT_TRUE(lines.errors.empty());
        rest->Write(lines.batch);
    }
    auto stored = Store::Open(target, CreateFile::Never);
    std::set<std::tuple<std::string, int, int>> keys;
    std::size_t rows = 0;
    for (Store* store : {stored.get(), rest.get()}) {
        store->ForEachSample({}, [&](const Sample& s) {
            keys.emplace(s.runId, s.report, s.channel);
            ++rows;
        });
    }
    EXPECT_EQ(keys.size(), 60u * 40) << "samples lost";
    EXPECT_EQ(rows, keys.size()) << "samples in both the store and the outbox";
    EXPECT_GT(CountSamples(*stored), 0u) << "the tmpfs was too small to show a partial store";
}

}  // namespace
}  // namespace qm462::results::test
