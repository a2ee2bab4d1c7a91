/*
 * Writes one batch of run records (starts, unit identities, samples and ends) to the SQL store. A
 * batch sent again, or racing another writer, adds only what is missing, and a run whose records
 * disagree with what is stored is refused. WriteBatch runs one Attempt. Its Run reads the runs the
 * batch names, then writes starts, units, samples and ends in that order, and each step reads back
 * and compares whatever was already there. m_known holds each run's stored or newly written state,
 * and a run's key comes only from a read-back. A run's first refusal is recorded, and every later
 * record of that run is skipped, as are runs in leftOut.
 */
#include "results/batch_write.hpp"

#include <map>
#include <span>

#include <nlohmann/json.hpp>

#include "results/limits_hash.hpp"
#include "results/run_compare.hpp"

namespace qm462::results {
namespace {

// Converters between model values and query parameters: times are stored as whole milliseconds
// since the epoch, and a missing optional real becomes a null parameter.
DbValue Text(const std::string& text) { return DbValue{text}; }
DbValue Int(std::int64_t value) { return DbValue{value}; }
DbValue Millis(UtcTime time) { return DbValue{std::int64_t{time.time_since_epoch().count()}}; }
DbValue OptReal(const std::optional<double>& value) { return value ? DbValue{*value} : DbValue{}; }
UtcTime Time(const DbField& field) { return UtcTime{std::chrono::milliseconds{field.Int()}}; }

// List columns such as faults and reasons hold a JSON array of strings.
std::string JsonTexts(const std::vector<std::string>& texts) { return nlohmann::json(texts).dump(); }

std::vector<std::string> TextsFromJson(const std::string& text)
{
    // An empty column reads as an empty list without being parsed.
    if (text.empty()) {
        return {};
    }
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

// Up to 64 rows per statement (then 32, 16, ... for the rest): a round trip
// per statement rather than per row, and only seven statement texts to
// prepare. The same chunks serve the reads by run.
constexpr std::size_t kRowsPerStatement = 64;

// Hands out (first, count) ranges, taking as many full 64s as fit and then at most one of each
// smaller power of two, so every row is covered exactly once. For example, 100 rows give (0,64),
// (64,32), (96,4). A count of zero makes no call.
template <typename Each>
void InChunks(std::size_t count, Each each)
{
    std::size_t done = 0;
    for (std::size_t chunk = kRowsPerStatement; chunk > 0; chunk /= 2) {
        for (; count - done >= chunk; done += chunk) {
            each(done, chunk);
        }
    }
}

// Parameter groups for a multi-row VALUES list. Width 3 and rows 2 give "($1, $2, $3), ($4, $5,
// $6)", numbered straight through, so $k binds value k-1 of the chunk's slice.
std::string Placeholders(std::size_t width, std::size_t rows)
{
    std::string sql;
    std::size_t parameter = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (std::size_t column = 0; column < width; ++column) {
            sql += (column == 0 ? "$" : ", $") + std::to_string(++parameter);
        }
        sql += ')';
    }
    return sql;
}

// `values` holds the rows one after another, `width` values each. Calls
// short(first, count) for each statement that inserted fewer rows than it
// sent (some were there already). Returns the rows inserted.
template <typename Short>
std::size_t InsertRows(DbConnection& db, std::string_view head, std::size_t width, std::span<const DbValue> values,
                       Short onShort)
{
    std::size_t inserted = 0;
    // The row count is values.size() / width, so values must hold whole rows. Each chunk binds
    // only its own slice of count*width values, matching placeholders numbered from $1.
    InChunks(values.size() / width, [&](std::size_t first, std::size_t count) {
        const std::string sql = std::string(head) + " VALUES " + Placeholders(width, count) + " ON CONFLICT DO NOTHING";
        const std::size_t n = db.Execute(sql, values.subspan(first * width, count * width));
        inserted += n;
        // ON CONFLICT DO NOTHING drops a colliding row without an error, so a short count is the
        // only sign. It tells which chunk held the collision, not which rows.
        if (n < count) {
            onShort(first, count);
        }
    });
    return inserted;
}

// Rows of `sql` + " IN (...)" for these values, 64 at a time.
template <typename Each>
void QueryIn(DbConnection& db, const std::string& sql, const std::vector<DbValue>& values, Each each)
{
    // Each chunk numbers its placeholders from $1 again because it binds only its own slice; an
    // empty list sends no query and yields no rows.
    InChunks(values.size(), [&](std::size_t first, std::size_t count) {
        std::string text = sql + " IN (";
        for (std::size_t i = 1; i <= count; ++i) {
            text += (i == 1 ? "$" : ", $") + std::to_string(i);
        }
        text += ')';
        for (const DbRow& row : db.Query(text, std::span<const DbValue>(values).subspan(first, count))) {
            each(row);
        }
    });
}

// A run as the store holds it, or as this batch has written it so far.
struct KnownRun {
    std::int64_t key = 0;  // 0: not written yet
    RunStart start;        // without limits: they are compared by hash
    std::string limitsHash;
    std::optional<RunEnd> end;  // with its channel results once read
    bool endedBefore = false;   // the stored run had its outcome before this batch
    // Set once end->channels holds the stored rows, or what this batch wrote, so ReadChannels is
    // not asked for this run again.
    bool channelsRead = false;
};

void ReadRuns(DbConnection& db, const std::vector<DbValue>& ids, bool endedBefore,
              std::map<std::string, KnownRun>& known)
{
    // Columns are read by position, so the SELECT list and the row indexes below must change
    // together. Each run found replaces any entry with the same id in known, and ids missing from
    // the store leave known as it was.
    QueryIn(db,
            "SELECT run_uuid, id, station, operator, unit_address, unit_id, firmware_code, firmware_line, "
            "software_version, window_length, limits_hash, started_ms, sample_policy, ended_ms, outcome, "
            "interrupted, reasons, timeout_ms FROM run WHERE run_uuid",
            ids, [&](const DbRow& row) {
                KnownRun run;
                run.key = row[1].Int();
                RunStart& s = run.start;
                s.runId = CheckRunId(row[0].Text());
                s.station = row[2].Text();
                s.operatorName = row[3].Text();
                s.unitAddress = row[4].Text();
                // A NULL unit_id means the run has no unit identity yet.
                if (!row[5].Null()) {
                    s.unit = UnitIdentity{row[5].Text(), row[6].OptInt(), row[7].Text()};
                }
                s.softwareVersion = row[8].Text();
                s.window = static_cast<int>(row[9].Int());
                run.limitsHash = row[10].Text();
                s.started = Time(row[11]);
                // An unknown policy name reads as SamplePolicy::All rather than failing the read.
                s.samples = ParseSamplePolicy(row[12].Text()).value_or(SamplePolicy::All);
                s.timeoutMs = row[17].OptInt();
                // A NULL outcome means the run has not ended, so it gets no end.
                if (!row[14].Null()) {
                    RunEnd end;
                    end.runId = s.runId;
                    end.ended = Time(row[13]);
                    // An unknown outcome name reads as Outcome::Incomplete.
                    end.outcome = ParseOutcome(row[14].Text()).value_or(Outcome::Incomplete);
                    end.interrupted = row[15].Int() != 0;
                    end.reasons = TextsFromJson(row[16].Text());
                    run.end = std::move(end);
                    run.endedBefore = endedBefore;
                }
                known[s.runId] = std::move(run);
            });
}

// The stored channel results of these runs (by their keys) into their ends.
void ReadChannels(DbConnection& db, const std::vector<KnownRun*>& runs)
{
    std::vector<DbValue> keys;
    std::map<std::int64_t, KnownRun*> byKey;
    // Each run's end must be engaged. Clearing its channels first leaves it holding exactly the
    // stored rows once both queries have run.
    for (KnownRun* run : runs) {
        run->end->channels.clear();
        run->channelsRead = true;
        keys.push_back(Int(run->key));
        byKey[run->key] = run;
    }
    QueryIn(db,
            "SELECT run, channel, freq_khz, rssi_mean, rssi_mean_min, rssi_mean_max, snr_mean, snr_mean_min, "
            "snr_mean_max, worst_multipath, valid, pilot, stereo, faults FROM channel_result WHERE run",
            keys, [&](const DbRow& row) {
                ChannelResult c;
                c.channel = static_cast<int>(row[1].Int());
                c.freqKhz = row[2].OptReal();
                c.rssiMean = row[3].OptReal();
                c.rssiMeanMin = row[4].OptReal();
                c.rssiMeanMax = row[5].OptReal();
                c.snrMean = row[6].OptReal();
                c.snrMeanMin = row[7].OptReal();
                c.snrMeanMax = row[8].OptReal();
                c.worstMultipath = row[9].OptReal();
                c.valid = row[10].Text();
                c.pilot = row[11].Text();
                c.stereo = row[12].Text();
                c.faults = TextsFromJson(row[13].Text());
                // Rows come back only for the keys asked, so each finds its run in byKey.
                byKey.at(row[0].Int())->end->channels.push_back(std::move(c));
            });
    // Limit rows attach to the channel entries already read, so this query must follow the channel
    // query; a limit whose channel has no channel row is dropped.
    QueryIn(db, "SELECT run, channel, limit_name, passed, worst, worst_text FROM limit_result WHERE run", keys,
            [&](const DbRow& row) {
        const int channel = static_cast<int>(row[1].Int());
        for (ChannelResult& c : byKey.at(row[0].Int())->end->channels) {
            if (c.channel == channel) {
                c.limits.push_back({row[2].Text(), row[3].Int() != 0, row[4].OptReal(), row[5].Text()});
            }
        }
    });
}

using SampleKey = std::tuple<std::int64_t, int, int>;  // run, report, channel

void ReadSamples(DbConnection& db, const std::set<std::int64_t>& runs, std::map<SampleKey, Sample>& stored)
{
    const std::vector<DbValue> keys(runs.begin(), runs.end());
    QueryIn(db,
            "SELECT run, report, channel, offset_ms, rssi, snr, multipath, valid, pilot, stereo FROM sample "
            "WHERE run",
            keys, [&](const DbRow& row) {
                Sample s;
                s.report = static_cast<int>(row[1].Int());
                s.channel = static_cast<int>(row[2].Int());
                s.offsetMs = row[3].Int();
                s.rssi = row[4].OptReal();
                s.snr = row[5].OptReal();
                s.multipath = row[6].Text();
                s.valid = row[7].Text();
                s.pilot = row[8].Text();
                s.stereo = row[9].Text();
                // A later row with the same run, report and channel replaces an earlier one.
                stored[{row[0].Int(), s.report, s.channel}] = std::move(s);
            });
}

// The state of one WriteBatch call. It is used once, because Run moves its result out.
class Attempt {
public:
    Attempt(DbConnection& db, const RunBatch& batch, const std::set<std::string>& leftOut)
        : m_db(db), m_batch(batch), m_leftOut(leftOut)
    {}

