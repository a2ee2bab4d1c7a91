#include "watch/jsonl_records.hpp"

#include <nlohmann/json.hpp>

namespace qm462::watch {

std::string JsonLine(const Record& record)
{
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    for (const RecordField& field : RecordFields(record)) {
        std::visit([&](const auto& value) { line[std::string(field.name)] = value; }, field.value);
    }
    // The texts are valid UTF-8 already; replacing keeps a line even if not.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qm462::watch
