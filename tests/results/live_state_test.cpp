// The live rows on both backends: what a watch writes reads back exactly,
// the next run on a station and address replaces the row, texts from a
// unit stay as they came, and values no store keeps are refused.

#include <gtest/gtest.h>

#include <cmath>

#include "results/live_state.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

// Checks, on SQLite and PostgreSQL alike, that the live rows a watch keeps per station and unit
// address survive PutLive and ReadLive unchanged. Running builds a fully filled row, and each test
// writes rows into a fresh store and compares ReadLive's vector, in order, with what was written.
// One test overwrites a row by writing the same station and address again. The other stores odd
// texts, then spoils one field at a time and expects std::invalid_argument with no row left
// behind.
const UtcTime kT0 = UtcTime{sys_days{year{2026} / 12 / 16}} + hours{9} + milliseconds{250};

// Every unit shares station bench-1, so only the address tells rows apart; n sets the run id and
// unit id, e.g. n 2 gives QM462-2. Channel 0 has every value set, and channel 1 has an empty third
// value and one fault, so set and empty values both make the round trip.
LiveUnit Running(int n, const std::string& address)
{
    LiveUnit unit;
    unit.station = "bench-1";
    unit.unitAddress = address;
    unit.runId = RunId(n);
    unit.unitId = "QM462-" + std::to_string(n);
    unit.firmwareLine = "FW: 1.2.3";
    unit.limitsHash = "0123abcd";
    unit.window = 10;
    unit.timeout = milliseconds{5000};
    unit.started = kT0;
    unit.updated = kT0 + milliseconds{3500};
    unit.lastReport = kT0 + milliseconds{3400};
    unit.reports = 3;
    unit.state = "measuring 3 of 10";
    unit.standing = "measuring";
    unit.operatorName = "anna";
    unit.reportAge = milliseconds{100};
    unit.channels[0] = LiveChannel{98500.0, -40.25, 30.5, "1", "1", "1", "1", {}};
    unit.channels[1] = LiveChannel{87500.0, -71.0, std::nullopt, "high", "yes", "0", "0", {"min-rssi"}};
    return unit;
}

class LiveStateTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        QM462_NEED_BACKEND(GetParam());
        m_fresh = std::make_unique<FreshStore>(GetParam());
        m_store = m_fresh->Open();
    }

    std::unique_ptr<FreshStore> m_fresh;
    std::unique_ptr<Store> m_store;
};

TEST_P(LiveStateTest, RowsReadBackExactlyAndTheNextRunReplacesTheRow)
{
    const LiveUnit first = Running(1, "192.168.1.21");
    const LiveUnit other = Running(2, "192.168.1.22");
    PutLive(m_store->Db(), first);
    PutLive(m_store->Db(), other);
    EXPECT_EQ(ReadLive(m_store->Db()), (std::vector{first, other}));

    // Same station and address as first, so writing it must overwrite that row rather than add
    // one.
    LiveUnit ended = first;
    ended.state = "fail";
    ended.standing = "fail";
    ended.outcome = Outcome::Fail;
    ended.ended = kT0 + seconds{12};
    PutLive(m_store->Db(), ended);
    LiveUnit next = Running(3, "192.168.1.21");
    // The resets show that empty values in the new row clear what the ended row held, instead of
    // leaving old values behind.
    next.unitId.reset();
    next.firmwareLine.reset();
    next.lastReport.reset();
    next.reports = 0;
    next.channels = {};
    next.standing.reset();  // as an older watch writes it
    next.operatorName.reset();
    next.reportAge.reset();
    EXPECT_EQ(ReadLive(m_store->Db()), (std::vector{ended, other}));
    PutLive(m_store->Db(), next);
    EXPECT_EQ(ReadLive(m_store->Db()), (std::vector{next, other}));
}

TEST_P(LiveStateTest, UnitTextsStayAsTheyCameAndWhatNoStoreKeepsIsRefused)
{
    LiveUnit unit = Running(1, "192.168.1.21");
    // The doubled backslash keeps \xE9 as four plain characters, so this text is valid UTF-8 and
    // must come back byte for byte.
    unit.unitId = "<script>alert(1)</script>\"'; DROP TABLE live_unit; --\\xE9";
    unit.channels[3].valid = "\"><img src=x onerror=alert(1)>";
    PutLive(m_store->Db(), unit);
    EXPECT_EQ(ReadLive(m_store->Db()), std::vector{unit});

    // Captureless lambdas convert to plain function pointers. A lone byte 0xE9 is not valid UTF-8,
    // and std::string("1\0", 2) keeps the NUL because the length is given.
    const std::vector<std::pair<const char*, void (*)(LiveUnit&)>> refused = {
        {"a run id that is no UUID", [](LiveUnit& u) { u.runId = "run-1"; }},
        {"a unit id that is not UTF-8", [](LiveUnit& u) { u.unitId = "\xE9"; }},
        {"a NUL in a channel's text", [](LiveUnit& u) { u.channels[0].pilot = std::string("1\0", 2); }},
        {"a mean that is not finite", [](LiveUnit& u) { u.channels[2].snrMean = std::nan(""); }},
        {"a negative quiet time", [](LiveUnit& u) { u.reportAge = milliseconds{-1}; }},
    };
    for (const auto& [what, spoil] : refused) {
        LiveUnit bad = Running(9, "192.168.1.29");
        spoil(bad);
        EXPECT_THROW(PutLive(m_store->Db(), bad), std::invalid_argument) << what;
    }
    // Only the row from the first write remains, so no refused unit left a row behind.
    EXPECT_EQ(ReadLive(m_store->Db()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, LiveStateTest, testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
}  // namespace qm462::results::test