    BatchAttempt Run()
    {
        // The order matters. ReadStored fills m_known before any write. Starts give runs their
        // keys before units, samples and ends look them up. Units come before ends because a unit
        // is only written to a run that has no outcome yet.
        ReadStored();
        WriteStarts();
        WriteUnits();
        WriteSamples();
        WriteEnds();
        return std::move(m_result);
    }

private:
    bool Skipped(const std::string& runId) const { return m_leftOut.contains(runId) || m_refused.contains(runId); }

    void Refuse(const std::string& runId, RecordKind kind, std::size_t index, Refusal reason, std::string why)
    {
        // Only a run's first refusal is reported; entering it in m_refused also makes every later
        // step skip that run's records.
        if (m_refused.insert(runId).second) {
            m_result.refused.push_back({runId, {kind, index}, reason, std::move(why)});
        }
    }

    // The run a unit, sample or end belongs to; none (and refused) without its run line.
    KnownRun* Find(const std::string& runId, RecordKind kind, std::size_t index)
    {
        const auto found = m_known.find(runId);
        // Key 0 means the run had no start line, or its start was sent in this batch but its row
        // was not found on read-back.
        if (found == m_known.end() || found->second.key == 0) {
            Refuse(runId, kind, index, Refusal::NoRunLine, "no run line, in the batch or the store");
            return nullptr;
        }
        return &found->second;
    }

