// The interception session's HTTP/2 server over real TLS on loopback: the
// nghttp2 and curl clients for round trips and large bodies, and a raw frame
// client for what well-behaved clients never send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "../memory_bounds.hpp"
#include "../test_support.hpp"
#include "body_helpers.hpp"
#include "coroutine_warnings.hpp"
#include "h2_frame.hpp"
#include "mitm/h2_core.hpp"
#include "mitm/inner_server.hpp"
#include "base/log.hpp"
#include "network_proxy/mitm_inspect.hpp"
#include "network_proxy/socket_util.hpp"
#include "test_ca.hpp"

namespace qv::network_proxy::mitm {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::run_command;
using testing::testdata_path;

constexpr std::size_t BIG = testing::BULK_BYTES;

// A deterministic body of `size` bytes, made as it is read.
class PatternBody final : public BodyReader {
public:
    explicit PatternBody(std::size_t size) : left_(size) {}
    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        std::size_t n = std::min(left_, buffer.size());
        auto* out = static_cast<std::uint8_t*>(buffer.data());
        for (std::size_t i = 0; i < n; ++i) {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            out[i] = static_cast<std::uint8_t>(state_ >> 56);
        }
        left_ -= n;
        co_return n;
    }

private:
    std::size_t left_;
    std::uint64_t state_ = 1;
};

// Passes a request body straight back.
class EchoBody final : public BodyReader {
public:
    explicit EchoBody(BodyReaderPtr inner) : inner_(std::move(inner)) {}
    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        co_return co_await inner_->read_some(buffer);
    }

private:
    BodyReaderPtr inner_;
};

// `text`, handed over only after `delay`: an answer whose body is not at hand
// when its head is.
class LateBody final : public BodyReader {
public:
    LateBody(std::string text, std::chrono::milliseconds delay) : text_(std::move(text)), delay_(delay) {}
    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        if (!waited_) {
            waited_ = true;
            asio::steady_timer pause(co_await asio::this_coro::executor, delay_);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::size_t n = std::min(buffer.size(), text_.size() - offset_);
        std::memcpy(buffer.data(), text_.data() + offset_, n);
        offset_ += n;
        co_return n;
    }

private:
    std::string text_;
    std::chrono::milliseconds delay_;
    bool waited_ = false;
    std::size_t offset_ = 0;
};

constexpr std::string_view EARLY_BODY = "request body too large";

std::string hex(const unsigned char* data, unsigned size) {
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
    return out;
}

struct Sha256 {
    Sha256() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context); }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(context, data, size); }
    std::string done() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_DigestFinal_ex(context, digest, &size);
        return hex(digest, size);
    }
    EVP_MD_CTX* context;
};

std::string pattern_sha256(std::size_t size) {
    PatternBody body(size);
    Sha256 sha;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        auto n = testing::run_sync(body.read_some(asio::buffer(buffer)));
        if (!n || *n == 0) break;
        sha.add(buffer.data(), *n);
    }
    return sha.done();
}

std::string file_sha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        sha.add(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return sha.done();
}

MitmResponse text_answer(std::string text, unsigned status = 200) {
    MitmResponse response;
    response.head.result(status);
    response.head.version(11);
    response.content_length = text.size();
    response.body = std::make_unique<StringBodyReader>(std::move(text));
    return response;
}

