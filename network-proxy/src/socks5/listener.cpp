/*
 * Builds the per-listener SOCKS5 service and runs it on an accept loop. socks5_proxy_service packs
 * the listener's state, policy decider, environment id and UDP switch into one shared immutable
 * Socks5ProxyService and returns a ConnectionService that serves each accepted socket with it.
 * Each connection is first attributed, then handed to the SOCKS5 server with a Socks5PolicyHandler
 * that decides each CONNECT and a stream step that runs the allowed tunnel and logs its failure.
 * run_socks5_with_std_listener adopts a raw descriptor and defers to run_socks5_with_listener,
 * which logs the bound address and the mode before the loop starts.
 */
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "accept_loop.hpp"
#include "base/log.hpp"
#include "network_proxy/attribution.hpp"
#include "network_proxy/socket_util.hpp"
#include "network_proxy/socks5.hpp"
#include "socks5/server.hpp"
#include "socks5/service.hpp"
#include "socks5/stream.hpp"
#include "socks5/policy.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What every connection of one listener shares; immutable.
struct Socks5ProxyService {
    BindConnectionAttribution binding;  // holds the listener's state
    std::shared_ptr<NetworkPolicyDecider> policy_decider;
    // Kept beside the binding, which takes its own copy, so the policy handler of each connection
    // can be given it.
    std::optional<std::string> environment_id;
    bool enable_udp = false;
};

// The stream step, and the one WARN line of its failure: the success reply
// has gone out, so the client learns of it only as its connection's end.
asio::awaitable<Result<void>> serve_stream(tcp::socket client, Socks5TcpConnection connection,
                                           Socks5StreamContext context) {
    // Both texts are made before the connection and the context are moved into the tunnel, since
    // neither can be read once moved.
    const std::string target = socks5_target_text(connection);
    // A connection whose peer is unknown logs with an empty client field.
    const std::string client_text = context.client ? socks5_client_text(*context.client) : std::string();
    auto serving = proxy_socks5_tcp(std::move(client), std::move(connection), std::move(context));
    auto result = co_await std::move(serving);
    if (!result) {
        log::warn(SOCKS5_LOG_TARGET, "SOCKS tunnel error (client={}, target={}): {}", client_text, target,
                  result.error().full_chain());
    }
    co_return result;
}

asio::awaitable<void> serve_socks5_connection(std::shared_ptr<const Socks5ProxyService> service, tcp::socket socket) {
    boost::system::error_code ec;
    // A peer whose address cannot be read is still served, with no client endpoint, rather than
    // refused.
    const auto peer_endpoint = socket.remote_endpoint(ec);
    std::optional<tcp::endpoint> peer;
    if (!ec) peer = peer_endpoint;
    // A refused attribution closes the connection unanswered and unlogged.
    auto attributing = service->binding.attribute(socket);
    auto state = co_await std::move(attributing);
    if (!state) co_return;

    // The step copies the attributed state and the peer into its own context, so the tunnel still
    // has them after *state is moved into the handler just below.
    Socks5StreamStep stream_step = [context = Socks5StreamContext{*state, peer}](tcp::socket client,
                                                                                 Socks5TcpConnection connection) {
        return serve_stream(std::move(client), std::move(connection), context);
    };
    // The handler receives both the connection's attributed state and the listener's base state.
    // The policy code decides a CONNECT with the first and dials upstream and inspects UDP with
    // the second.
    auto handler = std::make_shared<Socks5PolicyHandler>(std::move(*state), service->binding.base_state(),
                                                         service->environment_id, service->policy_decider,
                                                         std::move(stream_step));
    // The listener's UDP switch reaches the server only through these options.
    auto serving = socks5::serve_connection(std::move(socket), std::move(handler),
                                            socks5::ServerOptions{.enable_udp = service->enable_udp});
    // Refusals and failures before the reply, and the stream step's failure,
    // have had their line; the rest is the client's own business.
    auto result = co_await std::move(serving);
    if (!result) log::debug(SOCKS5_LOG_TARGET, "SOCKS5 connection ended: {}", result.error().full_chain());
}

}  // namespace

ConnectionService socks5_proxy_service(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> policy_decider,
                                       std::optional<std::string> environment_id, bool enable_socks5_udp) {
    // environment_id is copied into the binding and again into the service's own field; the other
    // arguments are moved.
    auto service = std::make_shared<const Socks5ProxyService>(
        Socks5ProxyService{BindConnectionAttribution(std::move(state), environment_id), std::move(policy_decider),
                           environment_id, enable_socks5_udp});
    // Each accepted socket starts a coroutine that holds the shared service, so the service lives
    // as long as the returned function or any connection still running.
    return [service](tcp::socket socket) { return serve_socks5_connection(service, std::move(socket)); };
}

asio::awaitable<Result<void>> run_socks5_with_listener(NetworkProxyState state, tcp::acceptor listener,
                                                       std::shared_ptr<NetworkPolicyDecider> policy_decider,
                                                       std::optional<std::string> environment_id,
                                                       bool enable_socks5_udp) {
    boost::system::error_code ec;
    // A listener whose local address cannot be read fails before anything is logged or accepted.
    const auto local = listener.local_endpoint(ec);
    if (ec) co_return std::unexpected(error_from_asio(ec).context("read SOCKS5 listener local addr"));
    log::info(SOCKS5_LOG_TARGET, "SOCKS5 proxy listening on {}",
              local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                      : fmt::format("{}:{}", local.address().to_string(), local.port()));

    // Only a notice: every connection reads the mode again.
    auto mode_read = state.network_mode();
    auto mode = co_await std::move(mode_read);
    if (!mode) {
        // A failed read is only a warning here; the loop still starts.
        log::warn(SOCKS5_LOG_TARGET, "failed to read network mode: {}", mode.error());
    } else if (*mode == NetworkMode::Limited) {
        log::info(SOCKS5_LOG_TARGET,
                  "SOCKS5 UDP and non-HTTPS SOCKS5 TCP are blocked in limited mode; HTTPS SOCKS5 TCP requires MITM "
                  "inspection");
    }

    auto service = socks5_proxy_service(std::move(state), std::move(policy_decider), std::move(environment_id),
                                        enable_socks5_udp);
    // Made before it is awaited: GCC 12 destroys temporaries of a co_await
    // expression twice.
    auto accepting = run_accept_loop(listener, SOCKS5_LOG_TARGET, "SOCKS5 proxy", std::move(service));
    co_await std::move(accepting);
    // Whatever ends the accept loop, this coroutine reports success.
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_socks5_with_std_listener(NetworkProxyState state, int listener_fd,
                                                           std::shared_ptr<NetworkPolicyDecider> policy_decider,
                                                           std::optional<std::string> environment_id,
                                                           bool enable_socks5_udp) {
    // The adopted listener is bound to the executor this coroutine runs on.
    auto executor = co_await asio::this_coro::executor;
    auto listener = adopt_listener_fd(executor, listener_fd);
    // A descriptor that cannot be adopted fails with added context, and nothing is listened on.
    if (!listener) {
        co_return std::unexpected(std::move(listener.error()).context("convert std listener to SOCKS5 proxy listener"));
    }
    auto running = run_socks5_with_listener(std::move(state), std::move(*listener), std::move(policy_decider),
                                            std::move(environment_id), enable_socks5_udp);
    co_return co_await std::move(running);
}

}  // namespace qv::network_proxy
