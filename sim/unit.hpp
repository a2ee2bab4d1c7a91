#pragma once
// The simulated unit's answers, apart from any socket.

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/options.hpp"
#include "sim/quality_walk.hpp"

namespace qm462::sim {

class SimUnit {
public:
    explicit SimUnit(const SimOptions& options);

    // The answer to one received datagram, or empty text when it gets none
    // (an "ack", an unknown kind, no JSON at all). Only requests get one.
    std::string Answer(std::wstring_view datagram);

    // An "fm_quality" with the next identifier and the next walked values.
    std::string QualityReport();

private:
    std::int32_t NextMsgId();

    const SimOptions& m_options;
    QualityWalk m_walk;
    std::uint32_t m_nextMsgId = 1;
};

}  // namespace qm462::sim
