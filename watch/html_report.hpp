#pragma once
// The test report: one self-contained HTML page (inline CSS and SVG, no
// scripts) with every unit's serial, firmware, verdict and charts.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "watch/unit_session.hpp"

namespace qm462::watch {

// & < > " ' as entities, so a unit's text stays text wherever it lands.
std::string HtmlEscaped(std::string_view utf8);

struct ReportRun {
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    int exitStatus = 0;
    std::string interruption;  // why the run stopped early; empty when its rule ended it
};

std::string HtmlReport(std::span<const UnitSession> units, const ReportRun& run);

}  // namespace qm462::watch
