// qm462-board: the line's live page, served from a results store it only reads.

#include <CLI/CLI.hpp>

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <iostream>

#include "board_server.hpp"
#include "listen_address.hpp"
#include "qm462_version.h"
#include "results/store.hpp"

namespace {

constexpr int kExitUsage = 2;    // a bad option, or an address the board cannot listen on
constexpr int kExitNoStore = 5;  // the store cannot be opened

std::string Shown(const boost::asio::ip::tcp::endpoint& endpoint)
{
    const std::string host = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

// "90", "90s", "30m", "8h": a time of at least a second, at most a year.
std::chrono::seconds RetireAfter(const std::string& text)
{
    // When stoll throws, end stays 0 and count stays -1, so text that cannot be read as a number
    // fails the check below instead of escaping as another exception.
    std::size_t end = 0;
    long long count = -1;
    try {
        count = std::stoll(text, &end);
    } catch (const std::exception&) {
    }
    const std::string unit = text.substr(std::min(end, text.size()));
    // Anything other than "", "s", "m" or "h" after the digits gets a scale of 0, which the check
    // rejects. For example, "30m" gives count 30 and scale 60, which is 1800 s.
    const long long scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
    // Because end == 0 is tested first, front() is never read on empty text. The digit test
    // rejects text that stoll would take, such as " 90" or "+90". Dividing the bound by the scale
    // keeps the result within 366 days: with "h" the largest count is 8784.
    if (end == 0 || !std::isdigit(static_cast<unsigned char>(text.front())) || scale == 0 || count < 1 ||
        count > 366LL * 86400 / scale) {
        throw CLI::ValidationError("--retire-after", "not a time such as 90s, 30m or 8h: " + text);
    }
    return std::chrono::seconds{count * scale};
}

}  // namespace

// Checks every option before touching the store, opens the store once so that an unreadable one
// fails at start, and builds the server. It then runs the server on this thread while a second
// thread waits for SIGINT or SIGTERM to stop it, and returns 0 once Run returns.
int main(int argc, char** argv)
{
    using namespace qm462;
    CLI::App app{
        "qm462-board: the line's live page (units now, yield, failing limits, capability, a unit's runs),\n"
        "read from a results store. It never writes to the store.\n"
        "Exit status: 0 stopped by a signal, 2 usage error or the address cannot be listened on,\n"
        "5 the store cannot be opened.",
        "qm462-board"};
    app.set_version_flag("--version", std::string("qm462-board ") + QM462_VERSION_TEXT);
    std::string storeText;
    std::string listenText = "127.0.0.1:8462";
    std::size_t maxStreams = 256;
    std::size_t queryThreads = 2;
    std::size_t perAddress = 32;
    std::string proxyText;
    std::string retireText = "8h";
    app.add_option("--store", storeText, "SQLite file (opened read-only) or postgresql://... / postgres://... URL")
        ->required();
    app.add_option("--listen", listenText,
                   "ADDRESS:PORT to serve on; 0.0.0.0:PORT serves every network the machine is on (port 0: any free)")
        ->capture_default_str();
    app.add_option("--max-event-streams", maxStreams,
                   "open /events streams at most; more are told the board is busy and when to try again")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}))
        ->capture_default_str();
    app.add_option("--query-threads", queryThreads,
                   "store queries answered side by side, each thread with a store connection of its own")
        ->check(CLI::Range(std::size_t{1}, std::size_t{64}))
        ->capture_default_str();
    app.add_option("--max-connections-per-address", perAddress,
                   "connections one client address may hold open, event streams included; more get 503")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}))
        ->capture_default_str();
    app.add_option("--trusted-proxy", proxyText,
                   "ADDRESS of a reverse proxy in front of the board: its requests count for the client that "
                   "X-Forwarded-For names last");

    app.add_option("--retire-after", retireText,
                   "how long after a unit finished or went silent its tile leaves the live view for \"finished "
                   "earlier\" (N, Ns, Nm or Nh)")
        ->capture_default_str();

    board::BoardOptions options;
    try {
        app.parse(argc, argv);
        // An empty --store value still counts as given for the required check, so it is rejected
        // here.
        if (storeText.empty()) {
            throw CLI::ValidationError("--store", "empty");
        }
        // A malformed target throws StoreTargetError, which the catch below turns into the same
        // usage exit as a bad option.
        options.store = results::ParseStoreTarget(storeText);
        try {
            // The parse error is rethrown as a ValidationError, so it is printed with the option's
            // name and leads to the usage exit.
            options.listen = board::ParseListenAddress(listenText);
        } catch (const std::invalid_argument& error) {
            throw CLI::ValidationError("--listen", error.what());
        }
        if (!proxyText.empty()) {
            boost::system::error_code ec;
            options.http.trustedProxy = boost::asio::ip::make_address(proxyText, ec);
            if (ec) {
                throw CLI::ValidationError("--trusted-proxy",
                                           "not an IP address (such as 127.0.0.1 or ::1): " + proxyText);
            }
        }
        options.http.perAddress = perAddress;
        options.maxEventStreams = maxStreams;
        options.storeThreads = queryThreads;
        // RetireAfter throws its own ValidationError, which is handled like any other bad option.
        options.retireAfter = RetireAfter(retireText);
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the help or version text and returns the status for it.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "qm462-board: " << e.what() << "\n(qm462-board --help says how)\n";
        return kExitUsage;
    } catch (const results::StoreTargetError& e) {
        std::cerr << "qm462-board: " << e.what() << '\n';
        return kExitUsage;
    }

    try {
        // Opened here once so that a store that cannot be read is told at start.
        results::Store::OpenReadOnly(options.store);
    } catch (const results::StoreOpenError& error) {
        // The message goes through Redact with the target's secrets before it is printed.
        std::cerr << "qm462-board: " << results::Redact(error.what(), options.store.secrets) << '\n';
        return kExitNoStore;
    }

    std::unique_ptr<board::BoardServer> server;
    try {
        // Constructing the server is where listening happens, so a system_error from it is
        // reported as the address that cannot be listened on.
        server = std::make_unique<board::BoardServer>(options);
    } catch (const boost::system::system_error& error) {
        std::cerr << "qm462-board: cannot listen on " << Shown(options.listen) << ": " << error.code().message()
                  << '\n';
        return kExitUsage;
    }
    // The address printed is the server's own endpoint, so with port 0 it shows the port that was
    // given out.
    std::cout << "qm462-board: serving http://" << Shown(server->Endpoint()) << "/ from " << options.store.shown
              << std::endl;

    // Signals get their own io_context and thread so that the handler can call Stop while Run
    // blocks this thread.
    boost::asio::io_context signalsIo;
    boost::asio::signal_set signals(signalsIo, SIGINT, SIGTERM);
    // Only one wait is posted, so only the first signal calls Stop.
    signals.async_wait([&](const boost::system::error_code&, int) { server->Stop(); });
    std::thread signalThread([&] { signalsIo.run(); });
    server->Run();
    // Stopping signalsIo ends its run even when no signal came, so the join does not block after
    // Run returns.
    signalsIo.stop();
    signalThread.join();
    return 0;
}
