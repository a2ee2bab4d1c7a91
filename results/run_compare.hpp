#pragma once
// Whether a record sent again says what the store holds: the first field
// that differs, as "outcome FAIL differs from the stored PASS", or none.
// Only the fields the record carries are compared (a run line without a
// unit leaves the stored unit be); numbers as the store keeps them.

#include <optional>
#include <string>

#include "results/run_record.hpp"

namespace qm462::results {

// Without the unit fields: UnitDiffers compares those.
std::optional<std::string> StartDiffers(const RunStart& sent, const std::string& sentLimitsHash, const RunStart& stored,
                                        const std::string& storedLimitsHash);
std::optional<std::string> UnitDiffers(const UnitIdentity& sent, const UnitIdentity& stored);
std::optional<std::string> SampleDiffers(const Sample& sent, const Sample& stored);
// With every channel result and limit result on both sides.
std::optional<std::string> EndDiffers(const RunEnd& sent, const RunEnd& stored);

}  // namespace qm462::results