    void ReadStored()
    {
        // One read covers every run the batch mentions, deduplicated by the set. Left-out runs are
        // not read, and runs not yet stored stay absent from m_known.
        std::set<std::string> ids;
        const auto add = [&](const std::string& id) {
            if (!m_leftOut.contains(id)) {
                ids.insert(id);
            }
        };
        for (const RunStart& s : m_batch.starts) {
            add(s.runId);
        }
        for (const auto& [id, unit] : m_batch.units) {
            add(id);
        }
        for (const Sample& s : m_batch.samples) {
            add(s.runId);
        }
        for (const RunEnd& e : m_batch.ends) {
            add(e.runId);
        }
        ReadRuns(m_db, {ids.begin(), ids.end()}, true, m_known);
    }

    void WriteStarts()
    {
        std::set<std::string> limitSets;
        std::vector<DbValue> rows;
        std::vector<DbValue> fresh;
        for (std::size_t i = 0; i < m_batch.starts.size(); ++i) {
            const RunStart& start = m_batch.starts[i];
            if (Skipped(start.runId)) {
                continue;
            }
            const std::string hash = LimitsHash(start.limits);
            const auto known = m_known.find(start.runId);
            if (known != m_known.end()) {
                // Stored before, or an earlier line of this batch: compared, never written again.
                if (auto why = StartDiffers(start, hash, known->second.start, known->second.limitsHash)) {
                    Refuse(start.runId, RecordKind::Start, i, Refusal::Conflict, std::move(*why));
                } else if (start.unit) {
                    m_units.push_back({start.runId, &*start.unit, {RecordKind::Start, i}});
                }
                continue;
            }
            // Each distinct limits set is inserted once per batch, keyed by its hash; a set
            // already stored is kept as it is.
            if (limitSets.insert(hash).second) {
                const std::array limitSet = {Text(hash), Text(CanonicalJson(start.limits))};
                m_db.Execute("INSERT INTO limit_set (hash, limits) VALUES ($1, $2) ON CONFLICT DO NOTHING", limitSet);
            }
            // Thirteen values in the column order of the INSERT below; the optional unit fields
            // and the timeout become NULL.
            for (DbValue& value :
                 std::array{Text(start.runId), Text(start.station), Text(start.operatorName), Text(start.unitAddress),
                            start.unit ? Text(start.unit->unitId) : DbValue{},
                            start.unit && start.unit->firmwareCode ? Int(*start.unit->firmwareCode) : DbValue{},
                            start.unit ? Text(start.unit->firmwareLine) : DbValue{}, Text(start.softwareVersion),
                            Int(start.window), Text(hash), Millis(start.started),
                            Text(std::string(SamplePolicyName(start.samples))),
                            start.timeoutMs ? Int(*start.timeoutMs) : DbValue{}}) {
                rows.push_back(std::move(value));
            }
            // Entered with key 0 and blank limits. A later start line for the same run is then
            // compared by hash in the branch above, but Find refuses the run until the read-back
            // supplies its key.
            KnownRun& run = m_known[start.runId];
            run.start = start;
            run.start.limits = nlohmann::json::object();
            run.limitsHash = hash;
            m_firstLine[start.runId] = i;
            fresh.push_back(Text(start.runId));
        }
        // The short callback does nothing, because every fresh run is read back and compared below
        // whether or not its insert took.
        m_result.added.runs += InsertRows(
            m_db,
            "INSERT INTO run (run_uuid, station, operator, unit_address, unit_id, firmware_code, firmware_line, "
            "software_version, window_length, limits_hash, started_ms, sample_policy, timeout_ms)",
            13, rows, [](std::size_t, std::size_t) {});
        // Their keys; a run another writer stored meanwhile comes back as it
        // holds it, and is compared like any stored run.
        std::map<std::string, KnownRun> written;
        ReadRuns(m_db, fresh, true, written);
        for (auto& [id, stored] : written) {
            KnownRun& mine = m_known.at(id);
            const std::size_t line = m_firstLine.at(id);
            const RunStart& sent = m_batch.starts[line];
            // Compares what this run's first start line sent with the stored row. When both have a
            // unit, the units must match; when only the sent line has one, it is queued to be
            // filled in.
            if (auto why = StartDiffers(sent, mine.limitsHash, stored.start, stored.limitsHash)) {
                Refuse(id, RecordKind::Start, line, Refusal::Conflict, std::move(*why));
            } else if (sent.unit && stored.start.unit) {
                if (auto unitWhy = UnitDiffers(*sent.unit, *stored.start.unit)) {
                    Refuse(id, RecordKind::Start, line, Refusal::Conflict, std::move(*unitWhy));
                }
            } else if (sent.unit) {
                m_units.push_back({id, &*sent.unit, {RecordKind::Start, line}});
            }
            // Taking the stored state gives the run its key, so Find accepts it from here on.
            mine = std::move(stored);
        }
    }

