#pragma once
// The proxy's one outbound HTTP client and the upstream proxies that the proxy
// process itself is told to use by its environment.
//
// A client either dials its targets over TCP (TLS where the scheme asks for
// it; directly or through an upstream HTTP proxy; every dial of a target
// through the target-checked connector) or talks to one fixed unix-domain
// socket. Local and private targets never go through an upstream proxy, so the
// per-address guard always sees them.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "base/error.hpp"
#include "network_proxy/http_body.hpp"
#include "network_proxy/proxy_address.hpp"
#include "network_proxy/runtime.hpp"

struct x509_store_st;

namespace qv::network_proxy {

inline constexpr std::string_view UPSTREAM_LOG_TARGET = "lumex_network_proxy::upstream";

// A shared trust-anchor store. OpenSSL's store is safe to share between TLS
// contexts and threads; it is only read once built.
using TlsRootStore = std::shared_ptr<x509_store_st>;

// The upstream proxies of the process environment.
struct ProxyConfig {
    std::optional<ProxyAddress> http;   // for plain targets
    std::optional<ProxyAddress> https;  // for TLS targets
    std::optional<ProxyAddress> all;    // fallback for both

    // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy, read
    // anew at every call; NO_PROXY is not read. Problems are logged.
    static ProxyConfig from_env();

    // Secure: https, else http, else all. Plain: http, else all.
    std::optional<ProxyAddress> proxy_for_protocol(bool secure) const;

    bool operator==(const ProxyConfig&) const = default;
};

// The first usable upstream proxy among the variables `names`, tried in order:
// unset, not UTF-8 or blank is skipped silently; an unparsable value or a
// scheme other than "http" and "https" is skipped with a warning.
std::optional<ProxyAddress> read_proxy_env(std::initializer_list<std::string_view> names);

// The upstream proxy for a CONNECT tunnel to `host`, or none for a direct
// tunnel: none for a non-public target, else from ProxyConfig::from_env()
// (read anew at every call) as for a secure target.
std::optional<ProxyAddress> proxy_for_connect(std::string_view host);

// What the HTTP/2 answers of one client connection may hold beyond the
// first windows of their streams. An answer stream's window starts small and
// grows, while its reader keeps up with it, by bytes taken from here, which
// go back when the answer is done with; so however many requests a client
// connection has open at once, the answer bytes held for them that no reader
// has taken stay within their first windows and this budget. Shared by the
// requests of one client connection. Thread-safe.
class ResponseWindowBudget {
public:
    explicit ResponseWindowBudget(std::size_t bytes) : available_(bytes) {}
    ResponseWindowBudget(const ResponseWindowBudget&) = delete;
    ResponseWindowBudget& operator=(const ResponseWindowBudget&) = delete;

