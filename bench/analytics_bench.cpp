// Times the analytics inside the process on a warm connection, over the
// last 30 days of a store (year_store makes one): a unit's history (the
// runs and channel results qm462-results history reads), yield by day,
// Pareto, one Cpk, all eight Cpk. Opening the store is timed apart.
//
// Usage: analytics_bench --store FILE|URL [--repeat N] [--histories N]

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "results/capability_query.hpp"
#include "results/pareto_query.hpp"
#include "results/store.hpp"
#include "results/yield_query.hpp"

namespace {

using namespace qm462::results;
using namespace std::chrono;

// Turns a steady-clock span into fractional milliseconds, so a span of 1500 microseconds prints as
// 1.5.
double Ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

// The summary of one timed query: median, 99th percentile and maximum wall time over the repeats,
// plus the median CPU time of the process over the same repeats.
struct Timing {
    double median = 0, p99 = 0, max = 0;
    double cpuMedian = 0;  // this process's CPU time: the whole cost on SQLite, the client's on PostgreSQL
};

// Returns user plus system CPU time of the whole process so far, in milliseconds. Only the
// difference between two calls is used, and that difference includes every thread of the process.
double CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are both scaled to milliseconds, so 2 s and 500 µs give 2000.5.
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Calls work once untimed, then repeat times with indices 0 to repeat-1, each call timed on both
// clocks. repeat must be at least 1, since the percentiles index into the sorted times.
Timing Time(int repeat, const std::function<void(int)>& work)
{
    // The warm-up uses index 0, the same as the first timed call, so that first timed call repeats
    // work whose data is already cached.
    work(0);  // warm: statements prepared, pages cached
    std::vector<double> times, cpu;
    for (int i = 0; i < repeat; ++i) {
        const auto start = steady_clock::now();
        const double cpuStart = CpuMs();
        work(i);
        times.push_back(Ms(steady_clock::now() - start));
        cpu.push_back(CpuMs() - cpuStart);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    // Rank percentile: the element at floor(share × count), clamped to the last. With 10 repeats,
    // 0.5 picks index 5 and 0.99 picks index 9 (floor of 9.9), which is the maximum.
    const auto at = [&](double share) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(share * static_cast<double>(times.size())))];
    };
    // The CPU median is taken at count / 2, which is the same element at(0.5) picks for wall time.
    return {at(0.5), at(0.99), times.back(), cpu[cpu.size() / 2]};
}

