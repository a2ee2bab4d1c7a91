// Arbitrary datagrams through the whole receive path of a running link: the
// sender is accepted, the acknowledgement goes to a loopback sink, and the
// handlers write into a display that checks what it is given.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "link/tuner_link.hpp"

namespace {

using namespace qm462;

// Checks what the link hands on: every text bounded, labels as the flags say.
class CheckingDisplay : public LinkDisplay {
public:
    bool ViewChanged() override { return true; }
    void UnitInfoReceived(const UnitInfo& info) override { Check(info.unitId.size() <= kMaxDatagram); }
    void FrequenciesReceived(const Frequencies& frequencies) override
    {
        for (const std::wstring& text : frequencies.megahertz) {
            Check(!text.empty() && text.size() <= 400);
        }
    }
    void QualityReceived(const QualityReport& report) override
    {
        Check(report.samples >= 1 && report.samples <= report.window);
        for (const ChannelQuality& channel : report.channels) {
            Check(channel.windowFull == (report.samples == report.window));
            // Values may overlap in a crafted datagram; each is a part of it.
            for (const std::wstring* text : {&channel.multipath, &channel.valid, &channel.pilot, &channel.stereo}) {
                Check(text->size() <= kMaxDatagram);
            }
        }
    }

    static void Check(bool condition)
    {
        if (!condition) {
            std::abort();
        }
    }
};

struct Fixture {
    Fixture() : link(display)
    {
        int error = 0;
        sink = platform::UdpSocket::Open(error);
        sink.Bind({unit, kUnitPort});
        link.Open();
        link.SetAddress(L"127.4.0.1", L"3");
    }
    const std::uint32_t unit = platform::Ipv4Address(127, 4, 0, 1);
    CheckingDisplay display;
    platform::UdpSocket sink;  // takes the acknowledgements; never read
    TunerLink link;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    // Longer datagrams never reach the handlers: the socket loses them whole.
    if (size > 511) {
        return 0;
    }
    fixture.link.HandleDatagram(std::span(reinterpret_cast<const char*>(data), size), fixture.unit);
    // The view taken as the GUI thread would: labels agree with the flags.
    const LinkView view = fixture.link.TakeView();
    CheckingDisplay::Check(view.serialLine.empty() || view.serialLine.starts_with(L"SN: "));
    return 0;
}
