/*
 * Runs the board binary as a child process on a loopback port. Its stdout and stderr share one
 * pipe, and the port is read from its startup line on that pipe. After that, a thread drains the
 * pipe. The destructor sends SIGTERM and waits, and only then joins the drain thread, which ends
 * once the child's end of the pipe is closed. CpuTime and SendQueues read the kernel's /proc
 * tables for the child and its sockets.
 */
#include "board_process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm462::board::test {

BoardProcess::BoardProcess(const std::string& store, const std::vector<std::string>& arguments,
                           std::optional<unsigned> openFiles)
{
    std::vector<std::string> all = {QM462_BOARD, "--store", store, "--listen", "127.0.0.1:0"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
        // argv points into the strings of `all`, so `all` must stay alive until execv; data()
        // gives the non-const chars that execv's signature takes.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    m_pid = fork();
    if (m_pid == 0) {
        dup2(pipeEnds[1], 1);
        dup2(pipeEnds[1], 2);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        // Set in the child just before exec, so only the board gets this limit and the test
        // process keeps its own.
        if (openFiles) {
            const rlimit limit{*openFiles, *openFiles};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit leaves without running the atexit handlers and
        // stdio flushes copied from the parent.
        _exit(127);
    }
    // Closing the parent's copy of the write end is what lets reads here see end-of-file once the
    // child exits.
    close(pipeEnds[1]);
    m_output = pipeEnds[0];
    // "qm462-board: serving http://127.0.0.1:PORT/ from ..."
    std::string said;
    char c = 0;
    // Stops at "/ from" or at end-of-file. If the child dies first, the search below fails and the
    // exception carries whatever it printed.
    while (said.find("/ from") == std::string::npos && read(m_output, &c, 1) == 1) {
        said.push_back(c);
    }
    const std::size_t at = said.find("http://127.0.0.1:");
    if (at == std::string::npos) {
        throw std::runtime_error("the board did not start: " + said);
    }
    m_endpoint = Endpoint(boost::asio::ip::make_address("127.0.0.1"),
                          static_cast<unsigned short>(std::stoul(said.substr(at + 17))));
    m_drain = std::thread([fd = m_output] {
        char chunk[4096];
        while (read(fd, chunk, sizeof chunk) > 0) {
        }
    });
}

BoardProcess::~BoardProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (m_drain.joinable()) {
        m_drain.join();
    }
    if (m_output >= 0) {
        close(m_output);
    }
}

std::chrono::milliseconds BoardProcess::CpuTime() const
{
    std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) {
            utime = std::stoll(field);
        } else if (i == 13) {
            stime = std::stoll(field);
        }
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    // Ticks are turned into milliseconds, e.g. 250 ticks at 100 ticks per second gives 2500 ms.
    return std::chrono::milliseconds{(utime + stime) * 1000 / ticks};
}

std::vector<std::size_t> SendQueues(unsigned short port)
{
    std::vector<std::size_t> queues;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(file);
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            // sl local_address rem_address st tx_queue:rx_queue ...
            std::istringstream fields(line);
            std::string slot, local, remote, state, queuesText;
            fields >> slot >> local >> remote >> state >> queuesText;
            // Addresses in these tables are hex "ADDR:PORT", e.g. port part "1F90" is 8080. State
            // "01" is an established connection, and tx_queue is also hex.
            const unsigned localPort = std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16);
            if (localPort == port && state == "01") {
                queues.push_back(std::stoul(queuesText.substr(0, queuesText.find(':')), nullptr, 16));
            }
        }
    }
    return queues;
}

void RaiseOpenFiles()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A soft limit may be raised up to the hard limit without privilege.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qm462::board::test