    // Takes up to `wanted` bytes; answers how many it took.
    std::size_t take(std::size_t wanted) {
        std::size_t available = available_.load(std::memory_order_relaxed);
        std::size_t taken = 0;
        do {
            taken = std::min(wanted, available);
        } while (taken > 0 &&
                 !available_.compare_exchange_weak(available, available - taken, std::memory_order_relaxed));
        return taken;
    }
    void give_back(std::size_t bytes) { available_.fetch_add(bytes, std::memory_order_relaxed); }
    std::size_t available() const { return available_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> available_;
};

// One request to send upstream.
struct UpstreamRequest {
    // Method, target and fields. The target is in absolute form
    // ("https://host:port/path?query"); a unix-socket client takes it in
    // origin form and sends it as it is.
    boost::beast::http::request_header<> head;
    BodyReaderPtr body;  // null: no body
    // The body's length when known; with a body and no length, HTTP/1.1 sends
    // it chunked.
    std::optional<std::uint64_t> content_length;
    // Names (lower case) of fields whose values are secrets: HTTP/2 sends them
    // never-indexed, so they enter no compression table of a shared
    // connection. HTTP/1.1 has no such marking.
    std::vector<std::string> sensitive_fields = {};
    // Whether the request's client has left (closed its connection, or its
    // side of it): a request whose client has left is never sent again.
    // Called from the coroutine that called UpstreamClient::serve. Null when
    // a cancellation of that coroutine is all that tells.
    std::function<bool()> client_left = {};
    // The budget of the request's client connection that an HTTP/2 answer's
    // window grows from. Null: the window grows alone, up to its bound (a
    // client connection with one request at a time).
    std::shared_ptr<ResponseWindowBudget> window_budget = {};
};

// The upstream answer. Its head's version is 11 or 20 (HTTP/2) as spoken.
struct UpstreamResponse {
    boost::beast::http::response_header<> head;
    // Null when the answer has no body (HEAD, 1xx, 204, 304). The reader owns
    // the connection and hands it back for reuse when the body ended cleanly.
    BodyReaderPtr body;
};

// Whether a failure that UpstreamClient::serve answered began with the
// request's own body: a read of it failed (its sender sent it malformed,
// stalled or left) before any answer came. That is the client side's doing,
// for whoever owns that side to report; the upstream client logs it at DEBUG
// only.
bool is_request_body_failure(const Error& error);

// Thread-safety: immutable after construction; any number of requests may be
// served at once from any threads. Connections are pooled process-wide, keyed
// by everything that decided them (state, route and proxy credentials, scheme,
// host, port, root store); idle ones close after 90 seconds.
class UpstreamClient {
public:
    // A TCP client routing by `proxy_config`, dialling targets through a
    // target-checked connector over `state` and verifying servers against
    // `root_store` (TLS 1.3 and 1.2, ALPN "h2" and "http/1.1"); a null
    // `root_store` stands for the default one.
    UpstreamClient(ProxyConfig proxy_config, NetworkProxyState state, TlsRootStore root_store);

    // No upstream proxy; the default root store.
    static UpstreamClient direct(NetworkProxyState state);
    // Upstream proxies from the environment; the default root store.
    static UpstreamClient from_env_proxy(NetworkProxyState state);
    // Upstream proxies from the environment; the caller's root store.
    static UpstreamClient from_env_proxy_with_tls_root_store(NetworkProxyState state, TlsRootStore root_store);
    // Every request goes to the unix-domain socket at `path`, whatever its
    // target names: no TLS, no state, no target check (the caller checked the
    // path).
    static UpstreamClient unix_socket(std::string path);

    // Sends one request and answers the response head with its streaming
    // body, or the error of the connection step or of the exchange; when the
    // exchange failed because the request's body did, that body's error
    // (is_request_body_failure). A target or field holding CR, LF or NUL is
    // refused before anything is dialled. A request that a reused connection
    // loses before its answer began (an interim 1xx answer is not the
    // answer) is sent once more, on a new connection, unless it was called
    // off or its client has left:
    // - any request the origin did not process: its head could not be
    //   written whole, the origin refused its HTTP/2 stream
    //   (REFUSED_STREAM), or a GOAWAY named a last stream below it. Its body
    //   goes again whole when nothing of it was read, or what was read is
    //   still kept: it is, until an answer begins, while no more than 64 KiB
    //   of it has gone out (at most 128 KiB a request);
    // - a request the origin may have processed (the connection ended after
    //   its head went out, or a GOAWAY covered its stream) only when its
    //   method is idempotent (GET, HEAD, OPTIONS, TRACE, PUT, DELETE) and
    //   nothing of its body has been read.
    boost::asio::awaitable<Result<UpstreamResponse>> serve(UpstreamRequest request) const;

    const ProxyConfig& proxy_config() const { return proxy_config_; }

    struct Connector;  // the connection-making service; internal

private:
    UpstreamClient(ProxyConfig proxy_config, std::shared_ptr<const Connector> connector);

    ProxyConfig proxy_config_;
    std::shared_ptr<const Connector> connector_;
};

}  // namespace qv::network_proxy
