#pragma once
// The records as JSON Lines: one JSON object per record and line, keys in
// the CSV's column order, always valid UTF-8.

#include <string>

#include "watch/output_file.hpp"
#include "watch/record.hpp"

namespace qm462::watch {

std::string JsonLine(const Record& record);  // ends with "\n"

class JsonlWriter {
public:
    explicit JsonlWriter(OutputFile& file) : m_file(file) {}
    void Write(const Record& record) { m_file.Write(JsonLine(record)); }

private:
    OutputFile& m_file;
};

}  // namespace qm462::watch
