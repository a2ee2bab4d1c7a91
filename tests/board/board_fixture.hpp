#pragma once
// A board served in-process on a free loopback port, over a fresh store of
// each backend; the test writes the store beside it as a watch would.

#include <memory>
#include <thread>

#include "board_server.hpp"
#include "http_probe.hpp"
#include "results/live_state.hpp"
#include "store_fixture.hpp"

namespace qm462::board::test {

using results::Backend;

results::UtcTime Now();

// A unit measuring now (heard from just now), with texts to show.
results::LiveUnit RunningUnit(int n, const std::string& address, const std::string& unitId);

class BoardTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override;
    void TearDown() override;
    // Serves with these options (the store and address filled in).
    void Serve(BoardOptions options = {});
    results::Store& Writer() { return *m_writer; }
    const Endpoint& Server() const { return m_endpoint; }
    // How soon a change must show as an event.
    std::chrono::milliseconds EventDeadline() const;

    std::unique_ptr<results::test::FreshStore> m_fresh;
    std::unique_ptr<results::Store> m_writer;
    std::unique_ptr<BoardServer> m_server;
    std::thread m_thread;
    Endpoint m_endpoint;
};

}  // namespace qm462::board::test
