/*
 * Turns each API path into a JSON answer read from a results store and turns failures into HTTP
 * statuses. Handle calls Answer, which dispatches on the path, rejects unexpected query keys with
 * AllowOnly, derives the period and calls a helper that builds the JSON from store reads. Handle
 * then stamps "asOf" and dumps the result with WireJson. TheStore opens the store connection
 * lazily and reopens it after the SQLite file is gone or a store error escapes. BadRequest maps to
 * 400, NotFound and LimitSetError to 404, and StoreFileGone or any other std::exception to 503.
 */
#include "api.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>

#include "live_json.hpp"
#include "live_watch.hpp"
#include "series_thinning.hpp"
#include "results/live_state.hpp"

namespace qm462::board {
namespace {

using results::Json;

// ForEachSample still visits every sample past this count; the extra ones only set "samples_cut".
constexpr std::size_t kSamplesMax = 100000;  // a run's samples shown at most
// FigureAnswer passes this with the series length to EveryNth to pick the stride.
constexpr std::size_t kSeriesMax = 1000;     // points of a capability chart

// Thrown only by RunAnswer for an unknown run id; Handle maps it to 404, apart from BadRequest's
// 400.
class NotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Default clock when the Api is given none, truncated to the milliseconds of results::UtcTime.
results::UtcTime SystemNow()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The code reads reports[0] as the station grouping and reports[1] as the hour grouping, so the
// order of kGroupings decides which JSON key each lands under.
Json YieldAnswer(results::Store& store, const results::Period& period)
{
    // One read of the period's runs for the total and both groupings.
    constexpr std::array kGroupings{results::YieldGrouping::Station, results::YieldGrouping::Hour};
    const std::vector<results::YieldReport> reports = results::Yield(store, period, kGroupings);
    Json json = results::YieldJson(reports[0]);
    // The move leaves "groups" holding null, which is why it is erased after being copied to
    // "by_station".
    json.erase("by");
    json["by_station"] = std::move(json["groups"]);
    json.erase("groups");
    json["by_hour"] = results::YieldJson(reports[1])["groups"];
    return json;
}

// The limit set asked for (a hash or a prefix of one), or none for the period's default.
std::optional<std::string> LimitsOf(const Target& target)
{
    // No "limits" key means the caller wants the period's default set.
    const auto found = target.query.find("limits");
    if (found == target.query.end()) {
        return std::nullopt;
    }
    const std::string& hash = found->second;
    // The cast to unsigned char keeps std::isxdigit away from negative char values, which it does
    // not accept.
    const bool hex =
        std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // The empty check is separate because all_of is true on an empty string; "ab12" passes, while
    // "xyz" or 65 hex digits throw BadRequest, which Handle answers with 400.
    if (hash.empty() || hash.size() > 64 || !hex) {
        throw BadRequest("limits: not a limit set's hash (1 to 64 hex digits)");
    }
    return hash;
}

// Every limit set of the period, the default first, so that a page can offer them.
Json LimitSetsJson(const std::vector<results::LimitSetUse>& uses)
{
    Json sets = Json::array();
    for (const results::LimitSetUse& set : uses) {
        // Parsing with exceptions off gives a discarded value for bad JSON, stored as null instead
        // of failing the whole answer.
        Json limits = Json::parse(set.limits, nullptr, false);
        sets.push_back({{"hash", set.hash},
                        {"runs", set.runs},
                        {"last_used", results::IsoUtc(set.lastUsed)},
                        {"limits", limits.is_discarded() ? Json(nullptr) : std::move(limits)}});
    }
    return sets;
}

// The eight figures of one limit set, from one read of the store, and the period's sets.
Json CapabilityAnswer(results::Store& store, const results::Period& period, const std::optional<std::string>& limits)
{
    // The period's sets are read once: the default is the first of them.
    const std::vector<results::LimitSetUse> sets = results::LimitSetsOf(store, period);
    // A requested hash is used as given; otherwise the first set's hash, the default; with no sets
    // at all the query keeps nullopt.
    const results::CapabilityQuery query{period, limits || sets.empty() ? limits : sets.front().hash};
    const std::vector<results::Capability> all = results::AllCapabilities(store, query);
    Json json = results::PeriodJson(period);
    // No figures or an empty hash means no limit set applied, so both "limits_hash" is null and
    // "figures" stays empty.
    json["limits_hash"] = all.empty() || all.front().limitsHash.empty() ? Json(nullptr) : Json(all.front().limitsHash);
    Json figures = Json::array();
    if (!all.empty() && !all.front().limitsHash.empty()) {
        for (const results::Capability& figure : all) {
            figures.push_back(results::CapabilityJson(figure, false));
        }
    }
    json["figures"] = std::move(figures);
    json["limit_sets"] = LimitSetsJson(sets);
    return json;
}

// One figure with its run means over time, for its charts: a month of a
// line is tens of thousands of runs, so at most kSeriesMax of them, evenly.
Json FigureAnswer(results::Store& store, const results::Period& period, results::Measure measure, int channel,
                  const std::optional<std::string>& limits)
{
    results::Capability figure =
        results::CapabilityOf(store, measure, channel, results::CapabilityQuery{period, limits}, true);
    Json json = results::PeriodJson(period);
    // No runs: no set to name, and the figure says so.
    json["limits_hash"] = figure.limitsHash.empty() ? Json(nullptr) : Json(figure.limitsHash);
    // The stride is also sent as "series_every" so the page knows how far apart the kept points
    // are.
    const std::size_t every = EveryNth(figure.series.size(), kSeriesMax);
    figure.series = Thinned(std::move(figure.series), every);
    json["figure"] = results::CapabilityJson(figure, true);
    json["figure"]["series_every"] = every;
    return json;
}

// Every stored run of the serial, each with its missed limits; an unknown serial yields an empty
// "runs" list, not a 404.
Json UnitAnswer(results::Store& store, const std::string& serial)
{
    results::RunFilter filter;
    filter.unitId = serial;
    Json runs = Json::array();
    for (const results::StoredRun& run : store.Runs(filter)) {
        Json json = results::RunJson(run);
        // One ChannelResults read per run, keyed by the run's start id.
        json["missed"] = results::MissedLimitsJson(store.ChannelResults(run.start.runId));
        runs.push_back(std::move(json));
    }
    return Json{{"unit_id", serial}, {"runs", std::move(runs)}};
}

Json RunAnswer(results::Store& store, const std::string& runId)
{
    results::RunFilter filter;
    filter.runId = runId;
    // The same filter is reused for the samples, so run, channels and samples all come from one
    // run id.
    const auto runs = store.Runs(filter);
    if (runs.empty()) {
        throw NotFound("no run " + runId + " in the store");
    }
    Json channels = Json::array();
    for (const results::ChannelResult& channel : store.ChannelResults(runId)) {
        channels.push_back(results::ChannelResultJson(channel));
    }
    Json samples = Json::array();
    bool cut = false;
    store.ForEachSample(filter, [&](const results::Sample& sample) {
        if (samples.size() < kSamplesMax) {
            samples.push_back(results::SampleJson(sample));
        } else {
            cut = true;
        }
    });
    return Json{{"run", results::RunJson(runs.front())},
                {"channels", std::move(channels)},
                {"samples", std::move(samples)},
                {"samples_cut", cut}};
}

}  // namespace

// Indent -1 gives compact output, ensure_ascii false keeps UTF-8 as is, and the replace handler
// substitutes invalid bytes instead of throwing.
std::string WireJson(const Json& json) { return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string ErrorJson(const std::string& message) { return WireJson(Json{{"error", message}}); }

// A null clock falls back to SystemNow; a null row clock becomes one this Api owns alone.
Api::Api(results::StoreTarget target, Clock clock, std::chrono::seconds retireAfter, std::shared_ptr<RowClock> rows)
    : m_target(Watched(std::move(target))),
      m_clock(clock ? std::move(clock) : Clock(SystemNow)),
      m_retireAfter(retireAfter),
      m_rows(rows ? std::move(rows) : std::make_shared<RowClock>())
{}

// Exact match only; "/api/run" has no branch of its own in Answer and is served by its last lines.
bool Api::Serves(std::string_view path)
{
    for (const std::string_view known :
         {"/api/live", "/api/yield", "/api/pareto", "/api/capability", "/api/units", "/api/run", "/api/settings"}) {
        if (path == known) {
            return true;
        }
    }
    return false;
}

// For SQLite a StoreFile is made for the location before the store opens, so a later Gone() shows
// the file behind m_store has changed.
results::Store& Api::TheStore()
{
    if (m_file && m_file->Gone()) {
        // The store is released before the StoreFile it was opened with.
        m_store.reset();
        m_file.reset();
    }
    if (!m_store) {
        if (m_target.backend == results::Backend::Sqlite) {
            m_file.emplace(m_target.location);
        }
        m_store = results::Store::OpenReadOnly(m_target);
    }
    return *m_store;
}

Json Api::Answer(const Target& target)
{
    const std::string& path = target.path;
    // One instant for the whole request, so every period below is derived from the same now.
    const results::UtcTime now = m_clock();
    if (path == "/api/settings") {
        AllowOnly(target, {});
        return {{"retireAfterS", m_retireAfter.count()}};
    }
    if (path == "/api/live") {
        AllowOnly(target, {});
        // Steady times before and after the read are passed to the row clock alongside the rows
        // read between them.
        const auto readAt = std::chrono::steady_clock::now();
        const std::vector<results::LiveUnit> units = results::ReadLive(TheStore().Db());
        return LiveJson(units, now, m_rows->Quiet(units, readAt, std::chrono::steady_clock::now()));
    }
    if (path == "/api/yield") {
        AllowOnly(target, {"period"});
        const results::Period period = PeriodOf(target, now, false);
        Json json = YieldAnswer(TheStore(), period);
        // Echoes the period asked for, or "today" when none was given.
        json["period"] = target.query.count("period") ? target.query.at("period") : "today";
        return json;
    }
    if (path == "/api/pareto") {
        AllowOnly(target, {"period", "from", "to"});
        return results::ParetoJson(results::Pareto(TheStore(), PeriodOf(target, now, true)));
    }
    if (path == "/api/capability") {
        AllowOnly(target, {"period", "measure", "channel", "limits"});
        const results::Period period = PeriodOf(target, now, false);
        const std::optional<std::string> limits = LimitsOf(target);
        // A measure and channel in the query select one figure; without them all figures of the
        // set are listed.
        if (const auto figure = FigureOf(target)) {
            return FigureAnswer(TheStore(), period, figure->first, figure->second, limits);
        }
        return CapabilityAnswer(TheStore(), period, limits);
    }
    if (path == "/api/units") {
        AllowOnly(target, {"serial"});
        return UnitAnswer(TheStore(), SerialOf(target));
    }
    // Any path not matched above is answered as /api/run; both routers call the Api only for paths
    // Serves accepts.
    AllowOnly(target, {"id"});
    return RunAnswer(TheStore(), RunIdOf(target));
}

// Catch order matters: the specific errors come before std::exception, which would otherwise take
// them all.
ApiReply Api::Handle(const Target& target)
{
    try {
        Json json = Answer(target);
        // When the answer was true: a page shows it beside what it shows.
        json["asOf"] = results::IsoUtc(m_clock());
        return {200, WireJson(json)};
    } catch (const BadRequest& error) {
        return {400, ErrorJson(error.what())};
    } catch (const NotFound& error) {
        return {404, ErrorJson(error.what())};
    } catch (const results::LimitSetError& error) {
        return {404, ErrorJson(error.what())};
    } catch (const StoreFileGone& gone) {
        // Both the store and its file marker are dropped so TheStore opens the file afresh.
        m_store.reset();
        m_file.reset();
        return {503, ErrorJson(gone.Problem() + ": " + gone.what())};
    } catch (const std::exception& error) {
        // The next request opens the store again.
        m_store.reset();
        // The message is redacted with the target's secrets before it reaches the log or the
        // reply.
        const std::string message = results::Redact(error.what(), m_target.secrets);
        std::cerr << "qm462-board: " << target.path << ": " << message << std::endl;
        return {503, ErrorJson("the store failed: " + message)};
    }
}

}  // namespace qm462::board
