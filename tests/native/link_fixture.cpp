/*
 * Implements the loopback fixtures. RecordingDisplay passes each link call on to its TunerView and
 * logs it under a mutex. Its GUI side, used only from the test thread, takes the view and records
 * the control texts that changed. FakeUnit binds a UDP socket to its own loopback address and
 * remembers the last sender, so Reply reaches the link's socket. LinkTest opens a link, sets the
 * unit's address with a window of 10, and insists that the first tick's dev_find arrives.
 */
#include "link_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "codec/json_field.hpp"
#include "codec/value_text.hpp"
#include "platform/datagram_text.hpp"

namespace qm462::test {

RecordingDisplay::RecordingDisplay()
{
    // The templates' first texts: the labels as named, every other control empty.
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        m_texts[{channel, IDC_RSSI_LABEL}] = L"RSSI";
        m_texts[{channel, IDC_SNR_LABEL}] = L"SNR";
    }
}

// The count is kept under the mutex so WaitUntil can tell a new notice from one it already
// handled. The notification is sent after the lock is released.
bool RecordingDisplay::ViewChanged()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_notices;
    }
    m_changed.notify_all();
    return true;
}

void RecordingDisplay::LinkFailed(std::string_view cause)
{
    std::lock_guard lock(m_mutex);
    m_failures.emplace_back(cause);
}

void RecordingDisplay::UnitInfoReceived(const UnitInfo& info)
{
    // Each handler hands the call to the view model first, then records it under the mutex.
    m_view.UnitInfoReceived(info);
    std::lock_guard lock(m_mutex);
    m_events.push_back({LinkEvent::Kind::Info, info.datagram});
}

void RecordingDisplay::FrequenciesReceived(const Frequencies& frequencies)
{
    m_view.FrequenciesReceived(frequencies);
    std::lock_guard lock(m_mutex);
    m_frequencies.push_back(frequencies);
    m_events.push_back({LinkEvent::Kind::Freq, frequencies.datagram});
}

void RecordingDisplay::QualityReceived(const QualityReport& report)
{
    m_view.QualityReceived(report);
    // The event keeps the sample count and whether any channel's window is full. This lets tests
    // check, in the consumer's order, what the windows held.
    const bool anyFull = std::any_of(report.channels.begin(), report.channels.end(),
                                     [](const ChannelQuality& q) { return q.windowFull; });
    std::lock_guard lock(m_mutex);
    m_reports.push_back(report);
    m_events.push_back({LinkEvent::Kind::Quality, report.datagram, 0, report.samples, anyFull});
}

void RecordingDisplay::AddressSet(std::uint32_t address)
{
    m_view.AddressSet(address);
    std::lock_guard lock(m_mutex);
    m_events.push_back({LinkEvent::Kind::Address, {}, address});
}

void RecordingDisplay::WindowsReset(std::int32_t length)
{
    m_view.WindowsReset(length);
    std::lock_guard lock(m_mutex);
    m_events.push_back({LinkEvent::Kind::Windows, {}, 0, length});
}

std::vector<LinkEvent> RecordingDisplay::Events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<Frequencies> RecordingDisplay::FrequencyReplies() const
{
    std::lock_guard lock(m_mutex);
    return m_frequencies;
}

std::vector<std::string> RecordingDisplay::Failures() const
{
    std::lock_guard lock(m_mutex);
    return m_failures;
}

void RecordingDisplay::Show()
{
    // Only controls whose text differs from the last shown view are written and counted, as the
    // pane writes them. Storing next afterwards makes the following Show write only the later
    // changes.
    const PaneView next = m_view.TakeView();
    ForEachChangedControl(m_shown, next, [this](const ControlText& c) {
        m_texts[{c.channel, c.control}] = c.text;
        m_writes.push_back({c.channel, c.control, c.text});
    });
    m_shown = next;
}

std::wstring RecordingDisplay::Text(int channel, int control)
{
    Show();
    return m_texts[{channel, control}];
}

std::size_t RecordingDisplay::WriteCount()
{
    Show();
    return m_writes.size();
}

std::vector<Write> RecordingDisplay::Writes()
{
    Show();
    return m_writes;
}

std::size_t RecordingDisplay::Notices() const
{
    std::lock_guard lock(m_mutex);
    return m_notices;
}

std::vector<QualityReport> RecordingDisplay::Reports() const
{
    std::lock_guard lock(m_mutex);
    return m_reports;
}

template <class Done>
bool RecordingDisplay::WaitUntil(Done done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The count is read before Show, so a notice that arrives during Show or done() ends the
        // wait at once instead of being lost.
        std::size_t seen = Notices();
        Show();
        if (done()) {
            return true;
        }
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_until(lock, deadline, [&] { return m_notices != seen; })) {
            // On time-out, one last Show catches a change that came without a further notice.
            lock.unlock();
            Show();
            return done();
        }
    }
}

