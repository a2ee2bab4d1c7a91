/*
 * Starts Windows Sockets 2.2 for the simulator on construction, and on destruction releases it
 * only if that start succeeded; elsewhere both do nothing.
 */
#include "tools/sim/net_session.hpp"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace qm462::sim {

#ifdef _WIN32

NetworkSession::NetworkSession()
{
    WSADATA data;
    m_error = ::WSAStartup(MAKEWORD(2, 2), &data);
}

NetworkSession::~NetworkSession()
{
    if (m_error == 0) {
        ::WSACleanup();
    }
}

#else

NetworkSession::NetworkSession() = default;
NetworkSession::~NetworkSession() = default;

#endif

}  // namespace qm462::sim
