/*
 * Buffers the records of test runs from the calling threads and writes them to a Store from one
 * worker thread, falling back to an outbox of files when the store cannot be reached. Begin,
 * Identify, Add, End and Live only check and queue their input under m_mutex. Loop wakes once per
 * flush period, at a run's end, at Finish, or when a live row falls due. Each turn it applies the
 * sample policy, sends each run either to the store or behind its earlier outbox records, forwards
 * the outbox files, and marks running runs as alive. Finish gives the worker a grace period to
 * store everything, cuts off a PostgreSQL statement that runs past it, and returns a report of
 * what was stored, what was left behind, and where.
 */
#include "results/store_writer.hpp"

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "results/live_state.hpp"
#include "results/pg_connection.hpp"

namespace qm462::results {
namespace {

using Clock = std::chrono::steady_clock;

// Past the grace, a statement under way gets this long before it is cut off.
constexpr std::chrono::milliseconds kCutOffMargin{300};

// The records of a batch, split by run, each run's in the store's order.
std::map<std::string, RunBatch> ByRun(RunBatch&& batch)
{
    // A std::map keys the runs by run id. Within each run, starts, units, samples and ends keep
    // their order. The moved-from batch is reset so nothing half-moved is used again.
    std::map<std::string, RunBatch> runs;
    for (RunStart& start : batch.starts) {
        runs[start.runId].starts.push_back(std::move(start));
    }
    for (auto& unit : batch.units) {
        runs[unit.first].units.push_back(std::move(unit));
    }
    for (Sample& sample : batch.samples) {
        runs[sample.runId].samples.push_back(std::move(sample));
    }
    for (RunEnd& end : batch.ends) {
        runs[end.runId].ends.push_back(std::move(end));
    }
    batch = RunBatch{};
    return runs;
}

}  // namespace

// An SQLite store keeps its outbox beside its file. A PostgreSQL store keeps it under
// XDG_DATA_HOME, then ~/.local/share, then the current folder, in a folder named after `place`,
// for example ".../qm462/outbox/postgresql-qa@db-5432-qa".
std::filesystem::path DefaultOutbox(const StoreTarget& store)
{
    if (store.backend == Backend::Sqlite) {
        return std::filesystem::path(store.location + ".outbox");
    }
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        return std::filesystem::path(data) / "qm462" / "outbox" / store.place;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share" / "qm462" / "outbox" / store.place;
    }
    return std::filesystem::current_path() / "qm462-outbox" / store.place;
}

StoreWriter::StoreWriter(WriterOptions options)
    : m_options(std::move(options)),
      m_outbox(m_options.outbox, OutboxOwner{m_options.store.place, m_options.store.shown}),
      m_thread([this] { Loop(); })
{}

StoreWriter::~StoreWriter()
{
    // A writer destroyed without a call to Finish gets no grace: one last turn is made, then it
    // stops.
    if (m_thread.joinable()) {
        Finish(std::chrono::milliseconds{0});
    }
}

void StoreWriter::Begin(RunStart start)
{
    // The writer's own sample policy replaces any policy the caller set, so TakeQueued can hold
    // samples by it. m_known maps each run id to whether its end was queued.
    start.runId = CheckRunId(start.runId);
    start.samples = m_options.samples;
    Validate(start);
    const std::lock_guard lock(m_mutex);
    if (m_finishing) {
        throw std::logic_error("the store writer has finished");
    }
    if (!m_known.emplace(start.runId, false).second) {
        throw std::logic_error("run " + start.runId + " was begun before");
    }
    m_queue.starts.push_back(std::move(start));
}

void StoreWriter::Identify(const std::string& runId, UnitIdentity unit)
{
    const std::string id = CheckRunId(runId);
    Validate(id, unit);
    const std::lock_guard lock(m_mutex);
    const auto known = m_known.find(id);
    // Refused when the run was never begun, has already ended, or Finish has begun, so every
    // sample and end in the queue has a start before it.
    if (m_finishing || known == m_known.end() || known->second) {
        throw std::logic_error("run " + id + " is not being written");
    }
    m_queue.units.emplace_back(id, std::move(unit));
}

