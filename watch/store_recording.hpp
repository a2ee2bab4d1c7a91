#pragma once
// The results store as a sink of runs, in native builds; the Windows build
// has none (Debian has no MinGW build of SQLite or libpq) and refuses --store.

#include <memory>

#include "watch/options.hpp"
#include "watch/run_recording.hpp"

namespace qm462::watch {

// Whether this build can write to a store.
bool StoreBuilt();

// A sink whose records a thread of its own writes to the store, so that
// the links never wait for a database; what the store does not take goes
// to the outbox. Its Finish() waits a little for a store that failed.
std::unique_ptr<RunSink> OpenStore(const StoreOptions& options);

}  // namespace qm462::watch
