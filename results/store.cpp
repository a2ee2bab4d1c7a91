/*
 * Checks the records of a run batch, writes batches to a store through a SQLite or PostgreSQL
 * connection, and reads runs, channel results and samples back under a filter. Store::Open and
 * Store::OpenReadOnly pick the connection from the target and check the schema version; Open
 * migrates, OpenReadOnly requires an exact match, and every failure leaves as StoreOpenError.
 * Write validates first, then writes in a transaction that is rolled back and retried without each
 * run that conflicts. Every read builds its WHERE clause with Where and reads run columns through
 * RunColumns and ReadRun, whose column order must agree, and delivers rows ordered by started_ms,
 * then run_uuid.
 */
#include "results/store.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <span>

#include "results/batch_write.hpp"
#include "results/limits_hash.hpp"
#include "results/pg_connection.hpp"
#include "results/schema.hpp"
#include "results/sqlite_connection.hpp"

namespace qm462::results {
namespace {

DbValue Text(const std::string& text) { return DbValue{text}; }
// Stores the raw tick count; ReadRun rebuilds a UtcTime from it as milliseconds, so the two agree
// only while UtcTime counts milliseconds.
DbValue Millis(UtcTime time) { return DbValue{std::int64_t{time.time_since_epoch().count()}}; }

std::vector<std::string> TextsFromJson(const std::string& text)
{
    // An empty text and "[]" both give an empty list without parsing; any other text goes to
    // nlohmann, whose parse or type exceptions are not caught here and reach the caller.
    if (text.empty() || text == "[]") {  // most runs: no parser for nothing
        return {};
    }
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

void CheckNumber(std::string_view field, const std::optional<double>& value)
{
    // An absent value passes; only NaN and the infinities are refused.
    if (value && !std::isfinite(*value)) {
        throw std::invalid_argument(std::string(field) + ": not a finite number");
    }
}

void CheckRange(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high)
{
    // Both bounds are inclusive: channel 0 against 1 to kMaxChannel gives "channel: 0 is out of
    // range (1 to ...)".
    if (value < low || value > high) {
        throw std::invalid_argument(std::string(field) + ": " + std::to_string(value) + " is out of range (" +
                                    std::to_string(low) + " to " + std::to_string(high) + ")");
    }
}

void CheckLimits(const nlohmann::json& limits)
{
    // Limits must be a JSON object, and its canonical text, the form the store keeps, must be
    // producible.
    if (!limits.is_object()) {
        throw std::invalid_argument("limits: not an object");
    }
    std::string text;
    try {
        text = CanonicalJson(limits);
    } catch (const nlohmann::json::exception&) {
        // nlohmann throws while making text from a string that is not valid UTF-8; that becomes
        // the caller's invalid_argument.
        throw std::invalid_argument("limits: a text that is not UTF-8");
    }
    // The store keeps them as this text: a NUL escaped in it is kept, a raw one never arrives.
    CheckText("limits", text);
}

}  // namespace

void Validate(const RunStart& start)
{
    // Each check throws invalid_argument at the first failure, so the order here decides which
    // message a bad start gets.
    CheckRunId(start.runId);
    CheckText("station", start.station);
    CheckText("operator", start.operatorName);
    CheckText("unit address", start.unitAddress);
    CheckText("software version", start.softwareVersion);
    // The unit is optional; its texts are checked only when present.
    if (start.unit) {
        CheckText("unit id", start.unit->unitId);
        CheckText("firmware", start.unit->firmwareLine);
    }
    CheckRange("window", start.window, 1, kMaxStoredWindow);
    CheckLimits(start.limits);
}

void Validate(const Sample& sample)
{
    CheckRunId(sample.runId);
    // Report and channel count from 1, the offset from 0; rssi and snr may be absent but not
    // non-finite.
    CheckRange("report", sample.report, 1, kMaxReport);
    CheckRange("channel", sample.channel, 1, kMaxChannel);
    CheckRange("offset_ms", sample.offsetMs, 0, kMaxOffsetMs);
    CheckNumber("rssi", sample.rssi);
    CheckNumber("snr", sample.snr);
    // Loops over pointers so the four texts are checked without copying them.
    for (const std::string* text : {&sample.multipath, &sample.valid, &sample.pilot, &sample.stereo}) {
        CheckText("sample text", *text);
    }
}

void Validate(const RunEnd& end)
{
    CheckRunId(end.runId);
    for (const std::string& reason : end.reasons) {
        CheckText("reason", reason);
    }
    // Channel numbers must be unique within one end, and limit names unique within one channel;
    // the duplicate checks of a channel run before its values are checked.
    std::set<int> channels;
    for (const ChannelResult& channel : end.channels) {
        CheckRange("channel", channel.channel, 1, kMaxChannel);
        if (!channels.insert(channel.channel).second) {
            throw std::invalid_argument("channel " + std::to_string(channel.channel) + ": twice in one end");
        }
        std::set<std::string> names;
        for (const LimitResult& limit : channel.limits) {
            if (!names.insert(limit.limit).second) {
                throw std::invalid_argument("channel " + std::to_string(channel.channel) + ": limit " + limit.limit +
                                            " twice");
            }
        }
        for (const auto* value :
             {&channel.freqKhz, &channel.rssiMean, &channel.rssiMeanMin, &channel.rssiMeanMax, &channel.snrMean,
              &channel.snrMeanMin, &channel.snrMeanMax, &channel.worstMultipath}) {
            CheckNumber("channel result", *value);
        }
        for (const std::string* text : {&channel.valid, &channel.pilot, &channel.stereo}) {
            CheckText("channel result", *text);
        }
        for (const std::string& fault : channel.faults) {
            CheckText("fault", fault);
        }
        for (const LimitResult& limit : channel.limits) {
            CheckText("limit", limit.limit);
            CheckText("limit worst", limit.worstText);
            CheckNumber("limit worst", limit.worst);
        }
    }
}

void Validate(const std::string& runId, const UnitIdentity& unit)
{
    // The checks for a unit line that arrives apart from its run's start.
    CheckRunId(runId);
    CheckText("unit id", unit.unitId);
    CheckText("firmware", unit.firmwareLine);
}

namespace {

// An empty database is no store; the owner makes it one.
std::string NotAStore(const StoreTarget& target)
{
    // For SQLite the suggested command names the file itself; for a server it prints the word URL
    // in its place.
    return target.shown + ": not a store (" +
           (target.backend == Backend::Sqlite ? "an empty file" : "a database without tables") +
           "): make it one with qm462-results --store " + (target.backend == Backend::Sqlite ? target.shown : "URL") +
           " migrate";
}

// The WHERE clause of a run filter over `run r`; values numbered from $1.
struct FilterSql {
    // Starts with a condition that always holds, so each Add can append " AND ..." without a
    // first-condition case.
    std::string where = " WHERE 1 = 1";
    std::vector<DbValue> params;

