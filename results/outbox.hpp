#pragma once
// What could not be stored yet, kept on local disk: one JSON Lines file per
// run (<run id>.jsonl, the import format, starting with the run's own line),
// forwarded to the store when it is back. Writers and forwarders of one
// folder, in one process or several, take a lock on the file, so a line is
// never appended to a file that is being forwarded and removed.
//
// An entry belongs to one store. Beside <run id>.jsonl, <run id>.store names
// the store's identity (and its URL without password) once it was known;
// the folder's own target.json names the target it was made for. An entry
// without identity belongs to that target, and the store found there when
// it is forwarded becomes its own. Forwarding writes an entry only into its
// store and leaves the others.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "results/run_lines.hpp"
#include "results/run_record.hpp"

namespace qm462::results {

class Store;

// The target an outbox serves: its place (StoreTarget::place) and its URL as shown.
struct OutboxOwner {
    std::string place;
    std::string shown;
};

class Outbox {
public:
    // Makes the folder when first written to.
    explicit Outbox(std::filesystem::path dir, OutboxOwner owner = {})
        : m_dir(std::move(dir)), m_owner(std::move(owner))
    {}

    const std::filesystem::path& Dir() const { return m_dir; }
    std::filesystem::path FileOf(const std::string& runId) const;

    // Appends lines of one run, behind the run's own line where the file is
    // new, and syncs them to disk. All or nothing: a failed write (a full
    // disk) leaves the file as it was. Throws std::system_error naming the file.
    // storeId: the identity of the store the lines are meant for, if known.
    void Append(const RunStart& start, const std::string& lines, const std::string& storeId = {});

    // The run files now in the folder, oldest first.
    std::vector<std::filesystem::path> Files() const;

    // Elsewhere: the entry belongs to another store (named in `elsewhere`) and is left.
    enum class Forwarded { Stored, Busy, Rejected, Elsewhere };
    struct ForwardResult {
        Forwarded outcome = Forwarded::Stored;
        std::string elsewhere;  // the store it belongs to, as shown
        WriteCounts added;
        std::vector<LineError> errors;       // lines that could not be read
        std::string message;                 // why a file was rejected
        std::vector<std::string> conflicts;  // "line 3: run ...: outcome FAIL differs from the stored PASS"
    };
    // Writes one file to the store, up to 64 runs a transaction, each run
    // whole, and removes it.
    // Busy: another writer holds it. Rejected: some of its content cannot
    // be stored; the file is kept, renamed, and the rest of it written.
    // Unreadable lines: nothing is written, *.rejected. A run the store
    // holds with other content (a conflict): *.conflict, conflicts names
    // each. A value no store keeps or a run without its line: *.rejected.
    // Throws DbError when the store fails (file kept as it is).
    ForwardResult Forward(const std::filesystem::path& file, Store& store) const;

private:
    std::filesystem::path m_dir;
    OutboxOwner m_owner;
};

}  // namespace qm462::results
