#pragma once
// Where a run's own file goes when an output names a folder: one name per
// unit's run that sorts by start, says whose run it is, and is valid on
// Windows and POSIX alike.

#include <string>
#include <string_view>

#include "results/run_record.hpp"

namespace qm462::watch {

// An output given as a folder: a trailing separator, or a folder that exists.
bool IsFolderPath(const std::string& path);

// The text as a file name may hold it: what Windows or POSIX forbid in a name
// (< > : " / \ | ? *), control characters and anything not printable ASCII
// become '-' (one per character, not per byte); at most 64 characters.
std::string SafeNamePart(std::string_view utf8);

// "20261216T080000Z": the UTC second, without the ':' Windows forbids.
std::string CompactUtc(results::UtcTime time);

// "20261216T080000Z_bench-3_127.0.0.2_0f8e12ab": start, station, unit address
// and the first 8 hex digits of the run id; the file adds its extension.
std::string RunFileStem(const results::RunStart& start);

}  // namespace qm462::watch
