#pragma once
// qm462-board as a process of its own, for what only a process shows: its
// CPU time, its open-files limit, the sockets the kernel holds for it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_probe.hpp"

namespace qm462::board::test {

class BoardProcess {
public:
    // Started on a free loopback port; `openFiles` is its RLIMIT_NOFILE.
    BoardProcess(const std::string& store, const std::vector<std::string>& arguments,
                 std::optional<unsigned> openFiles = std::nullopt);
    ~BoardProcess();  // SIGTERM, then waits
    BoardProcess(const BoardProcess&) = delete;
    BoardProcess& operator=(const BoardProcess&) = delete;

    const Endpoint& Server() const { return m_endpoint; }
    // User and system time so far.
    std::chrono::milliseconds CpuTime() const;
    // The share of one core it used while `work` ran.
    template <class Work>
    double CpuShareOf(Work&& work) const
    {
        const auto cpu = CpuTime();
        const auto started = std::chrono::steady_clock::now();
        work();
        const auto wall = std::chrono::steady_clock::now() - started;
        return static_cast<double>((CpuTime() - cpu).count()) /
               static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;    // its stdout and stderr
    std::thread m_drain;  // reads them, so that the board never waits to write
    Endpoint m_endpoint;
};

// Bytes the kernel holds unsent (or unacknowledged) on each established
// socket whose local port is `port`, from /proc/net/tcp.
std::vector<std::size_t> SendQueues(unsigned short port);
// Raises this process's open-files limit to its hard limit.
void RaiseOpenFiles();

}  // namespace qm462::board::test
