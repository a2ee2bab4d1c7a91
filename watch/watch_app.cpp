/*
 * Runs the watch. Run opens the sockets, checks the store paths, opens the outputs, picks a view
 * and starts the runs; it then loops: queued replies go into the sessions and sinks, each
 * session's clock advances, the loop ends on an interruption or the stop rule, and otherwise a
 * poll tick goes to every link each half second and the table is redrawn. Afterwards the links are
 * stopped and closed, the last replies taken, and Finish prints the verdicts, ends the runs and
 * the store and completes records and reports, whose result is the exit status.
 */
#include "watch/watch_app.hpp"

#include <cmath>
#include <algorithm>
#include <system_error>
#include <thread>

#include "watch/console.hpp"
#include "results/limits_hash.hpp"
#include "watch/store_recording.hpp"
#include "platform/stop_signal.hpp"

namespace qm462::watch {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Time between poll ticks sent to every link.
constexpr milliseconds kPollInterval{500};
// How often the loop looks at the stop flag and the clock between ticks; a
// reply wakes it at once.
constexpr milliseconds kLoopStep{100};

std::string SystemErrorText(int code)
{
    return std::system_category().message(code) + " (error " + std::to_string(code) + ")";
}

void PrintLine(std::FILE* stream, const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
}

}  // namespace

// The time-out is truncated to whole milliseconds here: 2.5 s gives 2500 ms.
WatchApp::WatchApp(WatchOptions options)
    : m_options(std::move(options)),
      m_files({m_options.csvPath, m_options.jsonlPath, m_options.reportPath, m_options.replace})
{
    m_rules.window = m_options.window;
    m_rules.reports = m_options.reports;
    m_rules.timeout = milliseconds(static_cast<long long>(m_options.timeoutSeconds * 1000));
    m_rules.limits = m_options.limits;
}

// Link i carries unit i, and that index comes back as LinkEvent::unit. The first socket that fails
// ends the loop with its message; the links opened before stay in m_links.
std::string WatchApp::OpenLinks()
{
    for (std::size_t i = 0; i < m_options.units.size(); ++i) {
        m_links.push_back(std::make_unique<UnitLink>(i, m_queue));
        if (const auto error = m_links.back()->Link().Open().socketError) {
            return "cannot open a UDP socket for " + m_options.units[i].text + ": " + SystemErrorText(*error);
        }
    }
    return {};
}

// When the record files take standard output, the console moves to standard error so the two
// streams do not mix.
std::string WatchApp::OpenOutputs()
{
    std::string error = m_files.Open();
    if (m_files.WritesStandardOutput()) {
        m_console = stderr;
    }
    return error;
}

// Lines is chosen when the console is no live terminal, or when it was moved to standard error
// while standard output is itself a terminal.
WatchApp::View WatchApp::ChooseView() const
{
    if (m_options.quiet) {
        return View::Quiet;
    }
    // Records on a terminal's standard output: a table on the same screen would draw over them.
    if (!IsLiveTerminal(m_console) || (m_console == stderr && IsLiveTerminal(stdout))) {
        return View::Lines;
    }
    return View::Table;
}

