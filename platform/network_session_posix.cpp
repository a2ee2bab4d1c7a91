/*
 * Outside Windows there is nothing to start: the default start reports success, and the destructor
 * releases nothing.
 */
#include "platform/network_session.hpp"

namespace qm462::platform {

int NetworkSession::StartSockets() { return 0; }

NetworkSession::NetworkSession(Start start) : m_error(start()) {}

NetworkSession::~NetworkSession() = default;

}  // namespace qm462::platform
