/*
 * Builds the synthetic runs the store benches write: each call draws a UUID and the sample noise
 * from the caller's generator, so a generator seeded the same way always yields the same line of
 * runs. Stations, operators and addresses cycle with n; limits, channel results and timing are
 * fixed, so every run has 40 samples, four channel results and eight limit results.
 */
#include "bench/typical_run.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace qm462::bench {

using namespace results;
using namespace std::chrono;

// Two 64-bit draws fill the layout of a random UUID with the 4 and 8 digits fixed; 40 bytes hold
// its 36 characters.
std::string RandomUuid(std::mt19937_64& random)
{
    char text[40];
    const unsigned long long a = random();
    const unsigned long long b = random();
    std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-8%03llx-%012llx", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFF,
                  b >> 52, b & 0xFFFFFFFFFFFFull);
    return text;
}

RunBatch TypicalRun(std::mt19937_64& random, int n)
{
    std::normal_distribution<double> noise(0, 1.5);
    RunBatch batch;
    RunStart start;
    start.runId = RandomUuid(random);
    start.station = "bench-" + std::to_string(n % 20);
    start.operatorName = "operator-" + std::to_string(n % 7);
    start.unitAddress = "192.168.10." + std::to_string(n % 64 + 10);
    start.unit = UnitIdentity{"QM462-" + std::to_string(100000 + n), 0x010203, "1.2.3"};
    start.softwareVersion = "1.0.2";
    start.window = 10;
    start.limits =
        nlohmann::json::parse(R"({"min-rssi":-78,"min-snr":18,"max-multipath":20,"freq":[98.5,87.5,104.3,108]})");
    // Run n starts 15 s after run n - 1 from a fixed day and ends 11 s after its own start.
    start.started = UtcTime{sys_days{year{2026} / 12 / 1}} + seconds{n * 15};
    batch.starts.push_back(start);
    for (int report = 1; report <= 10; ++report) {
        for (int channel = 1; channel <= 4; ++channel) {
            // offset_ms is report x 1000 + channel x 3 (report 2, channel 3: 2009); RSSI centres
            // on -45 - 5 x channel and SNR on 28 - channel, each plus noise and rounded.
            batch.samples.push_back({start.runId, report, channel, report * 1000 + channel * 3,
                                     std::round(-45 - 5 * channel + noise(random)),
                                     std::round(28 - channel + noise(random)), "0", "1", "1", "1"});
        }
    }
    RunEnd end;
    end.runId = start.runId;
    end.ended = start.started + seconds{11};
    // Runs 0, 33, 66, ... fail with one reason text; every other run passes.
    end.outcome = n % 33 == 0 ? Outcome::Fail : Outcome::Pass;
    for (int channel = 1; channel <= 4; ++channel) {
        ChannelResult c;
        c.channel = channel;
        c.freqKhz = 98500;
        c.rssiMean = -45.3 - 5 * channel;
        c.rssiMeanMin = *c.rssiMean - 1;
        c.rssiMeanMax = *c.rssiMean + 1;
        c.snrMean = 27.1 - channel;
        c.snrMeanMin = *c.snrMean - 1;
        c.snrMeanMax = *c.snrMean + 1;
        c.worstMultipath = 0;
        c.valid = c.pilot = c.stereo = "1";
        c.limits = {{"min-rssi", true, *c.rssiMeanMin, "-51.3"}, {"min-snr", true, *c.snrMeanMin, "25.1"}};
        end.channels.push_back(c);
    }
    if (end.outcome == Outcome::Fail) {
        end.reasons = {"ch4 min-rssi -78: -80.5"};
    }
    batch.ends.push_back(end);
    return batch;
}

}  // namespace qm462::bench