int WatchApp::Run()
{
    platform::InstallStopHandlers();
    IgnoreBrokenPipe();
    // Sockets before files: a start that fails leaves every file as it was.
    for (const std::string& error : {OpenLinks(), CheckStorePaths(m_options.store), OpenOutputs()}) {
        if (!error.empty()) {
            std::fprintf(stderr, "qm462-watch: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    UseUtf8Console();
    m_view = ChooseView();

    m_startedWall = std::chrono::system_clock::now();
    m_started = Clock::now();
    // Every session shares the same start, and m_sessions, m_links and m_options.units share one
    // index.
    for (std::size_t i = 0; i < m_options.units.size(); ++i) {
        m_sessions.emplace_back(m_options.units[i], m_rules, m_started);
        // The options took only windows that the link accepts.
        static_cast<void>(m_links[i]->Link().SetAddress(m_options.units[i].address, m_options.window));
    }
    // The runs need the sessions, so they start only after all sessions exist.
    if (std::string error = StartRuns(); !error.empty()) {
        std::fprintf(stderr, "qm462-watch: %s\n", error.c_str());
        return kExitUsage;
    }
    if (m_view == View::Lines) {
        PrintLine(m_console, "qm462-watch: " + std::to_string(m_sessions.size()) + " unit(s), window " +
                                 std::to_string(m_options.window));
    }

    // The first tick at once sends every "dev_find".
    SteadyTime nextTick = m_started;
    while (true) {
        // Replies are taken before the clock advances, so a reply that came just before a time-out
        // still counts.
        TakeReplies();
        const SteadyTime now = Clock::now();
        for (std::size_t i = 0; i < m_sessions.size(); ++i) {
            const std::vector<Change> changes = m_sessions[i].OnClock(now);
            if (m_live && !changes.empty()) {
                m_live->Touch(i);
            }
            Print(m_sessions[i], changes, std::chrono::system_clock::now());
        }
        // Kept for Finish, which marks the sessions and prints the reason.
        m_interruption = Interruption();
        // Before the tick, so that no request goes out whose answer the
        // closing links would no longer acknowledge.
        if (!m_interruption.empty() || ShouldStop(now)) {
            break;
        }
        if (now >= nextTick) {
            for (const auto& link : m_links) {
                link->Link().PollTick();
            }
            // A late tick is not made up for with a burst, as a timer's is not.
            nextTick = std::max(nextTick + kPollInterval, now + kPollInterval / 2);
            if (m_view == View::Table) {
                DrawTable(now);
            }
            if (m_live) {
                m_live->TouchAll();
            }
        }
        if (m_live) {
            m_live->Send(m_sessions, *m_runs, now, std::chrono::system_clock::now());
        }
        std::fflush(m_console);
        // Sleeps at most one loop step and never past the next tick; a queued reply ends the wait
        // sooner.
        m_queue.WaitUntil(std::min(nextTick, now + kLoopStep));
    }

    // Every link stops before any is waited for; replies that came in before
    // the stop are still recorded.
    for (const auto& link : m_links) {
        // RequestStop on every link first; clearing m_links then destroys each UnitLink, whose
        // destructor closes its link, before the queue is drained a last time.
        link->Link().RequestStop();
    }
    m_links.clear();
    TakeReplies();
    return Finish();
}

// The run context keeps the time-out rounded to milliseconds. The runs are created with no sinks,
// and the files and the store are handed over in Begin only after each run's files opened.
std::string WatchApp::StartRuns()
{
    const RunContext context{m_options.store.station, m_options.store.operatorName, m_options.store.samples,
                             static_cast<std::int64_t>(std::llround(m_options.timeoutSeconds * 1000))};
    m_runs.emplace(context, m_rules, std::vector<RunSink*>{});
    // Each run's own files before the store hears of the runs: a start that fails stores nothing.
    if (std::string error = m_files.OpenRuns(m_runs->Prepare(m_sessions, m_startedWall, m_started)); !error.empty()) {
        return error;
    }
    std::vector<RunSink*> sinks{&m_files};
    if (!m_options.store.target.empty()) {
        m_store = OpenStore(m_options.store);
        sinks.push_back(m_store.get());
    }
    // The live view exists only with a store, since it sends through it.
    m_runs->Begin(std::move(sinks));
    if (m_store) {
        m_live.emplace(*m_store,
                       LiveBasis{m_options.store.station, results::LimitsHash(LimitsJson(m_rules.limits)),
                                 m_startedWall, m_started, m_options.store.operatorName},
                       m_sessions.size());
    }
    return {};
}

// Signal first, then a failed console, then a record error; an empty text means the run goes on.
std::string WatchApp::Interruption() const
{
    if (platform::StopRequested()) {
        return "stopped by a signal";
    }
    if (std::ferror(m_console)) {
        return m_console == stdout ? "standard output was closed" : "standard error was closed";
    }
    return m_files.RecordError();
}

// The files are flushed after each batch of replies, not after each reply.
void WatchApp::TakeReplies()
{
    for (const LinkEvent& event : m_queue.TakeAll()) {
        Handle(event);
    }
    m_files.Flush();
}

void WatchApp::Handle(const LinkEvent& event)
{
    // event.unit indexes m_sessions directly, as OpenLinks numbered the links.
    UnitSession& unit = m_sessions[event.unit];
    if (m_live) {
        m_live->Touch(event.unit);
    }
    if (const auto* info = std::get_if<UnitInfo>(&event.reply)) {
        m_runs->OnInfo(event.unit, *info);
        Print(unit, unit.OnInfo(*info, event.steady), event.wall);
        // Two units under one id: their records could not be told apart.
        for (UnitSession& other : m_sessions) {
            if (&other != &unit && other.Answered() && other.UnitId() == unit.UnitId()) {
                other.AddFault({Outcome::ProtocolFault, "unit id shared with " + unit.Address().text});
                unit.AddFault({Outcome::ProtocolFault, "unit id shared with " + other.Address().text});
            }
        }
    } else if (const auto* freq = std::get_if<Frequencies>(&event.reply)) {
        m_runs->OnFrequencies(event.unit, *freq);
        Print(unit, unit.OnFrequencies(*freq, event.steady), event.wall);
    } else if (const auto* report = std::get_if<QualityReport>(&event.reply)) {
        // The session takes the report first, so the files, runs and live view see its updated
        // readings and counts.
        const std::vector<Change> changes = unit.OnQuality(*report, event.steady);
        m_files.Reported(event.unit, unit, event.wall);
        m_runs->OnQuality(event.unit, unit, *report, event.steady);
        if (m_live) {
            m_live->Reported(event.unit, {event.wall, event.steady});
        }
        Print(unit, changes, event.wall);
    } else if (const auto* why = std::get_if<NotTaken>(&event.reply)) {
        // Datagrams not taken reach only the session: no record, no run and no event line.
        unit.OnNotTaken(*why, event.steady);
    }
}

// Only the Lines view prints events; the table and quiet views ignore them.
void WatchApp::Print(const UnitSession& unit, const std::vector<Change>& changes,
                     std::chrono::system_clock::time_point when)
{
    if (m_view != View::Lines) {
        return;
    }
    for (const Change change : changes) {
        PrintLine(m_console, EventLine(unit, change, when));
    }
}

// follow never stops; a reached duration always stops; a duration with a report count stops at
// whichever comes first; otherwise the run ends when every unit is finished.
bool WatchApp::ShouldStop(SteadyTime now) const
{
    if (m_options.follow) {
        return false;
    }
    if (m_options.durationSeconds && now - m_started >= std::chrono::duration<double>(*m_options.durationSeconds)) {
        return true;
    }
    if (m_options.durationSeconds && !m_options.reports) {
        return false;  // a duration alone runs to its end
    }
    return std::all_of(m_sessions.begin(), m_sessions.end(), [](const UnitSession& u) { return u.Finished(); });
}

void WatchApp::DrawTable(SteadyTime now)
{
    // The table is sized to the console's terminal on each draw.
    const std::string frame = m_table.Redraw(TableLines(m_sessions, now, TerminalSize(m_console)));
    std::fwrite(frame.data(), 1, frame.size(), m_console);
    std::fflush(m_console);
}

int WatchApp::Finish()
{
    // Marked before any verdict is printed, so each verdict names the interruption.
    if (!m_interruption.empty()) {
        for (UnitSession& unit : m_sessions) {
            unit.MarkInterrupted();
        }
    }
    if (m_view == View::Table) {
        DrawTable(Clock::now());
    }
    // Verdicts are not lost with the console: then they go to standard error.
    std::FILE* verdicts = std::ferror(m_console) ? stderr : m_console;
    if (!m_interruption.empty()) {
        PrintLine(verdicts, "qm462-watch: run interrupted (" + m_interruption + "); verdicts for what was measured:");
    }
    for (const UnitSession& unit : m_sessions) {
        PrintLine(verdicts, VerdictLine(unit));
    }
    std::fflush(verdicts);

    const auto ended = std::chrono::system_clock::now();
    // The order is: runs, live view, record files, store, then reports, which are told whether the
    // records were all written and give the exit status.
    m_runs->End(m_sessions, ended, !m_interruption.empty());
    if (m_live) {
        m_live->End(m_sessions, *m_runs, Clock::now(), ended);
    }
    const bool filesWritten = m_files.CompleteRecords();
    // FinishStore runs first, so the store is finished even when the files failed.
    const bool recordsWritten = FinishStore() && filesWritten;
    const int status = m_files.CompleteReports(
        m_sessions, {m_startedWall, std::chrono::system_clock::now(), 0, m_interruption}, recordsWritten);
    for (const std::string& error : m_files.Errors()) {
        std::fprintf(stderr, "qm462-watch: %s\n", error.c_str());
    }
    std::fflush(stderr);
    return status;
}

// Prints each message of the store's end; true when there is no store.
bool WatchApp::FinishStore()
{
    if (!m_store) {
        return true;
    }
    const SinkEnd end = m_store->Finish();
    for (const std::string& message : end.messages) {
        std::fprintf(stderr, "qm462-watch: %s\n", message.c_str());
    }
    return end.allStored;
}

}  // namespace qm462::watch