// Serves HTTP/2 on every accepted connection (TLS with a leaf for 127.0.0.1)
// from two threads, and keeps each session's outcome.
class H2Server {
public:
    H2Server() : settings_(testing::loopback_leaf_settings()) {
        auto listener = open_tcp_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!listener) std::abort();
        listener_.emplace(std::move(*listener));
        port_ = listener_->local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
    }
    ~H2Server() {
        open_gate();
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            listener_->close(ignored);
        });
        // Sessions still open end when their clients go; the clients are gone.
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
    void open_gate() { gate_open_ = true; }
    int holding() const { return holding_.load(); }

    // The outcome of the `count`-th session to end ("ok" or the error).
    std::string wait_outcome(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, std::chrono::seconds(20), [&] { return outcomes_.size() >= count; })) return "(none)";
        return outcomes_[count - 1];
    }
    std::size_t outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await accept_tcp(*listener_, io_.get_executor());
            if (!socket) co_return;
            asio::co_spawn(asio::make_strand(io_), session(std::move(*socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(asio::ip::tcp::socket socket) {
        asio::ssl::stream<ClientStream> stream(ClientStream(std::move(socket)), settings_->context());
        if (!settings_->apply(stream.native_handle())) co_return;
        auto [handshake] =
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (handshake) co_return;
        auto served = co_await serve_http2(stream, [this](MitmRequest request) { return handle(std::move(request)); });
        std::lock_guard lock(mutex_);
        outcomes_.push_back(served ? "ok" : served.error().full_chain());
        ended_.notify_all();
    }

    asio::awaitable<MitmResponse> handle(MitmRequest request) {
        std::string target(request.head.target());
        if (target == "/hello") {
            std::string text = fmt::format("hello {} version={} authority={} cookie={} x-test={} length={}",
                                           std::string(request.head.method_string()), request.head.version(),
                                           request.authority.value_or("-"), std::string(request.head["cookie"]),
                                           std::string(request.head["x-test"]),
                                           request.content_length ? std::to_string(*request.content_length) : "-");
            if (request.body) {
                char buffer[4096];
                for (;;) {
                    auto n = co_await request.body->read_some(asio::buffer(buffer));
                    if (!n || *n == 0) break;
                    text.append(" body=").append(buffer, *n);
                }
                if (auto trailer = request.body->trailers().find("x-trailer"); trailer != request.body->trailers().end()) {
                    text.append(" trailer=").append(trailer->value());
                }
            }
            MitmResponse response = text_answer(std::move(text));
            // Connection-specific fields of an HTTP/1.1 upstream must not cross.
            response.head.set(http::field::connection, "keep-alive, x-hop");
            response.head.set("x-hop", "1");
            response.head.set(http::field::keep_alive, "timeout=5");
            response.head.set(http::field::transfer_encoding, "identity");
            response.head.set(http::field::upgrade, "h2c");
            response.head.set(http::field::proxy_connection, "keep-alive");
            response.head.set("x-kept", "yes");
            co_return response;
        }
        if (target == "/throw") throw std::runtime_error("the handler broke");
        if (target == "/trailers") {
            http::fields trailers;
            trailers.set("x-checksum", "abc");
            MitmResponse response;
            response.head.result(http::status::ok);
            response.body = std::make_unique<testing::ChunkBody>(std::vector<std::string>{"with ", "trailers"},
                                                                 std::nullopt, std::move(trailers));
            co_return response;
        }
        if (target == "/echo") {
            MitmResponse response;
            response.head.result(http::status::ok);
            response.content_length = request.content_length;
            response.body = std::make_unique<EchoBody>(std::move(request.body));
            co_return response;
        }
        if (target == "/sha256") {
            // Starts late, so the client runs into the window first.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            Sha256 sha;
            std::vector<std::uint8_t> buffer(64 * 1024);
            std::size_t total = 0;
            for (;;) {
                auto n = co_await request.body->read_some(asio::buffer(buffer));
                if (!n) co_return text_answer(n.error().message(), 500);
                if (*n == 0) break;
                sha.add(buffer.data(), *n);
                total += *n;
            }
            co_return text_answer(fmt::format("{} {}", total, sha.done()));
        }
        if (target.starts_with("/pattern/")) {
            std::size_t size = std::stoull(target.substr(9));
            MitmResponse response;
            response.head.result(http::status::ok);
            response.content_length = size;
            response.body = std::make_unique<PatternBody>(size);
            co_return response;
        }
        if (target == "/early") {
            // Answered without reading the body (dropped with the request),
            // the answer's own body a while after its head.
            MitmResponse response;
            response.head.result(http::status::payload_too_large);
            response.content_length = EARLY_BODY.size();
            response.body = std::make_unique<LateBody>(std::string(EARLY_BODY), std::chrono::milliseconds(100));
            co_return response;
        }
        if (target == "/hold") {
            // Held until the gate opens, or until the stream or the session
            // ends and cancels the wait.
            ++holding_;
            struct Release {
                std::atomic<int>& holding;
                ~Release() { --holding; }
            } release{holding_};
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (!gate_open_) {
                poll.expires_after(std::chrono::milliseconds(5));
                co_await poll.async_wait(asio::use_awaitable);  // throws when cancelled
            }
            co_return text_answer("held");
        }
        co_return text_answer("not found", 404);
    }

    asio::io_context io_{2};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::shared_ptr<const TlsServerSettings> settings_;
    std::optional<asio::ip::tcp::acceptor> listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> gate_open_{false};
    std::atomic<int> holding_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::string> outcomes_;
    std::array<std::thread, 2> threads_;
};

// --- a raw client: frames written by hand over blocking TLS ---------------

constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, GOAWAY = 7, CONTINUATION = 9;
constexpr std::uint8_t END_STREAM = 1, ACK = 1, END_HEADERS = 4;

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    std::string status;  // of a HEADERS frame
    std::uint32_t code() const {  // of RST_STREAM and GOAWAY
        std::size_t at = type == GOAWAY ? 4 : 0;
        if (payload.size() < at + 4) return ~0U;
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[at + i])); };
        return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    }
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        context_ = SSL_CTX_new(TLS_client_method());
        static const unsigned char alpn[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(context_, alpn, sizeof alpn);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        connected_ = SSL_connect(ssl_) == 1;
        nghttp2_hd_inflate_new(&inflater_);
    }
    ~RawClient() {
        nghttp2_hd_inflate_del(inflater_);
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    // Drops the connection with a TCP reset, as a client does that closes
    // with bytes still unread.
    void abort() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }

    // False once the connection no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
        return testing::h2_frame(type, flags, stream, payload);
    }
    void preface() { send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(SETTINGS, 0, 0, "")); }

    // A header block of literal fields, split into CONTINUATIONs as needed.
    static std::string head(std::uint32_t stream, const std::vector<std::pair<std::string, std::string>>& fields,
                            bool end_stream) {
        std::string block;
        auto integer = [&](std::size_t value) {
            if (value < 127) {
                block += static_cast<char>(value);
                return;
            }
            block += static_cast<char>(127);
            value -= 127;
            while (value >= 128) {
                block += static_cast<char>(value % 128 + 128);
                value /= 128;
            }
            block += static_cast<char>(value);
        };
        for (const auto& [name, value] : fields) {
            block += '\0';
            integer(name.size());
            block.append(name);
            integer(value.size());
            block.append(value);
        }
        std::string out;
        constexpr std::size_t MAX = 16384;
        for (std::size_t at = 0; at < block.size() || at == 0; at += MAX) {
            bool last = at + MAX >= block.size();
            std::uint8_t flags = last ? END_HEADERS : 0;
            if (at == 0 && end_stream) flags |= END_STREAM;
            out += frame(at == 0 ? HEADERS : CONTINUATION, flags, stream, std::string_view(block).substr(at, MAX));
        }
        return out;
    }
    static std::string request(std::uint32_t stream, std::string_view path, bool end_stream,
                               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        std::vector<std::pair<std::string, std::string>> fields{
            {":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", std::string(path)}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return head(stream, fields, end_stream);
    }
    static std::string reset(std::uint32_t stream, std::uint32_t code) {
        std::string payload;
        for (int shift : {24, 16, 8, 0}) payload += static_cast<char>(code >> shift);
        return frame(RST_STREAM, 0, stream, payload);
    }

    // The next frame; none at the end of the connection or after 10 s.
    std::optional<Frame> read() {
        std::string header(9, '\0');
        if (!read_exactly(header)) return std::nullopt;
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[i])); };
        Frame frame;
        frame.type = header[3];
        frame.flags = header[4];
        frame.stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
        frame.payload.assign(byte(0) << 16 | byte(1) << 8 | byte(2), '\0');
        if (!read_exactly(frame.payload)) return std::nullopt;
        if (frame.type == HEADERS) frame.status = decode_status(frame);
        return frame;
    }
    // Reads until `done` holds for what was read, or the connection ends.
    template <class Done>
    std::vector<Frame> read_until(Done done) {
        std::vector<Frame> frames;
        while (!done(frames)) {
            auto frame = read();
            if (!frame) break;
            frames.push_back(std::move(*frame));
        }
        return frames;
    }

