// Requests that a kept upstream connection loses before their answer, end to
// end through the harness: which ones the proxy sends again on a new
// connection. Origins started here count every request they act on, and
// treat a request that comes on a connection they have already answered on
// as scripted (they read it and close, at once or after an interim answer;
// close after a GOAWAY that covers it; send a GOAWAY below it; refuse its
// stream, at once, after an interim answer, or once the stream window is
// spent). Clients are curl over HTTP/1.1 and HTTP/2, and raw clients that
// leave while their request is held.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../loopback_peers.hpp"
#include "../mitm/h2_frame.hpp"
#include "../mitm/test_ca.hpp"
#include "../proxy_process.hpp"
#include "../wire.hpp"
#include "base/testing/scratch_dir.hpp"

namespace qv::network_proxy {
namespace {

using nlohmann::json;
using testing::h2_frame;
using testing::lowered;
using testing::ProxyHarness;
using testing::run_command;
using testing::Sha256;
using testing::SocketWire;
using testing::ThreadedServer;
using testing::TlsWire;
using testing::Wire;
using testing::WireReader;

// The answer an origin gives every request it acts on: what it received.
std::string digest_answer(std::string_view method, std::size_t size, const std::string& sha) {
    return fmt::format("{} {} {}", method, size, sha);
}

// A TLS server context for origin.test under the test authority, choosing
// `alpn` ("h2"), or no ALPN at all when empty.
class OriginTls {
public:
    explicit OriginTls(const std::string& alpn)
        : alpn_(alpn.empty() ? "" : std::string(1, static_cast<char>(alpn.size())) + alpn) {
        settings_ = testing::load_test_ca()->tls_acceptor_data_for_host("origin.test").value();
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!alpn_.empty()) {
            SSL_CTX_set_alpn_select_cb(
                ctx_,
                [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                   void* arg) {
                    // The protocol chosen points into this list, which must
                    // outlive the handshake.
                    const auto* offered = static_cast<const std::string*>(arg);
                    unsigned char* selected = nullptr;
                    const auto* list = reinterpret_cast<const unsigned char*>(offered->data());
                    if (SSL_select_next_proto(&selected, outlen, list, static_cast<unsigned>(offered->size()), in,
                                              inlen) != OPENSSL_NPN_NEGOTIATED) {
                        return SSL_TLSEXT_ERR_ALERT_FATAL;
                    }
                    *out = selected;
                    return SSL_TLSEXT_ERR_OK;
                },
                &alpn_);
        }
    }
    ~OriginTls() { SSL_CTX_free(ctx_); }
    OriginTls(const OriginTls&) = delete;
    OriginTls& operator=(const OriginTls&) = delete;

    // The server side of a handshake on `fd`; null when it failed.
    SSL* accept(int fd) const {
        SSL* ssl = SSL_new(ctx_);
        if (!settings_->apply(ssl) || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        return ssl;
    }

private:
    std::string alpn_;  // in ALPN's wire form
    std::shared_ptr<const TlsServerSettings> settings_;
    SSL_CTX* ctx_ = nullptr;
};

// What an origin does with a request to "/r/..." that comes on a connection
// it has already answered a request on.
enum class Behaviour {
    ReadThenClose,   // reads it whole, then closes the connection without a byte of an answer
    InterimThenClose,  // HTTP/1.1: reads it whole, answers 100 Continue, then closes the connection
    GoawayCovering,  // HTTP/2: reads it whole, sends a GOAWAY whose last stream is its stream, then closes
    GoawayBelow,     // HTTP/2: as its HEADERS come, a GOAWAY whose last stream is the one before, then closes
    Refused,         // HTTP/2: as its HEADERS come, resets its stream with REFUSED_STREAM; the connection stays
    InterimThenRefused,  // HTTP/2: as its HEADERS come, answers 100 Continue, then refuses it as Refused does
    // HTTP/2: refuses it as its HEADERS come, the refusal reaching the proxy
    // once it has sent all the stream window (nginx's 64 KiB) lets through,
    // or the whole body when that is less.
    RefusedOnceWindowSpent,
    Hold,            // reads it whole and holds it, unanswered, until released; then closes
};

std::string behaviour_name(Behaviour behaviour) {
    switch (behaviour) {
        case Behaviour::ReadThenClose: return "ReadThenClose";
        case Behaviour::InterimThenClose: return "InterimAnswerThenClose";
        case Behaviour::GoawayCovering: return "GoawayCoveringThenClose";
        case Behaviour::GoawayBelow: return "GoawayBelow";
        case Behaviour::Refused: return "RefusedStream";
        case Behaviour::InterimThenRefused: return "InterimAnswerThenRefusedStream";
        case Behaviour::RefusedOnceWindowSpent: return "RefusedStreamOnceWindowSpent";
        case Behaviour::Hold: return "Hold";
    }
    return "?";
}

// Whether the origin may have acted on a request it treated so.
bool may_have_acted(Behaviour behaviour) {
    return behaviour != Behaviour::GoawayBelow && behaviour != Behaviour::Refused &&
           behaviour != Behaviour::InterimThenRefused && behaviour != Behaviour::RefusedOnceWindowSpent;
}

// Counts the requests an origin acts on, by path, and holds one when told.
class Ledger {
public:
    void acted(const std::string& path) {
        std::lock_guard lock(mutex_);
        ++acted_[path];
    }
    int acted_on(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto it = acted_.find(path);
        return it == acted_.end() ? 0 : it->second;
    }

