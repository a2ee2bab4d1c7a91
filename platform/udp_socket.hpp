#pragma once
// One IPv4 datagram socket, closed when the object goes. POSIX sockets on
// Linux, Windows Sockets on Windows (which must have been started).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm462::platform {

struct Ipv4Endpoint {
    std::uint32_t address = 0;  // network byte order, as in sockaddr_in
    std::uint16_t port = 0;     // host byte order

    bool operator==(const Ipv4Endpoint&) const = default;
};

// "a.b.c.d" to an address in network byte order; false when it is not one.
bool ParseIpv4(std::wstring_view text, std::uint32_t& address);
bool ParseIpv4(std::string_view text, std::uint32_t& address);
std::uint32_t Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// What became of one datagram handed to the system.
struct SendResult {
    enum class Outcome {
        Sent,
        WouldBlock,  // no room just now; the same datagram may be sent again
        Failed,      // a real error (no route, no socket): sending again would fail the same way
    };
    Outcome outcome = Outcome::Failed;
    int errorCode = 0;  // the system's code, unless Sent

    static SendResult Ok() { return {Outcome::Sent, 0}; }
};

class UdpSocket {
public:
    UdpSocket() = default;  // no socket
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // A new unbound socket; on failure an invalid one and the system's error code.
    static UdpSocket Open(int& errorCode);

    bool IsValid() const;
    bool Bind(Ipv4Endpoint local);
    Ipv4Endpoint LocalEndpoint() const;
    void SetReceiveTimeout(std::chrono::milliseconds timeout);
    SendResult SendTo(std::string_view datagram, Ipv4Endpoint to) const;
    // Waits at most `timeout` until a send has room; false when it still has none.
    bool WaitWritable(std::chrono::milliseconds timeout) const;
    // Bytes received, or one of the two results below.
    int ReceiveFrom(std::span<char> buffer, Ipv4Endpoint& from) const;
    // Nothing more to take now: no datagram waiting, the time-out, no local
    // address yet, or a socket error that another receive would only repeat.
    static constexpr int kNothing = -1;
    // A datagram (or the error report that took its place) was taken and
    // lost: longer than `buffer` (then `from` is its sender), or an ICMP
    // error. Another may follow.
    static constexpr int kLost = -2;
    void Close();

    std::uintptr_t NativeHandle() const { return m_handle; }

private:
    using Handle = std::uintptr_t;
    static constexpr Handle kInvalid = ~Handle{0};
    explicit UdpSocket(Handle handle) : m_handle(handle) {}

    Handle m_handle = kInvalid;
};

}  // namespace qm462::platform