private:
    bool read_exactly(std::string& out) {
        std::size_t at = 0;
        while (at < out.size()) {
            int n = SSL_read(ssl_, out.data() + at, static_cast<int>(out.size() - at));
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The status of a response head; the decoder sees every head, in order.
    std::string decode_status(const Frame& frame) {
        return testing::status_of_header_block(inflater_, testing::h2_headers_fragment(frame.payload, frame.flags))
            .value_or("(bad block)");
    }

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    nghttp2_hd_inflater* inflater_ = nullptr;
};

std::size_t count(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t code = ~0U) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const Frame& f) { return f.type == type && (code == ~0U || f.code() == code); });
}
const Frame* find_frame(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream) {
    for (const auto& frame : frames) {
        if (frame.type == type && frame.stream == stream) return &frame;
    }
    return nullptr;
}

// --- real clients -----------------------------------------------------------

std::string curl(const std::string& arguments) {
    return run_command(fmt::format("curl -sS --http2 --max-time 120 --cacert {} {}", testdata_path("ca.pem"), arguments))
        .output;
}

// nghttp checks no certificate: its warning about that is left out.
std::string nghttp(const std::string& arguments) {
    return run_command(fmt::format("(nghttp {} 2>/dev/null)", arguments)).output;
}

class H2ServerTest : public ::testing::Test {
protected:
    std::filesystem::path temp_dir() {
        auto dir = std::filesystem::temp_directory_path() / fmt::format("h2-server-test-{}", ::getpid());
        std::filesystem::create_directories(dir);
        return dir;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::temp_directory_path() / fmt::format("h2-server-test-{}", ::getpid()),
                                    ignored);
    }
    H2Server server;
};

TEST_F(H2ServerTest, GetAndPostRoundTripWithRealClients) {
    // curl: the request as the handler saw it, connection fields dropped from the answer.
    std::string got = curl(fmt::format("-D - -H 'x-test: one' -b 'a=1; b=2' -w '\\n%{{http_version}}' {}",
                                       server.url("/hello")));
    EXPECT_NE(got.find("hello GET version=20 authority=127.0.0.1:"), std::string::npos) << got;
    EXPECT_NE(got.find("cookie=a=1; b=2 x-test=one length=-"), std::string::npos) << got;
    EXPECT_NE(got.find("x-kept: yes"), std::string::npos) << got;
    EXPECT_EQ(got.find("x-hop"), std::string::npos) << got;
    EXPECT_EQ(got.find("keep-alive"), std::string::npos) << got;
    for (const char* name : {"transfer-encoding", "upgrade", "proxy-connection", "connection:"}) {
        EXPECT_EQ(got.find(name), std::string::npos) << name << "\n" << got;
    }
    EXPECT_TRUE(got.ends_with("\n2")) << got;

    got = curl(fmt::format("--data-binary 'some data' {}", server.url("/hello")));
    EXPECT_EQ(got, "hello POST version=20 authority=127.0.0.1:" + std::to_string(server.port()) +
                       " cookie= x-test= length=9 body=some data")
        << got;

    // nghttp: a POST echoed back, and a GET.
    auto dir = temp_dir();
    std::ofstream(dir / "small") << "echo me please";
    got = nghttp(fmt::format("-d {} {}", (dir / "small").string(), server.url("/echo")));
    EXPECT_EQ(got, "echo me please");
    got = nghttp(server.url("/nothing"));
    EXPECT_EQ(got, "not found");
    // The answer's trailers follow its body.
    got = nghttp("-v " + server.url("/trailers"));
    auto body_at = got.find("with "), trailer_at = got.find("recv (stream_id=13) x-checksum: abc");
    EXPECT_NE(body_at, std::string::npos) << got;
    EXPECT_NE(trailer_at, std::string::npos) << got;
    EXPECT_LT(body_at, trailer_at) << got;
    EXPECT_EQ(server.wait_outcome(5), "ok");
}

