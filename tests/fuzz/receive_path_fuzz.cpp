// Arbitrary datagrams through the whole receive path of a running link: the
// sender is accepted, the acknowledgement goes to a loopback sink, and the
// handlers write into a display that checks what it is given.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "link/recv_loop.hpp"
#include "link/tuner_link.hpp"

namespace {

using namespace qm462;

class CheckingDisplay : public LinkDisplay, public GuiWait {
public:
    void SetTunerText(int controlId, const std::wstring& text) override
    {
        Check(controlId == control::kInfoLine1 || controlId == control::kInfoLine2);
        Check(text.size() <= 600);
    }
    void SetChannelText(int channel, int controlId, const std::wstring& text) override
    {
        Check(channel >= 1 && channel <= kChannelCount);
        Check(text.size() <= 600);
        if (controlId == control::kRssiLabel) {
            Check(text == L">RSSI<" || text == L"RSSI");
        } else if (controlId == control::kSnrLabel) {
            Check(text == L">SNR<" || text == L"SNR");
        } else {
            Check(controlId == control::kFreq || (controlId >= control::kRssi && controlId <= control::kStereo));
        }
    }
    void WaitBriefly() override {}

private:
    static void Check(bool condition)
    {
        if (!condition) {
            std::abort();
        }
    }
};

struct Fixture {
    Fixture() : link(display, display)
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
    HandleDatagram(fixture.link, std::span(reinterpret_cast<const char*>(data), size), fixture.unit);
    return 0;
}
