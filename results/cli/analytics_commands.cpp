// yield, pareto and cpk: the figures come from the library (the line's page
// shows the same); here they become tables or JSON.

#include <cstdio>

#include "results/cli/commands.hpp"
#include "results/cli/output.hpp"
#include "results/report_json.hpp"

namespace qm462::results::cli {
namespace {

// Formats an optional number with a fixed count of decimals, or returns "-" when it is absent, so
// a missing figure reads as a dash and never as zero. For example, 0.98765 with 2 decimals gives
// "0.99". The "%.*f" format takes the precision from the decimals argument.
std::string Fixed(const std::optional<double>& value, int decimals)
{
    if (!value) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

// The share is a fraction, scaled to a percentage with two decimals: 0.9731 gives "97.31 %". An
// absent share gives "-", with no percent sign.
std::string Percent(const std::optional<double>& share) { return share ? Fixed(*share * 100, 2) + " %" : "-"; }

// Names the period's bounds in words. With only since set it reads "runs started from <time> on".
// With only until set it reads "runs started from the first until <time>".
std::string PeriodText(const Period& period)
{
    if (!period.since && !period.until) {
        return "all runs stored";
    }
    return "runs started " + (period.since ? "from " + IsoUtc(*period.since) : std::string("from the first")) +
           (period.until ? " until " + IsoUtc(*period.until) : std::string(" on"));
}

// One table row, in the same column order as the headings YieldCommand builds. The two yields are
// optional, so a group without them shows "-" in those columns.
std::vector<std::string> FiguresCells(const std::string& key, const YieldFigures& f)
{
    return {Visible(key),
            std::to_string(f.runs),
            std::to_string(f.units),
            std::to_string(f.firstRuns),
            Percent(f.FirstPassYield()),
            Percent(f.FinalYield()),
            std::to_string(f.retests),
            std::to_string(f.firstInTest),
            std::to_string(f.unitsInTest)};
}

}  // namespace

// Computes the report once with Yield, then writes it either as JSON or as a table of the groups
// followed by a total row. The zero-run check comes after printing, so an empty report is still
// written before the exit status says that no figure exists.
int YieldCommand(Store& store, const Period& period, YieldGrouping by, const Output& output)
{
    const YieldReport report = Yield(store, period, by);
    if (output.json) {
        const Json json = YieldJson(report);
        output.out << json.dump(2) << '\n';
    } else {
        output.out << PeriodText(period) << '\n';
        // Any grouping other than day, hour or station gets an empty first heading.
        const std::string heading = by == YieldGrouping::Day       ? "DAY (UTC)"
                                    : by == YieldGrouping::Hour    ? "HOUR (UTC)"
                                    : by == YieldGrouping::Station ? "STATION"
                                                                   : "";
        Table table({heading, "RUNS", "UNITS", "FIRST RUNS", "FIRST-PASS YIELD", "FINAL YIELD", "RETESTS",
                     "FIRST RUN IN TEST", "IN TEST"});
        for (const YieldGroup& group : report.groups) {
            table.Add(FiguresCells(group.key, group.figures));
        }
        // The total row always comes last, after every group, and uses the report's own totals.
        table.Add(FiguresCells("total", report.total));
        table.Print(output.out);
        // Runs without a unit id are counted in RUNS but in none of the unit columns; this line
        // explains that gap.
        if (report.total.runsWithoutUnit > 0) {
            output.out << report.total.runsWithoutUnit << " run(s) without a unit id count as runs only\n";
        }
    }
    // The message goes to the error stream, so JSON on standard output stays parseable.
    if (report.total.runs == 0) {
        output.err << "qm462-results: no runs in the period: no yield to compute\n";
        return kExitNoFigure;
    }
    return kExitOk;
}

// Prints the run and FAIL counts and then one row per missed limit, in the order the report gives
// them. An empty limit list prints "no limit missed" instead of an empty table.
int ParetoCommand(Store& store, const Period& period, const Output& output)
{
    const ParetoReport report = Pareto(store, period);
    if (output.json) {
        const Json json = ParetoJson(report);
        output.out << json.dump(2) << '\n';
    } else {
        output.out << PeriodText(period) << ": " << report.runs << " run(s), " << report.failedRuns << " FAIL\n";
        if (report.limits.empty()) {
            output.out << "no limit missed\n";
        } else {
            // SOME UNITS lists at most five ids, while UNITS gives the full count. With 7 ids, the
            // first five are listed and then ", ...".
            constexpr std::size_t kUnitsShown = 5;
            Table table({"LIMIT", "CHANNEL", "MISSES", "WORST", "UNITS", "SOME UNITS", "LAST MISSED (UTC)"});
            for (const MissedLimit& m : report.limits) {
                std::string some;
                for (std::size_t i = 0; i < m.unitIds.size() && i < kUnitsShown; ++i) {
                    some += (i ? ", " : "") + Visible(m.unitIds[i]);
                }
                if (m.unitIds.size() > kUnitsShown) {
                    some += ", ...";
                }
                table.Add({Visible(m.limit), std::to_string(m.channel), std::to_string(m.misses), Visible(m.worstText),
                           std::to_string(m.unitIds.size()), some, IsoUtc(m.lastMissed)});
            }
            table.Print(output.out);
        }
    }
    // As in yield, the empty report is printed first and the status reports the missing figure
    // afterwards.
    if (report.runs == 0) {
        output.err << "qm462-results: no runs in the period: no failing limits to count\n";
        return kExitNoFigure;
    }
    return kExitOk;
}

// With both a measure and a channel, exactly one figure is computed directly, and the series is
// computed only if asked for. Otherwise every capability is fetched and kept where it matches
// whichever of measure or channel was given.
int CpkCommand(Store& store, const CapabilityQuery& query, std::optional<Measure> measure, std::optional<int> channel,
               bool series, const Output& output)
{
    std::vector<Capability> figures;
    if (measure && channel) {
        figures.push_back(CapabilityOf(store, *measure, *channel, query, series));
    } else {
        for (Capability& c : AllCapabilities(store, query)) {
            if ((!measure || c.measure == *measure) && (!channel || c.channel == *channel)) {
                figures.push_back(std::move(c));
            }
        }
    }
    if (output.json) {
        Json all = Json::array();
        for (const Capability& c : figures) {
            Json json = CapabilityJson(c, series);
            all.push_back(std::move(json));
        }
        // A single figure is written as a JSON object; zero or several are written as an array, so
        // an empty result prints "[]".
        output.out << (figures.size() == 1 ? all.front() : all).dump(2) << '\n';
    } else {
        output.out << PeriodText(query.period);
        // The limit set named is that of the first figure, and it is shown only when that figure
        // has a hash.
        if (!figures.empty() && !figures.front().limitsHash.empty()) {
            output.out << ", limit set " << figures.front().limitsHash;
            // Without --limits-hash the set is the one with the most runs: say which others there were.
            const std::vector<LimitSetUse> sets = LimitSetsOf(store, query.period);
            // With more than one set, each is listed by its first 12 characters and its run count.
            // The address comparison leaves out the comma after the last set.
            if (sets.size() > 1) {
                output.out << " (" << sets.size() << " limit sets in the period:";
                for (const LimitSetUse& set : sets) {
                    output.out << ' ' << set.hash.substr(0, 12) << " " << set.runs << " run(s)"
                               << (&set == &sets.back() ? "" : ",");
                }
                output.out << "; --limits-hash picks one)";
            }
        }
        output.out << '\n';
        Table table({"MEASURE", "CHANNEL", "RUNS", "MEAN", "SIGMA", "LSL", "USL", "CPL", "CPU", "CPK"});
        for (const Capability& c : figures) {
            table.Add({std::string(MeasureName(c.measure)), std::to_string(c.channel), std::to_string(c.count),
                       Fixed(c.mean, 3), Fixed(c.sigma, 4), Number(c.lsl), Number(c.usl), Fixed(c.cpl, 3),
                       Fixed(c.cpu, 3), Fixed(c.cpk, 3)});
        }
        table.Print(output.out);
        // The points table is printed only when exactly one figure is shown.
        if (series && figures.size() == 1) {
            Table points({"STARTED (UTC)", "VALUE", "UNIT ID", "STATION", "RUN ID"});
            for (const CapabilityPoint& p : figures.front().series) {
                points.Add({IsoUtc(p.started), Number(p.value), Visible(p.unitId), Visible(p.station), p.runId});
            }
            points.Print(output.out);
        }
    }
    // Each figure without a Cpk is reported with its note and turns the status into kExitNoFigure.
    // An empty list of figures still returns kExitOk.
    int status = kExitOk;
    for (const Capability& c : figures) {
        if (!c.cpk) {
            output.err << "qm462-results: no Cpk for " << MeasureName(c.measure) << " on channel " << c.channel << ": "
                       << c.note << '\n';
            status = kExitNoFigure;
        }
    }
    return status;
}

}  // namespace qm462::results::cli
