#pragma once
// Where a store is: an SQLite file path, or a PostgreSQL URL. A URL's
// password never appears in a message: `shown` is the URL without it.

#include <string>
#include <string_view>
#include <vector>

#include "results/db_connection.hpp"

namespace qm462::results {

struct StoreTarget {
    Backend backend = Backend::Sqlite;
    std::string location;              // the path, or the URL as given
    std::string shown;                 // for messages
    std::vector<std::string> secrets;  // the password as written and as decoded
};

// "postgresql://..." and "postgres://..." are PostgreSQL; anything else is a path.
StoreTarget ParseStoreTarget(std::string_view text);

// Every secret in text replaced by "***".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace qm462::results
