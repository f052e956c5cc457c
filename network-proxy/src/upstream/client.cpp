// The upstream client: route choice, the connection step (pooled), and the
// exchange over HTTP/1.1 or HTTP/2 as ALPN chose.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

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

    TlsRootStore roots() const { return root_store ? root_store : default_tls_root_store(); }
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

// A request body that a request sent again may take over, as long as no
// attempt has read from it: what was read is gone. The first read claims
// the body for its attempt, and sending again claims it for the next one
// only while no attempt has, so an abandoned attempt (an HTTP/2 stream of
// a connection that went away can still ask for its body) finds it taken
// and never reads it again.
struct ClaimableBody {
    explicit ClaimableBody(BodyReaderPtr body) : body(std::move(body)) {}
    bool claim(int attempt) {
        int expected = 0;
        return claimed_by.compare_exchange_strong(expected, attempt) || expected == attempt;
    }
    BodyReaderPtr body;
    std::atomic<int> claimed_by{0};  // 0: no attempt yet
};

class AttemptBody final : public BodyReader {
public:
    AttemptBody(std::shared_ptr<ClaimableBody> shared, int attempt) : shared_(std::move(shared)), attempt_(attempt) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        if (!shared_->claim(attempt_)) {
            co_return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "request body taken by a later attempt"));
        }
        co_return co_await shared_->body->read_some(buffer);
    }
    std::size_t read_ready(asio::mutable_buffer buffer) override {
        return shared_->claim(attempt_) ? shared_->body->read_ready(buffer) : 0;
    }
    DirectSource direct_source() override { return shared_->claim(attempt_) ? shared_->body->direct_source() : DirectSource{}; }
    void moved_directly(std::uint64_t count, bool ended) override { shared_->body->moved_directly(count, ended); }
    const http::fields& trailers() const override { return shared_->body->trailers(); }

