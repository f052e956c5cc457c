// The upstream client: route choice, the connection step (pooled), and the
// exchange over HTTP/1.1 or HTTP/2 as ALPN chose.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "await_tuple.hpp"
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

// Methods whose intended effect is the same however often a request is made:
// such a request may go again when the origin may have acted on it already.
bool is_idempotent(http::verb method) {
    switch (method) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::options:
        case http::verb::trace:
        case http::verb::put:
        case http::verb::delete_:
            return true;
        default:
            return false;
    }
}

// The most of a request body kept so that the request can go again whole
// after its origin refused it (an HTTP/2 REFUSED_STREAM, or a GOAWAY that
// left it out) with some of the body already sent. One HTTP/2 read of a body
// (BODY_CHUNK) fits.
constexpr std::size_t REPLAY_LIMIT = 64 * 1024;

// A request body that a request sent again may take over. The first read
// claims it for its attempt; a later attempt takes it over through
// hand_over only, once no read of an earlier attempt is under way, and only
// when it can send the body whole: nothing of it has been read, or (when the
// origin refused the request) all that was read is kept. Until the first
// byte of an answer, what is read is kept, up to REPLAY_LIMIT; past it, or
// once an answer began, nothing is. An abandoned attempt (an HTTP/2 stream of
// a connection that went away can still ask for its body) finds the body
// taken and never reads it again.
//
// Attempts read on their connections' strands, which differ: the state is
// guarded by a mutex held across no suspension, and the body itself is read
// by one read at a time.
class ReplayableBody {
public:
    // `keep`: whether what is read is kept (only an HTTP/2 origin can refuse
    // a request whose body went out).
    ReplayableBody(BodyReaderPtr body, bool keep) : body_(std::move(body)), keeping_(keep), kept_whole_(keep) {}

    asio::awaitable<Result<std::size_t>> read_some(int attempt, asio::mutable_buffer buffer) {
        if (auto answered = start_read(attempt, buffer)) co_return std::move(*answered);
        auto got = co_await body_->read_some(buffer);
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            reading_ = false;
            if (!got) {
                failed_ = true;
            } else if (*got == 0) {
                ended_ = true;
            } else {
                read_ += *got;
                if (keeping_ && kept_.size() + *got <= REPLAY_LIMIT) {
                    kept_.append(static_cast<const char*>(buffer.data()), *got);
                } else if (keeping_) {
                    drop_kept();
                }
            }
            wake = std::exchange(wake_, nullptr);
        }
        if (wake) wake();
        co_return got;
    }

    const http::fields& trailers() const { return body_->trailers(); }

    // An answer to `attempt` began: the request will not go again, and
    // nothing is kept any more.
    void stop_keeping(int attempt) {
        std::lock_guard lock(mutex_);
        if (owner_ == attempt || owner_ == 0) drop_kept();
    }

    // Hands the body to attempt `next`: when nothing of it has been read (nor
    // is being read), or (`replay`) when all that was read is kept, once the
    // read under way has ended; the kept bytes are then read first. False
    // when the body cannot go whole, or the caller was cancelled meanwhile.
    // The caller's executor runs one handler at a time (a strand, or a
    // context of one thread).
    asio::awaitable<bool> hand_over(int next, bool replay) {
        auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        // A wait that ends by an exception leaves no wake-up behind.
        struct Unregister {
            ReplayableBody& body;
            ~Unregister() {
                std::lock_guard lock(body.mutex_);
                body.wake_ = nullptr;
            }
        } unregister{*this};
        for (;;) {
            std::optional<bool> handed;
            {
                std::lock_guard lock(mutex_);
                if (!replay && (reading_ || read_ > 0)) {
                    // What a read takes is gone.
                    handed = false;
                } else if (!reading_) {
                    handed = !failed_ && (read_ == 0 || (replay && kept_whole_));
                    if (*handed) {
                        owner_ = next;
                        keeping_ = false;
                        replaying_ = !kept_.empty();
                        replayed_ = 0;
                    }
                } else {
                    // The read ends on its own strand; the timer is touched
                    // on this one only.
                    wake_ = [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); };
                }
            }
            if (handed) co_return *handed;
            co_await timer->async_wait(use_tuple);
            if (called_off(co_await asio::this_coro::cancellation_state)) co_return false;
        }
    }

