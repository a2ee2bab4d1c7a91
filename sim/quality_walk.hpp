#pragma once
// RSSI and SNR that wander around their base values, reproducibly from a seed.

#include <cstdint>
#include <random>

#include "sim/options.hpp"

namespace qm462::sim {

class QualityWalk {
public:
    QualityWalk(const Numbers& rssiBase, const Numbers& snrBase, std::int32_t walk, std::uint32_t seed);

    // Each value moves by -1, 0 or +1, kept within `walk` of its base.
    void Step();

    Numbers Rssi() const;
    Numbers Snr() const;

private:
    Numbers m_rssiBase;
    Numbers m_snrBase;
    std::int32_t m_walk;
    Numbers m_rssiOffset{};
    Numbers m_snrOffset{};
    std::mt19937 m_random;
};

}  // namespace qm462::sim
