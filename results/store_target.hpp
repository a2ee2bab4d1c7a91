#pragma once
// Where a store is: an SQLite file path, or a PostgreSQL URL. A URL's
// password never appears in a message: `shown` is the URL without it.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "results/db_connection.hpp"

namespace qm462::results {

// A store URL that cannot be read for certain; the message holds no part
// of its password. A usage error.
class StoreTargetError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// How long a connection may take and one statement may wait (PostgreSQL);
// zero: libpq's and the server's own settings (a URL's connect_timeout=
// wins). A writer that must not stall sets them all.
struct StoreWaits {
    std::chrono::seconds connect{0};  // libpq takes at least 2
    std::chrono::milliseconds lock{0};
    std::chrono::milliseconds statement{0};
};

struct StoreTarget {
    Backend backend = Backend::Sqlite;
    std::string location;              // the path, or the URL as given
    std::string shown;                 // for messages
    std::vector<std::string> secrets;  // the password as written and as libpq reads it
    // The store's place without its password, as one file name: the
    // server's host, port, user and database (what the URL leaves out, from
    // libpq's PG* variables and defaults), or an SQLite file's absolute path.
    std::string place;
    StoreWaits waits;
};

// "postgresql://..." and "postgres://..." are PostgreSQL; anything else is a
// path. Throws StoreTargetError for a URL whose password cannot be told
// apart for certain: more than one "@", a "/", "?" or "#" before its "@"
// (they must be written %40, %2F, %3F, %23), or one libpq cannot read.
StoreTarget ParseStoreTarget(std::string_view text);

// Every secret in text replaced by "***", and in every URL in it whatever
// stands between "://user:" and its last "@".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace qm462::results
