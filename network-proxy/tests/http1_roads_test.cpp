// HTTP/1.1 message handling on every road that relays requests (the plain
// road, the unix-socket road, and the inner HTTP/1.1 server of an intercepted
// tunnel): request framing, "Expect: 100-continue", HTTP/1.0 clients, early
// answers of an origin, and targets forwarded as received. End to end through
// the harness, with curl and raw clients against origins started here.

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"
#include "loopback_peers.hpp"
#include "mitm/test_ca.hpp"
#include "proxy_process.hpp"

namespace qv::network_proxy {
namespace {

using nlohmann::json;
using testing::ProxyHarness;
using testing::run_command;
using testing::Sha256;
using testing::ThreadedServer;

// ---- byte pipes: a socket, or TLS over one ------------------------------------

class Wire {
public:
    virtual ~Wire() = default;
    // 0 at the end of the stream or on an error.
    virtual std::size_t recv_some(char* out, std::size_t size) = 0;
    virtual bool send_all(std::string_view bytes) = 0;
};

class SocketWire final : public Wire {
public:
    explicit SocketWire(int fd) : fd_(fd) {}
    std::size_t recv_some(char* out, std::size_t size) override {
        const auto n = ::recv(fd_, out, size, 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    bool send_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_;
};

class TlsWire final : public Wire {
public:
    // Takes `ssl`; the socket stays the caller's.
    explicit TlsWire(SSL* ssl) : ssl_(ssl) {}
    ~TlsWire() override { SSL_free(ssl_); }
    std::size_t recv_some(char* out, std::size_t size) override {
        const int n = SSL_read(ssl_, out, static_cast<int>(size));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    bool send_all(std::string_view bytes) override {
        return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

private:
    SSL* ssl_;
};

// Reads from a wire with look-ahead.
class Reader {
public:
    explicit Reader(Wire& wire) : wire_(wire) {}
    bool fill() {
        char buffer[65536];
        const auto n = wire_.recv_some(buffer, sizeof buffer);
        if (n == 0) return false;
        pending_.append(buffer, n);
        return true;
    }
    // Everything up to and including `text`; what arrived when the stream ended first.
    std::string until(std::string_view text) {
        for (;;) {
            if (const auto at = pending_.find(text); at != std::string::npos) {
                std::string out = pending_.substr(0, at + text.size());
                pending_.erase(0, at + text.size());
                return out;
            }
            if (!fill()) return std::exchange(pending_, {});
        }
    }
    std::string exactly(std::size_t size) {
        while (pending_.size() < size && fill()) {
        }
        std::string out = pending_.substr(0, std::min(size, pending_.size()));
        pending_.erase(0, out.size());
        return out;
    }
    std::string all() {
        while (fill()) {
        }
        return std::exchange(pending_, {});
    }
    // Drops up to `size` bytes; how many there were.
    std::size_t skip(std::size_t size) {
        while (pending_.size() < size && fill()) {
        }
        const std::size_t taken = std::min(size, pending_.size());
        pending_.erase(0, taken);
        return taken;
    }

private:
    Wire& wire_;
    std::string pending_;
};

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

std::optional<std::size_t> content_length_of(const std::string& head) {
    const std::string lower = lowered(head);
    const auto at = lower.find("\r\ncontent-length: ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(lower.substr(at + 18));
}

// Byte i of every body the origin generates.
std::string generated(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

constexpr std::size_t EARLY_AFTER = 64 * 1024;
constexpr std::string_view EARLY_BODY = "request body too large";

// ---- the origin ---------------------------------------------------------------

// One origin for every road, over TCP, a unix socket or TLS:
//   /sha256            the SHA-256 of the request body (length or chunked)
//   /bytes/N           N generated bytes with a length; /chunked/N chunked
//   /early-close       413 once 64 KiB of the body have arrived, then closes
//   /early-keep        the same 413 without closing: it reads on and discards
//   /early-chunked     the same 413 with a chunked body, then closes
//   anything else      the request target as received, as the body
class Origin {
public:
    enum class Kind { Tcp, Unix, Tls };

    explicit Origin(Kind kind, const std::string& unix_path = {})
        : kind_(kind) {
        if (kind == Kind::Tls) {
            settings_ = testing::load_test_ca()->tls_acceptor_data_for_host("origin.test").value();
            // Its own context, without ALPN: this origin speaks HTTP/1.1 only.
            ctx_ = SSL_CTX_new(TLS_server_method());
        }
        server_.emplace([this](int fd) { serve(fd); }, kind == Kind::Unix ? unix_path : std::string());
    }
    ~Origin() {
        server_.reset();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return server_->port(); }
    int connections() const { return connections_.load(); }

private:
    void serve(int fd) {
        ++connections_;
        // As servers do: an answer written just before the close must not
        // wait behind unacknowledged bytes, or the close's reset drops it.
        const int one = 1;
        if (kind_ != Kind::Unix) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (kind_ == Kind::Tls) {
            SSL* ssl = SSL_new(ctx_);
            if (!settings_->apply(ssl) || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
            TlsWire wire(ssl);
            serve(wire);
        } else {
            SocketWire wire(fd);
            serve(wire);
        }
        ::close(fd);
    }

    static void serve(Wire& wire) {
        Reader in(wire);
        for (;;) {
            const std::string head = in.until("\r\n\r\n");
            if (!head.ends_with("\r\n\r\n")) return;
            const std::string lower = lowered(head);
            const auto first_space = head.find(' ');
            const std::string target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
            const bool chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
            const std::size_t length = content_length_of(head).value_or(0);
            if (target.starts_with("/early")) {
                if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
                    wire.send_all("HTTP/1.1 100 Continue\r\n\r\n");
                }
                if (in.skip(EARLY_AFTER) < EARLY_AFTER) return;
                if (target == "/early-chunked") {
                    wire.send_all(fmt::format("HTTP/1.1 413 Content Too Large\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              "{:x}\r\n{}\r\n0\r\n\r\n",
                                              EARLY_BODY.size(), EARLY_BODY));
                    return;
                }
                wire.send_all(fmt::format("HTTP/1.1 413 Content Too Large\r\nContent-Length: {}\r\n\r\n{}",
                                          EARLY_BODY.size(), EARLY_BODY));
                if (target == "/early-keep") in.all();
                return;
            }
            Sha256 sha;
            if (chunked) {
                for (;;) {
                    const std::string size_line = in.until("\r\n");
                    if (!size_line.ends_with("\r\n")) return;
                    const std::size_t size = std::stoul(size_line, nullptr, 16);
                    const std::string data = in.exactly(size);
                    sha.update(data.data(), data.size());
                    in.until("\r\n");
                    if (size == 0) break;
                }
            } else {
                for (std::size_t left = length; left > 0;) {
                    const std::string data = in.exactly(std::min<std::size_t>(left, 65536));
                    if (data.empty()) return;
                    sha.update(data.data(), data.size());
                    left -= data.size();
                }
            }
            std::string body;
            if (target == "/sha256") {
                body = sha.hex();
            } else if (target.starts_with("/chunked/")) {
                const std::string data = generated(std::stoul(target.substr(9)));
                wire.send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                for (std::size_t at = 0; at < data.size(); at += 300) {
                    const std::string piece = data.substr(at, 300);
                    wire.send_all(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
                }
                wire.send_all("0\r\n\r\n");
                continue;
            } else if (target.starts_with("/bytes/")) {
                body = generated(std::stoul(target.substr(7)));
            } else {
                body = target;
            }
            wire.send_all(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
        }
    }

    Kind kind_;
    std::shared_ptr<const TlsServerSettings> settings_;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<int> connections_{0};
    std::optional<ThreadedServer> server_;  // stopped before the members above go
};

// An HTTP/2 origin over TLS: "/early" is answered 413 once 64 KiB of its
// body have arrived, and the stream is then reset with NO_ERROR (the peer may
// stop sending); "/first" is answered 200 as soon as its head arrives, and its
// body is read on to its end; any other request gets its path as the body
// once its request has ended.
class H2Origin {
public:
    H2Origin() {
        settings_ = testing::load_test_ca()->tls_acceptor_data_for_host("origin.test").value();
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_alpn_select_cb(
            ctx_,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
                static const unsigned char h2[] = "\x02h2";
                unsigned char* selected = nullptr;
                if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2 - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
                    return SSL_TLSEXT_ERR_ALERT_FATAL;
                }
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        // A peer may close while an answer is being written to it.
        ::signal(SIGPIPE, SIG_IGN);
        server_.emplace([this](int fd) { serve(fd); });
    }
    ~H2Origin() {
        server_.reset();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return server_->port(); }
    int early_answers() const { return early_answers_.load(); }

private:
    struct StreamState {
        std::string path;
        std::size_t received = 0;
        bool answered = false;
        std::string body;
        std::size_t offset = 0;
    };
    struct Connection {
        H2Origin* origin;
        SSL* ssl;
        nghttp2_session* session = nullptr;
        std::map<std::int32_t, StreamState> streams;
        std::vector<std::int32_t> reset_after_send;
    };

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                             nghttp2_data_source* source, void*) {
        auto* stream = static_cast<StreamState*>(source->ptr);
        const std::size_t count = std::min(length, stream->body.size() - stream->offset);
        std::memcpy(buf, stream->body.data() + stream->offset, count);
        stream->offset += count;
        if (stream->offset == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    static void answer(Connection& c, std::int32_t id, StreamState& stream, const char* status, std::string body) {
        stream.answered = true;
        stream.body = std::move(body);
        const std::string length = std::to_string(stream.body.size());
        auto nv = [](const char* name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string status_text = status;
        nghttp2_nv fields[] = {nv(":status", status_text), nv("content-length", length)};
        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = read_body;
        nghttp2_submit_response(c.session, id, fields, 2, &provider);
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        if (!settings_->apply(ssl) || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(fd);
            return;
        }
        Connection c{this, ssl, nullptr, {}, {}};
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
                if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path") {
                    c->streams[frame->hd.stream_id].path.assign(reinterpret_cast<const char*>(value), valuelen);
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*, std::size_t length,
                          void* user) {
                auto* c = static_cast<Connection*>(user);
                auto& stream = c->streams[id];
                stream.received += length;
                if (stream.path == "/early" && !stream.answered && stream.received >= EARLY_AFTER) {
                    ++c->origin->early_answers_;
                    answer(*c, id, stream, "413", std::string(EARLY_BODY));
                    c->reset_after_send.push_back(id);
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
                auto* c = static_cast<Connection*>(user);
                if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
                    auto& stream = c->streams[frame->hd.stream_id];
                    if (stream.path == "/first") answer(*c, frame->hd.stream_id, stream, "200", "answered first");
                }
                if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
                    auto& stream = c->streams[frame->hd.stream_id];
                    if (!stream.answered) answer(*c, frame->hd.stream_id, stream, "200", stream.path);
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
                static_cast<Connection*>(user)->streams.erase(id);
                return 0;
            });
        nghttp2_session_server_new(&c.session, callbacks, &c);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
        char buffer[16384];
        for (;;) {
            if (nghttp2_session_send(c.session) != 0) break;
            // Once an early answer has gone out, the rest of its body is not wanted.
            for (const auto id : std::exchange(c.reset_after_send, {})) {
                nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            }
            if (nghttp2_session_send(c.session) != 0) break;
            if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            if (nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(buffer),
                                         static_cast<std::size_t>(n)) < 0) {
                break;
            }
        }
        nghttp2_session_del(c.session);
        SSL_free(ssl);
        ::close(fd);
    }

    std::shared_ptr<const TlsServerSettings> settings_;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<int> early_answers_{0};
    std::optional<ThreadedServer> server_;
};

// ---- the roads ----------------------------------------------------------------

enum class Road { Plain, UnixSocket, Intercepted };

std::string road_name(Road road) {
    switch (road) {
        case Road::Plain: return "Plain";
        case Road::UnixSocket: return "UnixSocket";
        case Road::Intercepted: return "Intercepted";
    }
    return "?";
}

void PrintTo(Road road, std::ostream* out) { *out << road_name(road); }

// A proxy and an origin for one road. Interception is in full mode, for the
// host a brokered credential is bound to, so that uploads are allowed.
class RoadFixture {
public:
    explicit RoadFixture(Road road)
        : road_(road),
          dir_(std::filesystem::temp_directory_path(), "qv-http1-roads"),
          origin_(road == Road::Intercepted ? Origin::Kind::Tls
                  : road == Road::UnixSocket ? Origin::Kind::Unix
                                             : Origin::Kind::Tcp,
                  socket_path()) {
        json config{{"enabled", true},
                    {"allow_local_binding", true},
                    {"domains", {{"allow", {"*"}}, {"deny", {"denied.test"}}}},
                    {"resolve", {{"origin.test", {"127.0.0.1"}}, {"denied.test", {"127.0.0.1"}}}},
                    {"unix_sockets", {{socket_path(), "allow"}}},
                    {"threads", 2},
                    {"socks5", false}};
        if (road == Road::Intercepted) {
            config["mitm"] = {{"ca_cert", testing::testdata_path("ca.pem")},
                              {"ca_key", testing::testdata_path("ca.key")},
                              {"root_store", testing::testdata_path("ca.pem")}};
            config["credential_broker_enabled"] = true;
            config["child_env"] = {{"GH_ENTERPRISE_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345"},
                                   {"GH_HOST", "origin.test"}};
        }
        proxy_.emplace(config);
    }

    ProxyHarness& proxy() { return *proxy_; }
    Origin& origin() { return origin_; }
    const std::string& dir() const { return dir_.path(); }

    std::string url(std::string_view path) const {
        switch (road_) {
            case Road::Plain: return fmt::format("http://origin.test:{}{}", origin_.port(), path);
            case Road::UnixSocket: return fmt::format("http://localhost{}", path);
            case Road::Intercepted: return fmt::format("https://origin.test:{}{}", origin_.port(), path);
        }
        return {};
    }

    // curl through the proxy on this road; `extra` goes before the URL.
    std::vector<std::string> curl(std::vector<std::string> extra, std::string_view path) const {
        std::vector<std::string> argv{"curl", "-s", "--max-time", "30", "-x", proxy_->proxy_url()};
        if (road_ == Road::UnixSocket) argv.insert(argv.end(), {"-H", "x-unix-socket: " + socket_path()});
        if (road_ == Road::Intercepted) {
            argv.insert(argv.end(), {"--http1.1", "-p", "--cacert", testing::testdata_path("ca.pem")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url(path));
        return argv;
    }

    // A raw HTTP/1.x connection as the client sees it on this road: to the
    // listener, or inside an intercepted tunnel after its TLS handshake.
    class Client {
    public:
        Client(const RoadFixture& road) : fd_(testing::connect_loopback(road.proxy_->port(), 15)) {
            if (road.road_ != Road::Intercepted) {
                wire_ = std::make_unique<SocketWire>(fd_);
                reader_ = std::make_unique<Reader>(*wire_);
                return;
            }
            SocketWire plain(fd_);
            plain.send_all(fmt::format("CONNECT origin.test:{0} HTTP/1.1\r\nHost: origin.test:{0}\r\n\r\n",
                                       road.origin_.port()));
            Reader connect_reader(plain);
            const std::string accepted = connect_reader.until("\r\n\r\n");
            EXPECT_EQ(status_line(accepted), "HTTP/1.1 200 OK");
            ctx_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_tlsext_host_name(ssl, "origin.test");
            SSL_set_fd(ssl, fd_);
            EXPECT_EQ(SSL_connect(ssl), 1);
            wire_ = std::make_unique<TlsWire>(ssl);
            reader_ = std::make_unique<Reader>(*wire_);
        }
        ~Client() {
            reader_.reset();
            wire_.reset();
            if (ctx_ != nullptr) SSL_CTX_free(ctx_);
            ::close(fd_);
        }
        void send(std::string_view bytes) { wire_->send_all(bytes); }
        Reader& in() { return *reader_; }
        // One answer with a Content-Length body.
        std::pair<std::string, std::string> response() {
            std::string head = reader_->until("\r\n\r\n");
            return {head, reader_->exactly(content_length_of(head).value_or(0))};
        }

    private:
        int fd_;
        SSL_CTX* ctx_ = nullptr;
        std::unique_ptr<Wire> wire_;
        std::unique_ptr<Reader> reader_;
    };

    // A request line and the fields that name the target on this road.
    std::string request_start(std::string_view method, std::string_view path, std::string_view version = "HTTP/1.1") const {
        switch (road_) {
            case Road::Plain:
                return fmt::format("{} {} {}\r\nHost: origin.test:{}\r\n", method, url(path), version, origin_.port());
            case Road::UnixSocket:
                return fmt::format("{} {} {}\r\nHost: localhost\r\nx-unix-socket: {}\r\n", method, url(path), version,
                                   socket_path());
            case Road::Intercepted:
                return fmt::format("{} {} {}\r\nHost: origin.test:{}\r\n", method, path, version, origin_.port());
        }
        return {};
    }

private:
    std::string socket_path() const { return dir_.path() + "/origin.sock"; }

    Road road_;
    test_support::ScratchDir dir_;
    Origin origin_;
    std::optional<ProxyHarness> proxy_;
};

class Http1RoadTest : public ::testing::TestWithParam<Road> {
protected:
    RoadFixture road_{GetParam()};

    // A file of `size` generated bytes and its SHA-256.
    std::pair<std::string, std::string> upload_file(std::size_t size) {
        const auto path = road_.dir() + "/upload";
        const std::string data = generated(size);
        std::ofstream(path, std::ios::binary) << data;
        Sha256 sha;
        sha.update(data.data(), data.size());
        return {path, sha.hex()};
    }
};

// ---- Expect: 100-continue -------------------------------------------------------

// curl asks for "100 Continue" before a body above 1 MiB; the answer comes
// from the proxy once the request is allowed, so the body goes at once.
TEST_P(Http1RoadTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
    const auto [file, sha] = upload_file(3 << 20);
    auto argv = road_.curl({"-v", "-w", "|%{http_code}", "--data-binary", "@" + file}, "/sha256");
    std::string command;
    for (const auto& arg : argv) command += "'" + arg + "' ";
    const auto result = run_command({"sh", "-c", command + "2>&1"});
    EXPECT_NE(result.out.find("> Expect: 100-continue"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(sha + "|200"), std::string::npos) << result.out;
}

TEST_P(Http1RoadTest, RefusedRequestGetsItsRefusalWithoutContinue) {
    if (GetParam() == Road::UnixSocket) GTEST_SKIP() << "no host policy on the unix-socket road";
    RoadFixture::Client client(road_);
    // Inside interception the refusal is the host mismatch; on the plain road, the deny list.
    const std::string start = GetParam() == Road::Intercepted
                                  ? "POST /sha256 HTTP/1.1\r\nHost: denied.test\r\n"
                                  : "POST http://denied.test/sha256 HTTP/1.1\r\nHost: denied.test\r\n";
    client.send(start + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    const auto [head, body] = client.response();
    EXPECT_TRUE(status_line(head) == "HTTP/1.1 403 Forbidden" || status_line(head) == "HTTP/1.1 400 Bad Request")
        << head;
}

// ---- request framing ----------------------------------------------------------

struct FramingCase {
    const char* name;
    const char* transfer_encoding;

    friend void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }
};

class RequestFramingTest : public ::testing::TestWithParam<std::tuple<Road, FramingCase>> {};

// A coding list that does not end in "chunked" leaves the body's end unknown:
// refused, and nothing after it is read as another request.
TEST_P(RequestFramingTest, TransferEncodingNotEndingInChunkedIs400AndCloses) {
    const auto& [road_kind, c] = GetParam();
    RoadFixture road(road_kind);
    RoadFixture::Client client(road);
    const std::string smuggled = road.request_start("GET", "/smuggled") + "\r\n";
    client.send(road.request_start("POST", "/sha256") + fmt::format("Transfer-Encoding: {}\r\n\r\n", c.transfer_encoding) +
                smuggled);
    const auto [head, body] = client.response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 400 Bad Request") << c.name << "\n" << head << body;
    EXPECT_EQ(client.in().all(), "") << c.name;
    EXPECT_EQ(road.origin().connections(), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Codings, RequestFramingTest,
    ::testing::Combine(::testing::Values(Road::Plain, Road::Intercepted),
                       ::testing::Values(FramingCase{"identity", "identity"}, FramingCase{"gzip", "gzip"},
                                         FramingCase{"chunked_then_gzip", "chunked, gzip"},
                                         FramingCase{"xchunked", "xchunked"})),
    [](const auto& info) {
        return road_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// A Connection piece with a blank inside names no field: the request goes on.
TEST_P(Http1RoadTest, ConnectionPieceWithABlankIsForwarded) {
    RoadFixture::Client client(road_);
    client.send(road_.request_start("GET", "/named") + "Connection: close, x y\r\n\r\n");
    const auto [head, body] = client.response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << head << body;
    EXPECT_EQ(body, "/named");
}

// ---- HTTP/1.0 clients -----------------------------------------------------------

// A 1.0 client reads no chunked coding: a body without a length ends with the
// connection, and the connection is kept only when the client asked and the
// body has a length.
TEST_P(Http1RoadTest, Http10ClientsGetLengthOrCloseDelimitedBodies) {
    {
        RoadFixture::Client client(road_);
        client.send(road_.request_start("GET", "/chunked/1000", "HTTP/1.0") + "\r\n");
        const std::string head = client.in().until("\r\n\r\n");
        EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << head;
        EXPECT_EQ(lowered(head).find("transfer-encoding"), std::string::npos) << head;
        EXPECT_NE(lowered(head).find("\r\nconnection: close\r\n"), std::string::npos) << head;
        EXPECT_EQ(client.in().all(), generated(1000));
    }
    {
        // Asked to keep the connection, but the body has no length.
        RoadFixture::Client client(road_);
        client.send(road_.request_start("GET", "/chunked/700", "HTTP/1.0") + "Connection: keep-alive\r\n\r\n");
        const std::string head = client.in().until("\r\n\r\n");
        EXPECT_EQ(lowered(head).find("transfer-encoding"), std::string::npos) << head;
        EXPECT_NE(lowered(head).find("\r\nconnection: close\r\n"), std::string::npos) << head;
        EXPECT_EQ(client.in().all(), generated(700));
    }
    {
        // A length-framed body keeps an asked-for connection, and says so.
        RoadFixture::Client client(road_);
        for (int round = 0; round < 2; ++round) {
            client.send(road_.request_start("GET", "/bytes/100", "HTTP/1.0") + "Connection: keep-alive\r\n\r\n");
            const auto [head, body] = client.response();
            EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << round << head;
            EXPECT_NE(lowered(head).find("\r\nconnection: keep-alive\r\n"), std::string::npos) << round << head;
            EXPECT_EQ(body, generated(100)) << round;
        }
    }
    {
        // Without asking, a length-framed answer still ends the connection.
        RoadFixture::Client client(road_);
        client.send(road_.request_start("GET", "/bytes/50", "HTTP/1.0") + "\r\n");
        const std::string head = client.in().until("\r\n\r\n");
        EXPECT_EQ(lowered(head).find("connection: keep-alive"), std::string::npos) << head;
        EXPECT_EQ(client.in().all(), generated(50));
    }
}

// ---- an origin's early answer ---------------------------------------------------

// The origin answers 413 after 64 KiB of an 8 MiB upload: the answer reaches
// the client intact, whether the origin then closes or keeps reading, and the
// connection it came on carries no further request.
TEST_P(Http1RoadTest, EarlyAnswerOfTheOriginReachesTheClient) {
    const auto [file, sha] = upload_file(8 << 20);
    for (const char* path : {"/early-close", "/early-keep"}) {
        const auto result =
            run_command(road_.curl({"-H", "Expect:", "-w", "|%{http_code}", "--data-binary", "@" + file}, path));
        EXPECT_EQ(result.out, std::string(EARLY_BODY) + "|413") << path;

        // A new connection serves the next request.
        const auto next = run_command(road_.curl({"-w", "|%{http_code}"}, "/after"));
        EXPECT_EQ(next.out, "/after|200") << path;
    }
}

// Inside interception, for each inner protocol the client speaks and each
// origin (HTTP/1.1 that closes, reads on or answers chunked; HTTP/2 that
// resets the request side with NO_ERROR): the 413 and its whole body reach
// the client, and the tunnel serves on. An HTTP/2 client's upload is still
// open when the answer comes, and curl ends it short of its declared length
// as soon as it sees the answer's head: what of the answer had not gone out
// by then must not be lost with the stream.
struct EarlyAnswerCase {
    std::string client;  // curl's protocol option inside the tunnel
    std::string origin;  // "h2", or the HTTP/1.1 origin's path
};

void PrintTo(const EarlyAnswerCase& c, std::ostream* out) { *out << c.client << " " << c.origin; }

class InterceptedEarlyAnswerTest : public ::testing::TestWithParam<EarlyAnswerCase> {};

TEST_P(InterceptedEarlyAnswerTest, ReachesTheClientIntact) {
    const EarlyAnswerCase& c = GetParam();
    std::optional<H2Origin> h2_origin;
    if (c.origin == "h2") h2_origin.emplace();
    RoadFixture road(Road::Intercepted);
    const std::uint16_t port = h2_origin ? h2_origin->port() : road.origin().port();
    const std::string early_path = h2_origin ? "/early" : c.origin;
    const auto file = road.dir() + "/upload";
    std::ofstream(file, std::ios::binary) << generated(8 << 20);
    auto curl = [&](std::vector<std::string> extra, const std::string& path) {
        std::vector<std::string> argv{"curl", "-s", "--max-time", "30", c.client, "-p", "--cacert",
                                      testing::testdata_path("ca.pem"), "-x", road.proxy().proxy_url(),
                                      "-w", "|%{http_code}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(fmt::format("https://origin.test:{}{}", port, path));
        return run_command(argv);
    };
    // A stream error after the whole body would still be a failure: curl
    // then exits non-zero.
    const auto early = curl({"-H", "Expect:", "--data-binary", "@" + file}, early_path);
    EXPECT_EQ(early.out, std::string(EARLY_BODY) + "|413");
    EXPECT_EQ(early.status, 0);
    if (h2_origin) {
        EXPECT_EQ(h2_origin->early_answers(), 1);
    }
    EXPECT_EQ(curl({}, "/after").out, "/after|200");
    EXPECT_EQ(curl({"-d", "x=1"}, "/posted").out, "/posted|200");
}

INSTANTIATE_TEST_SUITE_P(
    InnerProtocols, InterceptedEarlyAnswerTest,
    // An HTTP/1.1 client to an HTTP/1.1 origin is on the road tests above.
    ::testing::Values(EarlyAnswerCase{"--http1.1", "h2"}, EarlyAnswerCase{"--http2", "/early-close"},
                      EarlyAnswerCase{"--http2", "/early-keep"}, EarlyAnswerCase{"--http2", "/early-chunked"},
                      EarlyAnswerCase{"--http2", "h2"}),
    [](const auto& info) {
        const EarlyAnswerCase& c = info.param;
        const std::string client = c.client == "--http2" ? "Http2Client" : "Http11Client";
        const std::string origin = c.origin == "h2"             ? "Http2Origin"
                                   : c.origin == "/early-close" ? "Http11OriginCloses"
                                   : c.origin == "/early-keep"  ? "Http11OriginReadsOn"
                                                                : "Http11OriginChunked";
        return client + "_" + origin;
    });

// An HTTP/2 origin may answer a request before its body has arrived and go
// on reading it. The body of an HTTP/1.1 client inside interception is then
// still being forwarded while its answer goes back: the two must not trip over
// each other on the client's connection, nor may the forwarding outlive it.
TEST(InterceptedAnswerBeforeBodyTest, Http11ClientToHttp2Origin) {
    H2Origin origin;
    RoadFixture road(Road::Intercepted);
    const auto file = road.dir() + "/upload";
    std::ofstream(file, std::ios::binary) << generated(8 << 20);
    auto curl = [&](std::vector<std::string> extra, const std::string& path) {
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--http1.1", "-p", "--cacert",
                                      testing::testdata_path("ca.pem"), "-x", road.proxy().proxy_url(),
                                      "-w", "|%{http_code}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(fmt::format("https://origin.test:{}{}", origin.port(), path));
        return run_command(argv);
    };
    for (int round = 0; round < 5; ++round) {
        // curl may or may not finish its upload before the connection
        // closes; the answer is what must arrive.
        const auto first = curl({"-H", "Expect:", "--data-binary", "@" + file}, "/first");
        EXPECT_EQ(first.out, "answered first|200") << "round " << round << ", curl status " << first.status;
        EXPECT_EQ(curl({}, "/after").out, "/after|200") << "round " << round;
    }
}

// ---- targets forwarded as received ------------------------------------------------

// Characters that strict URI parsers refuse in a path or query are passed on
// byte for byte once the host has been read and judged.
TEST_P(Http1RoadTest, PathAndQueryAreForwardedAsReceived) {
    if (GetParam() == Road::UnixSocket) GTEST_SKIP() << "a socket request's path is read as an origin form first";
    const std::string path = "/odd/{a}|b^c\"d?q=%zz&r={}|^\"";
    RoadFixture::Client client(road_);
    client.send(road_.request_start("GET", path) + "\r\n");
    const auto [head, body] = client.response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << head << body;
    EXPECT_EQ(body, path);
}

INSTANTIATE_TEST_SUITE_P(Roads, Http1RoadTest, ::testing::Values(Road::Plain, Road::UnixSocket, Road::Intercepted),
                         [](const auto& info) { return road_name(info.param); });

}  // namespace
}  // namespace qv::network_proxy