    // Holds a request whose connection is `fd` until release().
    void hold(int fd) {
        std::unique_lock lock(mutex_);
        held_fd_ = fd;
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        held_fd_ = -1;
    }
    // Waits (up to 10 seconds) until a request is held.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
    }
    // Whether the proxy has ended its side of the held request's connection.
    bool held_connection_left() const {
        std::lock_guard lock(mutex_);
        if (held_fd_ < 0) return false;
        pollfd polled{held_fd_, POLLRDHUP, 0};
        return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> acted_;
    int held_ = 0;
    int held_fd_ = -1;
    bool released_ = false;
};

// Ends an origin's connection as servers do: its side first, then what still
// comes is read and dropped until the peer ends too.
void close_gracefully(Wire& wire) {
    wire.close_sending();
    char buffer[16384];
    while (wire.recv_some(buffer, sizeof buffer) > 0) {
    }
}

// Peers here may close while an answer or a close alert is being written to
// them: a write then fails rather than end the test.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// A test request: one the scripted behaviour applies to.
bool scripted(const std::string& path) { return path.starts_with("/r/"); }

// ---- an HTTP/1.1 origin ------------------------------------------------------

// Over TCP, TLS without ALPN, or a unix socket at `unix_path`. Answers every
// request with what it received (digest_answer), keeping the connection, but
// for the scripted ones.
class Http1Origin {
public:
    Http1Origin(bool tls, Behaviour behaviour, const std::string& unix_path = {}) : behaviour_(behaviour) {
        ignore_sigpipe();
        if (tls) tls_.emplace("");
        server_.emplace([this](int fd) { serve(fd); }, unix_path);
    }
    ~Http1Origin() {
        ledger_.release();
        server_.reset();
    }
    std::uint16_t port() const { return server_->port(); }
    Ledger& ledger() { return ledger_; }

private:
    void serve(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (tls_) {
            if (SSL* ssl = tls_->accept(fd)) {
                TlsWire wire(ssl, fd);
                serve(wire, fd);
            }
        } else {
            SocketWire wire(fd);
            serve(wire, fd);
        }
        ::close(fd);
    }

    void serve(Wire& wire, int fd) {
        WireReader in(wire);
        for (int index = 0;; ++index) {
            const std::string head = in.until("\r\n\r\n");
            if (!head.ends_with("\r\n\r\n")) return;
            const std::string lower = lowered(head);
            const std::string method = head.substr(0, head.find(' '));
            const auto path_at = head.find(' ') + 1;
            const std::string path = head.substr(path_at, head.find(' ', path_at) - path_at);
            Sha256 sha;
            std::size_t size = 0;
            if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
                for (;;) {
                    const std::string size_line = in.until("\r\n");
                    if (!size_line.ends_with("\r\n")) return;
                    const std::size_t chunk = std::stoul(size_line, nullptr, 16);
                    const std::string data = in.exactly(chunk);
                    if (data.size() < chunk) return;
                    sha.update(data.data(), data.size());
                    size += data.size();
                    in.until("\r\n");
                    if (chunk == 0) break;
                }
            } else if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
                const std::size_t length = std::stoul(lower.substr(at + 18));
                const std::string data = in.exactly(length);
                if (data.size() < length) return;
                sha.update(data.data(), data.size());
                size = length;
            }
            if (scripted(path)) ledger_.acted(path);
            if (scripted(path) && index > 0) {
                if (behaviour_ == Behaviour::Hold) ledger_.hold(fd);
                if (behaviour_ == Behaviour::InterimThenClose) wire.send_all("HTTP/1.1 100 Continue\r\n\r\n");
                close_gracefully(wire);
                return;
            }
            const std::string body = digest_answer(method, size, sha.hex());
            wire.send_all(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
        }
    }

