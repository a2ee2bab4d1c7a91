#pragma once
// One channel's RSSI and SNR over time, for the report's charts. Bounded:
// when full it keeps every other point, so a long run costs no more memory
// than a short one and still spans the whole run.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm462::watch {

struct SamplePoint {
    double seconds = 0;  // since the start of the run
    std::int32_t rssiSample = 0;
    double rssiMean = 0;  // exact
    std::int32_t snrSample = 0;
    double snrMean = 0;
};

class SampleSeries {
public:
    static constexpr std::size_t kMostPoints = 1024;

    void Add(const SamplePoint& point);
    const std::vector<SamplePoint>& Points() const { return m_points; }

private:
    std::vector<SamplePoint> m_points;
    std::size_t m_stride = 1;   // reports per kept point
    std::size_t m_skipped = 0;  // reports since the last kept point
};

}  // namespace qm462::watch
