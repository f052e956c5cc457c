// Test-only stand-in for the target-checked dialer: resolves with Asio and
// dials the first address that answers, with no policy check.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network_proxy/connect_policy.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/socket_util.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

TargetCheckedTcpConnector::TargetCheckedTcpConnector(NetworkProxyState state) : state_(std::move(state)) {}

// Resolves host and port, then tries each endpoint in order; the first that accepts is returned,
// with no-delay attempted and its failure ignored.
asio::awaitable<Result<tcp::socket>> TargetCheckedTcpConnector::connect(std::string host, std::uint16_t port) const {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [error, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    // A failed resolution is reported as NotFound with the resolver's message.
    if (error) co_return std::unexpected(Error::io(IoErrorKind::NotFound, error.message()));
    for (const auto& entry : endpoints) {
        auto socket = open_tcp_socket(executor, entry.endpoint().protocol());
        // A socket that cannot be opened ends the whole attempt instead of moving to the next
        // endpoint.
        if (!socket) co_return std::unexpected(socket.error());
        auto [connect_error] = co_await socket->async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (connect_error) continue;
        (void)set_nodelay(*socket);
        co_return std::move(*socket);
    }
    // Reached when every endpoint refused or resolution returned none.
    co_return std::unexpected(Error::io(IoErrorKind::ConnectionRefused, "connection refused").context("tcp connector: connect to server"));
}

// True for localhost after normalization or a non-public IP literal; other names count as public
// without being resolved.
bool is_non_public_target(std::string_view host) {
    std::string normal = normalize_host(host);
    if (normal == "localhost") return true;
    auto ip = parse_ip_literal(normal);
    return ip && is_non_public_ip(*ip);
}

bool is_dialable_host(std::string_view host) {
    // IP literals pass before the character check, so colon forms are accepted.
    if (is_ip_literal(host)) return true;
    if (host.empty()) return false;
    for (char c : host) {
        // Only ASCII letters, digits, hyphen, underscore and dot pass; "a b.com" fails at the
        // space.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace qv::network_proxy