    Behaviour behaviour_;
    std::optional<OriginTls> tls_;
    Ledger ledger_;
    std::optional<ThreadedServer> server_;  // stopped before the members above go
};

// ---- an HTTP/2 origin ------------------------------------------------------------

// The stream window of an origin that refuses a stream once it is spent:
// nginx's.
constexpr std::uint32_t ORIGIN_WINDOW = 64 * 1024;

// Over TLS with ALPN "h2", one nghttp2 server session a connection. Answers
// every request with what it received once the request has ended, but for
// the scripted ones.
class Http2Origin {
public:
    explicit Http2Origin(Behaviour behaviour) : behaviour_(behaviour) {
        ignore_sigpipe();
        server_.emplace([this](int fd) { serve(fd); });
    }
    ~Http2Origin() { server_.reset(); }
    std::uint16_t port() const { return server_->port(); }
    Ledger& ledger() { return ledger_; }

private:
    struct Request {
        std::string method;
        std::string path;
        Sha256 sha;
        std::size_t size = 0;
        std::string answer;
        std::size_t offset = 0;
        bool later = false;    // not the first request of its connection
        bool ignored = false;  // refused, or left out by a GOAWAY
        bool refuse_when_spent = false;  // to be refused once its window is spent
    };
    struct Connection {
        Http2Origin* origin;
        SSL* ssl;
        nghttp2_session* session = nullptr;
        std::map<std::int32_t, Request> requests{};
        int index = 0;                              // requests begun on this connection
        std::optional<std::int32_t> goaway_last{};  // a GOAWAY to send, then close
        bool close = false;                         // close once what is submitted is sent
        std::vector<std::int32_t> refuse_after_send{};  // streams to refuse once what is submitted is sent
    };

    static nghttp2_nv nv(const char* name, const std::string& value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                          value.size(), NGHTTP2_NV_FLAG_NONE};
    }

