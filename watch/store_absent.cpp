/*
 * For builds without a store: none is built, no sink is opened, and no path fault is found.
 */
#include "watch/store_recording.hpp"

namespace qm462::watch {

bool StoreBuilt() { return false; }

std::unique_ptr<RunSink> OpenStore(const StoreOptions&) { return nullptr; }

std::string CheckStorePaths(const StoreOptions&) { return {}; }

}  // namespace qm462::watch
