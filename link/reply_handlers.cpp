#include "codec/firmware.hpp"
#include "codec/json_field.hpp"
#include "codec/value_text.hpp"
#include "link/recv_loop.hpp"
#include "link/tuner_link.hpp"

namespace qm462 {

void HandleDevInfo(TunerLink& link, const std::wstring& text)
{
    link.m_display.SetTunerText(control::kInfoLine1, L"SN: " + GetJsonField(text, L"unit_id"));
    link.m_display.SetTunerText(control::kInfoLine2, FirmwareLine(ReadInteger(GetJsonField(text, L"firmware"))));
}

void HandleFreq(TunerLink& link, const std::wstring& text)
{
    const ChannelItems items = SplitChannelList(GetJsonField(text, L"freq"));
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        // Items are kilohertz; the field shows megahertz.
        const double megahertz = ReadNumber(items[channel - 1]) / 1000.0;
        link.m_display.SetChannelText(channel, control::kFreq, FormatOneDecimal(megahertz));
    }
}

}  // namespace qm462