    void WriteUnits()
    {
        // Unit lines are appended after the units taken from starts, so those are handled first; a
        // second identity for the same run is then compared with the first.
        for (std::size_t i = 0; i < m_batch.units.size(); ++i) {
            m_units.push_back({m_batch.units[i].first, &m_batch.units[i].second, {RecordKind::Unit, i}});
        }
        for (const PendingUnit& pending : m_units) {
            if (Skipped(pending.runId)) {
                continue;
            }
            KnownRun* run = Find(pending.runId, pending.record.kind, pending.record.index);
            if (!run) {
                continue;
            }
            const UnitIdentity& unit = *pending.unit;
            // Only a run with neither a unit nor an outcome can take a unit. The UPDATE repeats
            // both conditions so that a row another writer has changed since the read is left
            // alone.
            if (!run->start.unit && !run->end) {
                const std::array values = {Text(pending.runId), Text(unit.unitId),
                                           unit.firmwareCode ? Int(*unit.firmwareCode) : DbValue{},
                                           Text(unit.firmwareLine)};
                if (m_db.Execute("UPDATE run SET unit_id = $2, firmware_code = $3, firmware_line = $4 "
                                 "WHERE run_uuid = $1 AND unit_id IS NULL AND outcome IS NULL",
                                 values) == 1) {
                    ++m_result.added.units;
                    run->start.unit = unit;
                    continue;
                }
                // Another writer was first: compare with what it wrote.
                std::map<std::string, KnownRun> now;
                // Zero rows were updated, so the run is read again and the sent unit is compared
                // with what the run now holds.
                ReadRuns(m_db, {Text(pending.runId)}, true, now);
                *run = std::move(now.at(pending.runId));
            }
            // A run that still has no unit here has ended, and an ended run takes no unit, so the
            // sent unit conflicts.
            const auto why = run->start.unit ? UnitDiffers(unit, *run->start.unit)
                                             : std::optional("unit_id " + nlohmann::json(unit.unitId).dump() +
                                                             " differs from the stored none (the run has ended)");
            if (why) {
                Refuse(pending.runId, pending.record.kind, pending.record.index, Refusal::Conflict, *why);
            }
        }
    }