bool RecordingDisplay::WaitForText(int channel, int control, const std::wstring& text,
                                   std::chrono::milliseconds timeout)
{
    // The predicate reads m_texts, which only Show fills, so it runs on the test thread.
    return WaitUntil([&] { return m_texts[{channel, control}] == text; }, timeout);
}

bool RecordingDisplay::WaitForWrites(std::size_t count, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return m_writes.size() >= count; }, timeout);
}

FakeUnit::FakeUnit(std::uint32_t address, std::uint16_t port) : m_endpoint{address, port}
{
    int error = 0;
    m_socket = platform::UdpSocket::Open(error);
    // A failed open or bind, for example on an address already taken, throws and ends the test.
    if (!m_socket.IsValid() || !m_socket.Bind(m_endpoint)) {
        throw std::runtime_error("cannot bind the fake unit");
    }
}

std::wstring FakeUnit::AddressText() const
{
    // The address's bytes are printed in memory order. The tests pass this text to AddressCommand
    // and expect the unit to be reached.
    const auto* b = reinterpret_cast<const unsigned char*>(&m_endpoint.address);
    return std::to_wstring(b[0]) + L"." + std::to_wstring(b[1]) + L"." + std::to_wstring(b[2]) + L"." +
           std::to_wstring(b[3]);
}

std::optional<Datagram> FakeUnit::Receive(std::chrono::milliseconds timeout)
{
    m_socket.SetReceiveTimeout(timeout);
    char buffer[2048];
    Datagram datagram;
    const int received = m_socket.ReceiveFrom(std::span(buffer), datagram.from);
    // A negative result, from a time-out or an error, yields nullopt.
    if (received < 0) {
        return std::nullopt;
    }
    datagram.text.assign(buffer, static_cast<std::size_t>(received));
    // Reply then answers whichever port the link sent from.
    m_lastRequester = datagram.from;
    return datagram;
}

void FakeUnit::Reply(std::string_view text) { m_socket.SendTo(text, m_lastRequester); }

void FakeUnit::SendTo(std::string_view text, platform::Ipv4Endpoint to) { m_socket.SendTo(text, to); }

std::uint32_t NextUnitAddress()
{
    static std::atomic<int> next{0};
    const int n = next++;
    return platform::Ipv4Address(127, 1, static_cast<std::uint8_t>(n / 250), static_cast<std::uint8_t>(n % 250 + 2));
}

namespace {
// The sent bytes are widened with the platform's datagram reading, because the codec readers take
// wide text.
std::wstring Wide(const std::string& text) { return platform::DatagramText(std::span(text.data(), text.size())); }
}  // namespace

std::int32_t MsgId(const std::string& text) { return ReadInteger(GetJsonField(Wide(text), L"msg_id")); }
std::int32_t AckMsgId(const std::string& text) { return ReadInteger(GetJsonField(Wide(text), L"ack_msg_id")); }
std::string Kind(const std::string& text)
{
    const std::wstring kind = GetJsonField(Wide(text), L"msg");
    // Each wide character is narrowed to char, which holds for the ASCII kinds the tests compare.
    return std::string(kind.begin(), kind.end());
}

std::string Bytes(std::wstring_view text)
{
    std::string bytes;
    for (const wchar_t c : text) {
        // Each character is cut to its low byte, so only ASCII and Latin-1 text comes through
        // unchanged.
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

std::wstring AddressCommand(TunerLink& link, std::wstring_view address, std::wstring_view window)
{
    // The fields go through the pane's readers. A false result from SetAddress means only that the
    // window was refused.
    return link.SetAddress(ReadAddressField(address), ReadWindowField(window)) ? L"" : WindowWarning();
}

std::wstring WindowCommand(TunerLink& link, std::wstring_view window)
{
    return link.SetWindow(ReadWindowField(window)) ? L"" : WindowWarning();
}

LinkTest::LinkTest() : unit(NextUnitAddress()), link(display)
{
    // These checks use EXPECT because they run in a constructor. A missing dev_find throws
    // instead, and gtest reports the exception as a test failure.
    EXPECT_TRUE(Opened(link.Open()));
    EXPECT_TRUE(link.SetAddress(unit.Address(), 10));
    link.PollTick();
    const auto find = unit.Receive();
    if (!find || Kind(find->text) != "dev_find") {
        throw std::runtime_error("the unit did not get its dev_find");
    }
}

// Members are destroyed in reverse order of declaration, so the link goes before the display it
// reports to.
LinkTest::~LinkTest() { link.Close(); }

std::optional<Datagram> LinkTest::SendAndAck(std::string_view text)
{
    // Reply goes to the last sender, so the constructor's receipt of dev_find must come before any
    // call.
    unit.Reply(text);
    return unit.Receive();
}

}  // namespace qm462::test
