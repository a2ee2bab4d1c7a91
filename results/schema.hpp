#pragma once
// The store's tables, versioned. Each version is one step from the one
// before; opening an older store applies the missing steps in one
// transaction, and a store newer than this program is refused.

#include <stdexcept>
#include <string_view>

#include "results/db_connection.hpp"

namespace qm462::results {

inline constexpr int kSchemaVersion = 9;

class SchemaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The database's clock in milliseconds since 1970 as an SQL expression
// (SQLite: this machine's clock), for a run's last sign of life.
std::string_view NowMsSql(Backend backend);

// 0 for a store without tables yet. Throws SchemaError for a database that
// holds other tables but none of ours (not a results store).
int ReadSchemaVersion(DbConnection& db);

// Brings the store to `target` (at most kSchemaVersion); the version it
// found. Throws SchemaError for a newer store, DbError when a step fails
// (on PostgreSQL: steps need the owner's rights).
int Migrate(DbConnection& db, int target = kSchemaVersion);

}  // namespace qm462::results
