#pragma once
// The address lookup of the local/private guard, bounded in time.
//
// The C library's lookup blocks, and Asio's own resolver serialises lookups on
// one internal thread, so a single slow name would stall every decision behind
// it. Lookups therefore run on a small pool of threads of their own and race a
// timer on the caller's executor; an answer that arrives after the time limit
// is dropped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "network_proxy/ip_address.hpp"

namespace qv::network_proxy {

// A blocking name-to-addresses lookup. Implementations are called on the
// lookup pool, possibly from several threads at once.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    // All address families; an error carries the resolver's own text.
    virtual Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t port) = 0;
};

// The system's lookup (getaddrinfo).
std::shared_ptr<HostResolver> system_host_resolver();

// The time limit of the guard's lookup.
inline constexpr std::chrono::seconds HOST_LOOKUP_TIMEOUT{2};

struct HostLookupTimedOut {};
struct HostLookupFailed {
    std::string message;
};
using HostLookupOutcome = std::variant<std::vector<IpAddress>, HostLookupFailed, HostLookupTimedOut>;

// Resolves `host` through `resolver` on the lookup pool, waiting at most
// `limit` (measured from the call). A host holding a NUL byte or invalid UTF-8
// is never handed to a resolver: the C interface would stop at the NUL and
// resolve a different name than the one judged, so such a host fails at once.
// The caller's event loop keeps running (its work is tracked) until the answer
// or the time limit arrives; destroy it only after pending lookups ended.
boost::asio::awaitable<HostLookupOutcome> bounded_host_lookup(std::shared_ptr<HostResolver> resolver, std::string host,
                                                              std::uint16_t port,
                                                              std::chrono::steady_clock::duration limit);

}  // namespace qv::network_proxy