TEST_F(H2ServerTest, RequestBodyAndTrailersReachTheHandler) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.preface();
    client.send(RawClient::request(1, "/hello", false) + RawClient::frame(DATA, 0, 1, "abc") +
                RawClient::head(1, {{"x-trailer", "t1"}}, true));
    std::string body;
    auto frames = client.read_until([&](const auto& f) {
        if (f.empty() || f.back().type != DATA || f.back().stream != 1) return !f.empty() && f.back().type == GOAWAY;
        body += f.back().payload;
        return (f.back().flags & END_STREAM) != 0;
    });
    EXPECT_NE(body.find(" length=- body=abc trailer=t1"), std::string::npos) << body;
}

// The end of a body rides on its last DATA frame: no empty frame follows.
TEST_F(H2ServerTest, ResponseBodyEndsOnItsLastDataFrame) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    // Windows wide open, so the larger bodies need no window updates.
    client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                RawClient::frame(SETTINGS, 0, 0, std::string("\0\x04\x7f\xff\xff\xff", 6)) +
                RawClient::frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)));
    struct Case {
        std::string path;
        std::size_t size;  // 0: not checked
    };
    std::uint32_t stream = 1;
    for (const Case& c : {Case{"/hello", 0}, Case{"/pattern/1", 1}, Case{"/pattern/16384", 16384},
                          Case{"/pattern/100000", 100000}, Case{"/nothing", 9}}) {
        client.send(RawClient::request(stream, c.path, true));
        auto frames = client.read_until([&](const auto& f) {
            return !f.empty() && ((f.back().stream == stream && (f.back().flags & END_STREAM)) || f.back().type == GOAWAY);
        });
        std::size_t total = 0;
        std::vector<const Frame*> data;
        for (const auto& frame : frames) {
            if (frame.type == DATA && frame.stream == stream) data.push_back(&frame);
        }
        ASSERT_FALSE(data.empty()) << c.path;
        for (const Frame* frame : data) {
            EXPECT_FALSE(frame->payload.empty()) << c.path;
            total += frame->payload.size();
        }
        EXPECT_TRUE(data.back()->flags & END_STREAM) << c.path;
        if (c.size != 0) {
            EXPECT_EQ(total, c.size) << c.path;
        }
        stream += 2;
    }
}

// A client that drops the connection once it has every answer it asked for
// has ended it normally; one that drops it with an answer still to come has
// not.
TEST_F(H2ServerTest, ResetAfterEveryAnswerIsANormalEnd) {
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        client.preface();
        client.send(RawClient::request(1, "/hello", true) + RawClient::request(3, "/pattern/1000", true));
        int ended = 0;
        client.read_until([&](const auto& f) {
            ended += !f.empty() && f.back().type == DATA && (f.back().flags & END_STREAM);
            return ended == 2 || (!f.empty() && f.back().type == GOAWAY);
        });
        ASSERT_EQ(ended, 2);
        client.abort();
        EXPECT_EQ(server.wait_outcome(1), "ok");
    }
    // A real client that closes once it has its bytes.
    EXPECT_EQ(curl(server.url("/nothing")), "not found");
    EXPECT_EQ(server.wait_outcome(2), "ok");
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        client.preface();
        client.send(RawClient::request(1, "/hold", true));
        while (server.holding() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.abort();
        EXPECT_EQ(server.wait_outcome(3), "Connection reset by peer (os error 104)");
    }
}

