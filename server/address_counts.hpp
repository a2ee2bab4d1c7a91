#pragma once
// Open connections by client address, each held by a lease that gives its
// place back when it goes (a connection handed on takes its lease along).
// Used on the server's one io thread only.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qm462::server {

class AddressCounts;

class AddressLease {
public:
    AddressLease() = default;
    AddressLease(AddressLease&& other) noexcept;
    AddressLease& operator=(AddressLease&& other) noexcept;
    AddressLease(const AddressLease&) = delete;
    AddressLease& operator=(const AddressLease&) = delete;
    ~AddressLease();

    const boost::asio::ip::address& Address() const { return m_address; }
    // Counts the connection under another address; false (and unchanged) when that one is full.
    bool MoveTo(const boost::asio::ip::address& address);

private:
    friend class AddressCounts;
    AddressLease(std::shared_ptr<AddressCounts> counts, boost::asio::ip::address address);
    void Release();

    std::shared_ptr<AddressCounts> m_counts;
    boost::asio::ip::address m_address;
};

class AddressCounts : public std::enable_shared_from_this<AddressCounts> {
public:
    // `freed` is called each time a connection gives its place back.
    AddressCounts(std::size_t perAddress, std::function<void()> freed)
        : m_perAddress(perAddress), m_freed(std::move(freed))
    {}
    // None when the address holds its share already; `capped` false counts without a cap.
    std::optional<AddressLease> Take(const boost::asio::ip::address& address, bool capped = true);
    std::size_t Open(const boost::asio::ip::address& address) const;
    // No more `freed` calls (the server is going).
    void Quiet() { m_freed = nullptr; }

private:
    friend class AddressLease;
    void Give(const boost::asio::ip::address& address);

    std::size_t m_perAddress;
    std::function<void()> m_freed;
    std::map<boost::asio::ip::address, std::size_t> m_open;
};

}  // namespace qm462::server
