#pragma once
// The tuner pane's view model: what the pane shows of its unit, made from the
// link's values, in exactly the texts of the screen. No Windows header, so it
// is tested natively.
//
// The receive thread never waits for the pane. The link's replies go into a
// pending view; the pane is told once that there is news and takes the view
// on the GUI thread when it suits it (TakeView).

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/link_replies.hpp"

namespace qm462 {

// A channel's value fields, in the order of the channel pane's rows.
enum class Field { Freq, Rssi, Snr, Multipath, Valid, Pilot, Stereo };
inline constexpr int kFieldCount = 7;

struct ChannelView {
    std::array<std::wstring, kFieldCount> fields;  // empty until the first reply that fills them
    bool windowFull = false;                       // the labels read ">RSSI<" and ">SNR<"

    const std::wstring& operator[](Field field) const { return fields[static_cast<std::size_t>(field)]; }
    std::wstring& operator[](Field field) { return fields[static_cast<std::size_t>(field)]; }
};

// Everything a tuner pane shows of its unit.
struct PaneView {
    std::wstring serialLine;                          // info line 1: "SN: " and the unit's identifier
    std::wstring firmwareLine;                        // info line 2: "Firmware Version: ..."
    std::array<ChannelView, kChannelCount> channels;  // index channel number - 1
};

// The pane's edit fields as its commands read them: text that is no dotted
// IPv4 address gives none (the command keeps the address that was set); the
// window text is read as an integer.
std::optional<std::uint32_t> ReadAddressField(std::wstring_view text);
std::int32_t ReadWindowField(std::wstring_view text);

// The message boxes' texts.
std::wstring WindowWarning();                 // "Incorrect window. Must be 1 ... 600."
std::wstring SocketErrorText(int errorCode);  // "UDP_socket() error: <code>\n"

class TunerView final : public LinkConsumer {
public:
    // The pane, as the view model needs it.
    class Owner {
    public:
        // Receive thread: the pending view changed for the first time since
        // the pane last took it. Returns at once; false when the notice could
        // not be given, so that the next change tries again.
        virtual bool ViewChanged() = 0;
        // Receive thread: the link's receive loop ended on an error.
        virtual void LinkFailed(std::string_view cause) = 0;

    protected:
        ~Owner() = default;
    };

    explicit TunerView(Owner& owner) : m_owner(owner) {}

    // GUI thread: the latest view, taken whole; the next change notifies again.
    PaneView TakeView();

    void UnitInfoReceived(const UnitInfo& info) override;
    void FrequenciesReceived(const Frequencies& frequencies) override;
    void QualityReceived(const QualityReport& report) override;
    void AddressSet(std::uint32_t address) override;
    void WindowsReset(std::int32_t length) override;
    void RepliesTaken() override;
    void ReceiveFailed(std::string_view cause) override { m_owner.LinkFailed(cause); }

private:
    Owner& m_owner;
    std::mutex m_lock;  // held only for copying texts, never across a call to the owner
    PaneView m_pending;
    bool m_bChanged = false;            // replies since the last notice
    bool m_bNoticeOutstanding = false;  // told, and the pane has not taken the view yet
};

}  // namespace qm462
