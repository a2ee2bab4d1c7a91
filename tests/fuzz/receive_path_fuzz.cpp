// Arbitrary datagrams through the whole receive path of a running link: the
// sender is accepted, the acknowledgement goes to a loopback sink, and the
// handlers hand their values to a consumer that checks them and passes them
// on to the pane's view model.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "link/tuner_link.hpp"
#include "monitor/tuner_view.hpp"

namespace {

using namespace qm462;

// Checks what the link hands on: every text bounded, a clean value what its
// reading gives, labels as the flags say.
class CheckingDisplay : public LinkConsumer, private TunerView::Owner {
public:
    void UnitInfoReceived(const UnitInfo& info) override
    {
        Check(info.unitId.size() <= kMaxDatagram && info.datagram.size() <= kMaxDatagram);
        m_view.UnitInfoReceived(info);
    }
    void FrequenciesReceived(const Frequencies& frequencies) override
    {
        for (const NumberItem& item : frequencies.kilohertz) {
            Check(item.flaw != ItemFlaw::None || std::isfinite(item.value));
        }
        m_view.FrequenciesReceived(frequencies);
    }
    void QualityReceived(const QualityReport& report) override
    {
        Check(report.samples >= 1 && report.samples <= report.window);
        for (const ChannelQuality& channel : report.channels) {
            Check(channel.windowFull == (report.samples == report.window));
            Check(channel.rssiMean == static_cast<std::int32_t>(channel.rssiSum / report.samples));
            Check(channel.snrMean == static_cast<std::int32_t>(channel.snrSum / report.samples));
            // Values may overlap in a crafted datagram; each is a part of it.
            for (const TextItem* item : {&channel.multipath, &channel.valid, &channel.pilot, &channel.stereo}) {
                Check(item->text.size() <= kMaxDatagram && (item->present || item->text.empty()));
            }
        }
        m_view.QualityReceived(report);
    }
    void WindowsReset(std::int32_t length) override { m_view.WindowsReset(length); }
    void RepliesTaken() override { m_view.RepliesTaken(); }

    PaneView TakeView() { return m_view.TakeView(); }

    static void Check(bool condition)
    {
        if (!condition) {
            std::abort();
        }
    }

private:
    bool ViewChanged() override { return true; }
    void LinkFailed(std::string_view) override { std::abort(); }

    TunerView m_view{*this};
};

struct Fixture {
    Fixture() : link(display)
    {
        int error = 0;
        sink = platform::UdpSocket::Open(error);
        sink.Bind({unit, kUnitPort});
        link.Open();
        static_cast<void>(link.SetAddress(unit, 3));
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
    const PaneView view = fixture.display.TakeView();
    CheckingDisplay::Check(view.serialLine.empty() || view.serialLine.starts_with(L"SN: "));
    return 0;
}
