// qm462-board as started from a shell: what it refuses, with which exit
// status and message; a store it only reads is never made or changed.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "store_fixture.hpp"

namespace qm462::board::test {
namespace {

// status stays -1 unless the program exited normally, for example when a signal killed it.
struct Ran {
    int status = -1;
    std::string output;  // stdout and stderr
};

// The program's arguments come from the table below, never from outside.
Ran RunBoard(const std::string& arguments)
{
    // 2>&1 sends stderr into the same pipe, so output holds both streams in the order they were
    // written.
    const std::string command = std::string(QM462_BOARD) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("cannot start " + command);
    }
    Ran ran;
    std::array<char, 4096> chunk{};
    // The output is read in 4 KiB chunks until fread returns 0, at the end or on an error.
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
        ran.output.append(chunk.data(), n);
    }
    const int status = pclose(pipe);
    // pclose gives a wait status, and WEXITSTATUS is valid only when WIFEXITED holds.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

struct Case {
    std::string arguments;
    int status;
    std::string says;
};

TEST(BoardProgram, RefusesWhatItCannotServeNamingWhatAndWhy)
{
    results::test::TempDir dir;
    const std::string missing = (dir.Path() / "missing.sqlite").string();
    const std::string notStore = (dir.Path() / "other.txt").string();
    // The file exists but holds plain text, so the failure has to come from what it holds, not
    // from its absence.
    std::ofstream(notStore) << "not a database at all, just text that is long enough to be read as a header....";
    // Bad arguments exit with 2, and a store that cannot be opened exits with 5. The last three
    // cases listen on port 0, a free port the system chooses, so only the store can be at fault.
    const std::vector<Case> cases = {
        {"", 2, "--store"},
        {"--store " + missing + " --listen 127.0.0.1", 2, "not ADDRESS:PORT: 127.0.0.1"},
        {"--store " + missing + " --listen 127.0.0.1:99999", 2, "not a port number (0 to 65535): 99999"},
        {"--store " + missing + " --listen localhost:8462", 2, "not an IP address"},
        {"--store " + missing + " --listen 127.0.0.1:80x", 2, "not a port number"},
        {"--store " + missing + " --max-event-streams 0", 2, "--max-event-streams"},
        {"--store " + missing + " --max-connections-per-address 0", 2, "--max-connections-per-address"},
        {"--store " + missing + " --retire-after 0", 2, "not a time such as 90s, 30m or 8h: 0"},
        {"--store " + missing + " --retire-after 8d", 2, "not a time such as 90s, 30m or 8h: 8d"},
        {"--store " + missing + " --retire-after h", 2, "--retire-after"},
        {"--store " + missing + " --trusted-proxy proxy.local", 2,
         "not an IP address (such as 127.0.0.1 or ::1): proxy.local"},
        {"--store " + missing + " --listen 127.0.0.1:0", 5, missing},
        {"--store " + notStore + " --listen 127.0.0.1:0", 5, notStore},
        {"--store " + (dir.Path() / "nodir" / "x.sqlite").string() + " --listen 127.0.0.1:0", 5, "nodir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Ran ran = RunBoard(c.arguments);
        EXPECT_EQ(ran.status, c.status) << ran.output;
        EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
        // rfind starting at position 0 can only match at the start, so this checks that every
        // message begins with the program's prefix.
        EXPECT_EQ(ran.output.rfind("qm462-board: ", 0), 0u) << ran.output;
    }
    // This holds across all the cases above, including those that reach the store stage with the
    // missing path.
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a read-only board made the store";
}

TEST(BoardProgram, AnAddressInUseIsAUsageErrorNamingIt)
{
    results::test::TempDir dir;
    // The test creates the store first, so the only thing that can fail is listening.
    auto store = results::Store::Open(results::ParseStoreTarget((dir.Path() / "s.sqlite").string()),
                                      results::CreateFile::IfMissing);
    // A port held by this test.
    boost::asio::io_context io;
    // Port 0 makes the system pick a free port. The acceptor keeps it bound for as long as the
    // board runs.
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
    const Ran ran = RunBoard("--store " + (dir.Path() / "s.sqlite").string() + " --listen " + address);
    // An address in use counts as a usage error, with exit 2, and not as a store failure.
    EXPECT_EQ(ran.status, 2) << ran.output;
    EXPECT_NE(ran.output.find("cannot listen on " + address + ": Address already in use"), std::string::npos)
        << ran.output;
}

}  // namespace
}  // namespace qm462::board::test
