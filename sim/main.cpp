// qm462-sim: plays one QM-462 tuner unit on UDP for the monitor to talk to.

#include <cstdio>
#include <string_view>
#include <vector>

#include "sim/options.hpp"
#include "sim/run_unit.hpp"

int main(int argc, char** argv)
{
    using qm462::sim::ParseResult;
    // Skips argv[0], the program name, so only the options reach ParseOptions; when argc is 0 the
    // range is simply empty.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseResult parsed = qm462::sim::ParseOptions(args);
    switch (parsed.kind) {
    case ParseResult::Kind::Help:
        std::fputs(qm462::sim::UsageText().c_str(), stdout);
        return 0;
    case ParseResult::Kind::Error:
        std::fprintf(stderr, "qm462-sim: %s\nTry 'qm462-sim --help'.\n", parsed.error.c_str());
        // Exit code 2 for any bad option, the same code RunUnit returns when the address cannot be
        // bound.
        return 2;
    case ParseResult::Kind::Run:
        break;
    }
    return qm462::sim::RunUnit(parsed.options);
}
