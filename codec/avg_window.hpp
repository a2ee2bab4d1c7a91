#pragma once
// Moving average of one channel's RSSI or SNR samples: a fixed-capacity ring
// that counts the samples it holds. Not thread-safe; the tuner link keeps
// Reset away from Push, Mean and IsFull.

#include <cstdint>
#include <memory>

namespace qm462 {

class AvgWindow {
public:
    static constexpr std::int32_t kInitialCapacity = 10;

    AvgWindow();

    // capacity: 1 to 600, checked by the caller. Held samples are dropped.
    void Reset(std::int32_t capacity);
    void Push(std::int32_t sample);
    // Of the held samples, exact: 600 samples of any 32-bit value fit.
    std::int64_t Sum() const;
    // Sum() / Count() truncated toward zero; 0 when empty.
    std::int32_t Mean() const;
    bool IsFull() const { return m_nCount == m_nCapacity; }

    std::int32_t Capacity() const { return m_nCapacity; }
    std::int32_t Count() const { return m_nCount; }
    std::int32_t WritePos() const { return m_nWritePos; }

private:
    std::int32_t m_nCapacity;
    std::int32_t m_nWritePos = 0;
    std::int32_t m_nCount = 0;
    std::unique_ptr<std::int32_t[]> m_pSamples;  // exactly m_nCapacity slots, written before read
};

}  // namespace qm462