void StoreWriter::Add(Sample sample)
{
    sample.runId = CheckRunId(sample.runId);
    Validate(sample);
    const std::lock_guard lock(m_mutex);
    const auto known = m_known.find(sample.runId);
    if (m_finishing || known == m_known.end() || known->second) {
        throw std::logic_error("run " + sample.runId + " is not being written");
    }
    m_queue.samples.push_back(std::move(sample));
}

void StoreWriter::End(RunEnd end)
{
    end.runId = CheckRunId(end.runId);
    Validate(end);
    const std::lock_guard lock(m_mutex);
    const auto known = m_known.find(end.runId);
    if (m_finishing || known == m_known.end() || known->second) {
        throw std::logic_error("run " + end.runId + " is not being written");
    }
    known->second = true;
    m_queue.ends.push_back(std::move(end));
    m_wake.notify_one();  // the verdict goes out now, not at the next flush
}

void StoreWriter::Live(LiveUnit unit)
{
    Validate(unit);
    const bool last = unit.outcome.has_value();
    LiveKey key{unit.station, unit.unitAddress};
    const std::lock_guard lock(m_mutex);
    if (m_finishing) {
        throw std::logic_error("the store writer has finished");
    }
    // Each run's first report: a unit tested again on the address is shown as promptly.
    bool first = false;
    // m_liveReported keeps the last run id seen for each station and address. If run A is followed
    // on the same address by run B, B's first report counts as first and goes out without waiting
    // for pacing.
    if (unit.reports > 0) {
        const auto [at, added] = m_liveReported.try_emplace(key, unit.runId);
        first = added || at->second != unit.runId;
        at->second = unit.runId;
    }
    if (first) {
        m_liveFirst.insert(key);
    }
    // The gathering delay is counted from the oldest row waiting, not the newest.
    if (m_liveQueue.empty()) {
        m_liveQueuedAt = Clock::now();
    }
    m_liveQueue.insert_or_assign(std::move(key), std::move(unit));
    // Any other row is left for the worker to pick up at its deadline. Only a final outcome, a
    // first report or an idle worker needs a wake-up, because an idle worker has no deadline to
    // notice the row.
    if (last || first || m_liveIdle) {
        m_liveIdle = false;
        m_liveWake = true;
        m_wake.notify_one();
    }
}

WriterReport StoreWriter::Finish(std::chrono::milliseconds grace)
{
    {
        const std::lock_guard lock(m_mutex);
        if (!m_thread.joinable() || m_finishing) {
            throw std::logic_error("the store writer has finished");
        }
        m_finishing = true;
        m_graceEnd = Clock::now() + grace;
    }
    m_wake.notify_one();
    {
        std::unique_lock lock(m_mutex);
        // The worker gets the grace period plus 300 ms. If it is still busy, only a PostgreSQL
        // connection can be interrupted, since m_interruptible stays null for SQLite. The call
        // then still waits in join for the worker to return.
        if (!m_ended.wait_until(lock, m_graceEnd + kCutOffMargin, [&] { return m_loopEnded; }) && m_interruptible) {
            m_interruptible->Interrupt();
        }
    }
    m_thread.join();
    const std::lock_guard lock(m_mutex);
    return m_report;
}

WriterStatus StoreWriter::Status() const
{
    const std::lock_guard lock(m_mutex);
    WriterStatus status = m_status;
    status.waiting += m_queue.Size();
    return status;
}

