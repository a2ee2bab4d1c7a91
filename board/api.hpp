#pragma once
// The board's JSON answers, read from the store. One Api is used by one
// thread (it holds its own store connection, opened when first needed and
// again after the store failed, or when an SQLite path names another file).
// Every answer carries "asOf": when it was true.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "query_params.hpp"
#include "results/report_json.hpp"
#include "results/store.hpp"
#include "results/store_target.hpp"
#include "row_clock.hpp"
#include "store_file.hpp"

namespace qm462::board {

struct ApiReply {
    unsigned status = 200;
    std::string body;  // JSON
};

// Dumps for the wire: a byte that is not UTF-8 is replaced, never a throw.
std::string WireJson(const results::Json& json);
std::string ErrorJson(const std::string& message);

class Api {
public:
    using Clock = std::function<results::UtcTime()>;
    // retireAfter: how long after its end (or its silence) a unit's tile stays in the page's live view.
    // `rows`: when the board saw each live row change, shared with its other
    // readers of them; none, one of its own.
    explicit Api(results::StoreTarget target, Clock clock = nullptr,
                 std::chrono::seconds retireAfter = std::chrono::hours{8}, std::shared_ptr<RowClock> rows = nullptr);

    // Whether the path is one of the API's.
    static bool Serves(std::string_view path);
    // 400 for a bad query value, 404 for a run not stored, 503 when the store fails.
    ApiReply Handle(const Target& target);

private:
    results::Json Answer(const Target& target);
    results::Store& TheStore();

    results::StoreTarget m_target;
    Clock m_clock;
    std::chrono::seconds m_retireAfter;
    std::shared_ptr<RowClock> m_rows;
    std::optional<StoreFile> m_file;  // SQLite: the file m_store has open
    std::unique_ptr<results::Store> m_store;
};

}  // namespace qm462::board