    void WriteSamples()
    {
        std::vector<DbValue> rows;
        std::set<std::int64_t> compare;  // runs whose samples are read back
        for (std::size_t i = 0; i < m_batch.samples.size(); ++i) {
            const Sample& sample = m_batch.samples[i];
            if (Skipped(sample.runId)) {
                continue;
            }
            KnownRun* run = Find(sample.runId, RecordKind::Sample, i);
            if (!run) {
                continue;
            }
            // Samples of a run that ended before this batch are never inserted, only checked
            // against the stored ones.
            if (run->endedBefore) {
                compare.insert(run->key);
                continue;
            }
            for (DbValue& value :
                 std::array{Int(run->key), Int(sample.report), Int(sample.channel), Int(sample.offsetMs),
                            OptReal(sample.rssi), OptReal(sample.snr), Text(sample.multipath), Text(sample.valid),
                            Text(sample.pilot), Text(sample.stereo)}) {
                rows.push_back(std::move(value));
            }
        }
        m_result.added.samples += InsertRows(
            m_db, "INSERT INTO sample (run, report, channel, offset_ms, rssi, snr, multipath, valid, pilot, stereo)",
            10, rows, [&](std::size_t first, std::size_t count) {
                for (std::size_t row = first; row < first + count; ++row) {
                    compare.insert(std::get<std::int64_t>(rows[row * 10]));
                }
            });
        if (compare.empty()) {
            return;
        }
        std::map<SampleKey, Sample> stored;
        ReadSamples(m_db, compare, stored);
        // Every non-skipped sample of a compared run must be stored with the same values. Fresh
        // rows from a short chunk are found too and compare equal.
        for (std::size_t i = 0; i < m_batch.samples.size(); ++i) {
            const Sample& sample = m_batch.samples[i];
            if (Skipped(sample.runId)) {
                continue;
            }
            const KnownRun& run = m_known.at(sample.runId);
            if (!compare.contains(run.key)) {
                continue;
            }
            const auto found = stored.find({run.key, sample.report, sample.channel});
            if (found == stored.end()) {
                Refuse(sample.runId, RecordKind::Sample, i, Refusal::Conflict,
                       "sample report " + std::to_string(sample.report) + " channel " + std::to_string(sample.channel) +
                           " is not among the stored samples of the ended run");
            } else if (auto why = SampleDiffers(sample, found->second)) {
                Refuse(sample.runId, RecordKind::Sample, i, Refusal::Conflict, std::move(*why));
            }
        }
    }

