#pragma once
// One channel of one quality report as the watch holds it: only what was
// clean is a number. A sample that was not clean, or a window that still
// holds one, is none, never a 0 in a record or a limit check.

#include <cstdint>
#include <optional>

#include "link/link_replies.hpp"

namespace qm462::watch {

struct ChannelReading {
    std::optional<std::int32_t> rssiSample;  // none: not clean
    std::optional<std::int32_t> snrSample;
    std::optional<double> rssiMean;  // the exact mean of the window; none: it holds a sample that was not clean
    std::optional<double> snrMean;
    TextItem multipath;
    TextItem valid;
    TextItem pilot;
    TextItem stereo;
    bool windowFull = false;
};

}  // namespace qm462::watch
