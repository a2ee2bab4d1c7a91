/*
 * Thins reports by a stride and, when the series is full, keeps every other point and doubles the
 * stride.
 */
#include "watch/sample_series.hpp"

namespace qm462::watch {

void SampleSeries::Add(const SamplePoint& point)
{
    // An empty series takes any report, whatever the stride.
    if (++m_skipped < m_stride && !m_points.empty()) {
        return;
    }
    m_skipped = 0;
    if (m_points.size() == kMostPoints) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_points.size(); i += 2) {
            m_points[kept++] = m_points[i];
        }
        m_points.resize(kept);
        m_stride *= 2;
    }
    m_points.push_back(point);
}

}  // namespace qm462::watch