private:
    // The answer of a read that does not read the body (the body is taken,
    // or bytes kept are read again), or none when the body is to be read.
    std::optional<Result<std::size_t>> start_read(int attempt, asio::mutable_buffer buffer) {
        std::lock_guard lock(mutex_);
        if (owner_ == 0) owner_ = attempt;
        if (owner_ != attempt) {
            return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "request body taken by a later attempt"));
        }
        if (replaying_) {
            const std::size_t count = std::min(buffer.size(), kept_.size() - replayed_);
            std::memcpy(buffer.data(), kept_.data() + replayed_, count);
            replayed_ += count;
            if (replayed_ == kept_.size()) {
                replaying_ = false;
                std::string().swap(kept_);
            }
            return count;
        }
        if (ended_) return std::size_t{0};
        if (failed_) return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "request body failed before"));
        reading_ = true;
        return std::nullopt;
    }

    void drop_kept() {
        keeping_ = false;
        kept_whole_ = false;
        std::string().swap(kept_);
    }

    std::mutex mutex_;
    BodyReaderPtr body_;
    int owner_ = 0;              // the attempt the body is with; 0 until the first read
    bool reading_ = false;       // a read of body_ is under way
    bool ended_ = false;         // body_ answered its end
    bool failed_ = false;        // a read of body_ failed
    std::uint64_t read_ = 0;     // bytes read from body_
    bool keeping_;               // what is read is added to kept_
    bool kept_whole_;            // kept_ holds every byte read
    std::string kept_;
    bool replaying_ = false;     // the owner reads kept_ from replayed_ first
    std::size_t replayed_ = 0;
    std::function<void()> wake_;  // wakes a hand-over that waits for the read under way
};

// One attempt's view of a ReplayableBody.
class AttemptBody final : public BodyReader {
public:
    AttemptBody(std::shared_ptr<ReplayableBody> shared, int attempt) : shared_(std::move(shared)), attempt_(attempt) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        co_return co_await shared_->read_some(attempt_, buffer);
    }
    const http::fields& trailers() const override { return shared_->trailers(); }

private:
    std::shared_ptr<ReplayableBody> shared_;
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
    // connection dialled for it, when it can be sent whole and its client is
    // still there: any request the origin did not process (its head never
    // went out whole, the origin refused it), and one it may have processed
    // only when its method is idempotent and nothing of its body was read.
    std::shared_ptr<ReplayableBody> replayable;
    for (int attempt = 1;; ++attempt) {
        auto connect_started = std::chrono::steady_clock::now();
        Http2Claim shared;  // a stream slot on a shared connection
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
                    shared = pool.put_http2(key, connector_, std::move(*session));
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
        ExchangeNote note;
        if (reused && request.body) {
            // Only an HTTP/2 origin can refuse a request whose body went out.
            replayable = std::make_shared<ReplayableBody>(std::move(request.body), static_cast<bool>(shared));
            request.body = std::make_unique<AttemptBody>(replayable, attempt);
        }
        if (replayable) note.answer_began = [replayable, attempt] { replayable->stop_keeping(attempt); };

        auto exchange_started = std::chrono::steady_clock::now();
        Result<UpstreamResponse> response = std::unexpected(Error("no exchange"));
        if (shared) {
            // HTTP/2 carries scheme, authority and path as pseudo-fields.
            request.head.target(absolute_target);
            response = co_await shared.submit(request, note);
        } else {
            Http1Release release = [&pool, key, owner = connector_, executor](std::unique_ptr<Http1Connection> idle) {
                pool.put_http1(key, owner, std::move(idle), executor);
            };
            response = co_await http1_exchange(std::move(connection), request, std::move(release), note);
        }
        if (response) {
            if (replayable) replayable->stop_keeping(attempt);
            log::info(UPSTREAM_LOG_TARGET, "HTTP upstream response headers received (target={}, elapsed_ms={})", shown,
                      elapsed_ms(exchange_started));
            co_return response;
        }
        // A request called off, or whose client has left, is not sent again.
        const bool called_off_now = called_off(co_await asio::this_coro::cancellation_state);
        if (reused && note.fate != RequestFate::Failed && !called_off_now) {
            const bool not_processed = note.fate == RequestFate::NotProcessed;
            bool again = false;
            if (request.client_left && request.client_left()) {
                log::debug(UPSTREAM_LOG_TARGET,
                           "HTTP upstream reused connection ended before the response head; its client has left, "
                           "not sent again (target={})",
                           shown);
            } else if (!not_processed && !is_idempotent(request.head.method())) {
                log::debug(UPSTREAM_LOG_TARGET,
                           "HTTP upstream reused connection ended before the response head; the origin may have "
                           "acted on the request, not sent again (target={}, method={})",
                           shown, std::string_view(request.head.method_string()));
            } else if (!replayable) {
                again = true;
            } else {
                // Not inside a condition: GCC 12 miscompiles a co_await there.
                const bool handed = co_await replayable->hand_over(attempt + 1, not_processed);
                again = handed;
                if (!handed) {
                    log::debug(UPSTREAM_LOG_TARGET,
                               "HTTP upstream reused connection ended before the response head; its body cannot go "
                               "again whole, not sent again (target={})",
                               shown);
                }
            }
            if (again) {
                log::debug(UPSTREAM_LOG_TARGET, "{}; sending again on a new connection (target={}, error={})",
                           not_processed ? "HTTP upstream request not processed by the origin"
                                         : "HTTP upstream reused connection ended before the response head",
                           shown, response.error().full_chain());
                if (replayable) request.body = std::make_unique<AttemptBody>(replayable, attempt + 1);
                if (shared) {
                    request.head.target(absolute_target);
                    prepare_head(request.head, target, proxy, unix_socket);
                }
                continue;
            }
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
