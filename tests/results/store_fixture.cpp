#include "store_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "results/pg_connection.hpp"

namespace qm462::results::test {
namespace {

std::string RandomName(const char* prefix)
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    char text[64];
    std::snprintf(text, sizeof text, "%s%016llx", prefix, static_cast<unsigned long long>(random()));
    return text;
}

}  // namespace

bool PostgresRequired()
{
    const char* required = std::getenv("QM462_TEST_POSTGRES");
    return required && std::string(required) == "1";
}

bool PostgresAvailable()
{
    static const bool available = [] {
        if (!std::getenv("PGHOST") && !PostgresRequired()) {
            return false;
        }
        try {
            PgConnection probe(ParseStoreTarget("postgresql://"));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }();
    return available;
}

TempDir::TempDir() : m_path(std::filesystem::temp_directory_path() / RandomName("qm462-results-"))
{
    std::filesystem::create_directories(m_path);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void PostgresAdmin(const std::string& sql, const std::string& database)
{
    PgConnection admin(ParseStoreTarget("postgresql:///" + database));
    admin.ExecuteScript(sql);
}

FreshStore::FreshStore(Backend backend) : m_backend(backend)
{
    if (backend == Backend::Sqlite) {
        m_target = ParseStoreTarget((m_dir.Path() / "results.sqlite").string());
        return;
    }
    m_database = RandomName("qm462_test_");
    PostgresAdmin("CREATE DATABASE " + m_database);  // a name of our own making, not outside input
    m_target = ParseStoreTarget("postgresql:///" + m_database);
}

FreshStore::~FreshStore()
{
    if (!m_database.empty()) {
        try {
            PostgresAdmin("DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
}

std::string RunId(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

RunStart MakeStart(int n, const std::string& unitId, UtcTime started)
{
    RunStart start;
    start.runId = RunId(n);
    start.station = "bench-1";
    start.operatorName = "Ana";
    start.unitAddress = "127.0.0.2";
    start.unit = UnitIdentity{unitId, 0x010203, "1.2.3"};
    start.softwareVersion = "1.0.2";
    start.window = 10;
    start.limits = nlohmann::json::parse(R"({"channels":[{"min-rssi":-78,"min-snr":18.5}],"window":10})");
    start.started = started;
    return start;
}

std::vector<Sample> MakeSamples(const std::string& runId, int reports)
{
    std::vector<Sample> samples;
    for (int report = 1; report <= reports; ++report) {
        for (int channel = 1; channel <= 4; ++channel) {
            Sample s;
            s.runId = runId;
            s.report = report;
            s.channel = channel;
            s.offsetMs = report * 1000 + channel;
            s.rssi = -40.0 - channel - report * 0.125;
            s.snr = channel == 3 && report == 2 ? std::nullopt : std::optional(30.0 - channel);
            s.multipath = channel == 4 ? "HIGH" : "0";
            s.valid = "1";
            s.pilot = "1";
            s.stereo = "1";
            samples.push_back(s);
        }
    }
    return samples;
}

RunEnd MakeEnd(const std::string& runId, Outcome outcome, UtcTime ended)
{
    RunEnd end;
    end.runId = runId;
    end.ended = ended;
    end.outcome = outcome;
    end.reasons =
        outcome == Outcome::Pass ? std::vector<std::string>{} : std::vector<std::string>{"ch2 min-rssi -78: -80.5"};
    for (int channel = 1; channel <= 4; ++channel) {
        ChannelResult c;
        c.channel = channel;
        c.freqKhz = 98500.0 + channel * 0.1;
        c.rssiMean = -40.5 - channel;
        c.rssiMeanMin = -41.0 - channel;
        c.rssiMeanMax = -39.875 - channel;
        c.snrMean = 30.0 / 7.0;  // not short in decimal: the exact double must come back
        c.snrMeanMin = 1e-300;
        c.snrMeanMax = 1.7976931348623157e308;
        c.worstMultipath = channel == 4 ? std::nullopt : std::optional(0.0);
        c.valid = "1";
        c.pilot = "1";
        c.stereo = channel == 4 ? "MONO" : "1";
        c.limits = {
            {"min-rssi", outcome == Outcome::Pass || channel != 2, -41.0 - channel, "-4" + std::to_string(1 + channel)},
            {"require-stereo", channel != 4, std::nullopt, channel == 4 ? "MONO" : "1"}};
        c.faults = channel == 3 ? std::vector<std::string>{"snr: missing"} : std::vector<std::string>{};
        end.channels.push_back(c);
    }
    return end;
}

RunBatch WholeRun(int n, const std::string& unitId, UtcTime started, Outcome outcome, int reports)
{
    RunBatch batch;
    batch.starts.push_back(MakeStart(n, unitId, started));
    batch.samples = MakeSamples(RunId(n), reports);
    batch.ends.push_back(MakeEnd(RunId(n), outcome, started + std::chrono::seconds{reports + 1}));
    return batch;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return true;
}

std::string BackendName(const testing::TestParamInfo<Backend>& info)
{
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

}  // namespace qm462::results::test

namespace qm462::results {

void PrintTo(const LiveUnit& unit, std::ostream* out)
{
    *out << "{" << unit.station << " " << unit.unitAddress << " run " << unit.runId << ", "
         << unit.unitId.value_or("(no unit id)") << ", " << unit.reports << " reports, \"" << unit.state << "\", "
         << (unit.outcome ? std::string(OutcomeName(*unit.outcome)) : "running") << "}";
}

}  // namespace qm462::results
