#include "results/store.hpp"

#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "results/limits_hash.hpp"
#include "results/pg_connection.hpp"
#include "results/schema.hpp"
#include "results/sqlite_connection.hpp"

namespace qm462::results {
namespace {

DbValue Text(const std::string& text) { return DbValue{text}; }
DbValue Int(std::int64_t value) { return DbValue{value}; }
DbValue Millis(UtcTime time) { return DbValue{std::int64_t{time.time_since_epoch().count()}}; }

DbValue OptReal(const std::optional<double>& value) { return value ? DbValue{*value} : DbValue{}; }

std::string JsonTexts(const std::vector<std::string>& texts) { return nlohmann::json(texts).dump(); }

std::vector<std::string> TextsFromJson(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

// Rows of one table as INSERTs of up to 64 rows each (then 32, 16, ... for
// the rest): a round trip per statement rather than per row, and only seven
// statement texts to prepare. Rows already there stay as they are.
constexpr std::size_t kRowsPerInsert = 64;

std::string InsertSql(std::string_view head, std::size_t width, std::size_t rows)
{
    std::string sql(head);
    sql += " VALUES ";
    std::size_t parameter = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (std::size_t column = 0; column < width; ++column) {
            sql += (column == 0 ? "$" : ", $") + std::to_string(++parameter);
        }
        sql += ')';
    }
    sql += " ON CONFLICT DO NOTHING";
    return sql;
}

// `values` holds the rows one after another, `width` values each; the rows inserted.
std::size_t InsertRows(DbConnection& db, std::string_view head, std::size_t width, std::span<const DbValue> values)
{
    const std::size_t rows = values.size() / width;
    std::size_t done = 0;
    std::size_t inserted = 0;
    for (std::size_t chunk = kRowsPerInsert; chunk > 0; chunk /= 2) {
        for (; rows - done >= chunk; done += chunk) {
            inserted += db.Execute(InsertSql(head, width, chunk), values.subspan(done * width, chunk * width));
        }
    }
    return inserted;
}

// The rows of these runs (ids as CheckRunId gives them), in queries of up
// to 64 ids as above; a run not in the store is left out.
void FindRunKeys(DbConnection& db, const std::set<std::string>& ids, std::map<std::string, std::int64_t>& keys)
{
    std::vector<DbValue> values(ids.begin(), ids.end());
    std::size_t done = 0;
    for (std::size_t chunk = kRowsPerInsert; chunk > 0; chunk /= 2) {
        for (; values.size() - done >= chunk; done += chunk) {
            std::string sql = "SELECT run_uuid, id FROM run WHERE run_uuid IN (";
            for (std::size_t i = 1; i <= chunk; ++i) {
                sql += (i == 1 ? "$" : ", $") + std::to_string(i);
            }
            sql += ')';
            for (const DbRow& row : db.Query(sql, std::span<const DbValue>(values).subspan(done, chunk))) {
                keys[CheckRunId(row[0].Text())] = row[1].Int();
            }
        }
    }
}

void CheckNumber(std::string_view field, const std::optional<double>& value)
{
    if (value && !std::isfinite(*value)) {
        throw std::invalid_argument(std::string(field) + ": not a finite number");
    }
}

}  // namespace

void Validate(const RunStart& start)
{
    CheckRunId(start.runId);
    CheckText("station", start.station);
    CheckText("operator", start.operatorName);
    CheckText("unit address", start.unitAddress);
    CheckText("software version", start.softwareVersion);
    if (start.unit) {
        CheckText("unit id", start.unit->unitId);
        CheckText("firmware", start.unit->firmwareLine);
    }
}

void Validate(const Sample& sample)
{
    CheckRunId(sample.runId);
    CheckNumber("rssi", sample.rssi);
    CheckNumber("snr", sample.snr);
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
    for (const ChannelResult& channel : end.channels) {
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
    CheckRunId(runId);
    CheckText("unit id", unit.unitId);
    CheckText("firmware", unit.firmwareLine);
}

namespace {

// The WHERE clause of a run filter over `run r`; values numbered from $1.
struct FilterSql {
    std::string where = " WHERE 1 = 1";
    std::vector<DbValue> params;

    void Add(const char* condition, DbValue value)
    {
        params.push_back(std::move(value));
        std::string text = condition;
        text.replace(text.find('?'), 1, "$" + std::to_string(params.size()));
        where += " AND ";
        where += text;
    }
};

FilterSql Where(const RunFilter& filter)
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
    if (filter.outcome) {
        sql.Add("r.outcome = ?", Text(std::string(OutcomeName(*filter.outcome))));
    }
    if (filter.limitsHash) {
        // A prefix as a range, so the index serves it: hex digits sort below 'g'.
        std::string prefix = *filter.limitsHash;
        for (char& c : prefix) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        sql.Add("r.limits_hash >= ?", Text(prefix));
        sql.Add("r.limits_hash < ?", Text(prefix + "g"));
    }
    if (filter.unitId) {
        sql.Add("r.unit_id = ?", Text(*filter.unitId));
    }
    if (filter.runId) {
        sql.Add("r.run_uuid = ?", Text(CheckRunId(*filter.runId)));
    }
    return sql;
}

}  // namespace

std::unique_ptr<Store> Store::Open(const StoreTarget& target, CreateFile create)
{
    try {
        std::unique_ptr<DbConnection> db;
        if (target.backend == Backend::Sqlite) {
            db = std::make_unique<SqliteConnection>(target.location, create == CreateFile::IfMissing
                                                                         ? SqliteConnection::Create::IfMissing
                                                                         : SqliteConnection::Create::Never);
        } else {
            db = std::make_unique<PgConnection>(target);
        }
        const int found = ReadSchemaVersion(*db);
        try {
            Migrate(*db);
        } catch (const DbError& error) {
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

std::unique_ptr<Store> Store::OpenReadOnly(const StoreTarget& target)
{
    try {
        std::unique_ptr<DbConnection> db;
        if (target.backend == Backend::Sqlite) {
            db = std::make_unique<SqliteConnection>(target.location, SqliteConnection::Create::ReadOnly);
        } else {
            db = std::make_unique<PgConnection>(target);
            db->ExecuteScript("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
        }
        const int found = ReadSchemaVersion(*db);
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

std::int64_t Store::RunKey(const std::string& runId)
{
    const DbValue id = Text(runId);
    const auto rows = m_db->Query("SELECT id FROM run WHERE run_uuid = $1", {&id, 1});
    if (rows.empty()) {
        throw MissingRunError("run " + runId + " is not in the store: its first line (the run) was never written");
    }
    return rows.front().front().Int();
}

WriteCounts Store::Write(const RunBatch& batch)
{
    for (const RunStart& start : batch.starts) {
        Validate(start);
    }
    for (const auto& [runId, unit] : batch.units) {
        Validate(runId, unit);
    }
    for (const Sample& sample : batch.samples) {
        Validate(sample);
    }
    for (const RunEnd& end : batch.ends) {
        Validate(end);
    }

    WriteCounts counts;
    DbTransaction transaction(*m_db);
    std::set<std::string> limitSets;  // written in this batch
    std::vector<DbValue> runs;
    for (const RunStart& start : batch.starts) {
        const std::string hash = LimitsHash(start.limits);
        if (limitSets.insert(hash).second) {
            const std::array limitSet = {Text(hash), Text(CanonicalJson(start.limits))};
            m_db->Execute("INSERT INTO limit_set (hash, limits) VALUES ($1, $2) ON CONFLICT DO NOTHING", limitSet);
        }
        for (DbValue& value :
             std::array{Text(CheckRunId(start.runId)), Text(start.station), Text(start.operatorName),
                        Text(start.unitAddress), start.unit ? Text(start.unit->unitId) : DbValue{},
                        start.unit && start.unit->firmwareCode ? Int(*start.unit->firmwareCode) : DbValue{},
                        start.unit ? Text(start.unit->firmwareLine) : DbValue{}, Text(start.softwareVersion),
                        Int(start.window), Text(hash), Millis(start.started),
                        Text(std::string(SamplePolicyName(start.samples)))}) {
            runs.push_back(std::move(value));
        }
    }
    counts.runs += InsertRows(*m_db,
                              "INSERT INTO run (run_uuid, station, operator, unit_address, unit_id, firmware_code, "
                              "firmware_line, software_version, window_length, limits_hash, started_ms, sample_policy)",
                              12, runs);
    for (const auto& [runId, unit] : batch.units) {
        const std::array values = {
            Text(CheckRunId(runId)),
            Text(unit.unitId),
            unit.firmwareCode ? Int(*unit.firmwareCode) : DbValue{},
            Text(unit.firmwareLine),
        };
        counts.units += m_db->Execute(
            "UPDATE run SET unit_id = $2, firmware_code = $3, firmware_line = $4 "
            "WHERE run_uuid = $1 AND unit_id IS NULL",
            values);
    }
    std::map<std::string, std::int64_t> keys;  // run id -> the run's row, within this batch
    {
        std::set<std::string> ids;
        for (const Sample& sample : batch.samples) {
            ids.insert(CheckRunId(sample.runId));
        }
        for (const RunEnd& end : batch.ends) {
            ids.insert(CheckRunId(end.runId));
        }
        FindRunKeys(*m_db, ids, keys);
    }
    const auto key = [&](const std::string& runId) {
        const std::string id = CheckRunId(runId);
        auto found = keys.find(id);
        if (found == keys.end()) {
            found = keys.emplace(id, RunKey(id)).first;
        }
        return found->second;
    };
    std::vector<DbValue> samples;
    samples.reserve(batch.samples.size() * 10);
    for (const Sample& sample : batch.samples) {
        for (DbValue& value :
             std::array{Int(key(sample.runId)), Int(sample.report), Int(sample.channel), Int(sample.offsetMs),
                        OptReal(sample.rssi), OptReal(sample.snr), Text(sample.multipath), Text(sample.valid),
                        Text(sample.pilot), Text(sample.stereo)}) {
            samples.push_back(std::move(value));
        }
    }
    counts.samples += InsertRows(
        *m_db, "INSERT INTO sample (run, report, channel, offset_ms, rssi, snr, multipath, valid, pilot, stereo)", 10,
        samples);
    std::vector<DbValue> channels;
    std::vector<DbValue> limits;
    for (const RunEnd& end : batch.ends) {
        const std::int64_t run = key(end.runId);
        for (const ChannelResult& c : end.channels) {
            for (DbValue& value : std::array{Int(run), Int(c.channel), OptReal(c.freqKhz), OptReal(c.rssiMean),
                                             OptReal(c.rssiMeanMin), OptReal(c.rssiMeanMax), OptReal(c.snrMean),
                                             OptReal(c.snrMeanMin), OptReal(c.snrMeanMax), OptReal(c.worstMultipath),
                                             Text(c.valid), Text(c.pilot), Text(c.stereo), Text(JsonTexts(c.faults))}) {
                channels.push_back(std::move(value));
            }
            for (const LimitResult& limit : c.limits) {
                for (DbValue& value : std::array{Int(run), Int(c.channel), Text(limit.limit), Int(limit.passed),
                                                 OptReal(limit.worst), Text(limit.worstText)}) {
                    limits.push_back(std::move(value));
                }
            }
        }
    }
    InsertRows(*m_db,
               "INSERT INTO channel_result (run, channel, freq_khz, rssi_mean, rssi_mean_min, rssi_mean_max, "
               "snr_mean, snr_mean_min, snr_mean_max, worst_multipath, valid, pilot, stereo, faults)",
               14, channels);
    InsertRows(*m_db, "INSERT INTO limit_result (run, channel, limit_name, passed, worst, worst_text)", 6, limits);
    // The outcome last: once it is set, the run's rows never change or grow.
    for (const RunEnd& end : batch.ends) {
        const std::array values = {
            Int(key(end.runId)),
            Millis(end.ended),
            Text(std::string(OutcomeName(end.outcome))),
            Int(end.interrupted ? 1 : 0),
            Text(JsonTexts(end.reasons)),
        };
        counts.ends += m_db->Execute(
            "UPDATE run SET ended_ms = $2, outcome = $3, interrupted = $4, reasons = $5 "
            "WHERE id = $1 AND outcome IS NULL",
            values);
    }
    transaction.Commit();
    return counts;
}

std::vector<StoredRun> Store::Runs(const RunFilter& filter)
{
    const FilterSql where = Where(filter);
    const std::string sql =
        "SELECT r.run_uuid, r.station, r.operator, r.unit_address, r.unit_id, r.firmware_code, r.firmware_line, "
        "r.software_version, r.window_length, l.limits, r.limits_hash, r.started_ms, r.sample_policy, "
        "r.ended_ms, r.outcome, r.interrupted, r.reasons, "
        "CASE WHEN r.unit_id IS NULL THEN NULL ELSE 1 + (SELECT COUNT(*) FROM run e WHERE e.unit_id = r.unit_id "
        "AND (e.started_ms < r.started_ms OR (e.started_ms = r.started_ms AND e.run_uuid < r.run_uuid))) END "
        "FROM run r JOIN limit_set l ON l.hash = r.limits_hash" +
        where.where + " ORDER BY r.started_ms, r.run_uuid";
    std::vector<StoredRun> runs;
    for (const DbRow& row : m_db->Query(sql, where.params)) {
        StoredRun run;
        RunStart& s = run.start;
        s.runId = row[0].Text();
        s.station = row[1].Text();
        s.operatorName = row[2].Text();
        s.unitAddress = row[3].Text();
        if (!row[4].Null()) {
            s.unit = UnitIdentity{row[4].Text(), row[5].OptInt(), row[6].Text()};
        }
        s.softwareVersion = row[7].Text();
        s.window = static_cast<int>(row[8].Int());
        s.limits = nlohmann::json::parse(row[9].Text());
        run.limitsHash = row[10].Text();
        s.started = UtcTime{std::chrono::milliseconds{row[11].Int()}};
        s.samples = ParseSamplePolicy(row[12].Text()).value_or(SamplePolicy::All);
        if (!row[14].Null()) {
            RunEnd end;
            end.runId = s.runId;
            end.ended = UtcTime{std::chrono::milliseconds{row[13].Int()}};
            end.outcome = ParseOutcome(row[14].Text()).value_or(Outcome::Incomplete);
            end.interrupted = row[15].Int() != 0;
            end.reasons = TextsFromJson(row[16].Text());
            run.end = std::move(end);
        }
        if (!row[17].Null()) {
            run.attempt = static_cast<int>(row[17].Int());
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

std::vector<ChannelResult> Store::ChannelResults(const std::string& runId)
{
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
    const FilterSql where = Where(filter);
    const std::string sql =
        "SELECT r.run_uuid, s.report, s.channel, s.offset_ms, s.rssi, s.snr, s.multipath, s.valid, s.pilot, "
        "s.stereo FROM run r JOIN sample s ON s.run = r.id" +
        where.where + " ORDER BY r.started_ms, r.run_uuid, s.report, s.channel";
    for (const DbRow& row : m_db->Query(sql, where.params)) {
        Sample sample;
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
        each(sample);
    }
}

}  // namespace qm462::results