void StoreWriter::Loop()
{
    // The first turn at once: the store is open before the first live rows
    // come, rather than a flush period later.
    Clock::time_point lastTurn = Clock::now() - m_options.flushEvery;
    for (;;) {
        bool finishing = false;
        bool turn = false;
        bool liveNow = false;
        {
            std::unique_lock lock(m_mutex);
            // A turn each flush period; an end or Finish() wakes it early.
            // Live rows that fall due between turns go out on their own.
            const Clock::time_point liveDue = NextLive();
            // The worker counts as idle when no live row is due, the store is connected and no
            // retry wait is running. Live() then has to wake it.
            m_liveIdle = liveDue == Clock::time_point::max() && m_store && Clock::now() >= m_liveRetry;
            m_wake.wait_until(lock, std::min(lastTurn + m_options.flushEvery, liveDue),
                              [&] { return m_finishing || !m_queue.ends.empty() || m_liveWake; });
            m_liveWake = false;
            finishing = m_finishing;
            // A turn runs when finishing, when an end is queued, or once the flush period has
            // passed. A wake-up that is only for live rows writes those rows alone.
            turn = finishing || !m_queue.ends.empty() || Clock::now() >= lastTurn + m_options.flushEvery;
            // A new row wakes the writer to learn when it falls due, which may be later.
            liveNow = Clock::now() >= NextLive();
        }
        if (!turn) {
            if (liveNow) {
                WriteLive(false);
            }
            continue;
        }
        lastTurn = Clock::now();
        if (!finishing) {
            Turn(false);
            continue;
        }
        Clock::time_point graceEnd;
        {
            const std::lock_guard lock(m_mutex);
            graceEnd = m_graceEnd;
        }
        // While finishing, turns repeat every retryEvery until everything is stored or the grace
        // period ends, so a store that comes back late can still take the records.
        for (;;) {
            Turn(true);
            if (NotStored() == 0 || Clock::now() >= graceEnd) {
                break;
            }
            std::unique_lock lock(m_mutex);
            m_wake.wait_until(lock, std::min(graceEnd, Clock::now() + m_options.retryEvery));
            if (Clock::now() >= graceEnd) {
                break;
            }
        }
        // Records left in m_stuck or in the outbox count as not stored. The outbox's share is
        // reported on its own.
        const std::lock_guard lock(m_mutex);
        m_loopEnded = true;
        m_ended.notify_all();
        m_report.notStored = NotStored();
        m_report.allStored = m_report.notStored == 0;
        m_report.inOutbox = 0;
        for (const auto& [id, run] : m_runs) {
            m_report.inOutbox += run.outboxRecords;
        }
        m_report.outbox = m_outbox.Dir();
        m_report.othersForwarded = m_othersForwarded;
        return;
    }
}

void StoreWriter::Turn(bool finishing)
{
    // Records that could not reach the outbox last turn go ahead of newly queued ones, so each run
    // keeps its order.
    RunBatch batch = std::move(m_stuck);
    m_stuck = RunBatch{};
    batch.Append(TakeQueued());
    if (finishing) {
        // A run that never got its verdict keeps its held samples: not a PASS.
        for (auto& [id, run] : m_runs) {
            batch.samples.insert(batch.samples.end(), run.held.begin(), run.held.end());
            run.held.clear();
        }
    }
    Route(std::move(batch));
    // Outbox files are forwarded only over a live connection. When finishing, Connect ignores the
    // retry wait.
    if (m_store || Connect(finishing)) {
        ForwardOutbox();
    }
    // Runs are not marked alive while finishing; their ends or the abandonment rule settle them.
    if (m_store && !finishing) {
        Touch();
    }
    if (finishing) {
        WriteLive(true);
    }
    const std::lock_guard lock(m_mutex);
    m_status.storeUp = m_store != nullptr;
    m_status.waiting = NotStored();
}

RunBatch StoreWriter::TakeQueued()
{
    RunBatch queued;
    {
        const std::lock_guard lock(m_mutex);
        queued = std::move(m_queue);
        m_queue = RunBatch{};
    }
    RunBatch batch;
    batch.units = std::move(queued.units);
    for (RunStart& start : queued.starts) {
        // The run's state is created from its start. Because starts are handled first, m_runs.at
        // finds the run for a sample or end, which Add and End already check is known.
        m_runs[start.runId].start = start;
        batch.starts.push_back(std::move(start));
    }
    for (Sample& sample : queued.samples) {
        RunState& run = m_runs.at(sample.runId);
        // The sample policy decides each sample: All sends it now, Failed holds it until the
        // verdict, and None drops it.
        switch (run.start.samples) {
        case SamplePolicy::All:
            batch.samples.push_back(std::move(sample));
            break;
        case SamplePolicy::Failed:
            run.held.push_back(std::move(sample));
            break;
        case SamplePolicy::None:
            break;
        }
    }
    for (RunEnd& end : queued.ends) {
        RunState& run = m_runs.at(end.runId);
        run.ended = true;
        // Held samples are stored only for a verdict other than PASS. On a PASS they are dropped.
        if (end.outcome != Outcome::Pass) {
            batch.samples.insert(batch.samples.end(), run.held.begin(), run.held.end());
        }
        run.held.clear();
        batch.ends.push_back(std::move(end));
    }
    return batch;
}

