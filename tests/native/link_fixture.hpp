#pragma once
// Loopback fixtures for the tuner link and the pane's view model: a recording
// display and a fake unit bound to its own 127.1.x.y:5000, so test programs
// can run side by side.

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
#include "monitor/tuner_view.hpp"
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

// What the link told its consumer, in order.
struct LinkEvent {
    enum class Kind { Info, Freq, Quality, Address, Windows } kind;
    std::string datagram;       // of a reply
    std::uint32_t address = 0;  // of Address
    std::int32_t samples = 0;   // of Quality
    bool anyFull = false;       // of Quality: a channel's window is full
};

// The link's consumer in a test: the pane's view model, with a record of
// what the link handed over. Plays the tuner pane's GUI thread as well: takes
// the view model's view and shows it through the pane's control table,
// recording each text that changed. The accessors take the view first, as a
// notice on the GUI thread would.
class RecordingDisplay : public LinkConsumer, private TunerView::Owner {
public:
    RecordingDisplay();

    void UnitInfoReceived(const UnitInfo& info) override;
    void FrequenciesReceived(const Frequencies& frequencies) override;
    void QualityReceived(const QualityReport& report) override;
    void AddressSet(std::uint32_t address) override;
    void WindowsReset(std::int32_t length) override;
    void RepliesTaken() override { m_view.RepliesTaken(); }
    void ReceiveFailed(std::string_view cause) override { m_view.ReceiveFailed(cause); }

    std::wstring Text(int channel, int control);
    std::size_t WriteCount();
    std::vector<Write> Writes();
    std::size_t Notices() const;
    std::vector<QualityReport> Reports() const;
    std::vector<LinkEvent> Events() const;
    std::vector<Frequencies> FrequencyReplies() const;
    std::vector<std::string> Failures() const;
    // Waits until the display shows `text` in the control; false after the time-out.
    bool WaitForText(int channel, int control, const std::wstring& text, std::chrono::milliseconds timeout = 2s);
    bool WaitForWrites(std::size_t count, std::chrono::milliseconds timeout = 2s);

private:
    bool ViewChanged() override;
    void LinkFailed(std::string_view cause) override;
    void Show();
    template <class Done>
    bool WaitUntil(Done done, std::chrono::milliseconds timeout);

    TunerView m_view{*this};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_notices = 0;
    std::vector<QualityReport> m_reports;
    std::vector<Frequencies> m_frequencies;
    std::vector<LinkEvent> m_events;
    std::vector<std::string> m_failures;
    // GUI side, only the test thread: what the pane would show.
    PaneView m_shown;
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

// The pane's commands: its fields read as the pane reads them. Each returns
// the warning text that the pane would show, or empty text.
std::wstring AddressCommand(TunerLink& link, std::wstring_view address, std::wstring_view window);
std::wstring WindowCommand(TunerLink& link, std::wstring_view window);

// Opened with a socket, for the first time.
inline bool Opened(const TunerLink::OpenResult& result) { return !result.refused && !result.socketError; }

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
