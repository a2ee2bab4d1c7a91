// qm462-drive: operates a running QM-462 monitor from outside, as an
// operator would, for end-to-end tests and demonstrations.

#include <windows.h>
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/res/resource.h"
#include "platform/udp_socket.hpp"
#include "tests/support/driver/monitor.hpp"

namespace qm462::drive {
namespace {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// Pause between polls in WaitFor and between checks of the click's event in Click, so a wait
// notices a change about 10 ms late at most.
constexpr int kPollMs = 10;

// Goes to stderr with exit code 2 when no words are given, and to stdout with code 0 for --help.
const char kUsage[] =
    "Usage: qm462-drive [--timeout SECONDS] COMMAND [ARGS] [COMMAND [ARGS]]...\n"
    "Operates the running QM-462 monitor as an operator would. The commands run\n"
    "in order; the first that fails ends the run with exit code 1.\n"
    "T is a tuner pane, 1 to 3 from the left. FIELD is one of\n"
    "  ip sn fw window title                 of the tuner pane (ip reads a.b.c.d)\n"
    "  chK.NAME, K = 1 to 4 from the left, NAME one of\n"
    "  title freq rssi snr mp valid pilot stereo rssi-label snr-label\n"
    "\n"
    "  wait-window              wait until the main window is shown\n"
    "  set-address T A.B.C.D    enter the address in T's IP control, click its SET\n"
    "  set-window T TEXT        enter TEXT as T's window length, click its SET\n"
    "  read T FIELD             print the field's text\n"
    "  dump T                   print every field of T, one NAME=TEXT a line\n"
    "  check T FIELD TEXT       the field reads TEXT now\n"
    "  check-soon MS T FIELD TEXT  the field reads TEXT if read within MS ms of\n"
    "                           the last click; a later read that differs prints\n"
    "                           'too late to tell: ...' instead of failing\n"
    "  expect T FIELD TEXT      wait until the field reads TEXT\n"
    "  expect-change T FIELD    wait until the field reads other than it does now\n"
    "  expect-warning TEXT      wait for the monitor's Warning box, check its text\n"
    "                           and press its OK\n"
    "  no-warning               no Warning box of the monitor is open\n"
    "  alive                    the main window is there and answers\n"
    "  where T FIELD            print the screen point X Y in the field's middle\n"
    "                           (for ip: in its first part)\n"
    "  window-rect              print the main window's LEFT TOP WIDTH HEIGHT on\n"
    "                           the screen\n"
    "  sleep MS                 wait MS milliseconds\n"
    "  time-reads T FIELD N GAP read the field N times, GAP ms apart; print the\n"
    "                           round trips' median, 99th percentile and maximum\n"
    "  watch T FIELDS MS        read the fields (comma-separated) in turn for MS ms;\n"
    "                           print UNIX-MICROSECONDS FIELD TEXT at every change\n"
    "  exit-app                 click EXIT and wait until the monitor's process\n"
    "                           has ended; prints how long until its window hid\n"
    "                           and until the process ended\n"
    "Waits give up after --timeout seconds (default 10). Times printed after a\n"
    "wait count from the last click.\n";

// Thrown only through Fail and caught only in wmain, which prints the message and returns 1, so
// the first failing command ends the whole run.
struct Failure {
    std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

// Wall-clock microseconds since 1970, comparable with the host's clock.
long long UnixUs()
{
    using PreciseTime = void(WINAPI*)(LPFILETIME);
    // Looked up once per process through the static; where the precise call is missing the pointer
    // is null and the coarser system time is used.
    static const auto precise = reinterpret_cast<PreciseTime>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME now{};
    if (precise) {
        precise(&now);
    } else {
        ::GetSystemTimeAsFileTime(&now);
    }
    // FILETIME splits a count of 100-nanosecond ticks into two 32-bit halves; joined here, and
    // after the shift of origin, dividing by 10 gives microseconds.
    const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<long long>((ticks - 116444736000000000ULL) / 10ULL);
}

long long UnixMs() { return UnixUs() / 1000; }

// Uses the steady clock, so a change of the wall clock during a run does not distort measured
// spans; the result is truncated to whole milliseconds.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Flushing after every line lets a script reading the pipe act on each result while the run goes
// on.
void Print(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A time in whole milliseconds; anything else would make a check lenient.
long long ParseMs(const std::string& text)
{
    // At most nine digits keeps stoll far from overflow, so it cannot throw; "250" gives 250,
    // while "", "-5" and "1.5" fail.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        Fail("not a number of milliseconds: '" + text + "'");
    }
    return std::stoll(text);
}

int ParseTuner(const std::string& text)
{
    // Only '1', '2' or '3' pass, so Monitor always gets a pane index from 1 to 3.
    if (text.size() != 1 || text[0] < '1' || text[0] > '3') {
        Fail("tuner must be 1, 2 or 3, not '" + text + "'");
    }
    return text[0] - '0';
}

// Turns ParseField's nullopt into a Failure that names the rejected text.
Field ParseFieldOrFail(const std::string& text)
{
    const auto field = ParseField(text);
    if (!field) {
        Fail("unknown field '" + text + "'");
    }
    return *field;
}

// The IP address control's form: the first part in the highest byte.
DWORD ParseAddress(const std::string& text)
{
    std::uint32_t address = 0;
    if (!qm462::platform::ParseIpv4(text, address)) {
        Fail("not an IPv4 address: '" + text + "'");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);  // network order: first part first
    return MAKEIPADDRESS(bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Keeps the time-out, a cached Monitor and the time of the last click; Run maps each command word
// to a handler that uses these.
class Driver {
public:
    explicit Driver(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    void Run(const Args& words);

private:
    using Handler = std::function<void(const Args&)>;
    // arity is the number of words after the command's name that it consumes; run receives exactly
    // that many.
    struct Command {
        size_t arity;
        Handler run;
    };

    // Finds the main window again when none is cached or the cached one was destroyed, so a
    // monitor restarted between commands is picked up; fails when none is shown.
    Monitor& Need();
    HWND NeedControl(int tuner, const Field& field);
    // Fails as "has no field" when the control is missing and as "does not answer" when its text
    // cannot be read in time.
    std::wstring NeedText(int tuner, const Field& field);
    void Click(HWND button);
    // Polls `done` until it holds or the time-out passes.
    bool WaitFor(const std::function<bool()>& done);

    void WaitWindow();
    void SetAddress(int tuner, const std::string& address);
    void SetWindow(int tuner, const std::string& text);
    void Expect(int tuner, const Field& field, const std::wstring& wanted);
    void ExpectChange(int tuner, const Field& field);
    void CheckSoon(long long withinMs, int tuner, const Field& field, const std::wstring& wanted);
    void ExpectWarning(const std::wstring& wanted);
    void Where(int tuner, const Field& field);
    void TimeReads(int tuner, const Field& field, int count, DWORD gapMs);
    void Watch(int tuner, const std::string& fields, DWORD ms);
    void ExitApp();

    std::chrono::milliseconds m_timeout;
    // Replaced by WaitWindow and by Need when the window is gone; reset by ExitApp.
    std::unique_ptr<Monitor> m_monitor;
    // Empty until the first click; Expect and CheckSoon measure their times from it.
    std::optional<Clock::time_point> m_lastClick;
};

Monitor& Driver::Need()
{
    if (!m_monitor || !::IsWindow(m_monitor->Main())) {
        HWND main = Monitor::FindMain();
        if (!main) {
            Fail("the monitor's main window is not there");
        }
        m_monitor = std::make_unique<Monitor>(main);
    }
    return *m_monitor;
}

HWND Driver::NeedControl(int tuner, const Field& field)
{
    HWND control = Need().Control(tuner, field);
    if (!control) {
        Fail("tuner " + std::to_string(tuner) + " has no field " + FieldName(field));
    }
    return control;
}

std::wstring Driver::NeedText(int tuner, const Field& field)
{
    // Called only for its failure, so a missing control is reported apart from one that does not
    // answer.
    NeedControl(tuner, field);
    const auto text = Need().Text(tuner, field);
    if (!text) {
        Fail("tuner " + std::to_string(tuner) + " " + FieldName(field) + " does not answer");
    }
    return *text;
}

bool Driver::WaitFor(const std::function<bool()>& done)
{
    // The condition is tested before the deadline is, so one already true returns at once, and the
    // last test can fall just after the deadline.
    const auto end = Clock::now() + m_timeout;
    while (!done()) {
        if (Clock::now() >= end) {
            return false;
        }
        ::Sleep(kPollMs);
    }
    return true;
}

void Driver::Click(HWND button)
{
    // A click returns when its handler has, unless the handler shows a
    // message box, whose modal loop holds it until the box is answered.
    // So the click is sent from a thread of its own, and the wait ends as
    // well when a Warning box opens. The thread signals an event rather
    // than being polled, so that a check made right after the click starts
    // as soon as the handler returns; and it notes when it sent the click,
    // since a thread takes some milliseconds to start.
    struct Sent {
        // Manual reset: once set it stays set, so the wait below sees it however late it looks.
        HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Zero means the thread has not yet noted when it sent the click.
        std::atomic<Clock::rep> at{0};
        Sent() = default;
        Sent(const Sent&) = delete;
        Sent& operator=(const Sent&) = delete;
        ~Sent() { ::CloseHandle(done); }
    };
    // Shared with the detached thread, so the event outlives this call when Click ends early
    // through Fail or a Warning box; the handle closes when both owners let go.
    const auto sent = std::make_shared<Sent>();
    if (!sent->done) {
        Fail("no event for the click: error " + std::to_string(::GetLastError()));
    }
    // Set before the thread starts, so a read right after this call never measures from an older
    // click.
    m_lastClick = Clock::now();
    std::thread([button, sent] {
        sent->at = Clock::now().time_since_epoch().count();
        ::SendMessageW(button, BM_CLICK, 0, 0);
        ::SetEvent(sent->done);
    }).detach();
    Monitor& monitor = Need();
    const auto end = Clock::now() + m_timeout;
    while (::WaitForSingleObject(sent->done, kPollMs) != WAIT_OBJECT_0) {
        // A Warning box means the handler sits in the box's modal loop; the click counts as
        // delivered, and the thread stays blocked until the box is answered, as expect-warning
        // does.
        if (monitor.WarningBox() != nullptr) {
            break;
        }
        if (Clock::now() >= end) {
            Fail("the click was not handled in time");
        }
    }
    // Prefers the thread's own send time: if the thread started 15 ms after the time noted above,
    // later "ms after the last click" figures come out 15 ms lower.
    if (const Clock::rep at = sent->at; at != 0) {
        m_lastClick = Clock::time_point(Clock::duration(at));
    }
}

void Driver::WaitWindow()
{
    Print("waiting for the main window");
    const auto start = Clock::now();
    HWND main = nullptr;
    // The handle is stored inside the condition, so the window found is the one kept.
    if (!WaitFor([&] { return (main = Monitor::FindMain()) != nullptr; })) {
        Fail("the main window was not shown in time");
    }
    // A new Monitor, so pane lists cached for an earlier window are not reused.
    m_monitor = std::make_unique<Monitor>(main);
    Print("window shown at " + std::to_string(UnixMs()) + " (waited " + std::to_string(MsSince(start)) + " ms)");
}

void Driver::SetAddress(int tuner, const std::string& address)
{
    // Parsed before the monitor is touched, so a bad address fails without any effect on it.
    const DWORD packed = ParseAddress(address);
    HWND control = NeedControl(tuner, *ParseField("ip"));
    DWORD_PTR ignored = 0;
    // The five-second limit turns a hung monitor into a failure instead of a driver blocked for
    // good.
    if (!::SendMessageTimeoutW(control, IPM_SETADDRESS, 0, packed, SMTO_NORMAL, 5000, &ignored)) {
        Fail("the IP control does not answer");
    }
    // Each pane's SET button is looked up by its control number within that tuner pane.
    Click(::GetDlgItem(Need().TunerPane(tuner), IDC_SET_ADDRESS));
}

void Driver::SetWindow(int tuner, const std::string& text)
{
    HWND control = NeedControl(tuner, *ParseField("window"));
    // WM_SETTEXT is one of the standard messages whose string Windows copies into the receiving
    // process, so a pointer into this process's buffer works.
    const std::wstring wide = Wide(text);
    DWORD_PTR ignored = 0;
    if (!::SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_NORMAL, 5000,
                               &ignored)) {
        Fail("the window field does not answer");
    }
    Click(::GetDlgItem(Need().TunerPane(tuner), IDC_SET_WINDOW));
}

void Driver::Expect(int tuner, const Field& field, const std::wstring& wanted)
{
    std::wstring seen;
    // The last text read is kept so the failure shows what the field read at the deadline; a field
    // that stops answering fails at once through NeedText.
    if (!WaitFor([&] { return (seen = NeedText(tuner, field)) == wanted; })) {
        Fail("tuner " + std::to_string(tuner) + " " + FieldName(field) + " reads '" + Narrow(seen) + "', expected '" +
             Narrow(wanted) + "'");
    }
    std::string line = "tuner " + std::to_string(tuner) + " " + FieldName(field) + " = " + Narrow(seen);
    if (m_lastClick) {
        line += " (" + std::to_string(MsSince(*m_lastClick)) + " ms after the last click)";
    }
    Print(line);
}

// For a text that holds only for a while after a click: a read that ends
// later than that proves nothing either way, so it is reported, not failed.
void Driver::CheckSoon(long long withinMs, int tuner, const Field& field, const std::wstring& wanted)
{
    // Without a click there is nothing to measure the time limit from.
    if (!m_lastClick) {
        Fail("check-soon needs a click before it");
    }
    // The time is taken after this read, so a slow read itself can push the check past the limit.
    const std::wstring seen = NeedText(tuner, field);
    if (seen == wanted) {
        return;
    }
    const long long ms = MsSince(*m_lastClick);
    const std::string what = "tuner " + std::to_string(tuner) + " " + FieldName(field) + " reads '" + Narrow(seen) +
                             "', expected '" + Narrow(wanted) + "', " + std::to_string(ms) + " ms after the last click";
    // With MS 200, a wrong text read 230 ms after the click only prints "too late to tell", while
    // the same text read at 150 ms fails.
    if (ms > withinMs) {
        Print("too late to tell: " + what);
        return;
    }
    Fail(what);
}

void Driver::ExpectChange(int tuner, const Field& field)
{
    // Taken once; any later text that differs, an empty one included, ends the wait.
    const std::wstring before = NeedText(tuner, field);
    std::wstring seen;
    if (!WaitFor([&] { return (seen = NeedText(tuner, field)) != before; })) {
        Fail("tuner " + std::to_string(tuner) + " " + FieldName(field) + " stays '" + Narrow(before) + "'");
    }
    Print("tuner " + std::to_string(tuner) + " " + FieldName(field) + ": " + Narrow(before) + " -> " + Narrow(seen));
}

void Driver::ExpectWarning(const std::wstring& wanted)
{
    Monitor& monitor = Need();
    HWND box = nullptr;
    if (!WaitFor([&] { return (box = monitor.WarningBox()) != nullptr; })) {
        Fail("no Warning box");
    }
    // The message box's text is the static control 0xFFFF.
    const auto text = WindowText(::GetDlgItem(box, 0xFFFF));
    // Decided before OK is pressed, since the text is gone once the box closes.
    const bool match = text && *text == wanted;
    // Answer the box even when its text is wrong, so the monitor carries on.
    ::PostMessageW(::GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    // A box destroyed or merely hidden both count as closed.
    if (!WaitFor([&] { return !::IsWindow(box) || !::IsWindowVisible(box); })) {
        Fail("the Warning box stays open after OK");
    }
    if (!match) {
        Fail("the Warning box reads '" + Narrow(text.value_or(L"")) + "', expected '" + Narrow(wanted) + "'");
    }
    Print("warning: " + Narrow(*text));
}

void Driver::Where(int tuner, const Field& field)
{
    HWND control = NeedControl(tuner, field);
    // Only the tuner pane's IP control is split into part windows; channel controls are used as
    // they are.
    if (field.channel == 0 && field.control == IDC_IPADDRESS) {
        // The first part is the child nearest to the left.
        HWND first = nullptr;
        LONG left = 0;
        for (HWND child = ::GetWindow(control, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
            RECT rect{};
            ::GetWindowRect(child, &rect);
            if (!first || rect.left < left) {
                first = child;
                left = rect.left;
            }
        }
        // With no child windows, the middle of the whole control is printed.
        if (first) {
            control = first;
        }
    }
    RECT rect{};
    ::GetWindowRect(control, &rect);
    // Integer division truncates: left 100 and right 151 give 125.
    Print(std::to_string((rect.left + rect.right) / 2) + " " + std::to_string((rect.top + rect.bottom) / 2));
}

void Driver::TimeReads(int tuner, const Field& field, int count, DWORD gapMs)
{
    // The control is found once, so only the text's round trip is timed.
    HWND control = NeedControl(tuner, field);
    // Round trips in fractional milliseconds, so reads under 1 ms still differ.
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!WindowText(control)) {
            Fail("tuner " + std::to_string(tuner) + " " + FieldName(field) + " does not answer");
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ::Sleep(gapMs);
    }
    // Sorted so that quantiles are simple indices.
    std::sort(ms.begin(), ms.end());
    // Index is floor(q times count), clamped to the last: with 10 reads p50 is the sixth value and
    // p99 index 9, the maximum; count is at least 1 from the caller, so the vector is never empty.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    char line[160];
    std::snprintf(line, sizeof line, "reads %d p50 %.2f ms p99 %.2f ms max %.2f ms", count, at(0.5), at(0.99),
                  ms.back());
    Print(line);
}

void Driver::Watch(int tuner, const std::string& fields, DWORD ms)
{
    // last starts empty, so each field's first successful read is printed.
    struct Watched {
        Field field;
        HWND control;
        std::optional<std::wstring> last;
    };
    std::vector<Watched> watched;
    std::stringstream names(fields);
    // An empty name, as in "ip,,sn", fails in ParseFieldOrFail; an empty FIELDS yields no names
    // and fails below.
    for (std::string name; std::getline(names, name, ',');) {
        const Field field = ParseFieldOrFail(name);
        watched.push_back({field, NeedControl(tuner, field), std::nullopt});
    }
    if (watched.empty()) {
        Fail("watch needs at least one field");
    }
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    long long rounds = 0;
    while (Clock::now() < end) {
        for (Watched& w : watched) {
            const auto text = WindowText(w.control);
            // Stamped after the read returns, so the time includes the read's round trip.
            const long long when = UnixUs();
            // A read that fails is skipped and keeps the last text, so it does not print a change.
            if (text && text != w.last) {
                w.last = text;
                Print(std::to_string(when) + " " + FieldName(w.field) + " " + Narrow(*text));
            }
        }
        ++rounds;
    }
    char line[120];
    std::snprintf(line, sizeof line, "watched %lld rounds, %.3f ms a round", rounds,
                  static_cast<double>(ms) / static_cast<double>(std::max(rounds, 1LL)));
    Print(line);
}

void Driver::ExitApp()
{
    Monitor& monitor = Need();
    // SYNCHRONIZE is the only access the wait below needs.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, monitor.ProcessId());
    if (!process) {
        Fail("cannot watch the monitor's process");
    }
    // Kept before EXIT, so the loop can still test the handle after the window goes away.
    HWND main = monitor.Main();
    const auto start = Clock::now();
    ::PostMessageW(::GetDlgItem(main, IDOK), BM_CLICK, 0, 0);
    // The main window hides when EXIT has been handled, before the panes
    // close: that moment splits a slow exit into the two.
    std::optional<long long> hiddenMs;
    const auto end = start + m_timeout;
    DWORD result = WAIT_TIMEOUT;
    // Waiting 1 ms at a time samples the window's visibility about every millisecond while the
    // process lives.
    while (result == WAIT_TIMEOUT && Clock::now() < end) {
        result = ::WaitForSingleObject(process, 1);
        if (!hiddenMs && (!::IsWindow(main) || !::IsWindowVisible(main))) {
            hiddenMs = MsSince(start);
        }
    }
    const long long ms = MsSince(start);
    ::CloseHandle(process);
    // The window is gone or going, so a later command must find a new one through Need.
    m_monitor.reset();
    if (result != WAIT_OBJECT_0) {
        Fail("the monitor still runs " + std::to_string(ms) + " ms after EXIT");
    }
    if (hiddenMs) {
        Print("window hidden " + std::to_string(*hiddenMs) + " ms after EXIT");
    }
    Print("process ended " + std::to_string(ms) + " ms after EXIT");
}

void Driver::Run(const Args& words)
{
    // Built per Run; each handler parses its own words, so a bad word fails only when its command
    // is reached.
    const std::map<std::string, Command> commands =
        {
            {"wait-window", {0, [this](const Args&) { WaitWindow(); }}},
            {"set-address", {2, [this](const Args& a) { SetAddress(ParseTuner(a[0]), a[1]); }}},
            {"set-window", {2, [this](const Args& a) { SetWindow(ParseTuner(a[0]), a[1]); }}},
            {"read", {2, [this](const Args& a) { Print(Narrow(NeedText(ParseTuner(a[0]), ParseFieldOrFail(a[1])))); }}},
            {"dump",
             {1,
              [this](const Args& a) {
        // Reads every field of the pane in AllFields order; the first that does not answer ends
        // the dump.
        const int tuner = ParseTuner(a[0]);
        for (const Field& field : AllFields()) {
            Print(FieldName(field) + "=" + Narrow(NeedText(tuner, field)));
        }
              }}},
            {"check",
             {3,
              [this](const Args& a) {
        // A single read with no waiting; compared as wide text so non-ASCII arguments match.
        const Field field = ParseFieldOrFail(a[1]);
        const std::wstring seen = NeedText(ParseTuner(a[0]), field);
        if (seen != Wide(a[2])) {
            Fail("tuner " + a[0] + " " + a[1] + " reads '" + Narrow(seen) + "', expected '" + a[2] + "'");
        }
              }}},
                                         {"check-soon",
                                          {4,
                                           [this](const Args& a) {
        // Words come as MS T FIELD TEXT.
        CheckSoon(ParseMs(a[0]), ParseTuner(a[1]), ParseFieldOrFail(a[2]), Wide(a[3]));
                                           }}},
        {"expect", {3, [this](const Args& a) { Expect(ParseTuner(a[0]), ParseFieldOrFail(a[1]), Wide(a[2])); }}},
        {"expect-change", {2, [this](const Args& a) { ExpectChange(ParseTuner(a[0]), ParseFieldOrFail(a[1])); }}},
        {"expect-warning", {1, [this](const Args& a) { ExpectWarning(Wide(a[0])); }}},
        {"no-warning",
         {0,
          [this](const Args&) {
        // A single scan, without waiting for a box that might open later.
        if (Need().WarningBox()) {
            Fail("a Warning box is open");
        }
          }}},
        {"alive",
         {0,
          [this](const Args&) {
        // Reading the caption with a time-out shows whether the window's thread still handles
        // messages.
        if (!WindowText(Need().Main())) {
            Fail("the main window does not answer");
        }
          }}},
        {"where", {2, [this](const Args& a) { Where(ParseTuner(a[0]), ParseFieldOrFail(a[1])); }}},
        {"window-rect",
         {0,
          [this](const Args&) {
        RECT rect{};
        ::GetWindowRect(Need().Main(), &rect);
        Print(std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
              std::to_string(rect.right - rect.left) + " " + std::to_string(rect.bottom - rect.top));
          }}},
        {"sleep", {1, [](const Args& a) { ::Sleep(static_cast<DWORD>(std::strtoul(a[0].c_str(), nullptr, 10))); }}},
        {"time-reads",
         {4,
          [this](const Args& a) {
        // A non-number or zero count becomes 1, so TimeReads always has at least one sample.
        TimeReads(ParseTuner(a[0]), ParseFieldOrFail(a[1]), std::max(1, std::atoi(a[2].c_str())),
                  static_cast<DWORD>(std::strtoul(a[3].c_str(), nullptr, 10)));
          }}},
        {"watch",
         {3,
          [this](const Args& a) {
        Watch(ParseTuner(a[0]), a[1], static_cast<DWORD>(std::strtoul(a[2].c_str(), nullptr, 10)));
          }}},
        {"exit-app", {0, [this](const Args&) { ExitApp(); }}},
        };

    // at always points at a command word and moves past it and its arguments.
    for (size_t at = 0; at < words.size();) {
        const auto found = commands.find(words[at]);
        if (found == commands.end()) {
            Fail("unknown command '" + words[at] + "'");
        }
        // For the words "read 1": 0 + 1 + 2 = 3 words needed but only 2 given, so it fails.
        if (at + 1 + found->second.arity > words.size()) {
            Fail("'" + words[at] + "' needs " + std::to_string(found->second.arity) + " argument(s)");
        }
        const Args args(words.begin() + at + 1, words.begin() + at + 1 + found->second.arity);
        found->second.run(args);
        at += 1 + found->second.arity;
    }
}

}  // namespace
}  // namespace qm462::drive

// Arguments arrive as UTF-16 and are turned into UTF-8 so all parsing works on narrow strings.
int wmain(int argc, wchar_t** argv)
{
    using namespace qm462::drive;
    // Plain line feeds: the output is read by shell scripts.
    _setmode(_fileno(stdout), _O_BINARY);
    // Binary mode on stderr too, so failure messages end in plain line feeds as well.
    _setmode(_fileno(stderr), _O_BINARY);
    Args words;
    for (int i = 1; i < argc; ++i) {
        words.push_back(Narrow(argv[i]));
    }
    // No words at all is a usage error with exit code 2; --help is a request and exits 0.
    if (words.empty() || words[0] == "--help") {
        std::fputs(kUsage, words.empty() ? stderr : stdout);
        return words.empty() ? 2 : 0;
    }
    double seconds = 10;
    if (words[0] == "--timeout") {
        // --timeout is recognised only as the first word; strtod yields 0 for a non-number, which
        // the check rejects, as it does negative values.
        if (words.size() < 2 || (seconds = std::strtod(words[1].c_str(), nullptr)) <= 0) {
            std::fputs("qm462-drive: --timeout needs a number of seconds\n", stderr);
            return 2;
        }
        words.erase(words.begin(), words.begin() + 2);
    }
    try {
        // Truncated to whole milliseconds: 2.5 gives 2500 ms.
        Driver driver(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
        driver.Run(words);
    } catch (const Failure& failure) {
        std::fputs(("qm462-drive: " + failure.message + "\n").c_str(), stderr);
        std::fflush(stdout);
        return 1;
    }
    return 0;
}
