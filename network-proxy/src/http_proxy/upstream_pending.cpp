// Placeholder until the outbound HTTP client lands: every plain request fails
// upstream (502) and tunnels are always direct.
#include <fmt/format.h>

#include "network_proxy/upstream.hpp"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a
// mismatched new/delete pair once a frame's allocation is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace qv::network_proxy {

struct UpstreamClient::Connector {};

UpstreamClient::UpstreamClient(ProxyConfig proxy_config, std::shared_ptr<const Connector> connector)
    : proxy_config_(std::move(proxy_config)), connector_(std::move(connector)) {}
UpstreamClient UpstreamClient::direct(NetworkProxyState) { return UpstreamClient(ProxyConfig{}, nullptr); }
UpstreamClient UpstreamClient::from_env_proxy(NetworkProxyState) { return UpstreamClient(ProxyConfig{}, nullptr); }
boost::asio::awaitable<Result<UpstreamResponse>> UpstreamClient::serve(UpstreamRequest) const {
    co_return fail("upstream client not available");
}
std::optional<ProxyAddress> proxy_for_connect(std::string_view) { return std::nullopt; }
std::string ProxyAddress::host_port() const { return fmt::format("{}:{}", host, port); }

}  // namespace qv::network_proxy
