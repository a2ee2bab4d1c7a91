#pragma once
// A run's channel results and samples as JSON: the same fields in the run's
// JSON Lines record and in every answer that shows a run.

#include <optional>

#include <nlohmann/json.hpp>

#include "results/run_record.hpp"

namespace qm462::results {

using Json = nlohmann::ordered_json;

Json OptJson(const std::optional<double>& value);  // null when absent
Json ChannelResultJson(const ChannelResult& channel);
Json SampleJson(const Sample& sample);

}  // namespace qm462::results