    static ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* request = static_cast<Request*>(source->ptr);
        const std::size_t count = std::min(length, request->answer.size() - request->offset);
        std::memcpy(buffer, request->answer.data() + request->offset, count);
        request->offset += count;
        if (request->offset == request->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    // The HEADERS of a request have come.
    void begun(Connection& c, std::int32_t id) {
        Request& request = c.requests[id];
        request.later = c.index++ > 0;
        if (!scripted(request.path) || !request.later) return;
        if (behaviour_ == Behaviour::Refused) {
            request.ignored = true;
            nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        } else if (behaviour_ == Behaviour::InterimThenRefused) {
            request.ignored = true;
            const std::string status = "100";
            nghttp2_nv fields[] = {nv(":status", status)};
            nghttp2_submit_headers(c.session, NGHTTP2_FLAG_NONE, id, nullptr, fields, 1, nullptr);
            // Once the interim answer is out: a reset submitted with it
            // would go first.
            c.refuse_after_send.push_back(id);
        } else if (behaviour_ == Behaviour::RefusedOnceWindowSpent) {
            request.ignored = true;
            request.refuse_when_spent = true;
        } else if (behaviour_ == Behaviour::GoawayBelow) {
            request.ignored = true;
            c.goaway_last = id - 2;
        }
    }

    // `length` more bytes of a request's body have come.
    void received(Connection& c, std::int32_t id, std::size_t length) {
        Request& request = c.requests[id];
        request.size += length;
        if (behaviour_ != Behaviour::RefusedOnceWindowSpent) return;
        // The window is given back by hand here, and never for a stream
        // that is to be refused.
        if (!request.refuse_when_spent) {
            nghttp2_session_consume(c.session, id, length);
            return;
        }
        nghttp2_session_consume_connection(c.session, length);
        if (request.size >= ORIGIN_WINDOW) refuse_spent(c, id);
    }

    void refuse_spent(Connection& c, std::int32_t id) {
        c.requests[id].refuse_when_spent = false;
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    }

    // A request has ended.
    void ended(Connection& c, std::int32_t id) {
        Request& request = c.requests[id];
        if (request.refuse_when_spent) refuse_spent(c, id);
        if (request.ignored) return;
        if (scripted(request.path)) ledger_.acted(request.path);
        if (scripted(request.path) && request.later) {
            if (behaviour_ == Behaviour::ReadThenClose) {
                c.close = true;
                return;
            }
            if (behaviour_ == Behaviour::GoawayCovering) {
                c.goaway_last = id;
                return;
            }
        }
        request.answer = digest_answer(request.method, request.size, request.sha.hex());
        const std::string length = std::to_string(request.answer.size());
        const std::string status = "200";
        nghttp2_nv fields[] = {nv(":status", status), nv("content-length", length)};
        nghttp2_data_provider provider{};
        provider.source.ptr = &request;
        provider.read_callback = read_answer;
        nghttp2_submit_response(c.session, id, fields, 2, &provider);
    }

    void serve(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = tls_.accept(fd);
        if (ssl == nullptr) {
            ::close(fd);
            return;
        }
        TlsWire wire(ssl, fd);
        Connection c{this, ssl};
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_send_callback(
            callbacks, [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) -> ssize_t {
                auto* c = static_cast<Connection*>(user);
                if (SSL_write(c->ssl, data, static_cast<int>(length)) != static_cast<int>(length)) {
                    return static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE);
                }
                return static_cast<ssize_t>(length);
            });
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
                auto* c = static_cast<Connection*>(user);
                const std::string_view key(reinterpret_cast<const char*>(name), namelen);
                const std::string text(reinterpret_cast<const char*>(value), valuelen);
                if (key == ":path") c->requests[frame->hd.stream_id].path = text;
                if (key == ":method") c->requests[frame->hd.stream_id].method = text;
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                          void* user) {
                auto* c = static_cast<Connection*>(user);
                c->requests[id].sha.update(reinterpret_cast<const char*>(data), length);
                c->origin->received(*c, id, length);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
                auto* c = static_cast<Connection*>(user);
                const std::int32_t id = frame->hd.stream_id;
                if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                    c->origin->begun(*c, id);
                }
                if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && c->requests.contains(id)) {
                    c->origin->ended(*c, id);
                }
                return 0;
            });
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        const bool windowed = behaviour_ == Behaviour::RefusedOnceWindowSpent;
        nghttp2_option_set_no_auto_window_update(option, windowed ? 1 : 0);
        nghttp2_session_server_new2(&c.session, callbacks, &c, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (windowed) {
            nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, ORIGIN_WINDOW};
            nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, &window, 1);
            nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, 1 << 20);
        } else {
            nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
        }
        char buffer[16384];
        for (;;) {
            if (c.goaway_last) {
                nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, *c.goaway_last, NGHTTP2_NO_ERROR, nullptr, 0);
                c.goaway_last.reset();
                c.close = true;
            }
            if (nghttp2_session_send(c.session) != 0) break;
            if (!c.refuse_after_send.empty()) {
                for (const std::int32_t id : c.refuse_after_send) {
                    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
                }
                c.refuse_after_send.clear();
                if (nghttp2_session_send(c.session) != 0) break;
            }
            if (c.close) {
                close_gracefully(wire);
                break;
            }
            if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            if (nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(buffer),
                                         static_cast<std::size_t>(n)) < 0) {
                break;
            }
        }
        nghttp2_session_del(c.session);
        ::close(fd);
    }

    Behaviour behaviour_;
    OriginTls tls_{"h2"};
    Ledger ledger_;
    std::optional<ThreadedServer> server_;  // stopped before the members above go
};

// ---- the proxy ----------------------------------------------------------------------