// A client uploading a body of declared length that ends it short as soon as
// it sees the answer's head (as curl does on an error status) still gets the
// whole answer before its stream is reset: the head goes out only with the
// answer's body, not before it.
TEST_F(H2ServerTest, EarlyAnswerIsWholeWhenTheClientEndsItsUploadShort) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.preface();
    client.send(RawClient::head(1,
                                {{":method", "POST"},
                                 {":scheme", "https"},
                                 {":authority", "127.0.0.1"},
                                 {":path", "/early"},
                                 {"content-length", "100000"}},
                                false) +
                RawClient::frame(DATA, 0, 1, std::string(1000, 'x')));
    auto frames = client.read_until([](const auto& f) {
        return !f.empty() && ((f.back().type == HEADERS && f.back().stream == 1) || f.back().type == GOAWAY);
    });
    ASSERT_TRUE(find_frame(frames, HEADERS, 1)) << "no answer";
    EXPECT_EQ(find_frame(frames, HEADERS, 1)->status, "413");
    client.send(RawClient::frame(DATA, END_STREAM, 1, ""));
    auto rest = client.read_until([](const auto& f) {
        return !f.empty() && ((f.back().type == RST_STREAM && f.back().stream == 1) || f.back().type == GOAWAY);
    });
    // The reset comes after the whole answer: NO_ERROR, or PROTOCOL_ERROR
    // for the short request when the client's end was read first.
    std::string body;
    bool ended = false;
    for (const auto& frame : rest) {
        if (frame.stream != 1) continue;
        if (frame.type == RST_STREAM) {
            EXPECT_TRUE(ended) << "reset before the answer's end";
            EXPECT_TRUE(frame.code() == NGHTTP2_NO_ERROR || frame.code() == NGHTTP2_PROTOCOL_ERROR) << frame.code();
        }
        if (frame.type != DATA) continue;
        EXPECT_FALSE(ended) << "data after the end";
        body += frame.payload;
        ended = (frame.flags & END_STREAM) != 0;
    }
    EXPECT_EQ(body, EARLY_BODY);
    EXPECT_TRUE(ended);
    EXPECT_EQ(count(rest, GOAWAY), 0U);
}

// A client that goes on uploading once its answer is complete may finish:
// some clients drop a whole answer whose stream is reset while they still
// send. What it sends is read and dropped up to a bound; past the bound the
// stream is reset with NO_ERROR, after the answer. Either way the session
// serves on.
struct UploadAfterAnswerCase {
    const char* name;
    std::size_t after_answer;  // body bytes sent once the answer is complete
    bool reset;
};

class H2UploadAfterAnswerTest : public H2ServerTest, public ::testing::WithParamInterface<UploadAfterAnswerCase> {};

TEST_P(H2UploadAfterAnswerTest, RestOfTheBodyIsDroppedUpToABound) {
    const auto& c = GetParam();
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.preface();
    client.send(RawClient::head(1,
                                {{":method", "POST"},
                                 {":scheme", "https"},
                                 {":authority", "127.0.0.1"},
                                 {":path", "/early"},
                                 {"content-length", std::to_string(1000 + c.after_answer)}},
                                false) +
                RawClient::frame(DATA, 0, 1, std::string(1000, 'x')));
    auto answer = client.read_until([](const auto& f) {
        return !f.empty() && ((f.back().type == DATA && f.back().stream == 1 && (f.back().flags & END_STREAM)) ||
                              f.back().type == GOAWAY || f.back().type == RST_STREAM);
    });
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back().type, DATA) << "the answer did not end";

    // The rest of the body, in frames of the default largest size. The
    // server's settings are acknowledged first, as a client does: until
    // then the stream's window is the default 65,535 bytes, which this much
    // would overrun whenever the server reads it faster than it hands the
    // window back; after it, the window holds all of it.
    std::string rest = RawClient::frame(SETTINGS, ACK, 0, "");
    for (std::size_t sent = 0; sent < c.after_answer;) {
        std::size_t size = std::min<std::size_t>(16384, c.after_answer - sent);
        sent += size;
        rest += RawClient::frame(DATA, sent == c.after_answer ? END_STREAM : 0, 1, std::string(size, 'y'));
    }
    ASSERT_TRUE(client.send(rest + RawClient::request(3, "/hello", true)));
    auto frames = client.read_until([](const auto& f) {
        return !f.empty() && ((f.back().type == DATA && f.back().stream == 3 && (f.back().flags & END_STREAM)) ||
                              f.back().type == GOAWAY);
    });
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().stream, 3U) << "the session did not serve on";
    std::size_t resets = 0;
    for (const auto& frame : frames) {
        if (frame.type != RST_STREAM || frame.stream != 1) continue;
        ++resets;
        EXPECT_EQ(frame.code(), std::uint32_t(NGHTTP2_NO_ERROR));
    }
    EXPECT_EQ(resets, c.reset ? 1U : 0U);
    EXPECT_EQ(count(frames, GOAWAY), 0U);
}

