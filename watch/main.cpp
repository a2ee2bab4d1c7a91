// qm462-watch: the quality test of QM-462 units without a person, on the
// monitor's link and codec.

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/network_session.hpp"
#include "watch/options.hpp"
#include "watch/watch_app.hpp"

int main(int argc, char** argv)
{
    using qm462::watch::ParsedCommandLine;
    const ParsedCommandLine parsed = qm462::watch::ParseCommandLine(argc, argv);
    switch (parsed.kind) {
    case ParsedCommandLine::Kind::Help:
    case ParsedCommandLine::Kind::Version:
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    case ParsedCommandLine::Kind::Error:
        std::fprintf(stderr, "qm462-watch: %s\nRun with --help for more information.\n", parsed.text.c_str());
        return qm462::watch::kExitUsage;
    case ParsedCommandLine::Kind::Run:
        break;
    }
#if defined(__GLIBC__)
    // glibc gives a thread's freed memory back with madvise, and each time
    // every CPU running one of the watch's threads (one per unit) must flush
    // its TLB: with the store writer's churn that cost more than the whole
    // watch. A few MiB kept instead is cheaper.
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
    const qm462::platform::NetworkSession network;
    if (network.Error() != 0) {
        std::fprintf(stderr, "qm462-watch: cannot start Windows Sockets (error %d)\n", network.Error());
        return qm462::watch::kExitUsage;
    }
    qm462::watch::WatchApp app(parsed.options);
    return app.Run();
}
