// The browser test's hands on the store, as a watch's would be:
//   board_seed STORE runs                  today's runs: passes, a fail and its retest
//   board_seed STORE live N ADDRESS UNIT   a unit measuring now (PutLive)
//   board_seed STORE judged N ADDRESS UNIT a unit still running, its windows full, a limit missed
//   board_seed STORE poison ADDRESS        that unit's live row made unreadable (channels not JSON)

#include <chrono>
#include <iostream>
#include <string>

#include "board_fixture.hpp"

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