    void WriteEnds()
    {
        std::vector<DbValue> channels;
        std::vector<DbValue> limits;
        std::vector<std::size_t> finishing;  // ends that set their run's outcome
        std::vector<std::size_t> compared;   // ends compared with what the store holds
        std::set<std::string> first;         // runs this batch finishes
        std::set<std::int64_t> reread;       // runs whose rows were there already
        for (std::size_t i = 0; i < m_batch.ends.size(); ++i) {
            const RunEnd& end = m_batch.ends[i];
            if (Skipped(end.runId)) {
                continue;
            }
            KnownRun* run = Find(end.runId, RecordKind::End, i);
            if (!run) {
                continue;
            }
            // An end for a run that is already finished, in the store or by an earlier end in this
            // batch, is only compared; a second end for the same run is thus checked against the
            // first.
            if (run->end || first.contains(end.runId)) {
                compared.push_back(i);
                continue;
            }
            first.insert(end.runId);
            finishing.push_back(i);
            // Channel and limit rows are queued here and inserted before the UPDATE that sets the
            // run's outcome.
            for (const ChannelResult& c : end.channels) {
                for (DbValue& value :
                     std::array{Int(run->key), Int(c.channel), OptReal(c.freqKhz), OptReal(c.rssiMean),
                                OptReal(c.rssiMeanMin), OptReal(c.rssiMeanMax), OptReal(c.snrMean),
                                OptReal(c.snrMeanMin), OptReal(c.snrMeanMax), OptReal(c.worstMultipath), Text(c.valid),
                                Text(c.pilot), Text(c.stereo), Text(JsonTexts(c.faults))}) {
                    channels.push_back(std::move(value));
                }
                for (const LimitResult& limit : c.limits) {
                    for (DbValue& value : std::array{Int(run->key), Int(c.channel), Text(limit.limit),
                                                     Int(limit.passed), OptReal(limit.worst), Text(limit.worstText)}) {
                        limits.push_back(std::move(value));
                    }
                }
            }
        }
        // Builds an onShort callback that records the run key of each row in a short chunk, taking
        // the first value of each row of the given width.
        const auto shortRows = [&](const std::vector<DbValue>& rows, std::size_t width) {
            return [&rows, width, &reread](std::size_t from, std::size_t count) {
                for (std::size_t row = from; row < from + count; ++row) {
                    reread.insert(std::get<std::int64_t>(rows[row * width]));
                }
            };
        };
        InsertRows(m_db,
                   "INSERT INTO channel_result (run, channel, freq_khz, rssi_mean, rssi_mean_min, rssi_mean_max, "
                   "snr_mean, snr_mean_min, snr_mean_max, worst_multipath, valid, pilot, stereo, faults)",
                   14, channels, shortRows(channels, 14));
        InsertRows(m_db, "INSERT INTO limit_result (run, channel, limit_name, passed, worst, worst_text)", 6, limits,
                   shortRows(limits, 6));
        // Results that were there already (a run that had them without its
        // outcome): the end must say the same of them.
        for (const std::size_t i : finishing) {
            const RunEnd& end = m_batch.ends[i];
            if (reread.contains(m_known.at(end.runId).key)) {
                RunEnd sent = end;
                KnownRun& run = m_known.at(end.runId);
                run.end = end;
                ReadChannels(m_db, {&run});
                if (auto why = EndDiffers(sent, *run.end)) {
                    Refuse(end.runId, RecordKind::End, i, Refusal::Conflict, std::move(*why));
                }
                run.end.reset();
            }
        }
        for (const std::size_t i : finishing) {
            const RunEnd& end = m_batch.ends[i];
            // Ends refused by the comparison above are skipped and never set the outcome.
            if (Skipped(end.runId)) {
                continue;
            }
            KnownRun& run = m_known.at(end.runId);
            const std::array values = {Int(run.key), Millis(end.ended), Text(std::string(OutcomeName(end.outcome))),
                                       Int(end.interrupted ? 1 : 0), Text(JsonTexts(end.reasons))};
            // outcome IS NULL lets this update take only once. One row means this batch finished
            // the run, so its end and channels are exactly what was sent.
            if (m_db.Execute("UPDATE run SET ended_ms = $2, outcome = $3, interrupted = $4, reasons = $5 "
                             "WHERE id = $1 AND outcome IS NULL",
                             values) == 1) {
                ++m_result.added.ends;
                run.end = end;
                run.channelsRead = true;
            } else {
                // Another writer finished it meanwhile.
                std::map<std::string, KnownRun> now;
                ReadRuns(m_db, {Text(end.runId)}, true, now);
                run = std::move(now.at(end.runId));
                compared.push_back(i);
            }
        }
        std::vector<KnownRun*> unread;
        for (const std::size_t i : compared) {
            KnownRun& run = m_known.at(m_batch.ends[i].runId);
            // Runs whose end came from the store have not had their channels read yet; a run sent
            // twice is read only once.
            if (run.end && !run.channelsRead) {
                unread.push_back(&run);
                run.channelsRead = true;  // once, though sent twice
            }
        }
        if (!unread.empty()) {
            ReadChannels(m_db, unread);
        }
        for (const std::size_t i : compared) {
            const RunEnd& end = m_batch.ends[i];
            if (Skipped(end.runId)) {
                continue;
            }
            // The end compared with comes from the store, from an earlier end in this batch, or
            // from the re-read after another writer finished the run.
            if (auto why = EndDiffers(end, *m_known.at(end.runId).end)) {
                Refuse(end.runId, RecordKind::End, i, Refusal::Conflict, std::move(*why));
            }
        }
    }

    // A unit waiting for WriteUnits. unit points into the batch, at a start's unit or a unit line,
    // and record names the line to cite in a refusal.
    struct PendingUnit {
        std::string runId;
        const UnitIdentity* unit;
        RecordRef record;
    };

    DbConnection& m_db;
    const RunBatch& m_batch;
    const std::set<std::string>& m_leftOut;
    // Keyed by run id. Holds stored runs and runs written by this batch, with key 0 until they are
    // read back.
    std::map<std::string, KnownRun> m_known;
    std::map<std::string, std::size_t> m_firstLine;  // the start that made a run in this batch
    std::vector<PendingUnit> m_units;
    std::set<std::string> m_refused;
    BatchAttempt m_result;
};

}  // namespace

BatchAttempt WriteBatch(DbConnection& db, const RunBatch& batch, const std::set<std::string>& leftOut)
{
    // Each call makes a fresh Attempt; leftOut names runs whose records are ignored entirely.
    return Attempt(db, batch, leftOut).Run();
}

}  // namespace qm462::results
