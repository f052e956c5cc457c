#include <unistd.h>

#include "network_proxy/socks5.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

// Placeholder until the listener lands.
boost::asio::awaitable<Result<void>> run_socks5_with_listener(NetworkProxyState, boost::asio::ip::tcp::acceptor,
                                                              std::shared_ptr<NetworkPolicyDecider>,
                                                              std::optional<std::string>, bool) {
    co_return std::unexpected(Error("SOCKS5 listener not available"));
}

boost::asio::awaitable<Result<void>> run_socks5_with_std_listener(NetworkProxyState, int listener_fd,
                                                                  std::shared_ptr<NetworkPolicyDecider>,
                                                                  std::optional<std::string>, bool) {
    ::close(listener_fd);
    co_return std::unexpected(Error("SOCKS5 listener not available"));
}

}  // namespace qv::network_proxy