void StoreWriter::Route(RunBatch batch)
{
    if (batch.Empty()) {
        return;
    }
    // A run with records in the outbox keeps its order: later records follow them there.
    RunBatch direct;
    RunBatch behind;
    for (auto& [id, records] : ByRun(std::move(batch))) {
        (m_runs.at(id).inOutbox ? behind : direct).Append(std::move(records));
    }
    if (!direct.Empty()) {
        StoreOrOutbox(std::move(direct));
    }
    if (!behind.Empty()) {
        ToOutbox(std::move(behind));
    }
}

bool StoreWriter::Connect(bool now)
{
    if (m_store) {
        return true;
    }
    // After a failure, reconnecting waits until retryEvery has passed, unless `now` is set.
    if (!now && Clock::now() < m_nextConnect) {
        return false;
    }
    {
        // No connect that the end of the grace would have to wait out.
        const std::lock_guard lock(m_mutex);
        // With PostgreSQL, a connect whose time-out would outlast the grace period is not tried.
        // The first reason is kept for the report.
        if (m_finishing && m_options.store.backend == Backend::Postgres &&
            Clock::now() + m_options.waits.connect > m_graceEnd) {
            if (m_report.storeError.empty()) {
                m_report.storeError = m_options.store.shown + ": not reached before the end of the wait for it";
                m_status.lastError = m_report.storeError;
            }
            return false;
        }
    }
    try {
        StoreTarget target = m_options.store;
        target.waits = m_options.waits;
        m_store = Store::Open(target, m_options.create);
        // busy_timeout makes SQLite wait up to this many milliseconds for another writer's lock,
        // instead of failing at once.
        if (target.backend == Backend::Sqlite && m_options.waits.lock.count() > 0) {
            // Another writer's lock on the file is waited for no longer than a server's.
            m_store->Db().ExecuteScript("PRAGMA busy_timeout = " + std::to_string(m_options.waits.lock.count()));
        }
        // The connection is published so that Finish can interrupt it. m_storeId then tags the
        // outbox records written for this store.
        Publish();
        m_storeId = m_store->Identity();
        return true;
    } catch (const std::exception& error) {
        StoreFailed(error.what());
        return false;
    }
}

void StoreWriter::StoreOrOutbox(RunBatch batch)
{
    if (Connect(false)) {
        try {
            // Write refuses the whole batch on any run it cannot take. Any failure drops the
            // connection and sends the whole batch to the outbox.
            m_store->Write(batch);
            if (!batch.starts.empty()) {
                // Resetting the next touch makes the next Touch mark the new runs alive in the
                // same turn.
                m_nextTouch = {};  // a new run's first sign of life at once
            }
            return;
        } catch (const std::exception& error) {
            StoreFailed(error.what());
        }
    }
    ToOutbox(std::move(batch));
}

void StoreWriter::ToOutbox(RunBatch batch)
{
    for (auto& [id, records] : ByRun(std::move(batch))) {
        RunState& run = m_runs.at(id);
        const std::size_t count = records.Size();
        try {
            // Once a run has a file in the outbox, Route sends its later records there too, until
            // the file is forwarded.
            m_outbox.Append(run.start, FormatLines(records), m_storeId);
            run.inOutbox = true;
            run.outboxRecords += count;
        } catch (const std::exception& error) {
            // Kept here and tried again next turn, store first.
            {
                const std::lock_guard lock(m_mutex);
                m_report.outboxError = error.what();
                m_status.lastError = error.what();
            }
            // Records the outbox cannot take stay in memory, count as not stored, and are tried
            // again next turn, store first.
            m_stuck.Append(std::move(records));
        }
    }
}

