#pragma once
// Windows Sockets must be started before any socket is made; elsewhere
// there is nothing to start.

namespace qm462::sim {

class NetworkSession {
public:
    NetworkSession();
    ~NetworkSession();
    NetworkSession(const NetworkSession&) = delete;
    NetworkSession& operator=(const NetworkSession&) = delete;

    // 0, or the system's error code of the start-up.
    int Error() const { return m_error; }

private:
    int m_error = 0;
};

}  // namespace qm462::sim