private:
    std::shared_ptr<ClaimableBody> shared_;
    int attempt_;
};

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
    const bool unix_socket = !connector_->tcp.has_value();
    auto target = derive_target(request.head.target());
    std::string shown = target_log_text(target);
    std::optional<ProxyAddress> proxy;
    if (!unix_socket) proxy = choose_route(proxy_config_, target);
    if (proxy) {
        log::info(UPSTREAM_LOG_TARGET, "HTTP upstream route selected (target={}, route=upstream_proxy, proxy={})", shown,
                  proxy->host_port());
    } else {
        log::info(UPSTREAM_LOG_TARGET, "HTTP upstream route selected (target={}, route=direct)", shown);
    }
    std::string absolute_target(request.head.target());
    prepare_head(request.head, target, proxy, unix_socket);
    auto body_note = std::make_shared<WatchedBody::Note>();
    if (request.body) request.body = std::make_unique<WatchedBody>(std::move(request.body), body_note);

    PoolKey key;
    key.route = route_key(proxy);
    if (unix_socket) {
        key.unix_path = connector_->unix_path;
    } else if (target) {
        key.state = connector_->tcp->state().identity();
        key.scheme = target->scheme;
        key.host = target->host;
        key.port = target->port;
        if (target->tls()) key.root_store = connector_->roots().get();
    }
    auto executor = co_await asio::this_coro::executor;
    ConnectionPool& pool = ConnectionPool::of(executor);

    // An origin may close a kept connection at any moment, and the close can
    // cross a request on its way out. A request that a reused connection
    // loses before any byte of its answer came is sent once more, on a
    // connection dialled for it, when it can be sent whole: it has no body,
    // or no attempt has read from its body yet.
    std::shared_ptr<ClaimableBody> claimable;
    for (int attempt = 1;; ++attempt) {
        auto connect_started = std::chrono::steady_clock::now();
        std::shared_ptr<Http2Session> shared;
        std::unique_ptr<Http1Connection> connection;
        if (attempt == 1) {
            shared = pool.find_http2(key);
            if (!shared) connection = pool.take_http1(key);
        }
        const bool reused = shared || connection;
        if (!reused) {
            Result<TransportPtr> transport =
                std::unexpected(Error::io(IoErrorKind::InvalidInput, "request target is not an absolute URI"));
            if (unix_socket) {
                transport = co_await connect_unix(connector_->unix_path);
            } else if (target) {
                // Not a conditional expression inside the co_await: GCC 12
                // miscompiles those.
                TlsRootStore roots;
                if (target->tls() || (proxy && proxy->is_tls())) roots = connector_->roots();
                transport = co_await connect_tcp(*connector_->tcp, roots, *target, proxy);
            }
            if (transport && (*transport)->alpn() == "h2") {
                auto session = Http2Session::start(std::move(*transport), executor);
                if (session) {
                    shared = *session;
                    pool.put_http2(key, connector_, shared);
                } else {
                    transport = std::unexpected(std::move(session.error()));
                }
            } else if (transport) {
                connection = std::make_unique<Http1Connection>(std::move(*transport));
            }
            if (!transport) {
                // The caller writes the failure's one WARN line, with the
                // target named in the error.
                if (called_off(co_await asio::this_coro::cancellation_state)) {
                    log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream connection cancelled (target={}, elapsed_ms={})", shown,
                               elapsed_ms(connect_started));
                } else {
                    log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream connection failed (target={}, elapsed_ms={})", shown,
                               elapsed_ms(connect_started));
                }
                if (unix_socket) co_return std::unexpected(std::move(transport.error()));
                co_return std::unexpected(std::move(transport.error()).context(fmt::format("connect to {}", shown)));
            }
        }
        log::info(UPSTREAM_LOG_TARGET, "HTTP upstream connection established (target={}, elapsed_ms={})", shown,
                  elapsed_ms(connect_started));
        if (reused && request.body) {
            claimable = std::make_shared<ClaimableBody>(std::move(request.body));
            request.body = std::make_unique<AttemptBody>(claimable, attempt);
        }

        auto exchange_started = std::chrono::steady_clock::now();
        bool unanswered = false;
        Result<UpstreamResponse> response = std::unexpected(Error("no exchange"));
        if (shared) {
            // HTTP/2 carries scheme, authority and path as pseudo-fields.
            request.head.target(absolute_target);
            response = co_await shared->submit(request, unanswered);
        } else {
            Http1Release release = [&pool, key, owner = connector_, executor](std::unique_ptr<Http1Connection> idle) {
                pool.put_http1(key, owner, std::move(idle), executor);
            };
            response = co_await http1_exchange(std::move(connection), request, std::move(release), unanswered);
        }
        if (response) {
            log::info(UPSTREAM_LOG_TARGET, "HTTP upstream response headers received (target={}, elapsed_ms={})", shown,
                      elapsed_ms(exchange_started));
            co_return response;
        }
        // A request called off is not sent again.
        const bool called_off_now = called_off(co_await asio::this_coro::cancellation_state);
        if (reused && unanswered && !called_off_now && (!claimable || claimable->claim(attempt + 1))) {
            log::debug(UPSTREAM_LOG_TARGET,
                       "HTTP upstream reused connection ended before the response head; sending again on a new "
                       "connection (target={}, error={})",
                       shown, response.error().full_chain());
            if (claimable) request.body = std::make_unique<AttemptBody>(claimable, attempt + 1);
            if (shared) {
                request.head.target(absolute_target);
                prepare_head(request.head, target, proxy, unix_socket);
            }
            continue;
        }
        if (body_note->failed.load(std::memory_order_acquire)) {
            // The request's own body failed first, on its sender's side: the
            // exchange's failure (a closed connection, a stream reset) only
            // followed from it.
            log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream request body failed (target={}, elapsed_ms={}): {}", shown,
                       elapsed_ms(exchange_started), body_note->error->full_chain());
            co_return std::unexpected(Error(*body_note->error).context(std::string(REQUEST_BODY_FAILED)));
        }
        if (called_off_now) {
            log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream request cancelled (target={}, elapsed_ms={})", shown,
                       elapsed_ms(exchange_started));
            co_return response;
        }
        log::debug(UPSTREAM_LOG_TARGET, "HTTP upstream response headers failed (target={}, elapsed_ms={})", shown,
                   elapsed_ms(exchange_started));
        if (unix_socket) co_return response;
        co_return std::unexpected(std::move(response.error()).context(fmt::format("request to {}", shown)));
    }
}

}  // namespace qv::network_proxy