    // The value is pushed first so its number equals the new parameter count, and the condition's
    // first '?' becomes that number; since then station give "r.started_ms >= $1" and "r.station =
    // $2".
    void Add(const char* condition, DbValue value)
    {
        params.push_back(std::move(value));
        std::string text = condition;
        text.replace(text.find('?'), 1, "$" + std::to_string(params.size()));
        where += " AND ";
        where += text;
    }
};

// since is inclusive and until exclusive; abandoned wins over outcome, which is ignored when both
// are set, and adds literal SQL with no parameter.
FilterSql Where(const RunFilter& filter, Backend backend)
{
    FilterSql sql;
    if (filter.since) {
        sql.Add("r.started_ms >= ?", Millis(*filter.since));
    }
    if (filter.until) {
        sql.Add("r.started_ms < ?", Millis(*filter.until));
    }
    if (filter.station) {
        sql.Add("r.station = ?", Text(*filter.station));
    }
    if (filter.abandoned) {
        sql.where += " AND " + AbandonedSql(backend, "r");
    } else if (filter.outcome) {
        sql.Add("r.outcome = ?", Text(std::string(OutcomeName(*filter.outcome))));
    }
    if (filter.limitsHash) {
        // A prefix as a range, so the index serves it: hex digits sort below 'g'.
        std::string prefix = *filter.limitsHash;
        for (char& c : prefix) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // "AB1" becomes "ab1" and matches hashes from "ab1" up to but not including "ab1g", which
        // is every hash that starts with "ab1".
        sql.Add("r.limits_hash >= ?", Text(prefix));
        sql.Add("r.limits_hash < ?", Text(prefix + "g"));
    }
    if (filter.unitId) {
        sql.Add("r.unit_id = ?", Text(*filter.unitId));
    }
    if (filter.runId) {
        // A malformed run id throws invalid_argument here; the form CheckRunId returns is what is
        // compared.
        sql.Add("r.run_uuid = ?", Text(CheckRunId(*filter.runId)));
    }
    return sql;
}

// The columns a StoredRun is read from, after the caller's own.
std::string RunColumns(Backend backend, bool attempt)
{
    // Nineteen columns whose order ReadRun reads by index; the eighteenth is the abandoned flag as
    // 1 or 0, the nineteenth the attempt: 1 plus the count of the same unit's runs started
    // earlier, ties broken by run_uuid, so a unit's runs number 1, 2, 3 in read order. When
    // attempt is false, or the run has no unit, it is NULL and the subquery is not run.
    return "r.run_uuid, r.station, r.operator, r.unit_address, r.unit_id, r.firmware_code, r.firmware_line, "
           "r.software_version, r.window_length, r.limits_hash, r.started_ms, r.sample_policy, "
           "r.ended_ms, r.outcome, r.interrupted, r.reasons, r.last_seen_ms, "
           "CASE WHEN " +
           AbandonedSql(backend, "r") + " THEN 1 ELSE 0 END, " +
           (attempt ? "CASE WHEN r.unit_id IS NULL THEN NULL ELSE 1 + (SELECT COUNT(*) FROM run e "
                      "WHERE e.unit_id = r.unit_id AND (e.started_ms < r.started_ms OR "
                      "(e.started_ms = r.started_ms AND e.run_uuid < r.run_uuid))) END"
                    : "NULL");
}
// Must equal the column count of RunColumns; ForEachChannel finds its first channel column by it.
constexpr std::size_t kRunColumns = 19;

// Reads RunColumns from `row`, starting at `at`.
StoredRun ReadRun(const DbRow& row, std::size_t at, bool reasons)
{
    // Offsets every index by at, which is 1 in ReadRuns because column 0 there holds the limits
    // text.
    const auto field = [&](std::size_t i) -> const DbField& { return row[at + i]; };
    StoredRun run;
    RunStart& s = run.start;
    s.runId = field(0).Text();
    s.station = field(1).Text();
    s.operatorName = field(2).Text();
    s.unitAddress = field(3).Text();
    // A unit is present only when unit_id is not NULL; its firmware code may be absent.
    if (!field(4).Null()) {
        s.unit = UnitIdentity{field(4).Text(), field(5).OptInt(), field(6).Text()};
    }
    s.softwareVersion = field(7).Text();
    s.window = static_cast<int>(field(8).Int());
    run.limitsHash = field(9).Text();
    s.started = UtcTime{std::chrono::milliseconds{field(10).Int()}};
    // An unknown sample policy text is read as All, and an unknown outcome as Incomplete.
    s.samples = ParseSamplePolicy(field(11).Text()).value_or(SamplePolicy::All);
    // A run has an end exactly when its outcome is not NULL.
    if (!field(13).Null()) {
        RunEnd end;
        end.runId = s.runId;
        end.ended = UtcTime{std::chrono::milliseconds{field(12).Int()}};
        end.outcome = ParseOutcome(field(13).Text()).value_or(Outcome::Incomplete);
        end.interrupted = field(14).Int() != 0;
        // Reasons are parsed only when asked for; ForEachChannel passes false and leaves them
        // empty.
        if (reasons) {
            end.reasons = TextsFromJson(field(15).Text());
        }
        run.end = std::move(end);
    }
    // A last-seen time is kept only for a run that has not ended.
    if (!field(16).Null() && !run.end) {
        run.lastSeen = UtcTime{std::chrono::milliseconds{field(16).Int()}};
    }
    run.abandoned = field(17).Int() != 0;
    if (run.abandoned && !run.lastSeen) {
        // Matches the COALESCE in AbandonedSql, which falls back to started_ms when last_seen_ms
        // is NULL.
        run.lastSeen = s.started;  // what it was judged by
    }
    if (!field(18).Null()) {
        run.attempt = static_cast<int>(field(18).Int());
    }
    return run;
}

}  // namespace

// A run is abandoned when it has no outcome and its last sign of life plus its timeout, or
// kDefaultTimeout when it has none, plus kAbandonedAfter lies before the database's own now; with
// last_seen_ms 50000 and timeout_ms 30000 that is once now passes 80000 + kAbandonedAfter. The
// alias is put into the SQL text as given.
std::string AbandonedSql(Backend backend, std::string_view run)
{
    const std::string r(run);
    return "(" + r + ".outcome IS NULL AND COALESCE(" + r + ".last_seen_ms, " + r + ".started_ms) + COALESCE(" + r +
           ".timeout_ms, " + std::to_string(kDefaultTimeout.count()) + ") + " +
           std::to_string(kAbandonedAfter.count()) + " < " + std::string(NowMsSql(backend)) + ")";
}

std::unique_ptr<Store> Store::Open(const StoreTarget& target, CreateFile create)
{
    try {
        std::unique_ptr<DbConnection> db;
        // Only an existing SQLite file is checked for being empty; with IfMissing an empty or
        // missing file is expected to become a store.
        if (target.backend == Backend::Sqlite && create == CreateFile::Existing) {
            // Before the connection sets its journal mode, which writes the file.
            std::error_code error;
            // When the size cannot be read, the file is usually missing; that case is left to the
            // connection, which reports no such file.
            if (std::filesystem::file_size(target.location, error) == 0 && !error) {
                throw StoreOpenError(NotAStore(target));
            }
        }
        if (target.backend == Backend::Sqlite) {
            // Only IfMissing lets SQLite make the file; any other mode opens an existing one.
            db = std::make_unique<SqliteConnection>(target.location, create == CreateFile::IfMissing
                                                                         ? SqliteConnection::Create::IfMissing
                                                                         : SqliteConnection::Create::Never);
        } else {
            db = std::make_unique<PgConnection>(target);
        }
        // Version 0 means no schema, which only IfMissing accepts; the version found before
        // Migrate is what the Store keeps.
        const int found = ReadSchemaVersion(*db);
        if (found == 0 && create == CreateFile::Existing) {
            throw StoreOpenError(NotAStore(target));
        }
        try {
            Migrate(*db);
        } catch (const DbError& error) {
            // The message names both the version found and the one this program needs.
            throw StoreOpenError(target.shown + ": cannot bring the store from schema version " +
                                 std::to_string(found) + " to " + std::to_string(kSchemaVersion) + ": " + error.what() +
                                 " (the store's owner runs: qm462-results --store URL migrate)");
        }
        return std::make_unique<Store>(std::move(db), found);
    } catch (const SchemaError& error) {
        throw StoreOpenError(target.shown + ": " + error.what());
    } catch (const DbError& error) {
        throw StoreOpenError(error.what());
    }
}

// Nothing is migrated or written: the store must be at exactly kSchemaVersion, and the message
// says whether its owner must migrate it or a newer program wrote it.
std::unique_ptr<Store> Store::OpenReadOnly(const StoreTarget& target, ReadMemory memory)
{
    try {
        std::unique_ptr<DbConnection> db;
        if (target.backend == Backend::Sqlite) {
            // Bounded memory picks the reader with a small cache and no mapping; otherwise the
            // mapped reader.
            db = std::make_unique<SqliteConnection>(target.location, memory == ReadMemory::Bounded
                                                                         ? SqliteConnection::Create::ReadOnlyBounded
                                                                         : SqliteConnection::Create::ReadOnly);
        } else {
            db = std::make_unique<PgConnection>(target);
            // Makes every transaction of this session read-only on the server side.
            db->ExecuteScript("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
        }
        const int found = ReadSchemaVersion(*db);
        if (found == 0) {
            throw StoreOpenError(NotAStore(target));
        }
        if (found != kSchemaVersion) {
            throw StoreOpenError(target.shown + ": the store is at schema version " + std::to_string(found) +
                                 ", this program reads version " + std::to_string(kSchemaVersion) +
                                 (found < kSchemaVersion
                                      ? " (the store's owner runs: qm462-results --store URL migrate)"
                                      : " (a newer program wrote it)"));
        }
        return std::make_unique<Store>(std::move(db), found);
    } catch (const SchemaError& error) {
        throw StoreOpenError(target.shown + ": " + error.what());
    } catch (const DbError& error) {
        throw StoreOpenError(error.what());
    }
}

Store::Store(std::unique_ptr<DbConnection> db, int versionFound) : m_db(std::move(db)), m_versionFound(versionFound) {}

int Store::ReadSchemaVersionOf(DbConnection& db) { return ReadSchemaVersion(db); }

namespace {

// Gives the form CheckRunId returns, or the text unchanged when it is not a valid id, so a refusal
// can still name the run.
std::string RunIdOf(const std::string& text)
{
    try {
        return CheckRunId(text);
    } catch (const std::invalid_argument&) {
        return text;
    }
}

// Every record that no store keeps, one per run.
std::vector<RefusedRun> Invalid(const RunBatch& batch)
{
    std::vector<RefusedRun> refused;
    std::set<std::string> runs;
    // Catches only invalid_argument, which every Validate overload throws for bad input.
    const auto check = [&](const std::string& runId, RecordKind kind, std::size_t index, const auto& validate) {
        try {
            validate();
        } catch (const std::invalid_argument& error) {
            const std::string id = RunIdOf(runId);
            if (runs.insert(id).second) {
                refused.push_back({id, {kind, index}, Refusal::Invalid, error.what()});
            }
        }
    };
    for (std::size_t i = 0; i < batch.starts.size(); ++i) {
        check(batch.starts[i].runId, RecordKind::Start, i, [&] { Validate(batch.starts[i]); });
    }
    for (std::size_t i = 0; i < batch.units.size(); ++i) {
        check(batch.units[i].first, RecordKind::Unit, i,
              [&] { Validate(batch.units[i].first, batch.units[i].second); });
    }
    for (std::size_t i = 0; i < batch.samples.size(); ++i) {
        check(batch.samples[i].runId, RecordKind::Sample, i, [&] { Validate(batch.samples[i]); });
    }
    for (std::size_t i = 0; i < batch.ends.size(); ++i) {
        check(batch.ends[i].runId, RecordKind::End, i, [&] { Validate(batch.ends[i]); });
    }
    return refused;
}

// The batch with every run id in its lower-case form, as the store keeps it.
RunBatch Normalised(const RunBatch& batch)
{
    // Copies the whole batch; Write calls this only when some id is not already in its kept form.
    RunBatch copy = batch;
    for (RunStart& s : copy.starts) {
        s.runId = RunIdOf(s.runId);
    }
    for (auto& [id, unit] : copy.units) {
        id = RunIdOf(id);
    }
    for (Sample& s : copy.samples) {
        s.runId = RunIdOf(s.runId);
    }
    for (RunEnd& e : copy.ends) {
        e.runId = RunIdOf(e.runId);
    }
    return copy;
}

[[noreturn]] void ThrowRefused(const RefusedRun& refused)
{
    // Conflict breaks out of the switch so it and any other reason end as RunConflictError.
    switch (refused.reason) {
    case Refusal::Invalid:
        throw std::invalid_argument(refused.why);
    case Refusal::NoRunLine:
        throw MissingRunError("run " + refused.runId +
                              " is not in the store: its first line (the run) was never written");
    case Refusal::Conflict:
        break;
    }
    throw RunConflictError("run " + refused.runId + ": " + refused.why);
}

}  // namespace

// Validation comes first: with Throw the first invalid run is thrown, otherwise invalid runs go to
// leftOut and are never written. Each pass writes the rest in a fresh transaction; a pass with
// refusals is not committed, its runs join leftOut and the loop tries again, and the counts
// returned are those of the committed pass only.
WriteResult Store::Write(const RunBatch& sent, Refusals refusals)
{
    WriteResult result;
    result.refused = Invalid(sent);
    if (refusals == Refusals::Throw && !result.refused.empty()) {
        ThrowRefused(result.refused.front());
    }
    // True when every id already equals its kept form, so the batch is used as sent and no copy is
    // made.
    const bool lowerCase = [&] {
        const auto lower = [](const std::string& id) { return RunIdOf(id) == id; };
        return std::all_of(sent.starts.begin(), sent.starts.end(), [&](const auto& s) { return lower(s.runId); }) &&
               std::all_of(sent.units.begin(), sent.units.end(), [&](const auto& u) { return lower(u.first); }) &&
               std::all_of(sent.samples.begin(), sent.samples.end(), [&](const auto& s) { return lower(s.runId); }) &&
               std::all_of(sent.ends.begin(), sent.ends.end(), [&](const auto& e) { return lower(e.runId); });
    }();
    // When no copy is needed normalised stays empty and batch refers to sent instead.
    const RunBatch normalised = lowerCase ? RunBatch{} : Normalised(sent);
    const RunBatch& batch = lowerCase ? sent : normalised;
    std::set<std::string> leftOut;
    for (const RefusedRun& refused : result.refused) {
        leftOut.insert(refused.runId);
    }
    // Runs that conflict are found while writing: the attempt is rolled
    // back and made again without them, so nothing of theirs stays.
    for (;;) {
        DbTransaction transaction(*m_db);
        BatchAttempt attempt = WriteBatch(*m_db, batch, leftOut);
        if (attempt.refused.empty()) {
            transaction.Commit();
            // Assigns only the WriteCounts part of the result, keeping the refusals gathered so
            // far.
            static_cast<WriteCounts&>(result) = attempt.added;
            return result;
        }
        if (refusals == Refusals::Throw) {
            ThrowRefused(attempt.refused.front());
        }
        for (RefusedRun& refused : attempt.refused) {
            leftOut.insert(refused.runId);
            result.refused.push_back(std::move(refused));
        }
    }
}

std::vector<StoredRun> Store::Runs(const RunFilter& filter)
{
    // In one answer: a few runs (a unit's, one run) take one round trip, not a cursor's five.
    std::vector<StoredRun> runs;
    // Not streamed: the whole answer is read with Query before the first callback, with limits
    // joined.
    ReadRuns(
        filter, [&](const StoredRun& run) { runs.push_back(run); }, WithLimits::Yes, false);
    return runs;
}

void Store::ForEachRun(const RunFilter& filter, const std::function<void(const StoredRun&)>& each, WithLimits limits)
{
    ReadRuns(filter, each, limits, true);
}

void Store::ReadRuns(const RunFilter& filter, const std::function<void(const StoredRun&)>& each, WithLimits limits,
                     bool streamed)
{
    // The filter's parameters are the query's only ones, so their numbers from $1 hold as built.
    const FilterSql where = Where(filter, m_db->Kind());
    const bool withLimits = limits == WithLimits::Yes;
    // Column 0 is the limits text or NULL, so ReadRun starts at 1; with limits, the inner JOIN
    // leaves out any run whose hash has no limit_set row.
    const std::string sql = std::string("SELECT ") + (withLimits ? "l.limits, " : "NULL, ") +
                            RunColumns(m_db->Kind(), true) + " FROM run r" +
                            (withLimits ? " JOIN limit_set l ON l.hash = r.limits_hash" : "") + where.where +
                            " ORDER BY r.started_ms, r.run_uuid";
    // A line has a few limit sets: each parsed once.
    std::map<std::string, nlohmann::json, std::less<>> limitSets;
    const auto read = [&](const DbRow& row) {
        StoredRun run = ReadRun(row, 1, true);
        if (!withLimits) {
            each(run);
            return;
        }
        const std::string& text = std::get<std::string>(row[0].value);
        auto set = limitSets.find(text);
        if (set == limitSets.end()) {
            // The transparent comparator lets the lookup use the row's text directly; each
            // distinct text is parsed once per call.
            set = limitSets.emplace(text, nlohmann::json::parse(text)).first;
        }
        run.start.limits = set->second;
        each(run);
    };
    // Streamed hands over one row at a time through ForEachRow; otherwise every row is read into
    // memory first.
    if (streamed) {
        m_db->ForEachRow(sql, where.params, read);
    } else {
        for (const DbRow& row : m_db->Query(sql, where.params)) {
            read(row);
        }
    }
}

// Gives one row per channel result of each run, and one row with no channel for a run that has
// none, through the LEFT JOIN.
void Store::ForEachChannel(const RunFilter& filter, const std::function<void(const ChannelRow&)>& each)
{
    // Each limit's result joined by its name, so one row carries them all;
    // the limit sets are few, read once each.
    static constexpr std::array kLimitNames = {"min-rssi",      "min-snr",        "max-multipath", "require-valid",
                                               "require-pilot", "require-stereo", "freq"};
    FilterSql where = Where(filter, m_db->Kind());
    std::string sql = "SELECT " + RunColumns(m_db->Kind(), false) +
                      ", c.channel, c.freq_khz, c.rssi_mean, c.rssi_mean_min, c.rssi_mean_max, c.snr_mean, "
                      "c.snr_mean_min, c.snr_mean_max, c.worst_multipath, c.valid, c.pilot, c.stereo, c.faults";
    std::string joins;
    // Each limit name is a parameter numbered after the filter's: with since and station at $1 and
    // $2 the seven names take $3 to $9, though their joins come before the WHERE text.
    for (std::size_t i = 0; i < kLimitNames.size(); ++i) {
        const std::string alias = "l" + std::to_string(i);
        sql += ", " + alias + ".limit_name, " + alias + ".passed, " + alias + ".worst, " + alias + ".worst_text";
        where.params.push_back(Text(kLimitNames[i]));
        joins += " LEFT JOIN limit_result " + alias + " ON " + alias + ".run = c.run AND " + alias +
                 ".channel = c.channel AND " + alias + ".limit_name = $" + std::to_string(where.params.size());
    }
    sql += " FROM run r LEFT JOIN channel_result c ON c.run = r.id" + joins + where.where +
           " ORDER BY r.started_ms, r.run_uuid, c.channel";
    std::map<std::string, nlohmann::json> limitSets;
    m_db->ForEachRow(sql, where.params, [&](const DbRow& row) {
        ChannelRow out;
        out.run = ReadRun(row, 0, false);
        auto set = limitSets.find(out.run.limitsHash);
        if (set == limitSets.end()) {
            const std::array hash = {Text(out.run.limitsHash)};
            // A run whose hash has no limit set gets an empty object rather than a failure.
            const auto found = m_db->Query("SELECT limits FROM limit_set WHERE hash = $1", hash);
            set = limitSets
                      .emplace(out.run.limitsHash, found.empty() ? nlohmann::json::object()
                                                                 : nlohmann::json::parse(found.front().front().Text()))
                      .first;
        }
        // Points into the map local to this call; map entries do not move, so it stays valid for
        // the whole call but not after it returns.
        out.limits = &set->second;
        std::size_t at = kRunColumns;
        // A NULL channel means the run has no channel result, and out.channel stays empty.
        if (!row[at].Null()) {
            ChannelResult c;
            c.channel = static_cast<int>(row[at].Int());
            c.freqKhz = row[at + 1].OptReal();
            c.rssiMean = row[at + 2].OptReal();
            c.rssiMeanMin = row[at + 3].OptReal();
            c.rssiMeanMax = row[at + 4].OptReal();
            c.snrMean = row[at + 5].OptReal();
            c.snrMeanMin = row[at + 6].OptReal();
            c.snrMeanMax = row[at + 7].OptReal();
            c.worstMultipath = row[at + 8].OptReal();
            c.valid = row[at + 9].Text();
            c.pilot = row[at + 10].Text();
            c.stereo = row[at + 11].Text();
            c.faults = TextsFromJson(row[at + 12].Text());
            // After the 13 channel columns come groups of four per limit in kLimitNames order; a
            // NULL name means that limit has no result on this channel and is skipped.
            for (at += 13; at + 3 < row.size(); at += 4) {
                if (!row[at].Null()) {
                    c.limits.push_back(
                        {row[at].Text(), row[at + 1].Int() != 0, row[at + 2].OptReal(), row[at + 3].Text()});
                }
            }
            out.channel = std::move(c);
        }
        each(out);
    });
}

std::vector<ChannelResult> Store::ChannelResults(const std::string& runId)
{
    // A malformed id throws invalid_argument; an unknown run gives an empty list.
    const std::array id = {Text(CheckRunId(runId))};
    std::vector<ChannelResult> channels;
    for (const DbRow& row :
         m_db->Query("SELECT c.channel, c.freq_khz, c.rssi_mean, c.rssi_mean_min, c.rssi_mean_max, c.snr_mean, "
                     "c.snr_mean_min, c.snr_mean_max, c.worst_multipath, c.valid, c.pilot, c.stereo, c.faults "
                     "FROM channel_result c JOIN run r ON r.id = c.run WHERE r.run_uuid = $1 ORDER BY c.channel",
                     id)) {
        ChannelResult c;
        c.channel = static_cast<int>(row[0].Int());
        c.freqKhz = row[1].OptReal();
        c.rssiMean = row[2].OptReal();
        c.rssiMeanMin = row[3].OptReal();
        c.rssiMeanMax = row[4].OptReal();
        c.snrMean = row[5].OptReal();
        c.snrMeanMin = row[6].OptReal();
        c.snrMeanMax = row[7].OptReal();
        c.worstMultipath = row[8].OptReal();
        c.valid = row[9].Text();
        c.pilot = row[10].Text();
        c.stereo = row[11].Text();
        c.faults = TextsFromJson(row[12].Text());
        channels.push_back(std::move(c));
    }
    // Limit rows are attached by scanning for their channel; a limit row whose channel has no
    // channel result is dropped.
    for (const DbRow& row : m_db->Query(
             "SELECT l.channel, l.limit_name, l.passed, l.worst, l.worst_text "
             "FROM limit_result l JOIN run r ON r.id = l.run WHERE r.run_uuid = $1 ORDER BY l.channel, l.limit_name",
             id)) {
        const int channel = static_cast<int>(row[0].Int());
        for (ChannelResult& c : channels) {
            if (c.channel == channel) {
                c.limits.push_back({row[1].Text(), row[2].Int() != 0, row[3].OptReal(), row[4].Text()});
            }
        }
    }
    return channels;
}

void Store::ForEachSample(const RunFilter& filter, const std::function<void(const Sample&)>& each)
{
    // The same samples with the unit id dropped.
    ForEachSampleOfUnit(filter, [&](const Sample& sample, const std::string&) { each(sample); });
}

void Store::ForEachSampleOfUnit(const RunFilter& filter,
                                const std::function<void(const Sample&, const std::string& unitId)>& each)
{
    // The inner JOIN with sample means only runs that have samples give rows, ordered by run, then
    // report, then channel.
    const FilterSql where = Where(filter, m_db->Kind());
    const std::string sql =
        "SELECT r.run_uuid, s.report, s.channel, s.offset_ms, s.rssi, s.snr, s.multipath, s.valid, s.pilot, "
        "s.stereo, r.unit_id FROM run r JOIN sample s ON s.run = r.id" +
        where.where + " ORDER BY r.started_ms, r.run_uuid, s.report, s.channel";
    // One Sample and one unit id are overwritten for every row, so the callback sees the same
    // objects each time and must copy what it keeps.
    Sample sample;
    std::string unitId;
    m_db->ForEachRow(sql, where.params, [&](const DbRow& row) {
        sample.runId = row[0].Text();
        sample.report = static_cast<int>(row[1].Int());
        sample.channel = static_cast<int>(row[2].Int());
        sample.offsetMs = row[3].Int();
        sample.rssi = row[4].OptReal();
        sample.snr = row[5].OptReal();
        sample.multipath = row[6].Text();
        sample.valid = row[7].Text();
        sample.pilot = row[8].Text();
        sample.stereo = row[9].Text();
        unitId = row[10].Text();
        each(sample, unitId);
    });
}

}  // namespace qm462::results
