#pragma once
// The live rows in the store (see live_unit.hpp).

#include <vector>

#include "results/db_connection.hpp"
#include "results/live_unit.hpp"

namespace qm462::results {

// Throws std::invalid_argument for what no store keeps: a run id that is
// not a UUID, a text not UTF-8 or with a NUL, a number not finite.
void Validate(const LiveUnit& unit);

// Writes the unit's row, replacing the one of its station and address.
// Throws std::invalid_argument for a text no store keeps, DbError.
void PutLive(DbConnection& db, const LiveUnit& unit);

// Every row, by station then address. A row that cannot be read is there
// with `unreadable` set, so that one bad row hides nothing but itself.
std::vector<LiveUnit> ReadLive(DbConnection& db);

}  // namespace qm462::results
