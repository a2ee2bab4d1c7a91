#pragma once
// What the watch knows of one unit: its answers, its progress through the
// windows, its silences and the limits it missed so far. Fed on the main
// thread from the link's replies; the clock is passed in.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/avg_window.hpp"
#include "link/link_replies.hpp"
#include "watch/channel_reading.hpp"
#include "watch/limits.hpp"
#include "watch/options.hpp"
#include "watch/sample_series.hpp"

namespace qm462::watch {

using SteadyTime = std::chrono::steady_clock::time_point;

// What every unit is held to.
struct TestRules {
    int window = AvgWindow::kInitialCapacity;
    std::optional<int> reports;  // stop after this many reports instead of full windows + one "fm_freq"
    std::chrono::milliseconds timeout{5000};
    Limits limits;
};

// What a reply or the passing of time changed, for the plain event lines.
enum class Change { Answered, Report, WindowsFull, FellSilent, Back, NoAnswer, NoQuality, NoFreq };

// A unit's verdict; of those that apply, the first here names it.
enum class Outcome { Silent, ProtocolFault, UnaskedReports, Fail, Incomplete, Pass };

// How a unit stands so far, worst first: the verdict it would get were the
// run to end now, or that it is not far enough along for one. PASS only
// where the verdict would be PASS.
enum class Standing { Silent, ProtocolFault, UnaskedReports, Fail, Waiting, Measuring, Pass };
std::string_view StandingName(Standing standing);  // "protocol fault", ...
std::string_view OutcomeText(Outcome outcome);     // "SILENT", "PROTOCOL FAULT", ..., "PASS"

// What the checks of a unit's replies found wrong, beside the limits: it
// keeps the unit from passing.
struct Fault {
    Outcome outcome = Outcome::ProtocolFault;  // ProtocolFault or UnaskedReports
    std::string reason;                        // ASCII, "unasked reports: 12"
};

struct Verdict {
    Outcome outcome = Outcome::Pass;
    // Why, weightiest first, ASCII ("no dev_info within 5 s", "run interrupted");
    // the limits missed are apart, in Violations().
    std::vector<std::string> reasons;
};

// The worst value seen for one limit a channel missed.
struct ChannelViolation {
    int channel = 1;
    Violation violation;
};

// The exit statuses; of those that apply, the one highest here is given.
inline constexpr int kExitUsage = 2;       // before anything started
inline constexpr int kExitNotWritten = 4;  // a record or the report could not be written
inline constexpr int kExitSilent = 3;      // a unit SILENT: the test could not be made
inline constexpr int kExitFail = 1;        // FAIL, INCOMPLETE, a protocol fault, unasked reports
inline constexpr int kExitPass = 0;

class UnitSession;
int ExitStatus(std::span<const UnitSession> units, bool resultsWritten = true);

class UnitSession {
public:
    // How long without any reply before the unit is shown as silent.
    static constexpr std::chrono::milliseconds kQuietShown{2000};
    // After "dev_info" the poll ticks ask for a quality report, then for the
    // frequencies, half a second apart: their time-outs start that much later.
    static constexpr std::chrono::milliseconds kRequestLead{1000};

    UnitSession(UnitAddress address, const TestRules& rules, SteadyTime start);

    std::vector<Change> OnInfo(const UnitInfo& info, SteadyTime now);
    std::vector<Change> OnFrequencies(const Frequencies& freq, SteadyTime now);
    std::vector<Change> OnQuality(const QualityReport& report, SteadyTime now);
    // A datagram of the unit that the link took for no reply, or only in
    // part: a quality report nobody asked for is counted, never a sample;
    // the others are what the monitor would drop or cut.
    void OnNotTaken(NotTaken why, SteadyTime now);
    // The passing of time: a unit that never answers, or stops answering.
    std::vector<Change> OnClock(SteadyTime now);

