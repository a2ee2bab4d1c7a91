#pragma once
// The results store as a sink of runs, in native builds; the Windows build
// has none (Debian has no MinGW build of SQLite or libpq) and refuses --store.

#include <memory>
#include <string>

#include "watch/options.hpp"
#include "watch/run_recording.hpp"

namespace qm462::watch {

// Whether this build can write to a store.
bool StoreBuilt();

// A sink whose records a thread of its own writes to the store, so that
// the links never wait for a database; what the store does not take goes
// to the outbox. Its Finish() waits a little for a store that failed.
std::unique_ptr<RunSink> OpenStore(const StoreOptions& options);

// What makes a store or an outbox unusable before the run starts, as the
// other output paths are checked: an SQLite file that is a folder or whose
// folder is missing, an outbox that is a file. Empty when none.
std::string CheckStorePaths(const StoreOptions& options);

}  // namespace qm462::watch
