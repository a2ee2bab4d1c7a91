#pragma once
// What the board answers: its built-in page, the API (run on a store
// thread, answered back on the io thread) and /events, handed to the hub.

#include <functional>

#include "api.hpp"
#include "server/http_connection.hpp"
#include "sse_hub.hpp"

namespace qm462::board {

// How long a client turned away from /events is asked to wait.
inline constexpr std::chrono::milliseconds kBusyRetry{5000};

struct BoardContext {
    SseHub& hub;
    std::function<void(Target, std::function<void(ApiReply)>)> api;
};

// The headers every answer carries.
server::Headers SecurityHeaders();
server::Answer ErrorAnswer(unsigned status, const std::string& message);
void Route(BoardContext& context, const server::Request& request, const server::Exchange& exchange);

}  // namespace qm462::board