// Full mode with interception of origin.test (a brokered credential is bound
// to it), one worker: every request finds the connections the ones before it
// left in that worker's pool.
json proxy_config(const std::string& unix_path = {}) {
    json config{{"enabled", true},
                {"allow_local_binding", true},
                {"domains", {{"allow", {"*"}}}},
                {"resolve", {{"origin.test", {"127.0.0.1"}}}},
                {"threads", 1},
                {"socks5", false},
                {"mitm",
                 {{"ca_cert", testing::testdata_path("ca.pem")},
                  {"ca_key", testing::testdata_path("ca.key")},
                  {"root_store", testing::testdata_path("ca.pem")}}},
                {"credential_broker_enabled", true},
                {"child_env",
                 {{"GH_ENTERPRISE_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345"}, {"GH_HOST", "origin.test"}}}};
    if (!unix_path.empty()) config["unix_sockets"] = {{unix_path, "allow"}};
    return config;
}

// How a client reaches the origin.
enum class Client {
    PlainHttp11,        // absolute-form requests to the proxy, plain HTTP to the origin
    UnixSocket,         // requests naming a unix socket in x-unix-socket, plain HTTP over it
    InterceptedHttp11,  // a CONNECT tunnel, HTTP/1.1 inside TLS
    InterceptedHttp2,   // a CONNECT tunnel, HTTP/2 inside TLS
};

std::string client_name(Client client) {
    switch (client) {
        case Client::PlainHttp11: return "PlainHttp11";
        case Client::UnixSocket: return "UnixSocket";
        case Client::InterceptedHttp11: return "InterceptedHttp11";
        case Client::InterceptedHttp2: return "InterceptedHttp2";
    }
    return "?";
}

// One request by curl: the answer's body and status.
struct CurlAnswer {
    std::string body;
    std::string status;
};

// Whether the client speaks plain HTTP to the proxy (no tunnel).
bool plain(Client client) { return client == Client::PlainHttp11 || client == Client::UnixSocket; }

// The origin: its port, or its unix socket's path.
struct Where {
    std::uint16_t port = 0;
    std::string unix_path;
};

CurlAnswer curl(const ProxyHarness& proxy, Client client, const Where& where, const std::string& path,
                const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "30", "-x", proxy.proxy_url(), "-w", "\n%{http_code}"};
    if (!plain(client)) {
        argv.insert(argv.end(), {"-p", "--cacert", testing::testdata_path("ca.pem"),
                                 client == Client::InterceptedHttp2 ? "--http2" : "--http1.1"});
    }
    if (client == Client::UnixSocket) argv.insert(argv.end(), {"-H", "x-unix-socket: " + where.unix_path});
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (client == Client::UnixSocket) {
        argv.push_back("http://localhost" + path);
    } else {
        argv.push_back(fmt::format("{}://origin.test:{}{}", plain(client) ? "http" : "https", where.port, path));
    }
    const auto result = run_command(argv);
    const auto newline = result.out.rfind('\n');
    if (newline == std::string::npos) return {{}, result.out};
    return {result.out.substr(0, newline), result.out.substr(newline + 1)};
}

// ---- what is sent again ---------------------------------------------------------------

constexpr std::size_t BODY_SIZE = 20000;

struct MethodCase {
    const char* name;
    const char* method;
    std::vector<std::string> curl_args;  // "@BODY" stands for the body file
    bool idempotent;
    bool body;  // the request carries BODY_SIZE bytes
};

const std::vector<MethodCase>& method_cases() {
    static const std::vector<MethodCase> cases{
        {"Get", "GET", {}, true, false},
        {"Delete", "DELETE", {"-X", "DELETE"}, true, false},
        {"PostWithoutBody", "POST", {"-X", "POST"}, false, false},
        {"PostWithBody", "POST", {"-H", "Expect:", "--data-binary", "@BODY"}, false, true},
        {"ChunkedPost", "POST", {"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary", "@BODY"}, false,
         true},
        {"PostExpectingContinue", "POST",
         {"-H", "Expect: 100-continue", "--expect100-timeout", "0.5", "--data-binary", "@BODY"}, false, true},
    };
    return cases;
}

struct ResendCase {
    Client client;
    bool http2_origin;
    Behaviour behaviour;
};

