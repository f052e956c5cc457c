// The upstream client: route choice, the connection step (pooled), and the
// exchange over HTTP/1.1 or HTTP/2 as ALPN chose.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "network_proxy/target_host.hpp"
#include "network_proxy/upstream.hpp"
#include "tls_provider/tls_provider.hpp"
#include "upstream/connect.hpp"
#include "upstream/http1.hpp"
#include "upstream/http2.hpp"
#include "upstream/pool.hpp"
#include "upstream/resend.hpp"
#include "upstream/route.hpp"
#include "upstream/tls.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace upstream;

struct UpstreamClient::Connector {
    std::optional<TargetCheckedTcpConnector> tcp;  // absent for a unix-socket client
    // Null for the system's roots: they are read when a TLS connection first
    // needs them, so that no plain request waits for the bundle to be parsed
    // (and with it every worker whose first request comes meanwhile).
    TlsRootStore root_store;
    std::string unix_path;

    Result<TlsRootStore> roots() const {
        if (root_store) return root_store;
        return default_tls_root_store();
    }
};

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::string route_key(const std::optional<ProxyAddress>& proxy) {
    if (!proxy) return "direct";
    std::string key = proxy->scheme.value_or("") + "://" + proxy->host_port();
    if (proxy->credentials) {
        // Length-prefixed so that no user name and password pair can spell another.
        key += fmt::format(" {}:{}{}:{}", proxy->credentials->user.size(), proxy->credentials->user,
                           proxy->credentials->password.size(), proxy->credentials->password);
    }
    return key;
}

// Whoever asked for the request has called it off (an HTTP/2 client reset
// its stream, or left): a failure that follows is that, not the upstream's.
bool called_off(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// The outermost context of a failure that began with the request's body.
constexpr std::string_view REQUEST_BODY_FAILED = "send request body";

// The request's body as the exchange reads it, noting the first read that
// fails: when the exchange then fails too, the body's failure is the cause.
// The exchange may read it on another strand; the note is published with
// `failed` and read only once that is set.
class WatchedBody final : public BodyReader {
public:
    struct Note {
        std::optional<Error> error;
        std::atomic<bool> failed{false};
    };

    WatchedBody(BodyReaderPtr body, std::shared_ptr<Note> note) : body_(std::move(body)), note_(std::move(note)) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        auto got = co_await body_->read_some(buffer);
        if (!got && !note_->failed.load(std::memory_order_relaxed)) {
            note_->error = got.error();
            note_->failed.store(true, std::memory_order_release);
        }
        co_return got;
    }
    std::size_t read_ready(asio::mutable_buffer buffer) override { return body_->read_ready(buffer); }
    DirectSource direct_source() override { return body_->direct_source(); }
    void moved_directly(std::uint64_t count, bool ended) override { body_->moved_directly(count, ended); }
    const http::fields& trailers() const override { return body_->trailers(); }

private:
    BodyReaderPtr body_;
    std::shared_ptr<Note> note_;
};

bool has_default_port(const Target& target) {
    return target.port == (target.tls() ? 443 : 80);
}

// Makes the head fit the connection: the target's form, Host, and the proxy's
// credentials when the request itself travels to the proxy.
void prepare_head(http::request_header<>& head, const std::optional<Target>& target,
                  const std::optional<ProxyAddress>& proxy, bool unix_socket) {
    if (target && !head.count(http::field::host)) {
        std::string host = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
        if (!has_default_port(*target)) host += ":" + std::to_string(target->port);
        head.set(http::field::host, host);
    }
    bool absolute_to_proxy = !unix_socket && proxy && target && !target->tls();
    if (absolute_to_proxy) {
        if (proxy->credentials) head.set(http::field::proxy_authorization, basic_proxy_authorization(*proxy->credentials));
    } else if (target || unix_socket) {
        std::string form = origin_form(head.target());
        head.target(form);
    }
}

// Where a request goes, and how the pool tells its connections apart.
struct Route {
    std::optional<Target> target;
    std::optional<ProxyAddress> proxy;
    bool unix_socket = false;
    std::string shown;            // the target as the log lines show it
    std::string absolute_target;  // as the request came: HTTP/2 sends it as pseudo-fields
    // What TLS to the origin or to the proxy verifies against, read once for
    // the request (null without TLS); a new connection fails with the error
    // of a read that failed.
    Result<TlsRootStore> roots;
    PoolKey key;
};

