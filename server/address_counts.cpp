/*
 * Counts open connections per client address in a map, and ties each count to an AddressLease that
 * holds the shared AddressCounts. Take raises a count and returns a lease. A lease that is
 * destroyed or assigned over calls Give, which lowers the count, drops entries that reach zero and
 * calls `freed`. MoveTo takes a place under the new address before giving the old one back.
 */
#include "address_counts.hpp"

#include <utility>

namespace qm462::server {

AddressLease::AddressLease(std::shared_ptr<AddressCounts> counts, boost::asio::ip::address address)
    : m_counts(std::move(counts)), m_address(std::move(address))
{}

// A moved-from shared_ptr is null, so the source's destructor gives nothing back and each place is
// counted once.
AddressLease::AddressLease(AddressLease&& other) noexcept
    : m_counts(std::move(other.m_counts)), m_address(other.m_address)
{}

AddressLease& AddressLease::operator=(AddressLease&& other) noexcept
{
    if (this != &other) {
        // The place held now must be given back before taking over other's, or its count would
        // never fall.
        Release();
        m_counts = std::move(other.m_counts);
        m_address = other.m_address;
    }
    return *this;
}

AddressLease::~AddressLease() { Release(); }

void AddressLease::Release()
{
    if (m_counts) {
        m_counts->Give(m_address);
        m_counts.reset();
    }
}

bool AddressLease::MoveTo(const boost::asio::ip::address& address)
{
    if (!m_counts || address == m_address) {
        return true;
    }
    // Taking first leaves the lease unchanged when the new address is full; the assignment then
    // releases the old place.
    std::optional<AddressLease> other = m_counts->Take(address);
    if (!other) {
        return false;
    }
    *this = std::move(*other);
    return true;
}

std::optional<AddressLease> AddressCounts::Take(const boost::asio::ip::address& address, bool capped)
{
    // operator[] inserts a zero count for an unseen address, so a refusal at zero (perAddress 0)
    // erases it again.
    std::size_t& open = m_open[address];
    if (capped && open >= m_perAddress) {
        if (open == 0) {
            m_open.erase(address);
        }
        return std::nullopt;
    }
    ++open;
    return AddressLease(shared_from_this(), address);
}

std::size_t AddressCounts::Open(const boost::asio::ip::address& address) const
{
    const auto found = m_open.find(address);
    return found == m_open.end() ? 0 : found->second;
}

void AddressCounts::Give(const boost::asio::ip::address& address)
{
    const auto found = m_open.find(address);
    // An address not in the map is skipped, but `freed` is still called.
    if (found != m_open.end() && --found->second == 0) {
        m_open.erase(found);
    }
    if (m_freed) {
        m_freed();
    }
}

}  // namespace qm462::server
