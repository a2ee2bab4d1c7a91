#pragma once
// What a tuner link hands its consumer: what the unit said, as values, and
// the commands that change what later replies mean. No text here is meant
// for a screen; the monitor's view model and the watch make their own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/protocol.hpp"
#include "codec/value_text.hpp"

namespace qm462 {

// A list item that is kept as text: as the unit sent it, quotes removed.
struct TextItem {
    std::wstring text;     // empty when missing
    bool present = false;  // false: the key, the list or this channel's item was absent

    bool operator==(const TextItem&) const = default;
};

// One "dev_info" reply.
struct UnitInfo {
    std::wstring unitId;  // as received, quotes removed; empty when absent
    std::int32_t firmwareCode = 0;
    std::string datagram;  // the bytes as received
};

// One "fm_freq" reply: each channel's frequency in kilohertz, as read.
struct Frequencies {
    std::array<NumberItem, kChannelCount> kilohertz;
    std::string datagram;
};

// One channel of a "fm_quality" reply, after its samples went into the windows.
struct ChannelQuality {
    IntegerItem rssiSample;  // this report's sample as read
    IntegerItem snrSample;
    // The windows' means: exactly, as the sum of the samples they hold
    // (QualityReport::samples of them), and truncated toward zero.
    std::int64_t rssiSum = 0;
    std::int64_t snrSum = 0;
    std::int32_t rssiMean = 0;
    std::int32_t snrMean = 0;
    TextItem multipath;
    TextItem valid;
    TextItem pilot;
    TextItem stereo;
    bool windowFull = false;  // both windows of the channel hold `window` samples
};

struct QualityReport {
    std::array<ChannelQuality, kChannelCount> channels;
    std::int32_t samples = 0;  // samples each window now holds
    std::int32_t window = 0;   // the windows' length
    std::string datagram;
};

// The exact mean of `count` samples that add up to `sum`; 0 for none.
inline double ExactMean(std::int64_t sum, std::int32_t count)
{
    return count == 0 ? 0.0 : static_cast<double>(sum) / count;
}

// A datagram from the unit's address that the link did not hand over as a
// reply, or only as far as it could read it.
enum class NotTaken {
    TooLong,      // longer than a datagram may be: dropped, not acknowledged
    ZeroByte,     // a zero byte ends its text early: read only up to it
    UnknownKind,  // no message kind the link knows: acknowledged only
    Unasked,      // a quality report no request asked for (LinkOptions::askedReportsOnly): acknowledged only
};
std::string_view NotTakenText(NotTaken why);  // "too long", ...

// The link calls its consumer one call at a time, in the order in which the
// link's state changed: every call but the last two is made under the link's
// lock. So a consumer must return soon and must not call back into its link.
class LinkConsumer {
public:
    // Receive thread, for each reply from the unit that is set.
    virtual void UnitInfoReceived(const UnitInfo&) = 0;
    virtual void FrequenciesReceived(const Frequencies&) = 0;
    virtual void QualityReceived(const QualityReport&) = 0;
    // Receive thread: a datagram of the unit that was set, and why it was no reply.
    virtual void ReplyNotTaken(NotTaken /*why*/) {}

    // The address command, on the caller's thread: from here on only replies
    // of `address` come (the same address when the command kept it).
    virtual void AddressSet(std::uint32_t /*address*/) {}
    // The window command, on the caller's thread: every window is empty now.
    virtual void WindowsReset(std::int32_t /*length*/) {}

    // Receive thread, without the lock: the replies handled so far were all
    // that was queued (or a flood's next few). A moment to tell a display.
    virtual void RepliesTaken() {}
    // Receive thread, without the lock: the receive loop ended on an error
    // and the link sends nothing more. `cause` says what failed.
    virtual void ReceiveFailed(std::string_view /*cause*/) {}

protected:
    ~LinkConsumer() = default;
};

}  // namespace qm462
