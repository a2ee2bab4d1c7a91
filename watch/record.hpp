#pragma once
// One row of the records: one channel of one quality report. The CSV and
// JSON Lines writers take the same fields in the same order from here.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "watch/channel_reading.hpp"

namespace qm462::watch {

struct Record {
    std::chrono::system_clock::time_point time;  // when the report arrived
    std::string address;
    std::string serial;     // the unit's identifier in the record form; empty before "dev_info"
    std::wstring firmware;  // the firmware line as the monitor shows it
    int channel = 1;        // 1 to 4
    std::wstring freq;      // MHz as shown; empty before the first "fm_freq"
    ChannelReading quality;
};

// Texts in UTF-8; none (monostate) for a value that was not clean: an empty
// CSV cell, a JSON null.
using FieldValue = std::variant<std::monostate, std::string, std::int64_t, double, bool>;
struct RecordField {
    std::string_view name;
    FieldValue value;
};
inline constexpr std::size_t kRecordFieldCount = 15;

std::array<RecordField, kRecordFieldCount> RecordFields(const Record& record);

// "2026-12-16T02:30:00.123Z"
std::string IsoUtc(std::chrono::system_clock::time_point time);

}  // namespace qm462::watch