    // The run was stopped before its rule ended it (a signal, a lost console,
    // results that could not be written).
    void MarkInterrupted() { m_interrupted = true; }
    // For the checks of the replies: a fault that the verdict names.
    // Named once however often it is added.
    void AddFault(Fault fault);

    // Measured as far as the rules ask, or given up on for now.
    bool Finished() const;
    Verdict Judge() const;
    Outcome Result() const { return Judge().outcome; }
    // Every limit missed so far, channel by channel, worst value each.
    std::vector<ChannelViolation> Violations() const;
    Standing StandingNow() const;
    // "measuring 3 of 10", "silent for 7 s", "protocol fault", "pass", ...
    std::string StateText(SteadyTime now) const;

    const UnitAddress& Address() const { return m_address; }
    // The unit id as the monitor shows it, and as the records keep it (as sent).
    const std::wstring& Serial() const { return m_serial; }
    const std::string& UnitId() const { return m_unitId; }
    const std::wstring& FirmwareLine() const { return m_firmwareLine; }
    bool Answered() const { return m_answered; }
    // FREQ in MHz as the monitor shows it; empty before the first "fm_freq".
    const std::array<std::wstring, kChannelCount>& FreqTexts() const { return m_freq; }
    // The channel's frequency in kHz where the last "fm_freq" held a clean one.
    std::optional<double> FreqKhz(int channel) const;
    // The last report's channels, index channel number - 1; none before the first.
    const std::optional<std::array<ChannelReading, kChannelCount>>& Readings() const { return m_readings; }
    int Reports() const { return m_reports; }
    int UnaskedReports() const { return m_unasked; }
    int Samples() const { return m_samples; }
    int Window() const { return m_rules.window; }
    bool WindowsFull() const { return Samples() >= m_rules.window; }
    bool ChannelFails(int channel, Limit limit) const;
    const TestRules& Rules() const { return m_rules; }
    const SampleSeries& Series(int channel) const { return m_series[static_cast<std::size_t>(channel - 1)]; }

private:
    void Heard(SteadyTime now, std::vector<Change>& changes);
    void Note(int channel, const std::vector<Violation>& found);
    void CheckFrequencies();
    // A fault of the replies, named once however often it recurs.
    void Flag(std::string reason);
    std::string Timeout() const;

    UnitAddress m_address;
    TestRules m_rules;
    SteadyTime m_start;
    SteadyTime m_lastHeard;

    bool m_answered = false;
    bool m_noAnswer = false;   // no "dev_info" within the time-out
    bool m_silentNow = false;  // nothing heard for longer than the time-out
    bool m_fellSilent = false;
    bool m_noQuality = false;  // no quality report within the time-out after "dev_info"
    bool m_noFreq = false;     // no "fm_freq" within it
    bool m_interrupted = false;
    SteadyTime m_answeredAt;
    std::vector<Fault> m_faults;
    std::wstring m_serial;
    std::string m_unitId;
    std::wstring m_firmwareLine;
    std::array<NumberItem, kChannelCount> m_kilohertz;
    std::array<std::wstring, kChannelCount> m_freq;
    bool m_freqKnown = false;
    bool m_freqChecked = false;    // a frequency was checked with full windows
    bool m_freqAfterFull = false;  // an "fm_freq" arrived after the windows filled
    std::optional<std::array<ChannelReading, kChannelCount>> m_readings;
    // Per channel, the number of the last report whose sample was not clean
    // (0: none yet): a window holding fewer samples than came since is clean.
    std::array<int, kChannelCount> m_rssiLastFlaw{};
    std::array<int, kChannelCount> m_snrLastFlaw{};
    int m_samples = 0;
    int m_reports = 0;
    int m_unasked = 0;
    std::array<int, 3> m_notTaken{};  // too long, zero byte, unknown kind
    std::array<std::vector<Violation>, kChannelCount> m_violations;
    std::array<SampleSeries, kChannelCount> m_series;
};

}  // namespace qm462::watch
