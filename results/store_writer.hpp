#pragma once
// Writes runs to the store from a thread of its own, so that the caller (the
// watch's main loop) never waits for a database. Records are batched into
// one transaction at most every flush period. When the store fails, what
// could not be written goes to the outbox and is forwarded once the store is
// back; every row is written only where missing, so nothing is doubled.
// Finish() says whether everything reached the store.
//
// While a run goes on, the writer touches its last sign of life in the
// store every touchEvery, whatever else it has to write (a run without its
// watch is told from one still measuring by that); touches are no records
// and never go to the outbox.
//
// Beside the runs it keeps each unit's live row (live_unit.hpp): only the
// latest per station and address, written at most once per liveEvery (but
// a unit's first report and its verdict at once, for the board to show them
// promptly) and after the run records, never to the outbox. A store that fails drops them
// until it is back; they are no records and never make Finish() fail.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "results/live_unit.hpp"
#include "results/outbox.hpp"
#include "results/run_record.hpp"
#include "results/store.hpp"
#include "results/store_target.hpp"

namespace qm462::results {

struct WriterOptions {
    StoreTarget store;
    std::filesystem::path outbox;
    SamplePolicy samples = SamplePolicy::All;  // replaces each run's own
    CreateFile create = CreateFile::IfMissing;
    std::chrono::milliseconds flushEvery{1000};
    std::chrono::milliseconds retryEvery{2000};  // between attempts to reach a failed store
    std::chrono::milliseconds liveEvery{500};    // between two writes of one unit's live row
    std::chrono::milliseconds liveGather{20};    // a row waits this for others, to share their pass
    std::chrono::milliseconds touchEvery{2000};  // between two signs of life of the running runs
    // Every connection and statement of the writer is bounded: what does not
    // go in by then goes to the outbox.
    StoreWaits waits{std::chrono::seconds{2}, std::chrono::milliseconds{2000}, std::chrono::milliseconds{4000}};
};

// The outbox beside an SQLite store (<file>.outbox), else one of the
// target's own in the user's data folder ($XDG_DATA_HOME or ~/.local/share,
// /qm462/outbox/<the target's place>): a store that is down cannot say who
// it is, so its runs wait apart from every other store's.
std::filesystem::path DefaultOutbox(const StoreTarget& store);

struct WriterStatus {
    bool storeUp = false;     // the last write or connect succeeded
    std::size_t waiting = 0;  // records of this writer not in the store yet
    std::string lastError;    // the store's or the outbox's, without a password
};

struct WriterReport {
    bool allStored = false;     // every record of every run reached the store
    std::size_t notStored = 0;  // records that did not
    std::size_t inOutbox = 0;   // of those, kept in the outbox
    std::filesystem::path outbox;
    std::string storeError;  // the last failure, empty if none
    std::string outboxError;
    std::size_t othersForwarded = 0;               // outbox files of earlier runs that reached the store
    std::map<std::string, std::size_t> elsewhere;  // runs in the outbox that belong to another store, by its URL
};

class StoreWriter {
public:
    explicit StoreWriter(WriterOptions options);
    ~StoreWriter();  // finishes without waiting for a failed store
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // These only queue and never wait for the store. Throw
    // std::invalid_argument for a value no store can keep (not UTF-8, a
    // NUL, not a UUID, a number that is not finite), and std::logic_error for
    // a run not begun or already ended.
    void Begin(RunStart start);
    void Identify(const std::string& runId, UnitIdentity unit);
    void Add(Sample sample);
    void End(RunEnd end);
    // The unit's row replaces any queued for its station and address; one
    // with an outcome (the run's last) or with the unit's first report is
    // written at once.
    void Live(LiveUnit unit);

    // Writes what is queued, forwards this writer's outbox files and waits up
    // to `grace` for a failed store to come back; never much longer: a
    // statement still waiting then is cut off and its records go to the
    // outbox. Call once, at the end.
    WriterReport Finish(std::chrono::milliseconds grace);

    WriterStatus Status() const;

private:
    struct RunState {
        RunStart start;
        bool ended = false;
        bool inOutbox = false;          // later records follow it there, in order
        std::size_t outboxRecords = 0;  // records in the outbox file
        std::vector<Sample> held;       // samples kept until the verdict ("failed")
        bool rejected = false;
    };
    using LiveKey = std::pair<std::string, std::string>;  // station, unit address
    struct LiveSlot {
        std::optional<LiveUnit> pending;                               // the latest row not written yet
        std::optional<std::chrono::steady_clock::time_point> written;  // none: never yet
        bool first = false;  // pending brings the unit's first report: not held back
    };

    void Loop();
    void Turn(bool finishing);
    RunBatch TakeQueued();
    void Route(RunBatch batch);
    bool Connect(bool now);
    void StoreOrOutbox(RunBatch batch);
    void ToOutbox(RunBatch batch);
    void ForwardOutbox();
    // The sign of life of the running runs, when due.
    void Touch();
    void StoreFailed(const std::string& why);
    // The writer thread's store as it opens and closes, for Finish() to cut off.
    void Publish();
    // Writes the live rows that are due (all of them when finishing) in a
    // transaction of their own, apart from the turns; a failure keeps the
    // latest for later.
    void WriteLive(bool finishing);
    // When the next live row falls due; max() while none can be written.
    std::chrono::steady_clock::time_point NextLive() const;
    std::size_t NotStored() const;

    const WriterOptions m_options;
    Outbox m_outbox;

    mutable std::mutex m_mutex;  // guards the queue, the flags and the status below
    std::condition_variable m_wake;
    std::condition_variable m_ended;  // the writer thread is done
    bool m_loopEnded = false;
    class PgConnection* m_interruptible = nullptr;  // the open store's connection, if PostgreSQL
    RunBatch m_queue;
    std::map<LiveKey, LiveUnit> m_liveQueue;
    std::map<LiveKey, std::string> m_liveReported;           // the run of each that sent a row with a report
    std::set<LiveKey> m_liveFirst;                           // queued rows that bring a unit's first report
    std::chrono::steady_clock::time_point m_liveQueuedAt{};  // the first row queued since the last pass
    bool m_liveIdle = true;                                  // the writer waits for no live row: a new one wakes it
    bool m_liveWake = false;
    std::map<std::string, bool> m_known;  // run id -> ended, for the callers' checks
    bool m_finishing = false;
    std::chrono::steady_clock::time_point m_graceEnd{};
    WriterStatus m_status;
    WriterReport m_report;

    // The writer thread's own.
    std::unique_ptr<Store> m_store;
    std::chrono::steady_clock::time_point m_nextConnect{};
    std::chrono::steady_clock::time_point m_nextTouch{};
    std::string m_storeId;  // the identity of the store at the target, once reached
    std::map<std::filesystem::path, std::string> m_elsewhereFiles;  // outbox files of another store, and whose
    std::string m_elsewhereFor;                                     // the store they were found against
    std::map<std::string, RunState> m_runs;
    RunBatch m_stuck;  // neither stored nor in the outbox yet (the outbox failed too)
    std::size_t m_othersForwarded = 0;
    std::map<LiveKey, LiveSlot> m_live;
    std::chrono::steady_clock::time_point m_liveRetry{};  // after a failed live write
    std::chrono::steady_clock::time_point m_lastLive{};   // the last pass that wrote

    std::thread m_thread;  // last: starts after everything it uses
};

}  // namespace qm462::results