// Prints one aligned line. A target is judged on p99 wall time, so a 300 ms target counts as met
// only when p99 is below 300.
void Print(const char* what, const Timing& t, std::optional<double> target = std::nullopt)
{
    std::printf("%-46s wall median %7.1f p99 %7.1f max %7.1f ms, cpu median %7.1f ms", what, t.median, t.p99, t.max,
                t.cpuMedian);
    if (target) {
        std::printf("  target %.0f ms: %s", *target, t.p99 < *target ? "met" : "MISSED");
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"analytics_bench: the analytics timed on a store"};
    std::string storeText;
    int repeat = 10;
    int histories = 1000;
    app.add_option("--store", storeText, "SQLite file or postgresql:// URL")->required();
    app.add_option("--repeat", repeat, "timed repeats of each query")->check(CLI::Range(1, 10000));
    app.add_option("--histories", histories, "units whose history is read")->check(CLI::Range(1, 1000000));
    CLI11_PARSE(app, argc, argv);

    try {
        const auto opening = steady_clock::now();
        const auto store = Store::Open(ParseStoreTarget(storeText), CreateFile::Never);
        std::printf("open and connect: %.1f ms\n", Ms(steady_clock::now() - opening));

        // One query gives both the newest run's start and the run count. On an empty table MAX is
        // NULL, and the next check catches that.
        const auto last = store->Db().Query("SELECT MAX(started_ms), COUNT(*) FROM run", {});
        if (last.front()[0].Null()) {
            std::fprintf(stderr, "analytics_bench: %s holds no runs\n", storeText.c_str());
            return 1;
        }
        // The period ends one millisecond past the newest start, so the newest run lies before the
        // end.
        const UtcTime end{milliseconds{last.front()[0].Int() + 1}};
        const Period month{end - days{30}, end};
        std::printf("%lld runs; the last 30 days: %s to %s\n", static_cast<long long>(last.front()[1].Int()),
                    IsoUtc(*month.since).c_str(), IsoUtc(end).c_str());

        // Units are sampled by drawing run ids uniformly in 1..count with a fixed seed, so every
        // invocation on the same store reads the same units. Ids that match no run, or runs
        // without a unit, add nothing, and the same unit may be drawn twice.
        std::vector<std::string> units;
        std::mt19937_64 random(7);
        const std::int64_t runs = last.front()[1].Int();
        std::uniform_int_distribution<std::int64_t> pick(1, runs);
        for (int i = 0; i < histories; ++i) {
            const DbValue id{pick(random)};
            const auto rows = store->Db().Query("SELECT unit_id FROM run WHERE id = $1", {&id, 1});
            if (!rows.empty() && !rows.front()[0].Null()) {
                units.push_back(rows.front()[0].Text());
            }
        }
        // Totals the channel results read across all histories. The exit status rests on this
        // total being above zero.
        std::size_t historyRuns = 0;
        // Here the repeat count is the number of sampled units, not --repeat. Each index reads one
        // unit's runs and each run's channel results, and the modulo maps every index onto the
        // sampled list.
        Print("history of one unit",
              Time(
                  static_cast<int>(units.size()),
                  [&](int i) {
            RunFilter filter;
            filter.unitId = units[static_cast<std::size_t>(i) % units.size()];
            for (const StoredRun& run : store->Runs(filter)) {
                historyRuns += store->ChannelResults(run.start.runId).size();
            }
                  }),
              5);

        // Each timed call overwrites yield, so the figures printed below come from the last call.
        YieldReport yield;
        Print("yield --by day, 30 days", Time(repeat, [&](int) { yield = Yield(*store, month, YieldGrouping::Day); }),
              300);
        std::printf("  %zu days, %lld runs, %lld units, first-pass %.4f, final %.4f, %lld retests\n",
                    yield.groups.size(), static_cast<long long>(yield.total.runs),
                    static_cast<long long>(yield.total.units), yield.total.FirstPassYield().value_or(0),
                    yield.total.FinalYield().value_or(0), static_cast<long long>(yield.total.retests));
        // The same month grouped by station. Its report replaces the daily one and is not printed.
        Print("yield --by station, 30 days",
              Time(repeat, [&](int) { yield = Yield(*store, month, YieldGrouping::Station); }), 300);

        ParetoReport pareto;
        Print("pareto, 30 days", Time(repeat, [&](int) { pareto = Pareto(*store, month); }), 500);
        std::printf("  %lld failed runs, %zu limits missed; top: %s ch%d x%lld\n",
                    static_cast<long long>(pareto.failedRuns), pareto.limits.size(),
                    pareto.limits.empty() ? "-" : pareto.limits.front().limit.c_str(),
                    pareto.limits.empty() ? 0 : pareto.limits.front().channel,
                    static_cast<long long>(pareto.limits.empty() ? 0 : pareto.limits.front().misses));

        Capability cpk;
        // The month with the second field left empty. Both single-Cpk timings and the all-eight
        // timing use this same query.
        const CapabilityQuery query{month, std::nullopt};
        Print("cpk --measure rssi --channel 4, 30 days",
              Time(repeat, [&](int) { cpk = CapabilityOf(*store, Measure::Rssi, 4, query); }), 500);
        std::printf("  n %lld, mean %.3f, sigma %.4f, Cpk %.3f\n", static_cast<long long>(cpk.count),
                    cpk.mean.value_or(0), cpk.sigma.value_or(0), cpk.cpk.value_or(0));
        // The same measure and channel as the line above, with the extra true argument the label
        // calls --series.
        Print("cpk --series, 30 days",
              Time(repeat, [&](int) { cpk = CapabilityOf(*store, Measure::Rssi, 4, query, true); }), 500);
        std::vector<Capability> all;
        Print("all eight capability figures, 30 days", Time(repeat, [&](int) { all = AllCapabilities(*store, query); }),
              1000);
        // Whole-store runs pass an empty period, use at most three repeats and have no target.
        Print("yield --by day, the whole store",
              Time(std::min(repeat, 3), [&](int) { yield = Yield(*store, {}, YieldGrouping::Day); }));
        Print("all eight capability figures, the whole store",
              Time(std::min(repeat, 3), [&](int) { all = AllCapabilities(*store, {}); }));
        // Exits with 1 when no sampled history held any channel results, so an empty sample does
        // not pass as a measurement.
        return historyRuns > 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "analytics_bench: %s\n", error.what());
        return 1;
    }
}
