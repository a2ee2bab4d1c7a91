#include "platform/network_session.hpp"

#include <winsock2.h>

namespace qm462::platform {

int NetworkSession::StartSockets()
{
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
}

NetworkSession::NetworkSession(Start start) : m_error(start()) {}

NetworkSession::~NetworkSession()
{
    // A failed start holds nothing; a clean-up would take another's hold.
    if (m_error == 0) {
        ::WSACleanup();
    }
}

}  // namespace qm462::platform
