#include "codec/avg_window.hpp"

namespace qm462 {

AvgWindow::AvgWindow()
    : m_nCapacity(kInitialCapacity), m_pSamples(std::make_unique_for_overwrite<std::int32_t[]>(kInitialCapacity))
{}

void AvgWindow::Reset(std::int32_t capacity)
{
    // Allocate before letting go, so a failed allocation leaves a usable window.
    m_pSamples = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(capacity));
    m_nCapacity = capacity;
    m_nWritePos = 0;
    m_nCount = 0;
}

void AvgWindow::Push(std::int32_t sample)
{
    m_pSamples[static_cast<std::size_t>(m_nWritePos)] = sample;
    if (++m_nWritePos == m_nCapacity) {
        m_nWritePos = 0;
    }
    if (m_nCount != m_nCapacity) {
        ++m_nCount;
    }
}

std::int64_t AvgWindow::Sum() const
{
    // While filling, the samples are slots 0 .. count-1; once full, all slots.
    // Either way the held samples are exactly the first m_nCount slots.
    std::int64_t sum = 0;
    for (std::int32_t i = 0; i < m_nCount; ++i) {
        sum += m_pSamples[static_cast<std::size_t>(i)];
    }
    return sum;
}

std::int32_t AvgWindow::Mean() const { return m_nCount == 0 ? 0 : static_cast<std::int32_t>(Sum() / m_nCount); }

}  // namespace qm462
