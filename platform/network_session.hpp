#pragma once
// The program's hold on the sockets layer. Windows Sockets must be started
// before the first socket is made and released after the last one is closed;
// one object does both, and releases only a start that succeeded. Elsewhere
// there is nothing to start.

namespace qm462::platform {

class NetworkSession {
public:
    // Starts the sockets layer; 0, or the system's error code. A replacement
    // (a test's failing start) must have started it whenever it returns 0.
    using Start = int (*)();
    // Windows Sockets 2.2 on Windows; nothing to do elsewhere.
    static int StartSockets();

    explicit NetworkSession(Start start = &StartSockets);
    ~NetworkSession();
    NetworkSession(const NetworkSession&) = delete;
    NetworkSession& operator=(const NetworkSession&) = delete;

    // 0, or the error code of the start.
    int Error() const { return m_error; }

private:
    const int m_error;
};

}  // namespace qm462::platform
