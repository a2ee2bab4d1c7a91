#pragma once
// The watch run: links to every unit, the main loop that ticks them and
// takes their replies, the records, the view, the verdicts and the report.

#include <memory>
#include <optional>
#include <vector>

#include "watch/file_outputs.hpp"
#include "watch/live_rows.hpp"
#include "watch/options.hpp"
#include "watch/run_recording.hpp"
#include "watch/terminal_view.hpp"
#include "watch/unit_link.hpp"
#include "watch/unit_session.hpp"

namespace qm462::watch {

class WatchApp {
public:
    explicit WatchApp(WatchOptions options);

    // Runs until a stop condition or Ctrl+C; returns the exit status.
    int Run();

private:
    enum class View { Table, Lines, Quiet };

    // Empty, or what failed to start.
    std::string OpenLinks();
    std::string OpenOutputs();
    View ChooseView() const;
    // A run per unit begins, in the files and the store; empty, or what
    // failed to start.
    std::string StartRuns();
    // Why the run must stop before its rule ends it; empty while it need not.
    std::string Interruption() const;
    void TakeReplies();
    void Handle(const LinkEvent& event);
    void Print(const UnitSession& unit, const std::vector<Change>& changes, std::chrono::system_clock::time_point when);
    bool ShouldStop(SteadyTime now) const;
    void DrawTable(SteadyTime now);
    // Verdicts, the report, the files completed; returns the exit status.
    int Finish();
    // Every record in the store; false with what was not said on standard error.
    bool FinishStore();

    WatchOptions m_options;
    TestRules m_rules;
    std::chrono::system_clock::time_point m_startedWall;
    SteadyTime m_started;

    FileOutputs m_files;
    std::unique_ptr<RunSink> m_store;  // none without --store
    std::optional<RunRecording> m_runs;
    std::optional<LiveRows> m_live;  // with the store only
    std::FILE* m_console = stdout;   // the view and verdicts; stderr when records go to stdout
    View m_view = View::Lines;
    LiveTable m_table;
    std::string m_interruption;  // empty: the run ended by its rule

    std::vector<UnitSession> m_sessions;
    EventQueue m_queue;                              // outlives the links that fill it
    std::vector<std::unique_ptr<UnitLink>> m_links;  // index as m_sessions
};

}  // namespace qm462::watch
