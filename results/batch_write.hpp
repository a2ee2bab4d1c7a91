#pragma once
// One attempt at writing a batch inside the caller's transaction. Rows go in
// 64 to a statement with ON CONFLICT DO NOTHING; only where fewer went in
// than were sent are the stored rows read back and compared. A run that
// ended before the batch gets no row at all: what is sent for it is
// compared with what it holds.

#include <set>
#include <string>
#include <vector>

#include "results/db_connection.hpp"
#include "results/store.hpp"

namespace qm462::results {

struct BatchAttempt {
    WriteCounts added;
    // Runs that conflict or lack their run line: the caller rolls back and
    // tries again without them.
    std::vector<RefusedRun> refused;
};

// The records of runs in leftOut are skipped; every other record is valid.
BatchAttempt WriteBatch(DbConnection& db, const RunBatch& batch, const std::set<std::string>& leftOut);

}  // namespace qm462::results