INSTANTIATE_TEST_SUITE_P(Uploads, H2UploadAfterAnswerTest,
                         ::testing::Values(UploadAfterAnswerCase{"WithinTheBound", 200 * 1024, false},
                                           UploadAfterAnswerCase{"AtTheBound", H2_DISCARD_LIMIT, false},
                                           UploadAfterAnswerCase{"PastTheBound", H2_DISCARD_LIMIT + 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(H2ServerTest, LargeBodiesStreamBothWaysWithBoundedBuffers) {
    auto dir = temp_dir();
    const std::string upload = (dir / "upload").string();
    {
        PatternBody body(BIG);
        std::ofstream out(upload, std::ios::binary);
        std::vector<std::uint8_t> buffer(1 << 20);
        for (;;) {
            auto n = testing::run_sync(body.read_some(asio::buffer(buffer)));
            if (!n || *n == 0) break;
            out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(*n));
        }
    }
    const std::string expected = pattern_sha256(BIG);
    ASSERT_EQ(file_sha256(upload), expected);

    H2Core::reset_buffered_high_water();
    std::string got = curl(fmt::format("--data-binary @{} {}", upload, server.url("/sha256")));
    EXPECT_EQ(got, fmt::format("{} {}", BIG, expected));

    const std::string download = (dir / "download").string();
    got = curl(fmt::format("-o {} {}", download, server.url(fmt::format("/pattern/{}", BIG))));
    EXPECT_EQ(got, "");
    EXPECT_EQ(file_sha256(download), expected);

    // Echoed through both directions at once.
    got = curl(fmt::format("--data-binary @{} -o {} {}", upload, download, server.url("/echo")));
    EXPECT_EQ(file_sha256(download), expected);

    // The upload's late reader held the client back at the stream window;
    // nothing ever held more than that window and a response chunk.
    EXPECT_GE(H2Core::buffered_high_water(), std::size_t(H2_STREAM_WINDOW) / 2);
    EXPECT_LE(H2Core::buffered_high_water(), std::size_t(H2_STREAM_WINDOW) + 2 * H2_RESPONSE_CHUNK);
}

TEST_F(H2ServerTest, StreamsBeyondTheLimitAreRefusedAndTheConnectionLives) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.preface();
    // 150 requests at once, before the client has seen the server's limit.
    std::string burst;
    for (std::uint32_t i = 0; i < 150; ++i) burst += RawClient::request(1 + 2 * i, "/hold", true);
    client.send(burst);
    auto frames = client.read_until([](const auto& f) { return count(f, RST_STREAM) >= 50; });
    EXPECT_EQ(count(frames, RST_STREAM, NGHTTP2_REFUSED_STREAM), 50u);
    for (std::uint32_t i = 100; i < 150; ++i) EXPECT_NE(find_frame(frames, RST_STREAM, 1 + 2 * i), nullptr) << i;

    // Streams the client resets still count while their handlers run.
    while (server.holding() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string resets;
    for (std::uint32_t i = 0; i < 100; ++i) resets += RawClient::reset(1 + 2 * i, NGHTTP2_CANCEL);
    for (std::uint32_t i = 0; i < 10; ++i) resets += RawClient::request(301 + 2 * i, "/hello", true);
    client.send(resets);
    frames = client.read_until([](const auto& f) { return count(f, RST_STREAM) >= 10 || count(f, GOAWAY) > 0; });
    EXPECT_EQ(count(frames, RST_STREAM, NGHTTP2_REFUSED_STREAM), 10u);
    EXPECT_EQ(count(frames, GOAWAY), 0u);

    // Once they finish, the same connection serves again.
    server.open_gate();
    while (server.holding() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send(RawClient::request(401, "/hello", true));
    frames = client.read_until([](const auto& f) { return find_frame(f, HEADERS, 401) != nullptr || count(f, GOAWAY); });
    const Frame* head = find_frame(frames, HEADERS, 401);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->status, "200");
    EXPECT_EQ(server.outcomes(), 0u);
}

// Requests that only their own stream pays for; the connection goes on.
struct BadRequestCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::uint8_t answer;  // HEADERS (with `status`) or RST_STREAM (with `code`)
    std::string status;
    std::uint32_t code;
    std::string path = "/hello";
    std::string body;  // sent as DATA after the head when not empty
    std::vector<std::pair<std::string, std::string>> trailers = {};  // sent after the body when not empty
    friend void PrintTo(const BadRequestCase& c, std::ostream* out) { *out << c.name; }
};

class H2BadRequestTest : public H2ServerTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(H2BadRequestTest, RefusedWithoutEndingTheConnection) {
    const auto& param = GetParam();
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.preface();
    client.send(RawClient::request(1, param.path, param.body.empty() && param.trailers.empty(), param.fields));
    for (std::size_t at = 0; at < param.body.size(); at += 16000) {
        client.send(RawClient::frame(DATA, 0, 1, std::string_view(param.body).substr(at, 16000)));
    }
    if (!param.trailers.empty()) client.send(RawClient::head(1, param.trailers, true));
    client.send(RawClient::request(3, "/hello", true));
    auto frames = client.read_until([](const auto& f) { return find_frame(f, HEADERS, 3) != nullptr || count(f, GOAWAY); });
    EXPECT_EQ(count(frames, GOAWAY), 0u);
    if (param.answer == HEADERS) {
        const Frame* head = find_frame(frames, HEADERS, 1);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->status, param.status);
    } else {
        const Frame* reset = find_frame(frames, RST_STREAM, 1);
        ASSERT_NE(reset, nullptr);
        EXPECT_EQ(reset->code(), param.code);
    }
    const Frame* next = find_frame(frames, HEADERS, 3);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->status, "200");
}

std::vector<std::pair<std::string, std::string>> big_fields() {
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < 5; ++i) fields.emplace_back(fmt::format("x-big-{}", i), std::string(15000, 'a'));
    return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H2BadRequestTest,
    ::testing::Values(BadRequestCase{"OversizedHeaderList", big_fields(), HEADERS, "431", 0, "/hello", ""},
                      BadRequestCase{"MalformedContentLength", {{"content-length", "12x"}}, RST_STREAM, "", NGHTTP2_PROTOCOL_ERROR, "/hello", ""},
                      BadRequestCase{"ConflictingContentLength",
                                     {{"content-length", "0"}, {"content-length", "7"}}, RST_STREAM, "", NGHTTP2_PROTOCOL_ERROR, "/hello", ""},
                      BadRequestCase{"ConnectionField", {{"connection", "close"}}, RST_STREAM, "", NGHTTP2_PROTOCOL_ERROR, "/hello", ""},
                      // The client has not taken the larger window yet, and nobody reads.
                      BadRequestCase{"StreamWindowOverrun", {}, RST_STREAM, "", NGHTTP2_FLOW_CONTROL_ERROR, "/hold",
                                     std::string(70000, 'x')},
                      // The request cannot go on without them, nor with them.
                      BadRequestCase{"OversizedTrailers", {}, RST_STREAM, "", NGHTTP2_PROTOCOL_ERROR, "/hello", "abc",
                                     big_fields()}),
    [](const auto& info) { return info.param.name; });

