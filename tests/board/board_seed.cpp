// The browser test's hands on the store, as a watch's would be:
//   board_seed STORE runs                  today's runs: passes, a fail and its retest
//   board_seed STORE live N ADDRESS UNIT   a unit measuring now (PutLive)
//   board_seed STORE judged N ADDRESS UNIT a unit still running, its windows full, a limit missed
//   board_seed STORE poison ADDRESS        that unit's live row made unreadable (channels not JSON)
//   board_seed STORE unit N STATION ADDRESS UNIT STATE [AGO_S]
//                                          a unit of any station: STATE measuring, silent or an outcome
//                                          (PASS, FAIL, ...) that ended AGO_S seconds ago
//   board_seed STORE run N UNIT OUTCOME [LIMITS]
//                                          a finished run of UNIT (record form) now, against LIMITS (JSON)
//   board_seed STORE line                  64 units on 8 stations: mostly PASS, some FAIL, a fault, silent ones

#include <chrono>
#include <iostream>
#include <string>

#include "board_fixture.hpp"

namespace {

using namespace qm462;

results::LiveUnit UnitOf(int n, const std::string& station, const std::string& address, const std::string& unitId,
                         const std::string& state, int agoSeconds)
{
    using namespace std::chrono;
    results::LiveUnit unit = board::test::RunningUnit(n, address, unitId);
    unit.station = station;
    const results::UtcTime then = board::test::Now() - seconds{agoSeconds};
    if (state == "silent") {
        unit.lastReport = then - seconds{120};
        unit.updated = then - seconds{120};
        unit.state = "silent for 120 s";
        return unit;
    }
    if (state == "measuring") {
        unit.channels[1].missed.clear();
        return unit;
    }
    const auto outcome = results::ParseOutcome(state);
    if (!outcome) {
        throw std::invalid_argument("not a unit state: " + state);
    }
    unit.reports = unit.window;
    unit.outcome = *outcome;
    unit.state = *outcome == results::Outcome::Pass ? "pass" : *outcome == results::Outcome::Fail ? "fail" : state;
    unit.ended = then;
    unit.updated = then;
    unit.lastReport = then;
    if (*outcome == results::Outcome::Pass) {
        unit.channels[1].missed.clear();
        unit.channels[1].rssiMean = -50.0;
    } else if (*outcome == results::Outcome::Fail) {
        unit.channels[0].missed = {"min-snr"};
    } else {
        unit.channels[1].missed.clear();
    }
    return unit;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace qm462;
    using namespace std::chrono;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() < 2) {
            throw std::invalid_argument("usage: board_seed STORE runs | board_seed STORE live N ADDRESS UNIT");
        }
        auto store = results::Store::Open(results::ParseStoreTarget(args[0]), results::CreateFile::IfMissing);
        if (args[1] == "runs" && args.size() == 2) {
            const results::UtcTime now = board::test::Now();
            const results::UtcTime today = floor<days>(now);
            const auto at = [&](int eighth) { return today + (now - today) * eighth / 8; };
            using results::Outcome;
            using results::test::WholeRun;
            store->Write(WholeRun(101, "QM462-A", at(1), Outcome::Pass));
            store->Write(WholeRun(102, "QM462-B", at(2), Outcome::Fail));
            store->Write(WholeRun(103, "QM462-B", at(3), Outcome::Pass));
            store->Write(WholeRun(104, "QM462-C", at(4), Outcome::Fail));
            store->Write(WholeRun(105, "QM462-D", at(5), Outcome::Pass));
            return 0;
        }
        if (args[1] == "live" && args.size() == 5) {
            results::PutLive(store->Db(), board::test::RunningUnit(std::stoi(args[2]), args[3], args[4]));
            return 0;
        }
        if (args[1] == "judged" && args.size() == 5) {
            results::LiveUnit unit = board::test::RunningUnit(std::stoi(args[2]), args[3], args[4]);
            unit.reports = unit.window + 2;  // a run asked for more reports than the window
            unit.state = "fail";
            unit.standing = "fail";
            results::PutLive(store->Db(), unit);
            return 0;
        }
        if (args[1] == "unit" && (args.size() == 7 || args.size() == 8)) {
            const int ago = args.size() == 8 ? std::stoi(args[7]) : 1;
            results::PutLive(store->Db(), UnitOf(std::stoi(args[2]), args[3], args[4], args[5], args[6], ago));
            return 0;
        }
        if (args[1] == "run" && (args.size() == 5 || args.size() == 6)) {
            const auto outcome = results::ParseOutcome(args[4]);
            if (!outcome) {
                throw std::invalid_argument("not an outcome: " + args[4]);
            }
            results::RunBatch batch =
                results::test::WholeRun(std::stoi(args[2]), args[3], board::test::Now(), *outcome);
            if (args.size() == 6) {
                batch.starts[0].limits = nlohmann::json::parse(args[5]);
            }
            store->Write(batch);
            return 0;
        }
        if (args[1] == "line" && args.size() == 2) {
            // Addresses 1-8 of eight stations, put in an order no view should keep.
            for (int i = 63; i >= 0; --i) {
                const int station = i % 8 + 1;
                const int host = i / 8 + 1;
                const std::string state = i % 13 == 5   ? "FAIL"
                                          : i == 20     ? "PROTOCOL_FAULT"
                                          : i % 29 == 7 ? "silent"
                                          : i % 5 == 0  ? "measuring"
                                                        : "PASS";
                results::PutLive(store->Db(), UnitOf(1000 + i, "bench-" + std::to_string(station),
                                                     "127.0.10." + std::to_string(host * 8 - 6),
                                                     "QM462-L" + std::to_string(1000 + i), state, 5));
            }
            return 0;
        }
        if (args[1] == "poison" && args.size() == 3) {
            const results::DbValue params[] = {std::string("{not json"), args[2]};
            if (store->Db().Execute("UPDATE live_unit SET channels = $1 WHERE unit_address = $2", params) != 1) {
                throw std::invalid_argument("no live row at " + args[2]);
            }
            return 0;
        }
        throw std::invalid_argument("not a board_seed command: " + args[1]);
    } catch (const std::exception& error) {
        std::cerr << "board_seed: " << error.what() << '\n';
        return 1;
    }
}
