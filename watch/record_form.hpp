#pragma once
// The one form in which every record (CSV, JSON Lines, the report, the
// store) keeps a text that came from a unit: valid UTF-8 as it came, every
// other byte, and a NUL, written as \xNN. So every record is valid UTF-8
// and two different ids never share a form that hides their bytes.

#include <string>
#include <string_view>

#include "link/link_replies.hpp"

namespace qm462::watch {

std::string RecordForm(std::string_view bytes);
// A text as the link read it (one character per byte on Linux, UTF-16 on Windows).
std::string RecordForm(std::wstring_view text);

// The unit id as the unit sent it: the decoded string where the reply is
// valid JSON, else the monitor's reading of it.
std::string RecordedUnitId(const UnitInfo& info);

}  // namespace qm462::watch
