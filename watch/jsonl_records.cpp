#include "watch/jsonl_records.hpp"

#include <type_traits>

#include <nlohmann/json.hpp>

namespace qm462::watch {

std::string JsonLine(const Record& record)
{
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    for (const RecordField& field : RecordFields(record)) {
        std::visit(
            [&](const auto& value) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::monostate>) {
                line[std::string(field.name)] = nullptr;
            } else {
                line[std::string(field.name)] = value;
            }
            },
            field.value);
    }
    // The texts are valid UTF-8 already; replacing keeps a line even if not.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qm462::watch
