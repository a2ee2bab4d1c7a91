#pragma once
// Loopback fixtures for the tuner link: a recording display and a fake unit
// bound to its own 127.1.x.y:5000, so test programs can run side by side.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/tuner_link.hpp"
#include "monitor/view_controls.hpp"
#include "platform/udp_socket.hpp"

namespace qm462::test {

using namespace std::chrono_literals;

// Channel 0 stands for the tuner pane itself.
struct Write {
    int channel;
    int control;
    std::wstring text;
};

// Plays the tuner pane's GUI thread: takes the link's view and shows it
// through the pane's control table, recording each text that changed. The
// accessors take the view first, as a notice on the GUI thread would.
class RecordingDisplay : public LinkDisplay {
public:
    void Attach(TunerLink& link);

    bool ViewChanged() override;
    void QualityReceived(const QualityReport& report) override;

    std::wstring Text(int channel, int control);
    std::size_t WriteCount();
    std::vector<Write> Writes();
    std::size_t Notices() const;
    std::vector<QualityReport> Reports() const;
    // Waits until the display shows `text` in the control; false after the time-out.
    bool WaitForText(int channel, int control, const std::wstring& text, std::chrono::milliseconds timeout = 2s);
    bool WaitForWrites(std::size_t count, std::chrono::milliseconds timeout = 2s);

private:
    void Show();
    template <class Done>
    bool WaitUntil(Done done, std::chrono::milliseconds timeout);

    TunerLink* m_link = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_notices = 0;
    std::vector<QualityReport> m_reports;
    // GUI side, only the test thread: what the pane would show.
    LinkView m_shown;
    std::map<std::pair<int, int>, std::wstring> m_texts;
    std::vector<Write> m_writes;
};

struct Datagram {
    std::string text;
    platform::Ipv4Endpoint from;
};

// A socket that plays the unit.
class FakeUnit {
public:
    explicit FakeUnit(std::uint32_t address, std::uint16_t port = kUnitPort);

    std::uint32_t Address() const { return m_endpoint.address; }
    std::wstring AddressText() const;
    std::optional<Datagram> Receive(std::chrono::milliseconds timeout = 2s);
    // Answers to where the last request came from.
    void Reply(std::string_view text);
    void SendTo(std::string_view text, platform::Ipv4Endpoint to);
    platform::Ipv4Endpoint LastRequester() const { return m_lastRequester; }
    std::uintptr_t NativeHandle() const { return m_socket.NativeHandle(); }

private:
    platform::UdpSocket m_socket;
    platform::Ipv4Endpoint m_endpoint;
    platform::Ipv4Endpoint m_lastRequester;
};

// A fresh loopback address for each call: 127.1.<n / 250>.<n % 250 + 2>.
std::uint32_t NextUnitAddress();

// Reads the "msg_id" of a request or acknowledgement that the link sent.
std::int32_t MsgId(const std::string& text);
std::int32_t AckMsgId(const std::string& text);
std::string Kind(const std::string& text);

// The text of a datagram as bytes (ASCII and Latin-1 only).
std::string Bytes(std::wstring_view text);

// A link whose unit has learnt the link's port: the address is set and the
// "dev_find" has been received by the unit.
class LinkTest {
public:
    LinkTest();
    ~LinkTest();

    RecordingDisplay display;
    FakeUnit unit;
    TunerLink link;

    // Sends `text` from the unit and returns the acknowledgement that comes back.
    std::optional<Datagram> SendAndAck(std::string_view text);
};

}  // namespace qm462::test