// Chooses the request's route, and makes its head fit the connection.
asio::awaitable<Route> choose(const ProxyConfig& proxy_config, const UpstreamClient::Connector& connector,
                              http::request_header<>& head) {
    Route route;
    route.unix_socket = !connector.tcp.has_value();
    route.target = derive_target(head.target());
    route.shown = target_log_text(route.target);
    if (!route.unix_socket) route.proxy = choose_route(proxy_config, route.target);
    if (route.proxy) {
        log::info(UPSTREAM_LOG_TARGET, "HTTP upstream route selected (target={}, route=upstream_proxy, proxy={})",
                  route.shown, route.proxy->host_port());
    } else {
        log::info(UPSTREAM_LOG_TARGET, "HTTP upstream route selected (target={}, route=direct)", route.shown);
    }
    route.absolute_target = std::string(head.target());
    prepare_head(head, route.target, route.proxy, route.unix_socket);

    if (!route.unix_socket && route.target && (route.target->tls() || (route.proxy && route.proxy->is_tls()))) {
        // The system's roots are read by the first request that needs them,
        // which takes a descriptor as a socket does: idle connections give
        // way to it.
        route.roots = co_await open_giving_up_idle([&connector] { return connector.roots(); });
    }

    route.key.route = route_key(route.proxy);
    if (route.unix_socket) {
        route.key.unix_path = connector.unix_path;
    } else if (route.target) {
        route.key.state = connector.tcp->state().identity();
        route.key.scheme = route.target->scheme;
        route.key.host = route.target->host;
        route.key.port = route.target->port;
        if (route.target->tls() && route.roots) route.key.root_store = route.roots->get();
    }
    co_return route;
}

// One attempt's connection: an HTTP/2 session, shared, or an HTTP/1.1
// connection of its own.
struct Dialled {
    Http2Claim shared;  // a stream slot on a shared connection
    std::unique_ptr<Http1Connection> connection;
    bool reused = false;  // it came from the pool
};

// The first attempt takes a pooled connection when there is one; a later one
// is sent again, and never on a connection that may have gone too.
asio::awaitable<Result<Dialled>> dial(const Route& route, const std::shared_ptr<const UpstreamClient::Connector>& connector,
                                      ConnectionPool& pool, int attempt) {
    auto executor = co_await asio::this_coro::executor;
    auto connect_started = std::chrono::steady_clock::now();
    Dialled dialled;
    if (attempt == 1) {
        dialled.shared = pool.find_http2(route.key);
        if (!dialled.shared) dialled.connection = pool.take_http1(route.key);
    }
    dialled.reused = dialled.shared || dialled.connection;
    if (!dialled.reused) {
        Result<TransportPtr> transport =
            std::unexpected(Error::io(IoErrorKind::InvalidInput, "request target is not an absolute URI"));
        if (route.unix_socket) {
            transport = co_await connect_unix(connector->unix_path);
        } else if (route.target) {
            if (route.roots) {
                transport = co_await connect_tcp(*connector->tcp, *route.roots, *route.target, route.proxy);
            } else {
                transport = std::unexpected(route.roots.error());
            }
        }
        if (transport && (*transport)->alpn() == "h2") {
            auto session = Http2Session::start(std::move(*transport), executor);
            if (session) {
                dialled.shared = pool.put_http2(route.key, connector, std::move(*session));
            } else {
                transport = std::unexpected(std::move(session.error()));
            }
        } else if (transport) {
            dialled.connection = std::make_unique<Http1Connection>(std::move(*transport));
        }
        if (!transport) {
            // The caller writes the failure's one WARN line, with the
            // target named in the error.
            if (called_off(co_await asio::this_coro::cancellation_state)) {
                log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream connection cancelled (target={}, elapsed_ms={})",
                           route.shown, elapsed_ms(connect_started));
            } else {
                log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream connection failed (target={}, elapsed_ms={})",
                           route.shown, elapsed_ms(connect_started));
            }
            if (route.unix_socket) co_return std::unexpected(std::move(transport.error()));
            co_return std::unexpected(std::move(transport.error()).context(fmt::format("connect to {}", route.shown)));
        }
    }
    log::info(UPSTREAM_LOG_TARGET, "HTTP upstream connection established (target={}, elapsed_ms={})", route.shown,
              elapsed_ms(connect_started));
    co_return dialled;
}

// Sends the request on the attempt's connection and answers the response head.
asio::awaitable<Result<UpstreamResponse>> exchange(Dialled& dialled, UpstreamRequest& request, ExchangeNote& note,
                                                   const Route& route,
                                                   const std::shared_ptr<const UpstreamClient::Connector>& connector,
                                                   ConnectionPool& pool) {
    if (dialled.shared) {
        // HTTP/2 carries scheme, authority and path as pseudo-fields.
        request.head.target(route.absolute_target);
        co_return co_await dialled.shared.submit(request, note);
    }
    auto executor = co_await asio::this_coro::executor;
    Http1Release release = [&pool, key = route.key, owner = connector, executor](std::unique_ptr<Http1Connection> idle) {
        pool.put_http1(key, owner, std::move(idle), executor);
    };
    co_return co_await http1_exchange(std::move(dialled.connection), request, std::move(release), note);
}

