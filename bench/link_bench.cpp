// Measures the tuner link against a real simulator process on loopback:
//  - stop latency (stop signal to receive thread ended) over 100 closes,
//    idle and while the unit floods 5000 reports per second;
//  - CPU time of the receive thread while polling one unit for 30 s.
// Usage: link_bench PATH-TO-qm462-sim [poll-seconds]
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "link/tuner_link.hpp"

// Passed to posix_spawn so the simulator inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A consumer that discards every message, so the timings cover only the link's own work.
class NullDisplay : public qm462::LinkConsumer {
public:
    void UnitInfoReceived(const qm462::UnitInfo&) override {}
    void FrequenciesReceived(const qm462::Frequencies&) override {}
    void QualityReceived(const qm462::QualityReport&) override {}
};

// The address starts at 0 and is returned as ParseIpv4 leaves it. The parse result is not checked.
std::uint32_t Address(const wchar_t* text)
{
    std::uint32_t address = 0;
    qm462::platform::ParseIpv4(text, address);
    return address;
}

// Runs the simulator as a child for the length of a scope. The constructor spawns it, and the
// destructor sends SIGTERM and reaps it, so each block in main gets a fresh unit.
class Simulator {
public:
    Simulator(const std::string& exe, std::vector<std::string> args)
    {
        // argv[0] is the program path itself, as posix_spawn expects.
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            std::perror("posix_spawn");
            std::exit(1);
        }
        // Readiness is not checked. The constructor only waits a fixed 300 ms before the link
        // starts sending.
        std::this_thread::sleep_for(300ms);  // until it listens
    }
    ~Simulator()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = 0;
};

// CPU time of the whole process across all threads, in seconds. The polling figure therefore
// includes the main thread's tick loop as well as the receive thread.
double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs 100 rounds, each with a fresh link: open, set the address, optionally send once, let 20 ms
// of traffic flow, then time only Close. Send counters are summed over all rounds.
void StopLatency(const char* label, const wchar_t* address, bool sendFirst)
{
    std::vector<double> ms;
    qm462::TunerLink::SendCounts sends;
    for (int i = 0; i < 100; ++i) {
        NullDisplay display;
        qm462::TunerLink link(display);
        link.Open();
        static_cast<void>(link.SetAddress(Address(address), 10));
        if (sendFirst) {
            link.PollTick();  // dev_find: the flood now goes to this link
        }
        std::this_thread::sleep_for(20ms);
        const auto start = steady_clock::now();
        link.Close();
        ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        sends.failed += link.Sends().failed;
        sends.waitedOut += link.Sends().waitedOut;
    }
    // With 100 samples, the median printed is index 50 of the sorted list.
    std::sort(ms.begin(), ms.end());
    // A send that waits for room delays the stop by at most one step of that wait.
    std::printf("stop latency, %-28s median %.3f ms, max %.3f ms (sends failed %llu, waited out %llu)\n", label,
                ms[ms.size() / 2], ms.back(), static_cast<unsigned long long>(sends.failed),
                static_cast<unsigned long long>(sends.waitedOut));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH-TO-qm462-sim [poll-seconds]\n", argv[0]);
        return 2;
    }
    const std::string sim = argv[1];
    const int pollSeconds = argc > 2 ? std::atoi(argv[2]) : 30;

    StopLatency("idle (no address):", L"0.0.0.0", false);
    {
        Simulator unit(sim, {"--address", "127.3.0.1", "--quiet"});
        StopLatency("idle (address set):", L"127.3.0.1", false);
    }
    {
        // Only this case sends first, because the flood starts only after the simulator has
        // received the link's request.
        Simulator unit(sim, {"--address", "127.3.0.2", "--quiet", "--flood", "5000"});
        StopLatency("flood 5000/s:", L"127.3.0.2", true);
    }
    {
        Simulator unit(sim, {"--address", "127.3.0.3", "--quiet"});
        NullDisplay display;
        qm462::TunerLink link(display);
        link.Open();
        static_cast<void>(link.SetAddress(Address(L"127.3.0.3"), 10));
        const double cpuStart = CpuSeconds();
        // PollTick runs on an absolute 500 ms schedule: next advances in fixed steps, so a slow
        // tick does not shift later ones. Thirty seconds gives about 60 ticks.
        const auto end = steady_clock::now() + seconds(pollSeconds);
        auto next = steady_clock::now();
        while (steady_clock::now() < end) {
            link.PollTick();
            next += 500ms;
            std::this_thread::sleep_until(next);
        }
        const double cpu = CpuSeconds() - cpuStart;
        link.Close();
        // CPU as a share of one core: 0.15 s over 30 s prints 0.50 %.
        std::printf("CPU polling one unit for %d s: %.3f s (%.2f %% of one core)\n", pollSeconds, cpu,
                    100.0 * cpu / pollSeconds);
    }
    return 0;
}