std::string resend_case_name(const ResendCase& c) {
    return client_name(c.client) + "To" + (c.http2_origin ? "Http2" : "Http11") + "Origin" +
           behaviour_name(c.behaviour);
}

void PrintTo(const ResendCase& c, std::ostream* out) { *out << resend_case_name(c); }

class ResendTest : public ::testing::TestWithParam<ResendCase> {};

// Each method in turn: a request that warms a kept connection up, then the
// request whose fate the origin scripts on it. A request the origin may have
// acted on reaches it twice only when its method is idempotent, and is
// answered 502 otherwise; a request the origin did not process is answered,
// with its whole body, by the origin on a new connection.
TEST_P(ResendTest, OnlyWhatMayBeSentAgainIsSentAgain) {
    const ResendCase& c = GetParam();
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-resend");
    const std::string body_path = dir.path() + "/body";
    std::string body(BODY_SIZE, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
    std::ofstream(body_path, std::ios::binary) << body;
    Sha256 body_sha;
    body_sha.update(body.data(), body.size());
    const std::string body_digest = body_sha.hex();
    const std::string empty_digest = Sha256().hex();

    std::optional<Http1Origin> http1;
    std::optional<Http2Origin> http2;
    Where where;
    if (c.client == Client::UnixSocket) where.unix_path = dir.path() + "/origin.sock";
    if (c.http2_origin) {
        http2.emplace(c.behaviour);
    } else {
        http1.emplace(!plain(c.client), c.behaviour, where.unix_path);
    }
    Ledger& ledger = http2 ? http2->ledger() : http1->ledger();
    where.port = http2 ? http2->port() : http1->port();
    ProxyHarness proxy(proxy_config(where.unix_path), "warn");

    for (const auto& method : method_cases()) {
        SCOPED_TRACE(method.name);
        const std::string path = fmt::format("/r/{}", method.name);
        const CurlAnswer warm = curl(proxy, c.client, where, "/warm", {});
        ASSERT_EQ(warm.status, "200") << warm.body << "\n" << fmt::format("{}", fmt::join(proxy.lines(), "\n"));

        std::vector<std::string> args;
        for (const auto& arg : method.curl_args) args.push_back(arg == "@BODY" ? "@" + body_path : arg);
        const CurlAnswer answer = curl(proxy, c.client, where, path, args);
        const int acted = ledger.acted_on(path);
        if (may_have_acted(c.behaviour)) {
            if (method.idempotent) {
                EXPECT_EQ(acted, 2) << "sent again on a new connection";
                EXPECT_EQ(answer.status, "200") << answer.body;
            } else {
                EXPECT_EQ(acted, 1) << "a request the origin may have acted on is never sent again";
                EXPECT_EQ(answer.status, "502") << answer.body;
            }
        } else {
            EXPECT_EQ(acted, 1) << "a request the origin did not process is sent again";
            EXPECT_EQ(answer.status, "200") << answer.body;
            EXPECT_EQ(answer.body, digest_answer(method.method, method.body ? BODY_SIZE : 0,
                                                 method.body ? body_digest : empty_digest));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ResendTest,
    ::testing::Values(ResendCase{Client::PlainHttp11, false, Behaviour::ReadThenClose},
                      ResendCase{Client::PlainHttp11, false, Behaviour::InterimThenClose},
                      ResendCase{Client::UnixSocket, false, Behaviour::ReadThenClose},
                      ResendCase{Client::InterceptedHttp11, false, Behaviour::ReadThenClose},
                      ResendCase{Client::InterceptedHttp2, false, Behaviour::ReadThenClose},
                      ResendCase{Client::InterceptedHttp11, true, Behaviour::ReadThenClose},
                      ResendCase{Client::InterceptedHttp2, true, Behaviour::ReadThenClose},
                      ResendCase{Client::InterceptedHttp11, true, Behaviour::GoawayCovering},
                      ResendCase{Client::InterceptedHttp2, true, Behaviour::GoawayCovering},
                      ResendCase{Client::InterceptedHttp11, true, Behaviour::GoawayBelow},
                      ResendCase{Client::InterceptedHttp2, true, Behaviour::GoawayBelow},
                      ResendCase{Client::InterceptedHttp11, true, Behaviour::Refused},
                      ResendCase{Client::InterceptedHttp2, true, Behaviour::Refused},
                      ResendCase{Client::InterceptedHttp2, true, Behaviour::InterimThenRefused}),
    [](const auto& info) { return resend_case_name(info.param); });

// ---- bodies refused once the window is spent ------------------------------------------

struct RefusedBodyCase {
    const char* name;
    std::size_t size;
    bool chunked;  // sent without a length
};


// The origin refuses each request once the proxy has sent all the stream
// window lets through, as an origin's refusal crosses a body on its way: no
// more went out than may go again, and the proxy had read ahead of what went
// out. The request goes again on a new connection with its whole body, of
// whatever size, and the origin acts on it once.
// An HTTP/2 client, whose body without a length goes as DATA to its end.
TEST(RefusedBodyTest, RequestGoesAgainWithItsWholeBody) {
    static const RefusedBodyCase cases[] = {
        {"Post100KiB", 100 * 1024, false},  {"ChunkedPost100KiB", 100 * 1024, true},
        {"Post1MiB", 1 << 20, false},       {"ChunkedPost1MiB", 1 << 20, true},
        // 8 MiB with a length: left out by a GOAWAY in upstream_client_test.
        {"ChunkedPost8MiB", 8 << 20, true},
    };
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-resend-body");
    Http2Origin origin(Behaviour::RefusedOnceWindowSpent);
    const Where where{origin.port(), {}};
    ProxyHarness proxy(proxy_config(), "warn");
    for (const auto& body_case : cases) {
        SCOPED_TRACE(body_case.name);
        const std::string body_path = fmt::format("{}/{}", dir.path(), body_case.size);
        std::string body(body_case.size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 13);
        std::ofstream(body_path, std::ios::binary) << body;
        Sha256 sha;
        sha.update(body.data(), body.size());

        ASSERT_EQ(curl(proxy, Client::InterceptedHttp2, where, "/warm", {}).status, "200");
        const std::string path = fmt::format("/r/{}", body_case.name);
        std::vector<std::string> args{"-H", "Expect:", "--data-binary", "@" + body_path};
        if (body_case.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
        const CurlAnswer answer = curl(proxy, Client::InterceptedHttp2, where, path, args);
        EXPECT_EQ(answer.status, "200") << answer.body << "\n" << fmt::format("{}", fmt::join(proxy.lines(), "\n"));
        EXPECT_EQ(answer.body, digest_answer("POST", body.size(), sha.hex()));
        EXPECT_EQ(origin.ledger().acted_on(path), 1);
    }
}

// ---- a client that leaves ------------------------------------------------------------

// A raw client of the proxy: plain, or inside a CONNECT tunnel over TLS with
// `alpn` offered.
class RawClient {
public:
    RawClient(const ProxyHarness& proxy, std::uint16_t origin_port, std::string_view alpn)
        : fd_(testing::connect_loopback(proxy.port(), 15)) {
        ignore_sigpipe();
        if (alpn.empty()) {
            wire_ = std::make_unique<SocketWire>(fd_);
            return;
        }
        SocketWire plain(fd_);
        plain.send_all(fmt::format("CONNECT origin.test:{0} HTTP/1.1\r\nHost: origin.test:{0}\r\n\r\n", origin_port));
        WireReader accepted(plain);
        EXPECT_TRUE(accepted.until("\r\n\r\n").starts_with("HTTP/1.1 200"));
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(alpn.data()),
                                static_cast<unsigned>(alpn.size()));
        SSL* ssl = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl, "origin.test");
        SSL_set_fd(ssl, fd_);
        EXPECT_EQ(SSL_connect(ssl), 1);
        wire_ = std::make_unique<TlsWire>(ssl, fd_);
    }
    ~RawClient() {
        wire_.reset();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    void send(std::string_view bytes) { wire_->send_all(bytes); }
    // Ends the client's side of the connection, as a client that leaves
    // does, and waits (up to 10 seconds) until the proxy's side has taken
    // the end in.
    void leave() {
        ::shutdown(fd_, SHUT_WR);
        for (int i = 0; i < 1000; ++i) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state != TCP_FIN_WAIT1) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the proxy never took the client's end in";
    }
    // Everything the proxy sends until it ends the connection.
    std::string rest() {
        WireReader in(*wire_);
        return in.all();
    }

private:
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    std::unique_ptr<Wire> wire_;
};

// An HTTP/2 HEADERS block of a GET, in HPACK without Huffman coding or
// indexing: the static table's :method GET and :scheme https, and :path and
// :authority as literals with indexed names.
std::string h2_get_block(const std::string& path, const std::string& authority) {
    std::string block = "\x82\x87";
    block += '\x04';
    block += static_cast<char>(path.size());
    block += path;
    block += '\x01';
    block += static_cast<char>(authority.size());
    block += authority;
    return block;
}

enum class Leaving {
    ClosesConnection,  // the client ends its connection (a plain one, or the tunnel)
    ResetsStream,      // an HTTP/2 client resets the request's stream
};

struct LeftCase {
    const char* name;
    Client client;
    Leaving leaving;
    friend void PrintTo(const LeftCase& c, std::ostream* out) { *out << c.name; }
};

class ClientLeftTest : public ::testing::TestWithParam<LeftCase> {};

// A GET on a kept connection reaches the origin, which holds it unanswered;
// its client leaves; then the origin closes that connection. Nobody waits for
// the answer any more: the request is not sent again.
TEST_P(ClientLeftTest, RequestIsNotSentAgain) {
    const LeftCase& c = GetParam();
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-resend-left");
    Where where;
    if (c.client == Client::UnixSocket) where.unix_path = dir.path() + "/origin.sock";
    Http1Origin origin(!plain(c.client), Behaviour::Hold, where.unix_path);
    where.port = origin.port();
    ProxyHarness proxy(proxy_config(where.unix_path), "warn");
    ASSERT_EQ(curl(proxy, c.client, where, "/warm", {}).status, "200");

    const std::string path = "/r/left";
    const std::string authority = fmt::format("origin.test:{}", origin.port());
    const std::string_view alpn = plain(c.client)                         ? ""
                                  : c.client == Client::InterceptedHttp11 ? "\x08http/1.1"
                                                                         : "\x02h2";
    RawClient client(proxy, origin.port(), alpn);
    if (c.client == Client::InterceptedHttp2) {
        client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(0x4, 0, 0, "") +
                    h2_frame(0x1, 0x5, 1, h2_get_block(path, authority)));
    } else if (c.client == Client::PlainHttp11) {
        client.send(fmt::format("GET http://{0}{1} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority, path));
    } else if (c.client == Client::UnixSocket) {
        client.send(fmt::format("GET http://localhost{} HTTP/1.1\r\nHost: localhost\r\nx-unix-socket: {}\r\n\r\n",
                                path, where.unix_path));
    } else {
        client.send(fmt::format("GET {1} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority, path));
    }
    ASSERT_TRUE(origin.ledger().wait_held());

    if (c.leaving == Leaving::ResetsStream) {
        // CANCEL. The proxy lets go of the request's upstream connection.
        client.send(h2_frame(0x3, 0, 1, std::string("\0\0\0\x08", 4)));
        for (int i = 0; i < 1000 && !origin.ledger().held_connection_left(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(origin.ledger().held_connection_left());
    }
    client.leave();
    origin.ledger().release();
    // The proxy ends the client's connection once it is done with the
    // request; an answer to it would come first.
    const std::string rest = client.rest();
    EXPECT_EQ(origin.ledger().acted_on(path), 1);
    EXPECT_EQ(rest.find("HTTP/1.1 200"), std::string::npos) << rest;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ClientLeftTest,
    ::testing::Values(LeftCase{"PlainHttp11ClosesConnection", Client::PlainHttp11, Leaving::ClosesConnection},
                      LeftCase{"UnixSocketClosesConnection", Client::UnixSocket, Leaving::ClosesConnection},
                      LeftCase{"InterceptedHttp11ClosesTunnel", Client::InterceptedHttp11, Leaving::ClosesConnection},
                      LeftCase{"InterceptedHttp2ClosesTunnel", Client::InterceptedHttp2, Leaving::ClosesConnection},
                      LeftCase{"InterceptedHttp2ResetsStream", Client::InterceptedHttp2, Leaving::ResetsStream}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::network_proxy
