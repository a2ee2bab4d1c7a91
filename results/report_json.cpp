/*
 * Builds the JSON answers for yield, Pareto and capability reports and for stored runs from their
 * query results. Times go through IsoUtc as UTC text, and absent optional numbers and times become
 * null. YieldJson and ParetoJson start from PeriodJson, so since and until lead those objects.
 * Json is ordered_json, so keys appear in the order they are set.
 */
#include "results/report_json.hpp"

namespace qm462::results {

Json PeriodJson(const Period& period)
{
    // An open end of the period, on either side, shows as null rather than being left out.
    return Json{{"since", period.since ? Json(IsoUtc(*period.since)) : Json(nullptr)},
                {"until", period.until ? Json(IsoUtc(*period.until)) : Json(nullptr)}};
}

Json YieldFiguresJson(const YieldFigures& f)
{
    // The two yields come from YieldFigures' own methods, not recomputed here; a yield with no
    // value shows as null.
    return Json{{"runs", f.runs},
                {"runs_without_unit", f.runsWithoutUnit},
                {"units", f.units},
                {"first_runs", f.firstRuns},
                {"first_passed", f.firstPassed},
                {"first_pass_yield", OptJson(f.FirstPassYield())},
                {"final_passed", f.finalPassed},
                {"final_yield", OptJson(f.FinalYield())},
                {"retests", f.retests},
                {"first_run_in_test", f.firstInTest},
                {"in_test", f.unitsInTest}};
}

Json YieldJson(const YieldReport& report)
{
    Json json = PeriodJson(report.period);
    // An ungrouped report shows by as null; its groups list is still written, and may be empty.
    json["by"] = report.by == YieldGrouping::None ? Json(nullptr) : Json(YieldGroupingName(report.by));
    json["total"] = YieldFiguresJson(report.total);
    Json groups = Json::array();
    for (const YieldGroup& group : report.groups) {
        Json item{{"key", group.key}};
        // A group without a start time lacks the start key rather than carrying null.
        if (group.start) {
            item["start"] = IsoUtc(*group.start);
        }
        // update merges the figures' keys after key and start, so each group is flat: key,
        // optional start, then the same fields as total.
        item.update(YieldFiguresJson(group.figures));
        groups.push_back(std::move(item));
    }
    json["groups"] = std::move(groups);
    return json;
}

Json ParetoJson(const ParetoReport& report)
{
    Json json = PeriodJson(report.period);
    json["runs"] = report.runs;
    json["failed_runs"] = report.failedRuns;
    Json limits = Json::array();
    for (const MissedLimit& m : report.limits) {
        // Each missed limit names its channel; units is the size of unit_ids and is written beside
        // the list itself.
        limits.push_back({{"limit", m.limit},
                          {"channel", m.channel},
                          {"misses", m.misses},
                          {"worst", OptJson(m.worst)},
                          {"worst_text", m.worstText},
                          {"last_missed", IsoUtc(m.lastMissed)},
                          {"units", m.unitIds.size()},
                          {"unit_ids", m.unitIds}});
    }
    json["limits"] = std::move(limits);
    return json;
}

Json CapabilityJson(const Capability& c, bool series)
{
    // An empty limits_hash or note shows as null, not as an empty text.
    Json json{{"measure", MeasureName(c.measure)},
              {"channel", c.channel},
              {"limits_hash", c.limitsHash.empty() ? Json(nullptr) : Json(c.limitsHash)},
              {"count", c.count},
              {"mean", OptJson(c.mean)},
              {"sigma", OptJson(c.sigma)},
              {"lsl", OptJson(c.lsl)},
              {"usl", OptJson(c.usl)},
              {"cpl", OptJson(c.cpl)},
              {"cpu", OptJson(c.cpu)},
              {"cpk", OptJson(c.cpk)},
              {"note", c.note.empty() ? Json(nullptr) : Json(c.note)}};
    // Without series asked for, the key is left out entirely rather than written as an empty list.
    if (series) {
        Json points = Json::array();
        for (const CapabilityPoint& p : c.series) {
            // A point with no unit id shows null rather than an empty text.
            points.push_back({{"started", IsoUtc(p.started)},
                              {"run_id", p.runId},
                              {"unit_id", p.unitId.empty() ? Json(nullptr) : Json(p.unitId)},
                              {"station", p.station},
                              {"value", p.value}});
        }
        json["series"] = std::move(points);
    }
    return json;
}

Json RunJson(const StoredRun& run)
{
    const RunStart& s = run.start;
    Json json;
    json["run_id"] = s.runId;
    json["unit_id"] = s.unit ? Json(s.unit->unitId) : Json(nullptr);
    json["attempt"] = run.attempt ? Json(*run.attempt) : Json(nullptr);
    json["started"] = IsoUtc(s.started);
    json["ended"] = run.end ? Json(IsoUtc(run.end->ended)) : Json(nullptr);
    json["station"] = s.station;
    json["operator"] = s.operatorName;
    json["unit_address"] = s.unitAddress;
    json["firmware"] = s.unit ? Json(s.unit->firmwareLine) : Json(nullptr);
    json["software_version"] = s.softwareVersion;
    json["window"] = s.window;
    json["limits_hash"] = run.limitsHash;
    json["samples"] = SamplePolicyName(s.samples);
    // A run with an end shows its outcome name; a run without one shows ABANDONED when flagged
    // abandoned, otherwise null.
    json["outcome"] = run.end ? Json(OutcomeName(run.end->outcome)) : run.abandoned ? Json("ABANDONED") : Json(nullptr);
    json["interrupted"] = run.end ? Json(run.end->interrupted) : Json(nullptr);
    // Without an end, reasons is an empty list rather than null, unlike interrupted just above.
    json["reasons"] = run.end ? Json(run.end->reasons) : Json::array();
    json["last_seen"] = run.lastSeen ? Json(IsoUtc(*run.lastSeen)) : Json(nullptr);
    return json;
}

Json MissedLimitsJson(const std::vector<ChannelResult>& channels)
{
    Json missed = Json::array();
    for (const ChannelResult& channel : channels) {
        for (const LimitResult& limit : channel.limits) {
            // Only failed limits are listed, in channel order and then limit order, each tagged
            // with its channel number.
            if (!limit.passed) {
                missed.push_back({{"channel", channel.channel},
                                  {"limit", limit.limit},
                                  {"worst", OptJson(limit.worst)},
                                  {"worst_text", limit.worstText}});
            }
        }
    }
    return missed;
}

}  // namespace qm462::results
