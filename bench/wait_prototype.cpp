// What the receive loop's wait costs: N threads, one UDP socket each, wait
// for datagrams that do not come, as a monitor's receive threads do while
// their units are silent between answers. Modes:
//   idle-sleep     Sleep(10) per pass: the loop with no address set
//   timeout        recvfrom with a 1 ms SO_RCVTIMEO, stop flag tested per
//                  pass (the monitor's loop)
//   timeout-wait0  the same, with the stop test as WaitForSingleObject(stop, 0)
//   event          WSAEventSelect(FD_READ) and WaitForMultipleObjects on
//                  {stop event, socket event}: no wake-up without a datagram
// Prints "ready" when the threads run and "done ..." after SECONDS, then
// idles for a second, so that a caller can read the process's and the Wine
// server's CPU time at both lines;
// then times how soon a datagram wakes a thread and how soon all threads end
// after the stop signal.
// Usage: wait_prototype MODE THREADS SECONDS
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Mode { IdleSleep, Timeout, TimeoutWait0, Event };

struct Worker {
    SOCKET socket = INVALID_SOCKET;
    sockaddr_in address{};
    HANDLE thread = nullptr;
    HANDLE socketEvent = nullptr;  // event mode only
    HANDLE received = nullptr;     // set after each datagram, for the wake-up timing
    std::atomic<long long> passes{0};
    std::atomic<long long> receivedAt{0};
};

Mode g_mode = Mode::Timeout;
HANDLE g_stopEvent = nullptr;
std::atomic<bool> g_stop{false};

long long Ticks()
{
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double TicksToMs(long long ticks)
{
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
}

void Received(Worker& w)
{
    w.receivedAt = Ticks();
    ::SetEvent(w.received);
}

DWORD WINAPI Run(void* parameter)
{
    Worker& w = *static_cast<Worker*>(parameter);
    char buffer[512];
    sockaddr_in from{};
    int fromLength = sizeof from;
    switch (g_mode) {
    case Mode::IdleSleep:
        while (!g_stop.load()) {
            ++w.passes;
            ::Sleep(10);
        }
        break;
    case Mode::Timeout:
    case Mode::TimeoutWait0:
        for (;;) {
            if (g_mode == Mode::TimeoutWait0 ? ::WaitForSingleObject(g_stopEvent, 0) == WAIT_OBJECT_0 : g_stop.load()) {
                break;
            }
            ++w.passes;
            fromLength = sizeof from;
            if (::recvfrom(w.socket, buffer, 511, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) >= 0) {
                Received(w);
            }
        }
        break;
    case Mode::Event: {
        const HANDLE waits[2] = {g_stopEvent, w.socketEvent};
        for (;;) {
            const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0 + 1) {
                break;  // the stop event, or a failed wait
            }
            ++w.passes;
            WSANETWORKEVENTS events{};
            ::WSAEnumNetworkEvents(w.socket, w.socketEvent, &events);  // resets the event
            // The socket is non-blocking now: take all that is queued.
            for (;;) {
                fromLength = sizeof from;
                if (::recvfrom(w.socket, buffer, 511, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) < 0) {
                    break;
                }
                Received(w);
            }
        }
        break;
    }
    }
    return 0;
}

void Line(const std::string& text)
{
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

double ProcessCpuMs()
{
    FILETIME created, ended, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user);
    const auto value = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(value(kernel) + value(user)) / 10000.0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("Usage: wait_prototype idle-sleep|timeout|timeout-wait0|event THREADS SECONDS\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "idle-sleep") {
        g_mode = Mode::IdleSleep;
    } else if (mode == "timeout") {
        g_mode = Mode::Timeout;
    } else if (mode == "timeout-wait0") {
        g_mode = Mode::TimeoutWait0;
    } else if (mode == "event") {
        g_mode = Mode::Event;
    } else {
        std::fprintf(stderr, "wait_prototype: unknown mode %s\n", mode.c_str());
        return 2;
    }
    const int threads = std::max(1, std::atoi(argv[2]));
    const int seconds = std::max(1, std::atoi(argv[3]));

    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return 1;
    }
    g_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<Worker> workers(static_cast<size_t>(threads));
    for (Worker& w : workers) {
        w.socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        w.address.sin_family = AF_INET;
        w.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof w.address;
        if (::bind(w.socket, reinterpret_cast<sockaddr*>(&w.address), sizeof w.address) != 0 ||
            ::getsockname(w.socket, reinterpret_cast<sockaddr*>(&w.address), &length) != 0) {
            std::fputs("wait_prototype: cannot bind a loopback socket\n", stderr);
            return 1;
        }
        const DWORD timeoutMs = 1;
        ::setsockopt(w.socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
        if (g_mode == Mode::Event) {
            w.socketEvent = ::WSACreateEvent();
            ::WSAEventSelect(w.socket, w.socketEvent, FD_READ);
        }
        w.received = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        w.thread = ::CreateThread(nullptr, 0, Run, &w, 0, nullptr);
    }

    Line("ready");
    const double cpuBefore = ProcessCpuMs();
    const long long start = Ticks();
    ::Sleep(static_cast<DWORD>(seconds) * 1000);
    const double elapsedS = TicksToMs(Ticks() - start) / 1000.0;
    long long passes = 0;
    for (const Worker& w : workers) {
        passes += w.passes.load();
    }
    char line[256];
    std::snprintf(line, sizeof line, "done mode=%s threads=%d seconds=%.1f passes_per_thread_per_s=%.1f cpu_ms=%.0f",
                  mode.c_str(), threads, elapsedS, static_cast<double>(passes) / threads / elapsedS,
                  ProcessCpuMs() - cpuBefore);
    Line(line);
    ::Sleep(1000);  // the caller reads this process's CPU time now

    // Wake-up: one datagram at a time to the first thread.
    if (g_mode != Mode::IdleSleep) {
        SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        Worker& w = workers.front();
        std::vector<double> ms;
        for (int i = 0; i < 50; ++i) {
            ::Sleep(7);  // somewhere inside a waiting pass
            const long long sent = Ticks();
            ::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&w.address), sizeof w.address);
            if (::WaitForSingleObject(w.received, 1000) == WAIT_OBJECT_0) {
                ms.push_back(TicksToMs(w.receivedAt.load() - sent));
            }
        }
        ::closesocket(sender);
        std::sort(ms.begin(), ms.end());
        if (!ms.empty()) {
            std::snprintf(line, sizeof line, "wake received=%zu/50 p50_ms=%.3f max_ms=%.3f", ms.size(),
                          ms[ms.size() / 2], ms.back());
            Line(line);
        }
    }

    // Stop: from the signal until every thread has ended.
    std::vector<HANDLE> handles;
    for (const Worker& w : workers) {
        handles.push_back(w.thread);
    }
    const long long stopAt = Ticks();
    g_stop = true;
    ::SetEvent(g_stopEvent);
    ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
    std::snprintf(line, sizeof line, "stop all_threads_ended_ms=%.3f", TicksToMs(Ticks() - stopAt));
    Line(line);

    for (Worker& w : workers) {
        ::CloseHandle(w.thread);
        ::CloseHandle(w.received);
        if (w.socketEvent) {
            ::WSACloseEvent(w.socketEvent);
        }
        ::closesocket(w.socket);
    }
    ::CloseHandle(g_stopEvent);
    ::WSACleanup();
    return 0;
}
