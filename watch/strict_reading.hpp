#pragma once
// The watch's second reading of every reply: a strict JSON parser beside the
// monitor's own reading. Where the two differ, the operator's monitor shows
// something other than what the unit sent: a protocol fault.

#include <string>
#include <vector>

#include "link/link_replies.hpp"

namespace qm462::watch {

// What the strict reading found different, as ASCII reasons ("unit id: read
// otherwise by the monitor", "rssi: 5 items"); none when the readings agree.
std::vector<std::string> StrictDifferences(const UnitInfo& info);
std::vector<std::string> StrictDifferences(const Frequencies& freq);
std::vector<std::string> StrictDifferences(const QualityReport& report);

// What is wrong with a unit id as the monitor reads it: empty, blank, or not
// printable ASCII (the monitor shows such by the PC's code page); empty text when nothing.
std::string UnitIdFault(const std::wstring& unitId);

}  // namespace qm462::watch
