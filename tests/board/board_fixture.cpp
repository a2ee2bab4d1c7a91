/*
 * Gives each board test a fresh store for its backend parameter and a writer open on it. Serve
 * then starts a BoardServer over the same store target and runs it on a thread of its own.
 * TearDown stops that server before joining the thread, so the join can return.
 */
#include "board_fixture.hpp"

namespace qm462::board::test {

using namespace std::chrono;

results::UtcTime Now() { return time_point_cast<milliseconds>(system_clock::now()); }

results::LiveUnit RunningUnit(int n, const std::string& address, const std::string& unitId)
{
    results::LiveUnit unit;
    unit.station = "bench-1";
    unit.unitAddress = address;
    unit.runId = results::test::RunId(n);
    unit.unitId = unitId;
    unit.firmwareLine = "FW: 1.2.3";
    unit.limitsHash = "0123abcd";
    unit.window = 10;
    unit.timeout = milliseconds{60000};
    // Started two seconds before the last update and report, so the unit reads as having run for a
    // while.
    unit.started = Now() - seconds{2};
    unit.updated = Now();
    unit.lastReport = Now();
    unit.reports = 3;
    unit.state = "measuring 3 of 10";
    unit.standing = "measuring";
    unit.operatorName = "anna";
    unit.channels[0] = results::LiveChannel{98500.0, -40.25, 30.5, "1", "1", "1", "1", {}};
    unit.channels[1] = results::LiveChannel{87500.0, -71.0, std::nullopt, "high", "yes", "0", "0", {"min-rssi"}};
    return unit;
}

void BoardTest::SetUp()
{
    QM462_NEED_BACKEND(GetParam());
    m_fresh = std::make_unique<results::test::FreshStore>(GetParam());
    m_writer = m_fresh->Open();
}

void BoardTest::Serve(BoardOptions options)
{
    options.store = m_fresh->Target();
    // Port 0 lets the system pick a free port, and the endpoint actually bound is read back from
    // the server just below.
    options.listen = Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    m_server = std::make_unique<BoardServer>(options);
    m_endpoint = m_server->Endpoint();
    m_thread = std::thread([this] { m_server->Run(); });
}

void BoardTest::TearDown()
{
    if (m_server) {
        m_server->Stop();
        m_thread.join();
        m_server.reset();
    }
}

milliseconds BoardTest::EventDeadline() const
{
    return GetParam() == Backend::Postgres ? milliseconds{1000} : milliseconds{1500};
}

}  // namespace qm462::board::test