// A handler that throws costs only its own request: answered 502 with one
// WARN line, while the connection serves on.
TEST_F(H2ServerTest, HandlerThatThrowsIsAnswered502WithOneWarning) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.preface();
    client.send(RawClient::request(1, "/throw", true) + RawClient::request(3, "/hello", true));
    auto frames = client.read_until([](const auto& f) {
        return (find_frame(f, HEADERS, 1) && find_frame(f, HEADERS, 3)) || count(f, GOAWAY);
    });
    ASSERT_NE(find_frame(frames, HEADERS, 1), nullptr);
    EXPECT_EQ(find_frame(frames, HEADERS, 1)->status, "502");
    ASSERT_NE(find_frame(frames, HEADERS, 3), nullptr);
    EXPECT_EQ(find_frame(frames, HEADERS, 3)->status, "200");
    EXPECT_EQ(testing::warn_messages(*sink, MITM_LOG_TARGET),
              std::vector<std::string>{"MITM request handling failed: the handler broke"});
}

TEST_F(H2ServerTest, PingFloodFromAClientThatStoppedReadingEndsItsSession) {
    ::signal(SIGPIPE, SIG_IGN);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    // Windows wide open and a huge answer that is never read: the server's
    // writes stall once the socket buffers are full.
    std::string window_size("\0\x04\x7f\xff\xff\xff", 6);
    client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + RawClient::frame(SETTINGS, 0, 0, window_size) +
                RawClient::frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)) +
                RawClient::request(1, fmt::format("/pattern/{}", std::size_t{1} << 32), true));
    // PINGs until the session ends: while the server can still write, their
    // acknowledgements go out (into buffers nobody reads); once its writes
    // stall, they pile up behind the answer, and the session ends though its
    // GOAWAY can never be written.
    std::string pings;
    for (int i = 0; i < 100; ++i) pings += RawClient::frame(6, 0, 0, "12345678");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.outcomes() == 0 && client.send(pings) && std::chrono::steady_clock::now() < limit) {
    }
    const std::string outcome = server.wait_outcome(1);
    EXPECT_TRUE(outcome.starts_with("HTTP/2 session ended for flooding (client=127.0.0.1:")) << outcome;
    EXPECT_TRUE(outcome.ends_with("): Flooding was detected in this HTTP/2 session, and it must be closed")) << outcome;
}

TEST_F(H2ServerTest, RapidResetEndsOnlyItsOwnSession) {
    RawClient bystander(server.port());
    ASSERT_TRUE(bystander.connected());
    bystander.preface();

    RawClient attacker(server.port());
    ASSERT_TRUE(attacker.connected());
    attacker.preface();
    std::string burst;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        burst += RawClient::request(1 + 2 * i, "/hold", true);
        burst += RawClient::reset(1 + 2 * i, NGHTTP2_CANCEL);
    }
    attacker.send(burst);
    auto frames = attacker.read_until([](const auto& f) { return count(f, GOAWAY) > 0; });
    ASSERT_EQ(count(frames, GOAWAY), 1u);
    // The server's own limit (refused and reset streams) sees it before
    // nghttp2's (resets alone), and its failure says who flooded and how.
    EXPECT_EQ(find_frame(frames, GOAWAY, 0)->code(), NGHTTP2_ENHANCE_YOUR_CALM);
    const std::string outcome = server.wait_outcome(1);
    EXPECT_TRUE(outcome.starts_with("HTTP/2 session ended for flooding (client=127.0.0.1:")) << outcome;
    EXPECT_TRUE(outcome.ends_with("): too many streams reset or refused (GOAWAY ENHANCE_YOUR_CALM)")) << outcome;

    bystander.send(RawClient::request(1, "/hello", true));
    frames = bystander.read_until([](const auto& f) { return find_frame(f, HEADERS, 1) != nullptr || count(f, GOAWAY); });
    const Frame* head = find_frame(frames, HEADERS, 1);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->status, "200");
    EXPECT_EQ(curl(server.url("/nothing")), "not found");
}

// Clients that break the connection itself: GOAWAY, and their session
// (only theirs) ends with nghttp2's text for the fault; a flood's says that
// the client flooded it, and who the client is.
struct BadSessionCase {
    std::string name;
    std::string bytes;
    std::uint32_t code;   // of the GOAWAY
    std::string outcome;  // the session's error
    bool flood = false;
    friend void PrintTo(const BadSessionCase& c, std::ostream* out) { *out << c.name; }
};

class H2BadSessionTest : public H2ServerTest, public ::testing::WithParamInterface<BadSessionCase> {};