// The error that serve answers for a request whose last attempt failed.
Result<UpstreamResponse> failure(Result<UpstreamResponse> response, const Route& route, const WatchedBody::Note& body_note,
                                 bool called_off_now, std::chrono::steady_clock::time_point exchange_started) {
    if (body_note.failed.load(std::memory_order_acquire)) {
        // The request's own body failed first, on its sender's side: the
        // exchange's failure (a closed connection, a stream reset) only
        // followed from it.
        log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream request body failed (target={}, elapsed_ms={}): {}", route.shown,
                   elapsed_ms(exchange_started), body_note.error->full_chain());
        return std::unexpected(Error(*body_note.error).context(std::string(REQUEST_BODY_FAILED)));
    }
    if (called_off_now) {
        log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream request cancelled (target={}, elapsed_ms={})", route.shown,
                   elapsed_ms(exchange_started));
        return response;
    }
    log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream response headers failed (target={}, elapsed_ms={})", route.shown,
               elapsed_ms(exchange_started));
    if (route.unix_socket) return response;
    return std::unexpected(std::move(response.error()).context(fmt::format("request to {}", route.shown)));
}

}  // namespace

bool is_request_body_failure(const Error& error) { return error.message() == REQUEST_BODY_FAILED; }

UpstreamClient::UpstreamClient(ProxyConfig proxy_config, std::shared_ptr<const Connector> connector)
    : proxy_config_(std::move(proxy_config)), connector_(std::move(connector)) {}

UpstreamClient::UpstreamClient(ProxyConfig proxy_config, NetworkProxyState state, TlsRootStore root_store)
    : proxy_config_(std::move(proxy_config)) {
    tls_provider::ensure_tls_crypto_provider();
    auto connector = std::make_shared<Connector>();
    connector->tcp.emplace(std::move(state));
    connector->root_store = std::move(root_store);
    connector_ = std::move(connector);
}

UpstreamClient UpstreamClient::direct(NetworkProxyState state) {
    return UpstreamClient(ProxyConfig{}, std::move(state), nullptr);
}

UpstreamClient UpstreamClient::from_env_proxy(NetworkProxyState state) {
    return UpstreamClient(ProxyConfig::from_env(), std::move(state), nullptr);
}

UpstreamClient UpstreamClient::from_env_proxy_with_tls_root_store(NetworkProxyState state, TlsRootStore root_store) {
    return UpstreamClient(ProxyConfig::from_env(), std::move(state), std::move(root_store));
}

UpstreamClient UpstreamClient::unix_socket(std::string path) {
    auto connector = std::make_shared<Connector>();
    connector->unix_path = std::move(path);
    return UpstreamClient(ProxyConfig{}, std::move(connector));
}

asio::awaitable<Result<UpstreamResponse>> UpstreamClient::serve(UpstreamRequest request) const {
    if (has_forbidden_bytes(request.head)) {
        co_return std::unexpected(
            Error::io(IoErrorKind::InvalidInput, "request target or header field holds CR, LF or NUL"));
    }
    const Route route = co_await choose(proxy_config_, *connector_, request.head);
    auto body_note = std::make_shared<WatchedBody::Note>();
    if (request.body) request.body = std::make_unique<WatchedBody>(std::move(request.body), body_note);
    auto executor = co_await asio::this_coro::executor;
    ConnectionPool& pool = ConnectionPool::of(executor);

    // A request that a reused connection loses before its answer began may
    // go once more, on a connection dialled for it (upstream/resend.hpp).
    Resend resend;
    for (int attempt = 1;; ++attempt) {
        auto dialled = co_await dial(route, connector_, pool, attempt);
        if (!dialled) co_return std::unexpected(std::move(dialled.error()));
        ExchangeNote note;
        resend.prepare(request, note, attempt, dialled->reused, static_cast<bool>(dialled->shared));

        auto exchange_started = std::chrono::steady_clock::now();
        auto response = co_await exchange(*dialled, request, note, route, connector_, pool);
        if (response) {
            log::info(UPSTREAM_LOG_TARGET, "HTTP upstream response headers received (target={}, elapsed_ms={})",
                      route.shown, elapsed_ms(exchange_started));
            co_return response;
        }

        // A request called off is not sent again; nor is anything awaited
        // for it, which would throw.
        const bool called_off_now = called_off(co_await asio::this_coro::cancellation_state);
        bool again = false;
        if (!called_off_now) {
            const AttemptLoss loss{dialled->reused, note.fate};
            again = co_await resend.again(request, attempt, loss, route.shown, response.error());
        }
        if (!again) co_return failure(std::move(response), route, *body_note, called_off_now, exchange_started);
        if (dialled->shared) {
            // Back to the form of whatever connection comes next.
            request.head.target(route.absolute_target);
            prepare_head(request.head, route.target, route.proxy, route.unix_socket);
        }
    }
}

}  // namespace qv::network_proxy