void StoreWriter::ForwardOutbox()
{
    // Outbox files found to belong to other stores are counted by store. The count reaches the
    // report only after a full pass; a pass cut short leaves the previous count.
    std::map<std::string, std::size_t> elsewhere;
    const auto passDone = [&] {
        const std::lock_guard lock(m_mutex);
        m_report.elsewhere = std::move(elsewhere);
    };
    std::set<std::filesystem::path> own;
    for (auto& [id, run] : m_runs) {
        const std::filesystem::path file = m_outbox.FileOf(id);
        own.insert(file);
        if (!run.inOutbox) {
            continue;
        }
        try {
            // A file that is Stored, or Rejected by the store, no longer takes the run's records.
            // A rejected run is also no longer touched.
            const Outbox::ForwardResult result = m_outbox.Forward(file, *m_store);
            if (result.outcome == Outbox::Forwarded::Stored) {
                run.inOutbox = false;
                run.outboxRecords = 0;
            } else if (result.outcome == Outbox::Forwarded::Rejected) {
                run.inOutbox = false;
                run.rejected = true;
                const std::lock_guard lock(m_mutex);
                m_report.outboxError = file.string() + ": " + result.message;
            } else if (result.outcome == Outbox::Forwarded::Elsewhere) {
                ++elsewhere[result.elsewhere];
            }
        } catch (const std::system_error& error) {
            const std::lock_guard lock(m_mutex);
            m_report.outboxError = error.what();
            return;
        } catch (const std::exception& error) {
            StoreFailed(error.what());
            return;
        }
    }
    // Files that earlier runs (or other watches) left behind. Whose a file
    // is does not change while the store found is the same: another store's
    // are not read again every turn.
    if (m_elsewhereFor != m_storeId) {
        m_elsewhereFiles.clear();
        m_elsewhereFor = m_storeId;
    }
    for (const std::filesystem::path& file : m_outbox.Files()) {
        if (own.contains(file)) {
            continue;
        }
        if (const auto known = m_elsewhereFiles.find(file); known != m_elsewhereFiles.end()) {
            ++elsewhere[known->second];
            continue;
        }
        try {
            const Outbox::ForwardResult result = m_outbox.Forward(file, *m_store);
            if (result.outcome == Outbox::Forwarded::Stored) {
                ++m_othersForwarded;
            } else if (result.outcome == Outbox::Forwarded::Elsewhere) {
                ++elsewhere[result.elsewhere];
                m_elsewhereFiles.emplace(file, result.elsewhere);
            }
        } catch (const std::system_error&) {
            // A file error on a file left by an earlier run or another watch is skipped; that file
            // waits for a later pass.
            continue;
        } catch (const std::exception& error) {
            StoreFailed(error.what());
            return;
        }
    }
    passDone();
}

void StoreWriter::Touch()
{
    const Clock::time_point now = Clock::now();
    if (now < m_nextTouch) {
        return;
    }
    std::vector<std::string> running;
    for (const auto& [id, run] : m_runs) {
        // Only runs that have not ended and were not rejected are marked alive. This happens at
        // most once per touchEvery, and a failure drops the connection.
        if (!run.ended && !run.rejected) {
            running.push_back(id);
        }
    }
    if (running.empty()) {
        return;
    }
    try {
        m_store->Touch(running);
        m_nextTouch = now + m_options.touchEvery;
    } catch (const std::exception& error) {
        StoreFailed(error.what());
    }
}

void StoreWriter::Publish()
{
    const std::lock_guard lock(m_mutex);
    // dynamic_cast gives null for any connection that is not a PgConnection, so Finish interrupts
    // only PostgreSQL.
    m_interruptible = m_store ? dynamic_cast<PgConnection*>(&m_store->Db()) : nullptr;
}

void StoreWriter::StoreFailed(const std::string& why)
{
    {
        const std::lock_guard lock(m_mutex);
        // The pointer is cleared under the lock before the store is destroyed, so Finish can never
        // interrupt a connection that is already gone.
        m_interruptible = nullptr;
    }
    m_store.reset();
    m_nextConnect = Clock::now() + m_options.retryEvery;
    const std::lock_guard lock(m_mutex);
    m_report.storeError = why;
    m_status.lastError = why;
    m_status.storeUp = false;
}

