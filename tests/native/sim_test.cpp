/*
 * Tests the simulated unit from its command line to its UDP conversation. ParseOptions turns
 * arguments into SimOptions, a help result or an error naming the option. SimUnit answers JSON
 * requests from those options, QualityWalk moves RSSI and SNR around their bases, and ReceivedLine
 * formats one log line per datagram. Replies are read back with the field, list and number readers
 * the monitor uses, so each test checks what the other side would read. When QM462_SIM_EXE names
 * the built program, more tests start it through the shell on loopback addresses and check its
 * exit codes, stderr, output file and replies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_field.hpp"
#include "codec/value_text.hpp"
#include "platform/udp_socket.hpp"
#include "sim/log_line.hpp"
#include "sim/options.hpp"
#include "sim/quality_walk.hpp"
#include "sim/replies.hpp"
#include "sim/unit.hpp"

namespace qm462::sim {
namespace {

// The int32 ends give the widest decimal texts, such as the 11 characters of "-2147483648", which
// the size-limit tests rely on.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Each view points into a string of args, so args must stay alive for the whole ParseOptions call.
ParseResult Parse(const std::vector<std::string>& args)
{
    const std::vector<std::string_view> views(args.begin(), args.end());
    return ParseOptions(views);
}

// Copies each char into one wchar_t with no multi-byte decoding, which matches the ASCII texts
// read back here.
std::wstring Wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// A received text read back the way the monitor reads it.
std::wstring Field(const std::string& reply, std::wstring_view key) { return GetJsonField(Wide(reply), key); }

// Each case pairs an argument list with a check of the parsed options. Values may follow as a
// separate argument or after '=', and --unit-id-bytes turns the escapes \\, \n, \r, \t and \xHH
// into raw bytes. Its expected string is built with an explicit length of 10 because the last byte
// is NUL.
TEST(SimOptions, AcceptedOptionsSetTheirValues)
{
    // A std::function lets each case check only the fields its arguments set.
    struct Case {
        std::vector<std::string> args;
        std::function<void(const SimOptions&)> check;
    };
    const Case cases[] =
        {
            {{},
             [](const SimOptions& o) {
        EXPECT_EQ(o.address, platform::Ipv4Address(127, 0, 0, 1));
        EXPECT_EQ(o.port, 5000);
        EXPECT_FALSE(o.quiet);
             }},
            {{"--address", "127.0.0.5", "--port", "65535"},
             [](const SimOptions& o) {
        EXPECT_EQ(o.address, platform::Ipv4Address(127, 0, 0, 5));
        EXPECT_EQ(o.port, 65535);
             }},
               {{"--address=127.3.2.1", "--port=1"},
                [](const SimOptions& o) {
        EXPECT_EQ(o.address, platform::Ipv4Address(127, 3, 2, 1));
        EXPECT_EQ(o.port, 1);
                }},
        {{"--unit-id", "", "--firmware", "-2147483648"},
         [](const SimOptions& o) {
        // An empty unit id is accepted, and firmware reaches the int32 minimum.
        EXPECT_EQ(o.unitId, "");
        EXPECT_EQ(o.firmware, kMin);
         }},
        {{"--unit-id-bytes", R"(A\\B\nC\r\tD\xE9\x00)"},
         [](const SimOptions& o) { EXPECT_EQ(o.unitId, std::string("A\\B\nC\r\tD\xE9\0", 10)); }},
        {{"--freq", "87500,-1,0,2147483647", "--rssi", "-1,-2,-3,-4", "--snr=9,8,7,6"},
         [](const SimOptions& o) {
        // A number list needs exactly four int32 items, so both ends of the range are allowed.
        EXPECT_EQ(o.freq, (Numbers{87500, -1, 0, kMax}));
        EXPECT_EQ(o.rssi, (Numbers{-1, -2, -3, -4}));
        EXPECT_EQ(o.snr, (Numbers{9, 8, 7, 6}));
         }},
        {{"--multipath", "a,b,c,d", "--valid", "0,0,0,0", "--pilot", R"("yes",no,1, 0)", "--stereo", "x,y,z,w"},
         [](const SimOptions& o) {
        // These four lists are kept as text and are not checked as numbers. Quotes and the blank
        // before "0" stay verbatim.
        EXPECT_EQ(o.multipath, (Items{"a", "b", "c", "d"}));
        EXPECT_EQ(o.valid, (Items{"0", "0", "0", "0"}));
        EXPECT_EQ(o.pilot, (Items{R"("yes")", "no", "1", " 0"}));
        EXPECT_EQ(o.stereo, (Items{"x", "y", "z", "w"}));
         }},
        {{"--walk", "0", "--seed", "4294967295", "--flood", "2.5", "--duration", "0.25", "--quiet"},
         [](const SimOptions& o) {
        // A walk of 0 is accepted, the seed reaches the unsigned 32-bit maximum, flood and
        // duration take fractions, and --quiet takes no value.
        EXPECT_EQ(o.walk, 0);
        EXPECT_EQ(o.seed, 4294967295u);
        EXPECT_DOUBLE_EQ(o.floodRate, 2.5);
        EXPECT_DOUBLE_EQ(o.durationSeconds, 0.25);
        EXPECT_TRUE(o.quiet);
         }},
        };
    for (const Case& c : cases) {
        // Prints the failing arguments with any assertion in this case.
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParseResult result = Parse(c.args);
        // If parsing did not give Run, the error text is printed and this test stops before the
        // check would read meaningless options.
        ASSERT_EQ(result.kind, ParseResult::Kind::Run) << result.error;
        c.check(result.options);
    }
}

// Each argument list must give Error, and the message must contain the first argument's option
// name.
TEST(SimOptions, BadOptionsAreRejectedNamingTheOption)
{
    // The last case puts one 120-character item in each of three lists. Only --multipath, the
    // first argument, has to appear in its error.
    const std::string longItem(120, 'm');
    // The cases cover unknown words, missing values, and ports outside 1..65535. They also cover
    // malformed addresses, including one with a trailing blank, and firmware outside int32 or not
    // fully digits. Lists without exactly four non-empty integer items fail, and so do a walk
    // outside 0..1000, a negative seed, and a negative, NaN or infinite flood rate. A zero
    // duration fails, as do unit ids with a quote, backslash or newline, a flag given a value, bad
    // escapes and over-long text.
    const std::vector<std::string> cases[] = {
        {"--bogus"},
        {"extra"},
        {"--port"},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--address", "127.0.0"},
        {"--address", "256.0.0.1"},
        {"--address", "127.0.0.1 "},
        {"--firmware", "2147483648"},
        {"--firmware", "12x"},
        {"--firmware", ""},
        {"--freq", "1,2,3"},
        {"--freq", "1,2,3,4,5"},
        {"--freq", "1,,3,4"},
        {"--rssi", "1,2,3,4,"},
        {"--snr", "1,2,3,4.5"},
        {"--valid", "1,1,1"},
        {"--stereo", ",1,1,1"},
        {"--walk", "-1"},
        {"--walk", "1001"},
        {"--seed", "-1"},
        {"--flood", "-1"},
        {"--flood", "nan"},
        {"--flood", "inf"},
        {"--duration", "0"},
        {"--unit-id", "QM\"462"},
        {"--unit-id", "QM\\462"},
        {"--unit-id", "QM\n462"},
        {"--quiet=1"},
        {"--unit-id-bytes", R"(bad\q)"},
        {"--unit-id-bytes", R"(short\x4)"},
        {"--unit-id-bytes", R"(end\)"},
        {"--unit-id", std::string(480, 'u')},
        {"--multipath", longItem + ",1,1,1", "--valid", longItem + ",1,1,1", "--pilot", longItem + ",1,1,1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParseResult result = Parse(args);
        ASSERT_EQ(result.kind, ParseResult::Kind::Error);
        const std::string& first = args.front();
        // For example "--quiet=1" gives "--quiet", "--port" stays as it is, and a word without
        // dashes such as "extra" is expected whole.
        const std::string name = first.starts_with("--") ? first.substr(0, first.find('=')) : first;
        EXPECT_NE(result.error.find(name), std::string::npos) << result.error;
    }
}

TEST(SimOptions, HelpWinsOverOtherOptions)
{
    // --help is honoured even after valid options, and -h is its short form.
    EXPECT_EQ(Parse({"--port", "9", "--help"}).kind, ParseResult::Kind::Help);
    EXPECT_EQ(Parse({"-h"}).kind, ParseResult::Kind::Help);
    EXPECT_NE(UsageText().find("--flood"), std::string_view::npos);
}

// The size limit is exact: the longest accepted text makes a reply of exactly
// 511 bytes at the widest identifier, one more character is refused.
TEST(SimOptions, LongestAcceptedTextsFillTheReplyExactly)
{
    std::string unitId;
    // The unit id grows one 'u' at a time while parsing still accepts it, so the loop ends at the
    // longest accepted length. The 600 bound makes a parser that never refuses fail instead of
    // looping forever.
    while (Parse({"--firmware", "-2147483648", "--unit-id", unitId + "u"}).kind == ParseResult::Kind::Run) {
        unitId += 'u';
        ASSERT_LT(unitId.size(), 600u);
    }
    // With int32 minimum in both numeric places, the longest accepted id gives a reply of exactly
    // the limit.
    EXPECT_EQ(FormatDevInfo(kMin, unitId, kMin).size(), kMaxReplyBytes);

    std::string item;
    // Builds four copies of one item for each of the four text lists, so all of them grow
    // together.
    const auto items = [](const std::string& text) { return text + "," + text + "," + text + "," + text; };
    const auto all = [&](const std::string& text) {
        return std::vector<std::string>{"--multipath", items(text), "--valid",  items(text),
                                        "--pilot",     items(text), "--stereo", items(text)};
    };
    // The same search as above, here for the longest item the parser accepts in all four text
    // lists.
    while (Parse(all(item + "i")).kind == ParseResult::Kind::Run) {
        item += 'i';
        ASSERT_LT(item.size(), 100u);
    }
    const SimOptions longest = Parse(all(item)).options;
    const Numbers widest = {kMin, kMin, kMin, kMin};
    // Adding the widest RSSI and SNR lists still fits at the longest item, and one more character
    // per item goes over the limit.
    EXPECT_LE(FormatFmQuality(kMin, widest, widest, longest).size(), kMaxReplyBytes);
    EXPECT_GT(FormatFmQuality(kMin, widest, widest, Parse(all(item + "i")).options).size(), kMaxReplyBytes);
}

TEST(SimUnit, AnswersRequestsInCompactFormWithItsOwnIdentifiers)
{
    // A walk of 0 keeps the quality figures at their defaults, so the replies can be compared as
    // whole strings.
    SimOptions options;
    options.unitId = "QM462-00017";
    options.firmware = 1020304;
    options.walk = 0;
    SimUnit unit(options);

    // The reply's msg_id comes from the unit's own counter, 1, 2 and 3 here. The request's 77, 78
    // and 79 are not copied, and the replies have no blanks between tokens.
    EXPECT_EQ(unit.Answer(LR"({"msg":"dev_find","msg_id":77})"),
              R"({"msg":"dev_info","msg_id":1,"unit_id":"QM462-00017","firmware":1020304})");
    EXPECT_EQ(unit.Answer(LR"({"msg":"get_fm_freq","msg_id":78})"),
              R"({"msg":"fm_freq","msg_id":2,"freq":[98500,87500,104300,108000]})");
    EXPECT_EQ(unit.Answer(LR"({"msg":"get_fm_quality","msg_id":79})"),
              R"({"msg":"fm_quality","msg_id":3,"rssi":[-40,-52,-61,-75],"snr":[30,28,25,20],)"
              R"("multipath":[1,2,3,4],"valid":[1,1,1,1],"pilot":[1,0,1,1],"stereo":[1,0,1,1]})");
}

// Only dev_find, get_fm_freq and get_fm_quality requests get answers. Ignored texts do not use up
// an identifier.
TEST(SimUnit, OnlyRequestsGetAnswersAndIdentifiers)
{
    SimOptions options;
    SimUnit unit(options);
    // Each text must get an empty reply. The cases are an ack, a reply-type message, a request
    // with a blank after "msg":, a message without msg, empty text and a bare word.
    const wchar_t* ignored[] = {
        LR"({"msg":"ack","msg_id":2,"ack_msg_id":1})",
        LR"({"msg":"dev_info","msg_id":3})",
        LR"({"msg": "dev_find","msg_id":4})",
        LR"({"msg_id":5})",
        L"",
        L"dev_find",
    };
    for (const wchar_t* text : ignored) {
        EXPECT_EQ(unit.Answer(text), "") << testing::PrintToString(std::wstring(text));
    }
    // A request without msg_id is still answered and gets id 1, the first one issued, because the
    // ignored texts took none.
    EXPECT_EQ(ReadInteger(Field(unit.Answer(LR"({"msg":"get_fm_freq"})"), L"msg_id")), 1);
    // QualityReport shares the answer counter, so it follows with 2.
    EXPECT_EQ(ReadInteger(Field(unit.QualityReport(), L"msg_id")), 2);
}

// Every parsed option value must come back unchanged through the monitor's readers, including
// int32 extremes and quoted list items.
TEST(SimUnit, MonitorReadsBackEveryOptionValue)
{
    const ParseResult parsed = Parse({"--unit-id",   "BENCH 7",
                                      "--firmware",  "10203041",
                                      "--freq",      "87500,108000,-5,2147483647",
                                      "--rssi",      "-2147483648,0,1,2147483647",
                                      "--snr",       "1,2,3,4",
                                      "--walk",      "0",
                                      "--multipath", R"("a",b,3,4)",
                                      "--valid",     "0,1,0,1",
                                      "--pilot",     "p,q,r,s",
                                      "--stereo",    "9,8,7,6"});
    ASSERT_EQ(parsed.kind, ParseResult::Kind::Run) << parsed.error;
    const SimOptions& o = parsed.options;
    SimUnit unit(o);

    const std::string info = unit.Answer(LR"({"msg":"dev_find","msg_id":1})");
    EXPECT_EQ(Field(info, L"msg"), L"dev_info");
    EXPECT_EQ(Field(info, L"unit_id"), L"BENCH 7");
    EXPECT_EQ(ReadInteger(Field(info, L"firmware")), 10203041);

    // SplitChannelList cuts the list field into items. The loop assumes four items, the count the
    // parser enforces.
    const ChannelItems freq = SplitChannelList(Field(unit.Answer(LR"({"msg":"get_fm_freq","msg_id":1})"), L"freq"));
    for (std::size_t i = 0; i < 4; ++i) {
        // Frequencies are read as doubles, so a value such as 2147483647 is compared after exact
        // conversion.
        EXPECT_EQ(ReadNumber(freq[i]), o.freq[i]) << i;
    }

    const std::string quality = unit.Answer(LR"({"msg":"get_fm_quality","msg_id":1})");
    EXPECT_EQ(Field(quality, L"msg"), L"fm_quality");
    const ChannelItems rssi = SplitChannelList(Field(quality, L"rssi"));
    const ChannelItems snr = SplitChannelList(Field(quality, L"snr"));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ReadInteger(rssi[i]), o.rssi[i]) << i;
        EXPECT_EQ(ReadInteger(snr[i]), o.snr[i]) << i;
    }
    // The monitor strips quotes from list values.
    EXPECT_EQ(SplitChannelList(Field(quality, L"multipath")), (ChannelItems{L"a", L"b", L"3", L"4"}));
    // The text lists come back as the literal items given, with no conversion to numbers.
    EXPECT_EQ(SplitChannelList(Field(quality, L"valid")), (ChannelItems{L"0", L"1", L"0", L"1"}));
    EXPECT_EQ(SplitChannelList(Field(quality, L"pilot")), (ChannelItems{L"p", L"q", L"r", L"s"}));
    EXPECT_EQ(SplitChannelList(Field(quality, L"stereo")), (ChannelItems{L"9", L"8", L"7", L"6"}));
}

// The same seed must give the same sequence, another seed must differ at some step, and a walk of
// 0 must stay at the bases. Each value must stay within kWalk of its base for 200 steps, including
// bases at both int32 ends.
TEST(QualityWalk, StaysNearItsBasesAndRepeatsForASeed)
{
    const Numbers rssi = {kMin, -50, 0, kMax};
    const Numbers snr = {kMax, 20, kMin, 1};
    constexpr std::int32_t kWalk = 3;
    QualityWalk first(rssi, snr, kWalk, 42);
    QualityWalk same(rssi, snr, kWalk, 42);
    QualityWalk other(rssi, snr, kWalk, 43);
    QualityWalk still(rssi, snr, 0, 42);
    bool moved = false;
    bool differs = false;
    for (int step = 0; step < 200; ++step) {
        // All four walks step together so their values can be compared after each step.
        for (QualityWalk* walk : {&first, &same, &other, &still}) {
            walk->Step();
        }
        ASSERT_EQ(first.Rssi(), same.Rssi());
        ASSERT_EQ(first.Snr(), same.Snr());
        ASSERT_EQ(still.Rssi(), rssi);
        ASSERT_EQ(still.Snr(), snr);
        // Once any step differs between seeds 42 and 43, the flag stays true.
        differs = differs || first.Rssi() != other.Rssi() || first.Snr() != other.Snr();
        for (std::size_t i = 0; i < 4; ++i) {
            for (const auto& [value, base] : {std::pair{first.Rssi()[i], rssi[i]}, std::pair{first.Snr()[i], snr[i]}}) {
                // The difference is taken in 64 bits so that a value at the far end of the int32
                // range shows as a large distance rather than overflowing.
                ASSERT_LE(std::abs(std::int64_t{value} - base), kWalk);
                moved = moved || value != base;
            }
        }
    }
    EXPECT_TRUE(moved);
    EXPECT_TRUE(differs);
}

TEST(SimLog, OneLinePerDatagramWithTimeAndSender)
{
    // The payload ends with bytes that cannot appear raw in a one-line log: newline, carriage
    // return, backslash, 0x01 and 0xFF.
    const std::string bytes = std::string(R"({"msg":"ack"})") + "\n\r\\\x01\xff";
    const std::string line =
        ReceivedLine(std::chrono::system_clock::now(), {platform::Ipv4Address(127, 0, 0, 1), 53211}, bytes);
    // The first 12 characters are the HH:MM:SS.mmm time, followed by the sender as address:port
    // and one blank.
    const std::string_view pattern = "00:00:00.000 from 127.0.0.1:53211 ";
    ASSERT_GE(line.size(), pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        EXPECT_TRUE(pattern[i] == '0' && i < 12 ? digit : line[i] == pattern[i]) << line;
    }
    // Printable bytes stay as they are, and the others appear as \x with two uppercase hex digits.
    EXPECT_TRUE(line.ends_with(R"( {"msg":"ack"}\x0A\x0D\x5C\x01\xFF)")) << line;
}

}  // namespace
}  // namespace qm462::sim

#ifdef QM462_SIM_EXE
// The program itself, started by a shell and talked to on loopback.
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qm462::sim {
namespace {

using namespace std::chrono_literals;

// All temporary files share one prefix in the test temp directory.
std::string TempPath(std::string_view name) { return testing::TempDir() + "qm462_sim_" + std::string(name); }

// Returns the whole file, or empty text if it cannot be read yet.
std::string ReadAll(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The exit code of the simulator run with `args`, and what it wrote to stderr.
int RunSim(const std::string& args, std::string& errors)
{
    // Stdout is discarded and stderr goes to a file that is read back. The arguments are passed
    // unquoted, so the shell splits them into words.
    const std::string errorPath = TempPath("stderr.txt");
    const int status = std::system((std::string(QM462_SIM_EXE) + " " + args + " >/dev/null 2>" + errorPath).c_str());
    errors = ReadAll(errorPath);
    // Gives -1 if the program did not end normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 20 ms, 250 times, about five seconds, before giving up.
bool WaitForText(const std::string& path, std::string_view text)
{
    for (int i = 0; i < 250; ++i) {
        if (ReadAll(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A simulator in the background, ended by a termination request.
class BackgroundSim {
public:
    // Removes the old output first so that a previous run's "listening on" is not mistaken for
    // readiness. The shell starts the program with & and writes its pid with $! to the pid file.
    BackgroundSim(std::string_view name, const std::string& args)
        : m_out(TempPath(std::string(name) + ".out")), m_pid(TempPath(std::string(name) + ".pid"))
    {
        std::remove(m_out.c_str());
        std::system((std::string(QM462_SIM_EXE) + " " + args + " >" + m_out + " 2>&1 & echo $! >" + m_pid).c_str());
        m_ready = WaitForText(m_out, "listening on");
    }
    // Stopping in the destructor ends the background program even when an assertion leaves the
    // test early.
    ~BackgroundSim() { Stop(); }

    bool Ready() const { return m_ready; }
    const std::string& OutputPath() const { return m_out; }
    // m_stopped makes Stop callable twice. A missing pid file's error is hidden.
    void Stop()
    {
        if (!m_stopped) {
            m_stopped = true;
            std::system(("kill -TERM $(cat " + m_pid + ") 2>/dev/null").c_str());
        }
    }

private:
    std::string m_out;
    std::string m_pid;
    bool m_ready = false;
    bool m_stopped = false;
};

struct Client {
    platform::UdpSocket socket;
    platform::Ipv4Endpoint unit;

    // The socket's open error is written to a local and not read. The 500 ms receive time-out is
    // how long Ask waits.
    explicit Client(platform::Ipv4Endpoint unitEndpoint) : unit(unitEndpoint)
    {
        int error = 0;
        socket = platform::UdpSocket::Open(error);
        socket.SetReceiveTimeout(500ms);
    }
    // The next datagram from the unit's endpoint, or empty text after the time-out.
    std::string Ask(std::string_view request)
    {
        // An empty request sends nothing and only waits, which the flood test uses to collect
        // unrequested reports.
        if (!request.empty()) {
            socket.SendTo(request, unit);
        }
        // 600 bytes is more than the 511-byte reply limit, so a full reply fits.
        char buffer[600];
        platform::Ipv4Endpoint from;
        const int length = socket.ReceiveFrom(buffer, from);
        // A time-out or a datagram from any other endpoint gives empty text, and the stray
        // datagram is dropped.
        if (length < 0 || from != unit) {
            return {};
        }
        return std::string(buffer, static_cast<std::size_t>(length));
    }
};

TEST(SimProgram, ExitCodes)
{
    platform::UdpSocket taken;
    int error = 0;
    taken = platform::UdpSocket::Open(error);
    ASSERT_TRUE(taken.Bind({platform::Ipv4Address(127, 2, 0, 2), 5000}));

    struct Case {
        std::string args;
        int exitCode;
        std::string_view message;
    };
    // Usage and bind errors exit with 2, and the bind error names the address. --help and a
    // 0.2-second run exit with 0 and write nothing to stderr.
    const Case cases[] = {
        {"--bogus", 2, "unknown option '--bogus'"},
        {"--freq 1,2", 2, "--freq"},
        {"--address 127.2.0.2", 2, "cannot bind 127.2.0.2:5000"},
        {"--help", 0, ""},
        {"--address 127.2.0.1 --duration 0.2", 0, ""},
    };
    for (const Case& c : cases) {
        std::string errors;
        EXPECT_EQ(RunSim(c.args, errors), c.exitCode) << c.args;
        if (c.message.empty()) {
            EXPECT_EQ(errors, "") << c.args;
        } else {
            EXPECT_NE(errors.find(c.message), std::string::npos) << c.args << ": " << errors;
        }
    }
}

TEST(SimProgram, ConversationOnLoopbackThenCleanStop)
{
    // A walk of 0 keeps the RSSI at its defaults for the comparison below, and the 20-second
    // duration outlasts the test.
    BackgroundSim sim("conversation", "--address 127.2.0.3 --walk 0 --unit-id SIMTEST --duration 20");
    ASSERT_TRUE(sim.Ready()) << ReadAll(sim.OutputPath());
    Client client({platform::Ipv4Address(127, 2, 0, 3), 5000});

    const std::string info = client.Ask(R"({"msg":"dev_find","msg_id":1})");
    EXPECT_EQ(Field(info, L"unit_id"), L"SIMTEST");
    // This is the unit's first reply, so its own counter gives 1.
    EXPECT_EQ(ReadInteger(Field(info, L"msg_id")), 1);
    const std::string quality = client.Ask(R"({"msg":"get_fm_quality","msg_id":2})");
    EXPECT_EQ(SplitChannelList(Field(quality, L"rssi")), (ChannelItems{L"-40", L"-52", L"-61", L"-75"}));
    // An ack gets no reply, so Ask waits out its 500 ms and returns empty. The counter does not
    // move, so the next reply below is 3.
    EXPECT_EQ(client.Ask(R"({"msg":"ack","msg_id":3,"ack_msg_id":2})"), "");
    const std::string freq = client.Ask(R"({"msg":"get_fm_freq","msg_id":4})");
    EXPECT_EQ(Field(freq, L"msg"), L"fm_freq");
    EXPECT_EQ(ReadInteger(Field(freq, L"msg_id")), 3);

    sim.Stop();
    // Four datagrams were received, and three were sent because the ack got no answer.
    ASSERT_TRUE(WaitForText(sim.OutputPath(), "stopped after 4 datagrams received, 3 sent"))
        << ReadAll(sim.OutputPath());
    const std::string log = ReadAll(sim.OutputPath());
    // The client's own port identifies its datagrams in the log.
    const std::string port = std::to_string(client.socket.LocalEndpoint().port);
    EXPECT_NE(log.find(":" + port + R"( {"msg":"ack","msg_id":3,"ack_msg_id":2})"), std::string::npos) << log;
}

// After a quality request the unit keeps sending fm_quality reports to that requester. Each report
// takes the next id, and at 200 per second one second should bring about 200.
TEST(SimProgram, FloodKeepsItsRateToTheLastRequester)
{
    BackgroundSim sim("flood", "--address 127.2.0.4 --flood 200 --quiet --duration 20");
    ASSERT_TRUE(sim.Ready()) << ReadAll(sim.OutputPath());
    Client client({platform::Ipv4Address(127, 2, 0, 4), 5000});

    std::int32_t lastId = ReadInteger(Field(client.Ask(R"({"msg":"get_fm_quality","msg_id":1})"), L"msg_id"));
    ASSERT_EQ(lastId, 1);
    int reports = 0;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        // Only receives. A time-out gives empty text, whose msg is not fm_quality, so the
        // assertion fails.
        const std::string report = client.Ask("");
        ASSERT_EQ(Field(report, L"msg"), L"fm_quality");
        const std::int32_t id = ReadInteger(Field(report, L"msg_id"));
        // Checks that no report is lost or repeated between two received reports.
        ASSERT_EQ(id, lastId + 1);
        lastId = id;
        ++reports;
    }
    sim.Stop();
    // Allows a wide margin around 200 for timer and scheduling jitter.
    EXPECT_GE(reports, 120);
    EXPECT_LE(reports, 280);
}

}  // namespace
}  // namespace qm462::sim
#endif
