#pragma once
// One channel's chart for the report: RSSI and SNR samples (thin) and means
// (thick) against time, with the minimum limits as dashed lines; inline SVG
// in a figure with its caption.

#include <string>

#include "watch/limits.hpp"
#include "watch/sample_series.hpp"

namespace qm462::watch {

std::string ChannelChart(const SampleSeries& series, const ChannelLimits& limits, int channel);

}  // namespace qm462::watch