void StoreWriter::WriteLive(bool finishing)
{
    std::map<LiveKey, LiveUnit> queued;
    std::set<LiveKey> first;
    {
        const std::lock_guard lock(m_mutex);
        queued.swap(m_liveQueue);
        first.swap(m_liveFirst);
    }
    // The newest row for each unit replaces the one waiting in its slot. The first flag stays set
    // until a row is written.
    for (auto& [key, unit] : queued) {
        LiveSlot& slot = m_live[key];
        slot.pending = std::move(unit);
        slot.first = slot.first || first.contains(key);
    }
    const Clock::time_point now = Clock::now();
    // The rows stay in their slots. When finishing, the retry wait is ignored, so the last state
    // still goes out.
    if (!m_store || (!finishing && now < m_liveRetry)) {
        return;  // the latest of each unit waits for the store
    }
    std::vector<LiveSlot*> due;
    for (auto& [key, slot] : m_live) {
        // A row is due at once when finishing, when it carries an outcome, when it is the first
        // for its run, or when its unit was never written. Any other row waits until liveEvery has
        // passed since its unit's last write.
        if (slot.pending && (finishing || slot.pending->outcome || slot.first || !slot.written ||
                             now >= *slot.written + m_options.liveEvery)) {
            due.push_back(&slot);
        }
    }
    if (due.empty()) {
        return;
    }
    m_lastLive = now;
    // All due rows go in one transaction. A row that fails validation is dropped inside it. Any
    // other failure starts a retry wait and keeps every row pending.
    try {
        DbTransaction transaction(m_store->Db());
        for (LiveSlot* slot : due) {
            try {
                PutLive(m_store->Db(), *slot->pending);
            } catch (const std::invalid_argument&) {
                slot->pending.reset();  // Live() refuses such rows; never kept to fail again
            }
        }
        transaction.Commit();
    } catch (const std::exception&) {
        // Not the runs' failure: they find out on their own at the next turn.
        m_liveRetry = now + m_options.retryEvery;
        return;
    }
    // Slots are cleared only after the commit succeeds, so a failed transaction loses no row.
    for (LiveSlot* slot : due) {
        slot->pending.reset();
        slot->first = false;
        slot->written = now;
    }
}

// Each row falls due at the later of its unit's next paced time and the end of the gathering
// window. For example, with liveEvery 1 s and liveGather 50 ms, a unit written at 2 s is due at 3
// s. If the last write of any unit was at 10 s, it waits until 10.05 s, so units ticking close
// together share one transaction.
Clock::time_point StoreWriter::NextLive() const
{
    if (!m_store) {
        return Clock::time_point::max();  // the turn that reconnects writes them
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point due = Clock::time_point::max();
    // A unit's row waits out its own pacing, and a moment more: the units of
    // a watch answer one tick a moment apart, and one transaction then takes
    // them all rather than one each.
    const auto consider = [&](const LiveKey& key, bool atOnce, Clock::time_point gathered) {
        const auto slot = m_live.find(key);
        const bool never = slot == m_live.end() || !slot->second.written;
        const Clock::time_point at =
            atOnce || never ? now : std::max(*slot->second.written + m_options.liveEvery, gathered);
        due = std::min(due, at);
    };
    for (const auto& [key, slot] : m_live) {
        if (slot.pending) {
            consider(key, slot.pending->outcome.has_value() || slot.first, m_lastLive + m_options.liveGather);
        }
    }
    for (const auto& [key, unit] : m_liveQueue) {
        consider(key, unit.outcome.has_value() || m_liveFirst.contains(key), m_liveQueuedAt + m_options.liveGather);
    }
    // A due time never falls before the retry wait ends. With nothing pending the result is max,
    // and the worker waits only for its flush period.
    return due == Clock::time_point::max() ? due : std::max(due, m_liveRetry);
}

// Queued records and held samples are not counted, because Turn takes them all before this is
// read.
std::size_t StoreWriter::NotStored() const
{
    std::size_t count = m_stuck.Size();
    for (const auto& [id, run] : m_runs) {
        count += run.outboxRecords;
    }
    return count;
}

}  // namespace qm462::results