TEST_P(H2BadSessionTest, EndsTheSessionWithAnError) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(GetParam().bytes);
    auto frames = client.read_until([](const auto&) { return false; });
    EXPECT_EQ(count(frames, GOAWAY), 1u);
    EXPECT_EQ(count(frames, GOAWAY, GetParam().code), 1u);
    const std::string outcome = server.wait_outcome(1);
    if (GetParam().flood) {
        EXPECT_TRUE(outcome.starts_with("HTTP/2 session ended for flooding (client=127.0.0.1:")) << outcome;
        EXPECT_TRUE(outcome.ends_with("): " + GetParam().outcome)) << outcome;
    } else {
        EXPECT_EQ(outcome, GetParam().outcome);
    }
}

std::string preface_with(std::string_view frames) {
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + RawClient::frame(SETTINGS, 0, 0, "") + std::string(frames);
}

std::string settings_entries(int count) {
    std::string payload;
    for (int i = 0; i < count; ++i) payload += std::string("\0\x03\0\0\0\x10", 6);  // MAX_CONCURRENT_STREAMS 16
    return RawClient::frame(SETTINGS, 0, 0, payload);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H2BadSessionTest,
    ::testing::Values(
        BadSessionCase{"MalformedPreface", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", NGHTTP2_PROTOCOL_ERROR,
                       "Received bad client magic byte string"},
        BadSessionCase{"TooManySettings", preface_with(settings_entries(40)), NGHTTP2_ENHANCE_YOUR_CALM,
                       "ENHANCE_YOUR_CALM"},
        BadSessionCase{"DataOnStreamZero", preface_with(RawClient::frame(DATA, 0, 0, "x")), NGHTTP2_PROTOCOL_ERROR,
                       "PROTOCOL_ERROR"},
        BadSessionCase{"ContinuationFlood",
                       preface_with(RawClient::frame(HEADERS, 0, 1, "") + [] {
                           std::string continuations;
                           for (int i = 0; i < 20; ++i) continuations += RawClient::frame(CONTINUATION, 0, 1, "");
                           return continuations;
                       }()),
                       NGHTTP2_PROTOCOL_ERROR, nghttp2_strerror(NGHTTP2_ERR_TOO_MANY_CONTINUATIONS), true}),
    [](const auto& info) { return info.param.name; });

// The core without I/O: nothing its event handlers throw unwinds through
// nghttp2. The session fails with the exception's text and says GOAWAY.
TEST(H2CoreCallbacks, EventHandlerThatThrowsFailsTheSessionWithItsText) {
    H2Core core(H2Events{[](std::int32_t) { throw std::runtime_error("the driver broke"); }, {}});
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.output());
    const std::string bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + RawClient::frame(SETTINGS, 0, 0, "") +
                              RawClient::request(1, "/hello", true);
    auto received = core.receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().message(), "HTTP/2 request handling failed: the driver broke");
    ASSERT_TRUE(core.failure());
    EXPECT_EQ(core.failure()->message(), "HTTP/2 request handling failed: the driver broke");
    auto out = core.output();
    ASSERT_TRUE(out);
    bool goaway = false;
    const auto& bytes_out = *out;
    for (std::size_t at = 0; at + 9 <= bytes_out.size();
         at += 9 + (bytes_out[at] << 16 | bytes_out[at + 1] << 8 | bytes_out[at + 2])) {
        goaway = goaway || bytes_out[at + 3] == GOAWAY;
    }
    EXPECT_TRUE(goaway);
}

// The core without I/O, fed a long request body by hand: what it holds for
// the body stays within the window when the reader keeps pace with the
// client without ever quite catching up (a byte is always left unread), so
// no reader pattern makes it keep the body's bytes once read.
TEST(H2CoreRequestBody, ReadBytesAreNotKeptWhileTheReaderTrailsByAByte) {
    std::int32_t request = 0;
    H2Core core(H2Events{[&](std::int32_t id) { request = id; }, {}});
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.output());
    auto feed = [&](const std::string& bytes) {
        return core.receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    ASSERT_TRUE(feed(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + RawClient::frame(SETTINGS, 0, 0, "") +
                     RawClient::request(1, "/upload", false)));
    ASSERT_EQ(request, 1);
    auto stream = core.find(1);
    ASSERT_NE(stream, nullptr);

    const std::string piece(16 * 1024, 'x');
    constexpr std::size_t BODY = std::size_t{8} << 20;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t read = 0;
    std::size_t largest = 0;
    for (std::size_t sent = 0; sent < BODY; sent += piece.size()) {
        ASSERT_TRUE(feed(RawClient::frame(DATA, 0, 1, piece))) << sent;
        ASSERT_TRUE(core.output());  // the window updates the reads earned
        const std::size_t wanted = stream->unread() - 1;
        read += core.read_body(*stream, std::span(buffer.data(), std::min(wanted, buffer.size())));
        largest = std::max(largest, stream->in.capacity());
    }
    EXPECT_EQ(read, BODY - 1);
    EXPECT_LE(largest, std::size_t(H2_STREAM_WINDOW)) << "the body's read bytes were kept";
}

}  // namespace
}  // namespace qv::network_proxy::mitm
