#include "sim/unit.hpp"

#include "codec/json_field.hpp"
#include "sim/replies.hpp"

namespace qm462::sim {

SimUnit::SimUnit(const SimOptions& options)
    : m_options(options), m_walk(options.rssi, options.snr, options.walk, options.seed)
{}

std::string SimUnit::Answer(std::wstring_view datagram)
{
    // Read the kind the way the monitor reads it, as the unit's firmware would.
    const std::wstring kind = GetJsonField(datagram, L"msg");
    if (kind == L"dev_find") {
        return FormatDevInfo(NextMsgId(), m_options.unitId, m_options.firmware);
    }
    if (kind == L"get_fm_freq") {
        return FormatFmFreq(NextMsgId(), m_options.freq);
    }
    if (kind == L"get_fm_quality") {
        return QualityReport();
    }
    return {};
}

std::string SimUnit::QualityReport()
{
    m_walk.Step();
    return FormatFmQuality(NextMsgId(), m_walk.Rssi(), m_walk.Snr(), m_options);
}

std::int32_t SimUnit::NextMsgId()
{
    // Unsigned, so that the counter wraps instead of overflowing.
    return static_cast<std::int32_t>(m_nextMsgId++);
}

}  // namespace qm462::sim
