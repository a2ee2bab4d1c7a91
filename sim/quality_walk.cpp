/*
 * Each channel's RSSI and SNR carry an offset from their base. Step moves every offset by -1, 0 or
 * +1 and clamps it to [-walk, walk], and Rssi and Snr return base plus offset. Offsets start at
 * zero, and with walk 0 Step returns at once, so the bases go out unchanged.
 */
#include "sim/quality_walk.hpp"

#include <algorithm>
#include <limits>

namespace qm462::sim {
namespace {

Numbers Apply(const Numbers& base, const Numbers& offset)
{
    Numbers values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Summed in 64 bits and clamped, so a base of 2147483647 with an offset of +2 gives
        // 2147483647 instead of overflowing.
        const std::int64_t sum = std::int64_t{base[i]} + offset[i];
        values[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                                       std::numeric_limits<std::int32_t>::max()));
    }
    return values;
}

}  // namespace

QualityWalk::QualityWalk(const Numbers& rssiBase, const Numbers& snrBase, std::int32_t walk, std::uint32_t seed)
    : m_rssiBase(rssiBase), m_snrBase(snrBase), m_walk(walk), m_random(seed)
{}

void QualityWalk::Step()
{
    if (m_walk == 0) {
        return;
    }
    for (Numbers* offsets : {&m_rssiOffset, &m_snrOffset}) {
        for (std::int32_t& offset : *offsets) {
            // The raw engine output rather than a distribution: the same
            // sequence for a seed on every standard library.
            const std::int32_t move = static_cast<std::int32_t>(m_random() % 3) - 1;
            offset = std::clamp(offset + move, -m_walk, m_walk);
        }
    }
}

Numbers QualityWalk::Rssi() const { return Apply(m_rssiBase, m_rssiOffset); }

Numbers QualityWalk::Snr() const { return Apply(m_snrBase, m_snrOffset); }

}  // namespace qm462::sim
