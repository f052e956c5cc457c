/*
 * Drives the SOCKS5 server layer end to end over loopback. A test Server accepts connections on a
 * two-thread io_context and runs serve_connection for each one. It also runs echo and HTTP
 * origins, and queues each connection's final Result for next_result. Blocking raw clients write
 * SOCKS5 bytes built by small helpers and compare the exact bytes they get back. TestHandler
 * stands in for the CONNECT and UDP steps: it records what it is asked, and tests can switch it to
 * fail, hang or throw. PolicyServer instead plugs in Socks5PolicyHandler over a real
 * NetworkProxyState with a fake resolver, to check replies, blocked records and warnings.
 */
#include "socks5/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"

#include "network_proxy/socket_util.hpp"
#include "socks5/policy.hpp"
#include "../test_support.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// as_tuple makes each awaited operation yield (error_code, ...) instead of throwing, so copy and
// origin loops can end on an error by testing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Each value is cast to one byte, so callers split ports as port >> 8 and port & 0xff. For
// example, port 9 becomes {0, 9}.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// SOCKS version 5, one method offered, method 0 (no authentication).
const Bytes GREETING = bytes({5, 1, 0});
// The server's choice of method 0. Every case that gets past the greeting starts its answer with
// these two bytes.
const Bytes METHOD_ACCEPTED = bytes({5, 0});
// A reply with REP = code and an all-zero IPv4 bound address and port. Tests compare whole
// replies, so a failure reply must carry exactly this bound address.
Bytes reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }
// VER, CMD, RSV, ATYP 1, the four address bytes, then the port big-endian. Port 80 becomes 0, 80.
Bytes request_ipv4(int command, std::array<int, 4> ip, std::uint16_t port) {
    return bytes({5, command, 0, 1, ip[0], ip[1], ip[2], ip[3], port >> 8, port & 0xff});
}
// ATYP 3 with a length byte taken from name.size() before the name. "Origin.Example" gets length
// 14.
Bytes request_domain(int command, std::string_view name, std::uint16_t port) {
    return bytes({5, command, 0, 3, static_cast<int>(name.size())}) + text(name) + bytes({port >> 8, port & 0xff});
}
// A UDP request header: two reserved zero bytes, FRAG, ATYP 1, the address, then the port. A
// non-zero `frag` marks a fragment.
Bytes udp_header_ipv4(std::array<int, 4> ip, std::uint16_t port, int frag = 0) {
    return bytes({0, 0, frag, 1, ip[0], ip[1], ip[2], ip[3], port >> 8, port & 0xff});
}

// The stream step of the tests: pipes the client and the dialled stream.
class PipeConnection final : public Connection {
public:
    // Owns the dialled upstream socket for the whole life of the session.
    explicit PipeConnection(tcp::socket upstream) : upstream_(std::move(upstream)) {}

    // The server writes this endpoint into its CONNECT success reply. ConnectCarriesBoundAddress
    // compares that reply with TestHandler::bound().
    Endpoint bound_address() const override {
        const auto local = upstream_.local_endpoint();
        return Endpoint{*parse_ip_literal(local.address().to_string()), local.port()};
    }

    asio::awaitable<Result<void>> serve(tcp::socket client) override {
        using namespace asio::experimental::awaitable_operators;
        // `&&` runs both copies at once and resumes only when both have finished. Each copy ends
        // on its source's end or error and half-closes its destination, so a client's shutdown
        // reaches the origin and the origin's close comes back. Always reports success.
        co_await (copy(client, upstream_) && copy(upstream_, client));
        co_return Result<void>{};
    }

private:
    static asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
        std::array<char, 8192> buffer{};
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
            if (ec) break;
            auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
            if (wec) break;
        }
        boost::system::error_code ignored;
        // Passes the end of stream on as a FIN so the other direction can finish. The error is
        // ignored because the socket may already be shut.
        to.shutdown(tcp::socket::shutdown_send, ignored);
    }

    tcp::socket upstream_;
};

// Copies of an UdpInspection's fields. Payload and client become strings so they outlive the
// datagram's buffer.
struct Inspection {
    UdpDirection direction;
    Endpoint remote;
    std::string payload;
    std::string client;
};

// The CONNECT and UDP steps of the tests. Names are dialled as 127.0.0.1 at
// the origin's port; addresses as they are.
class TestHandler final : public Handler {
public:
    // Dial is the normal mode. Fail returns failure_. Hang waits on a one-hour timer until it is
    // cancelled. Throw throws out of the coroutine. A mode lasts for every later connect until it
    // is changed.
    enum class Mode { Dial, Fail, Hang, Throw };

    void fail_with(Error failure) {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Fail;
        failure_ = std::move(failure);
    }
    void hang() {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Hang;
    }
    void throw_in_step() {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Throw;
    }
    void set_origin_port(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        origin_port_ = port;
    }
    // Inspections of datagrams whose remote end has this port fail.
    void refuse_udp_port(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        refused_udp_ports_.insert(port);
    }

    // Records every request before acting on the mode, including failed ones, so tests can count
    // how many requests reached the step.
    asio::awaitable<Result<std::unique_ptr<Connection>>> connect(ConnectRequest request) override {
        Mode mode;
        std::uint16_t origin_port;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            mode = mode_;
            origin_port = origin_port_;
            if (mode == Mode::Fail) co_return std::unexpected(failure_);
        }
        // Thrown outside the lock scope, so the mutex is released before the exception leaves the
        // coroutine for the server.
        if (mode == Mode::Throw) throw std::runtime_error("the step broke");
        auto executor = co_await asio::this_coro::executor;
        // hang_ended_ is set only if the timer wait returns, which needs a cancellation from the
        // server's time limit. wait_hang_ended uses this to show the step was stopped rather than
        // left pending.
        if (mode == Mode::Hang) {
            asio::steady_timer forever(executor, 1h);
            co_await forever.async_wait(use_tuple);
            {
                std::lock_guard lock(mutex_);
                hang_ended_ = true;
            }
            changed_.notify_all();
            co_return std::unexpected(Error("stopped"));
        }
        const auto* ip = std::get_if<IpAddress>(&request.target.host);
        const tcp::endpoint target(asio::ip::make_address(ip ? ip->to_string() : "127.0.0.1"),
                                   ip ? request.target.port : origin_port);
        auto socket = open_tcp_socket(executor, target.protocol());
        if (!socket) co_return std::unexpected(socket.error());
        auto [ec] = co_await socket->async_connect(target, use_tuple);
        if (ec) co_return std::unexpected(error_from_asio(ec).context("connect to origin"));
        auto connection = std::make_unique<PipeConnection>(std::move(*socket));
        {
            std::lock_guard lock(mutex_);
            // Each successful dial overwrites bound_. Tests read it after a single connection.
            bound_ = connection->bound_address();
        }
        co_return connection;
    }

    // Records every datagram, refused or not. A refusal returns PermissionDenied with "refused by
    // test", and Socks5UdpRefusal expects that message as the session's error.
    asio::awaitable<Result<void>> inspect_udp(const UdpInspection& datagram) override {
        std::lock_guard lock(mutex_);
        inspections_.push_back({datagram.direction, datagram.remote,
                                std::string(datagram.payload.begin(), datagram.payload.end()),
                                datagram.client.address().to_string()});
        if (refused_udp_ports_.contains(datagram.remote.port)) {
            co_return std::unexpected(Error::io(IoErrorKind::PermissionDenied, "refused by test"));
        }
        co_return Result<void>{};
    }

    // Returns a copy taken under the lock, because server threads may still be appending.
    std::vector<ConnectRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Inspection> inspections() const {
        std::lock_guard lock(mutex_);
        return inspections_;
    }
    std::optional<Endpoint> bound() const {
        std::lock_guard lock(mutex_);
        return bound_;
    }
    // Returns false if the hang has not ended within 10 s.
    bool wait_hang_ended() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return hang_ended_; });
    }

private:
    // mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Mode mode_ = Mode::Dial;
    Error failure_{"unset"};
    // Stays 0 until Server sets it to the echo origin's port.
    std::uint16_t origin_port_ = 0;
    std::set<std::uint16_t> refused_udp_ports_;
    std::vector<ConnectRequest> requests_;
    std::vector<Inspection> inspections_;
    std::optional<Endpoint> bound_;
    bool hang_ended_ = false;
};

// A SOCKS5 listener serving every connection with the layer, plus loopback
// origins, on an io_context of two threads.
class Server {
public:
    // Every connection is served with `make_handler`'s handler, or with the
    // one TestHandler when there is none.
    explicit Server(ServerOptions options, std::string listen_address = "127.0.0.1",
                    std::function<std::shared_ptr<Handler>()> make_handler = nullptr)
        : options_(options), handler_(std::make_shared<TestHandler>()), make_handler_(std::move(make_handler)) {
        // All three listeners use port 0. value() throws if opening fails, which fails the test in
        // the constructor. The listeners and the origin port are set up before the threads start,
        // so no coroutine sees half-built state.
        acceptor_.emplace(open_tcp_listener(io_.get_executor(), {asio::ip::make_address(listen_address), 0}).value());
        echo_.emplace(open_tcp_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}).value());
        http_.emplace(open_tcp_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}).value());
        handler_->set_origin_port(echo_->local_endpoint().port());
        asio::co_spawn(io_, accept_loop(), asio::detached);
        asio::co_spawn(io_, origin_loop(*echo_, false), asio::detached);
        asio::co_spawn(io_, origin_loop(*http_, true), asio::detached);
        // Two threads let connections run at the same time, which is why each connection gets a
        // strand and shared data sits behind mutexes.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    // stop() abandons pending coroutines. Joining before the members go away keeps the threads
    // from touching destroyed sockets.
    ~Server() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
    std::uint16_t echo_port() const { return echo_->local_endpoint().port(); }
    std::uint16_t http_port() const { return http_->local_endpoint().port(); }
    TestHandler& handler() { return *handler_; }

    // The result of the next connection to end.
    Result<void> next_result() {
        std::unique_lock lock(mutex_);
        // Results queue in the order connections end, not the order they were accepted. Waits up
        // to 10 s.
        if (!ended_.wait_for(lock, 10s, [&] { return !results_.empty(); })) {
            ADD_FAILURE() << "no connection ended";
            return qv::fail("no connection ended");
        }
        auto result = std::move(results_.front());
        results_.pop_front();
        return result;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            // A named executor: no converted temporary in the co_await expression.
            const asio::any_io_executor strand = asio::make_strand(io_);
            auto socket = co_await accept_tcp(*acceptor_, strand);
            // An accept error, such as the one on shutdown, ends the loop.
            if (!socket) co_return;
            // Uses a new handler from make_handler_ for each connection when one is given,
            // otherwise the shared TestHandler.
            std::shared_ptr<Handler> handler = handler_;
            if (make_handler_) handler = make_handler_();
            asio::co_spawn(strand, serve_connection(std::move(*socket), std::move(handler), options_),
                           [this](std::exception_ptr failure, Result<void> result) {
                               if (failure) result = std::unexpected(Error("exception"));
                               {
                                   std::lock_guard lock(mutex_);
                                   results_.push_back(std::move(result));
                               }
                               ended_.notify_all();
                           });
        }
    }

    // An echo origin, or an HTTP origin that answers "hello" to one request.
    asio::awaitable<void> origin_loop(tcp::acceptor& acceptor, bool http) {
        for (;;) {
            // A named executor: no converted temporary in the co_await expression.
            const asio::any_io_executor strand = asio::make_strand(io_);
            auto socket = co_await accept_tcp(acceptor, strand);
            if (!socket) co_return;
            asio::co_spawn(strand, serve_origin(std::move(*socket), http), asio::detached);
        }
    }

    // The HTTP origin reads up to the blank line, writes a fixed answer whose Content-Length 5
    // matches "hello", then returns. The socket is destroyed on return, which closes the
    // connection.
    static asio::awaitable<void> serve_origin(tcp::socket socket, bool http) {
        if (http) {
            asio::streambuf request;
            auto [ec, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", use_tuple);
            if (ec) co_return;
            static constexpr std::string_view ANSWER =
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
            co_await asio::async_write(socket, asio::buffer(ANSWER), use_tuple);
            co_return;
        }
        // The echo origin copies until the client's end or an error. Leaving the loop destroys the
        // socket, which closes it.
        std::array<char, 4096> buffer{};
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
            if (ec) break;
            auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_tuple);
            if (wec) break;
        }
    }

    // Declared first so it is destroyed last, after the acceptors bound to it.
    asio::io_context io_;
    ServerOptions options_;
    std::shared_ptr<TestHandler> handler_;
    std::function<std::shared_ptr<Handler>()> make_handler_;
    // Optional so each can be emplaced in the constructor body from an opened Result.
    std::optional<tcp::acceptor> acceptor_, echo_, http_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<Result<void>> results_;
    std::vector<std::thread> threads_;
};

// Splits milliseconds into seconds and microseconds: 10 s gives 10 and 0, and 1500 ms gives 1 and
// 500000. After the limit recv fails instead of blocking, so a missing answer fails the test
// rather than hanging it.
void set_receive_timeout(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Port and address go into network byte order.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A blocking client that sends and reads raw bytes, each read limited to 10 s.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        set_receive_timeout(fd_, 10s);
        const auto address = loopback(port);
        // A failed connect is recorded but the object is still built. Later sends then fail their
        // own asserts.
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect failed";
        }
    }
    ~RawClient() { ::close(fd_); }

    void send(const Bytes& data) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in
        // the test process. The ASSERT returns only from send.
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    // A half-close: the server sees the end of the client's stream while the client can still
    // read.
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    // Loops because recv may return fewer bytes than asked. On end of stream, timeout or error it
    // records a failure and returns the bytes it has.
    Bytes read_exact(std::size_t n) {
        Bytes out(n);
        std::size_t have = 0;
        while (have < n) {
            const ssize_t got = ::recv(fd_, out.data() + have, n - have, 0);
            if (got <= 0) {
                ADD_FAILURE() << "stream ended after " << have << " of " << n << " bytes";
                out.resize(have);
                return out;
            }
            have += static_cast<std::size_t>(got);
        }
        return out;
    }
    // Everything up to the server's end of stream.
    Bytes read_to_end() {
        Bytes out;
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            // An ECONNRESET is also taken as the end. Any other error, including the receive
            // timeout, fails the test.
            if (got == 0) return out;
            if (got < 0) {
                if (errno == ECONNRESET) return out;
                ADD_FAILURE() << "no end of stream";
                return out;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        }
    }

private:
    int fd_;
};

// A blocking UDP socket on 127.0.0.1.
class RawUdp {
public:
    // Binds port 0, then asks getsockname which port the kernel chose.
    RawUdp() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        set_receive_timeout(fd_, 10s);
        auto address = loopback(0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~RawUdp() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    void send_to(std::uint16_t port, const Bytes& data) {
        const auto address = loopback(port);
        ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address),
                  static_cast<ssize_t>(data.size()));
    }
    // The next datagram and its sender's port.
    std::pair<Bytes, std::uint16_t> receive() {
        // 65536 bytes holds any UDP datagram, so receiving never cuts one short.
        Bytes out(65536);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t got = ::recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (got < 0) {
            ADD_FAILURE() << "no datagram";
            // On timeout or error, returns empty bytes and sender port 0.
            return {};
        }
        out.resize(static_cast<std::size_t>(got));
        return {out, ntohs(from.sin_port)};
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Dual-stack tests need a kernel with IPv6.
bool ipv6_available() {
    asio::io_context io;
    // Binds an IPv6 socket to an IPv4-mapped address. This fails on a kernel without IPv6.
    return open_tcp_listener(io.get_executor(), {asio::ip::make_address("::ffff:127.0.0.1"), 0}).has_value();
}

// ---- the handshake with a raw-byte client ----

struct ExchangeCase {
    const char* name;
    Bytes sent;
    Bytes answer;                       // everything the server sends before it closes
    std::optional<Error> step_failure;  // the CONNECT step runs and fails with this
    friend void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.name; }
};

// Builds a case in which the step never runs.
ExchangeCase answered(const char* name, Bytes sent, Bytes answer) {
    return {name, std::move(sent), std::move(answer), std::nullopt};
}

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

// For each case the server must send exactly `answer` and close. The connection must end in an
// error, and the step must run only when a step failure is given.
TEST_P(Exchange, AnswersAndCloses) {
    const auto& c = GetParam();
    Server server(ServerOptions{});
    if (c.step_failure) server.handler().fail_with(*c.step_failure);
    RawClient client(server.port());
    client.send(c.sent);
    client.shutdown_send();  // a message cut short stays cut short
    EXPECT_EQ(client.read_to_end(), c.answer);
    EXPECT_FALSE(server.next_result().has_value());
    EXPECT_EQ(server.handler().requests().size(), c.step_failure ? 1U : 0U);
}

const Bytes CONNECT_LOCAL = request_ipv4(1, {127, 0, 0, 1}, 80);

// Answers 5, 0xff when no offered method is acceptable, and nothing for a SOCKS4 or cut greeting.
// A bad version or cut request gets only the method answer. Unsupported commands (BIND, disabled
// UDP, unknown) get 7, an unknown address type gets 8, and each malformed name gets 5 without
// reaching the step. Step failures map PermissionDenied to 2, ECONNREFUSED and other errors to 5,
// and EHOSTUNREACH to 4.
const ExchangeCase EXCHANGE_CASES[] = {
    answered("gssapi_only_greeting", bytes({5, 1, 2}), bytes({5, 0xff})),
    answered("empty_method_list", bytes({5, 0}), bytes({5, 0xff})),
    answered("socks4_greeting", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), {}),
    answered("greeting_cut_short", bytes({5, 2, 0}), {}),
    answered("bad_request_version", GREETING + bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), METHOD_ACCEPTED),
    answered("request_cut_short", GREETING + bytes({5, 1, 0, 3, 10, 'a', 'b'}), METHOD_ACCEPTED),
    answered("bind", GREETING + request_ipv4(2, {127, 0, 0, 1}, 80), METHOD_ACCEPTED + reply(7)),
    answered("udp_associate_while_off", GREETING + request_ipv4(3, {0, 0, 0, 0}, 0), METHOD_ACCEPTED + reply(7)),
    answered("unknown_command", GREETING + request_ipv4(9, {127, 0, 0, 1}, 80), METHOD_ACCEPTED + reply(7)),
    answered("unknown_address_type", GREETING + bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), METHOD_ACCEPTED + reply(8)),
    answered("empty_domain", GREETING + request_domain(1, "", 80), METHOD_ACCEPTED + reply(5)),
    answered("domain_with_nul", GREETING + request_domain(1, std::string_view("a\0b.example", 11), 80),
     METHOD_ACCEPTED + reply(5)),
    answered("domain_forging_a_log_line",
     GREETING + request_domain(1, "a\nLUMEX_NETWORK_POLICY_VIOLATION {\"host\":\"x\"}", 80), METHOD_ACCEPTED + reply(5)),
    answered("domain_with_control", GREETING + request_domain(1, "a\x01.example", 80), METHOD_ACCEPTED + reply(5)),
    answered("domain_with_space", GREETING + request_domain(1, "a b.example", 80), METHOD_ACCEPTED + reply(5)),
    answered("domain_with_slash", GREETING + request_domain(1, "evil.example/.allowed.example", 80),
     METHOD_ACCEPTED + reply(5)),
    answered("domain_with_at", GREETING + request_domain(1, "user@allowed.example", 80), METHOD_ACCEPTED + reply(5)),
    answered("domain_with_invalid_utf8", GREETING + request_domain(1, "\xff\xfe.example", 80), METHOD_ACCEPTED + reply(5)),
    answered("domain_of_dots", GREETING + request_domain(1, "..", 80), METHOD_ACCEPTED + reply(5)),
    ExchangeCase{"refused_by_policy", GREETING + CONNECT_LOCAL, METHOD_ACCEPTED + reply(2),
     Error::io(IoErrorKind::PermissionDenied, "Domain not in allowlist.")},
    ExchangeCase{"internal_failure", GREETING + CONNECT_LOCAL, METHOD_ACCEPTED + reply(5),
     Error::io(IoErrorKind::Other, "proxy error")},
    ExchangeCase{"dial_failed", GREETING + CONNECT_LOCAL, METHOD_ACCEPTED + reply(5),
     Error::from_errno(ECONNREFUSED).context("tcp connector: connect to server")},
    ExchangeCase{"host_unreachable", GREETING + CONNECT_LOCAL, METHOD_ACCEPTED + reply(4),
     Error::from_errno(EHOSTUNREACH)},
};

// The name generator turns each case's `name` into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, Exchange, ::testing::ValuesIn(EXCHANGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5Server, ConnectCarriesBoundAddressAndTheBytesAfterTheRequest) {
    Server server(ServerOptions{});
    RawClient client(server.port());
    // Greeting, request and the first payload in one segment: the layer must
    // leave the payload for the stream step.
    client.send(GREETING + request_domain(1, "Origin.Example", 9) + text("hello"));
    // Two bytes of method answer, then the ten-byte IPv4 reply.
    const Bytes head = client.read_exact(2 + 10);
    const auto bound = server.handler().bound();
    ASSERT_TRUE(bound.has_value());
    // The reply carries PipeConnection::bound_address(), with its port split big-endian.
    EXPECT_EQ(head, METHOD_ACCEPTED + bytes({5, 0, 0, 1, 127, 0, 0, 1, bound->port >> 8, bound->port & 0xff}));
    EXPECT_EQ(as_string(client.read_exact(5)), "hello");
    client.shutdown_send();
    // The client's end goes through the pipe to the echo origin, which closes, and that end comes
    // back as an empty read.
    EXPECT_TRUE(client.read_to_end().empty());
    EXPECT_TRUE(server.next_result().has_value());

    const auto requests = server.handler().requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target.host_text(), "Origin.Example");  // as sent, not normalised
    EXPECT_EQ(requests[0].target.port, 9);
    EXPECT_EQ(requests[0].client.address().to_string(), "127.0.0.1");
}

// With a 200 ms limit the server answers reply 6 (TTL expired) and ends with
// CONNECT_TIMED_OUT_MESSAGE. wait_hang_ended shows the hung step was resumed and finished.
TEST(Socks5Server, ConnectStepOutOfTimeRepliesTtlExpiredAndIsStopped) {
    Server server(ServerOptions{.connect_time_limit = 200ms});
    server.handler().hang();
    RawClient client(server.port());
    client.send(GREETING + CONNECT_LOCAL);
    EXPECT_EQ(client.read_to_end(), METHOD_ACCEPTED + reply(6));
    auto result = server.next_result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), CONNECT_TIMED_OUT_MESSAGE);
    EXPECT_TRUE(server.handler().wait_hang_ended());
}

// A CONNECT step that throws fails its own session only: the client is
// answered as for any internal failure, and one WARN line says why.
TEST(Socks5Server, ConnectStepThatThrowsFailsItsSessionWithOneWarning) {
    // Log records are captured for as long as `scoped` lives.
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    Server server(ServerOptions{});
    server.handler().throw_in_step();
    RawClient client(server.port());
    client.send(GREETING + CONNECT_LOCAL);
    EXPECT_EQ(client.read_to_end(), METHOD_ACCEPTED + reply(5));
    EXPECT_FALSE(server.next_result().has_value());
    // Exactly one WARN under SOCKS5_LOG_TARGET, carrying the exception's text.
    EXPECT_EQ(testing::warn_messages(*sink, SOCKS5_LOG_TARGET),
              std::vector<std::string>{"SOCKS5 connect step failed (error=the step broke)"});

    // The next session is served.
    server.handler().fail_with(Error::io(IoErrorKind::PermissionDenied, "refused"));
    // A new connection after the throw, now refused with reply 2, shows the server goes on
    // serving.
    RawClient next(server.port());
    next.send(GREETING + CONNECT_LOCAL);
    EXPECT_EQ(next.read_to_end(), METHOD_ACCEPTED + reply(2));
}

TEST(Socks5Server, DualStackListenerUnmapsTheClientAddress) {
    if (!ipv6_available()) GTEST_SKIP() << "no IPv6";
    Server server(ServerOptions{}, "::ffff:127.0.0.1");
    server.handler().fail_with(Error::io(IoErrorKind::PermissionDenied, "refused"));
    RawClient client(server.port());
    client.send(GREETING + CONNECT_LOCAL);
    EXPECT_EQ(client.read_to_end(), METHOD_ACCEPTED + reply(2));
    const auto requests = server.handler().requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(requests[0].client.address().is_v4());
    EXPECT_EQ(requests[0].client.address().to_string(), "127.0.0.1");
}

// ---- curl ----

std::string run_curl(const std::string& arguments) {
    // 2>&1 puts curl's error text into the compared output, so a failure shows up in the
    // assertion. --max-time bounds each run.
    const std::string command = "curl -sS --max-time 10 " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    // This text never equals an expected body, so the comparison fails.
    if (pipe == nullptr) return "popen failed";
    std::string out;
    std::array<char, 512> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

TEST(Socks5Server, CurlThroughTheLayer) {
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    Server server(ServerOptions{});
    // Names are dialled at origin_port_, so pointing it at the HTTP origin lets the named request
    // reach it too.
    server.handler().set_origin_port(server.http_port());
    const std::string proxy = "127.0.0.1:" + std::to_string(server.port());
    const std::string origin_port = std::to_string(server.http_port());

    EXPECT_EQ(run_curl("--socks5 " + proxy + " http://127.0.0.1:" + origin_port + "/"), "hello");
    // --socks5 resolves locally and sends an address, while --socks5-hostname sends the name
    // itself. This yields one request of each kind.
    EXPECT_EQ(run_curl("--socks5-hostname " + proxy + " http://origin.test:" + origin_port + "/"), "hello");

    const auto requests = server.handler().requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_FALSE(requests[0].target.is_domain());
    EXPECT_EQ(requests[0].target.host_text(), "127.0.0.1");
    EXPECT_TRUE(requests[1].target.is_domain());
    EXPECT_EQ(requests[1].target.host_text(), "origin.test");
    EXPECT_EQ(requests[1].target.port, server.http_port());
}

// ---- UDP ASSOCIATE ----

// A control connection with its association set up; `client_port` 0 leaves
// the client's port to be learnt from its first datagram.
struct Association {
    // Declared before relay_port, so the control connection is open before the constructor body
    // sends on it.
    RawClient control;
    std::uint16_t relay_port = 0;

    std::uint16_t control_port() const { return control.local_port(); }

    Association(std::uint16_t server_port, std::uint16_t client_port) : control(server_port) {
        control.send(GREETING + request_ipv4(3, {0, 0, 0, 0}, client_port));
        const Bytes answer = control.read_exact(2 + 10);
        // The relay listens where the client reached the proxy: loopback.
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 10), METHOD_ACCEPTED + bytes({5, 0, 0, 1, 127, 0, 0, 1}));
        relay_port = static_cast<std::uint16_t>((answer[10] << 8) | answer[11]);
    }
};

TEST(Socks5Udp, RoundTripInspectedBothWays) {
    Server server(ServerOptions{.enable_udp = true});
    RawUdp client, target;
    Association association(server.port(), client.port());

    client.send_to(association.relay_port, udp_header_ipv4({127, 0, 0, 1}, target.port()) + text("ping"));
    // relay_out_port is the port the relay sends from toward targets, and the target answers
    // there.
    auto [request, relay_out_port] = target.receive();
    EXPECT_EQ(as_string(request), "ping");
    target.send_to(relay_out_port, text("pong"));
    auto [answer, from_port] = client.receive();
    // The answer must come from the same relay port the client sends to.
    EXPECT_EQ(from_port, association.relay_port);
    // The target side is dual-stack: its IPv4 sender comes in mapped and goes
    // out in the header as plain IPv4.
    EXPECT_EQ(answer, udp_header_ipv4({127, 0, 0, 1}, target.port()) + text("pong"));

    const auto inspections = server.handler().inspections();
    // One inspection each way, both naming the target's endpoint as the remote.
    ASSERT_EQ(inspections.size(), 2U);
    EXPECT_EQ(inspections[0].direction, UdpDirection::ToTarget);
    EXPECT_EQ(inspections[0].remote, (Endpoint{*parse_ip_literal("127.0.0.1"), target.port()}));
    EXPECT_EQ(inspections[0].payload, "ping");
    EXPECT_EQ(inspections[0].client, "127.0.0.1");
    EXPECT_EQ(inspections[1].direction, UdpDirection::ToClient);
    EXPECT_EQ(inspections[1].remote, (Endpoint{*parse_ip_literal("127.0.0.1"), target.port()}));
    EXPECT_EQ(inspections[1].payload, "pong");

    // Ending the control connection ends the association, and the session ends without error.
    association.control.shutdown_send();
    EXPECT_TRUE(association.control.read_to_end().empty());
    EXPECT_TRUE(server.next_result().has_value());
}

// Sends five datagrams the relay must drop: an oversized one, a fragment, one with a domain
// address, one with a cut header, and one from a stranger's port. Then it sends one of exactly the
// limit. The first datagram the target receives must be that last one.
TEST(Socks5Udp, DropsWhatItCannotOrMayNotRelayAndGoesOn) {
    Server server(ServerOptions{.enable_udp = true});
    RawUdp client, stranger, target;
    Association association(server.port(), client.port());
    const Bytes to_target = udp_header_ipv4({127, 0, 0, 1}, target.port());

    // The header plus UDP_DATAGRAM_LIMIT bytes exceeds the limit by the header's size.
    client.send_to(association.relay_port, to_target + Bytes(UDP_DATAGRAM_LIMIT, 'x'));  // over the limit
    client.send_to(association.relay_port, udp_header_ipv4({127, 0, 0, 1}, target.port(), 1) + text("frag"));
    client.send_to(association.relay_port,
                   bytes({0, 0, 0, 3, 11}) + text("target.test") + bytes({target.port() >> 8, target.port() & 0xff}) +
                       text("named"));
    client.send_to(association.relay_port, bytes({0, 0, 0, 1, 127}));  // header cut short
    stranger.send_to(association.relay_port, to_target + text("stranger"));
    // Header plus payload equals UDP_DATAGRAM_LIMIT exactly.
    client.send_to(association.relay_port, to_target + Bytes(UDP_DATAGRAM_LIMIT - to_target.size(), 'y'));

    auto [first, relay_out_port] = target.receive();
    EXPECT_EQ(first, Bytes(UDP_DATAGRAM_LIMIT - to_target.size(), 'y'));
    const auto inspections = server.handler().inspections();
    ASSERT_EQ(inspections.size(), 1U);  // nothing dropped was inspected
    EXPECT_EQ(inspections[0].payload.size(), UDP_DATAGRAM_LIMIT - to_target.size());

    // Towards the client too: an oversized answer is dropped whole.
    target.send_to(relay_out_port, Bytes(UDP_DATAGRAM_LIMIT + 1, 'z'));
    // A small datagram behind the dropped one shows the association is still running.
    target.send_to(relay_out_port, text("small"));
    EXPECT_EQ(client.receive().first, to_target + text("small"));
}

// The relay receives into a buffer of the limit's size on each side. A
// datagram that fits is relayed whole; a longer one, even by a byte, arrives
// cut to the buffer and must be dropped whole rather than forwarded cut. A
// drop is quiet: it is neither inspected nor logged, and the association
// goes on.
struct UdpSizeCase {
    const char* name;
    bool from_client;  // the client's datagram, or a target's answer
    std::size_t size;  // from the client the whole datagram with its header, from a target the payload
    bool relayed;
    friend void PrintTo(const UdpSizeCase& c, std::ostream* out) { *out << c.name; }
};

class Socks5UdpSize : public ::testing::TestWithParam<UdpSizeCase> {};

// Each case sends one sized datagram and then "after". The sized one must arrive whole or not at
// all, and "after" must always arrive.
TEST_P(Socks5UdpSize, RelayedUpToTheLimitAndDroppedWholeAndQuietlyPastIt) {
    const UdpSizeCase& c = GetParam();
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    Server server(ServerOptions{.enable_udp = true});
    RawUdp client, target;
    Association association(server.port(), client.port());
    const Bytes to_target = udp_header_ipv4({127, 0, 0, 1}, target.port());
    // The first datagram opens the way back.
    client.send_to(association.relay_port, to_target + text("open"));
    // The first datagram also tells the target the relay's sending port, which the target-side
    // cases need.
    auto [opened, relay_out_port] = target.receive();
    ASSERT_EQ(as_string(opened), "open");

    if (c.from_client) {
        // The payload is sized so header plus payload equals c.size. At the limit with a ten-byte
        // header, that is UDP_DATAGRAM_LIMIT - 10 bytes.
        const Bytes payload(c.size - to_target.size(), 'x');
        client.send_to(association.relay_port, to_target + payload);
        client.send_to(association.relay_port, to_target + text("after"));
        if (c.relayed) {
            EXPECT_EQ(target.receive().first, payload);
        }
        EXPECT_EQ(as_string(target.receive().first), "after");
    } else {
        const Bytes payload(c.size, 'x');
        target.send_to(relay_out_port, payload);
        target.send_to(relay_out_port, text("after"));
        if (c.relayed) {
            EXPECT_EQ(client.receive().first, to_target + payload);
        }
        EXPECT_EQ(client.receive().first, to_target + text("after"));
    }
    const auto inspections = server.handler().inspections();
    // "open" and "after" are always inspected. A relayed sized datagram adds a third inspection in
    // between.
    ASSERT_EQ(inspections.size(), c.relayed ? 3U : 2U);
    if (c.relayed) {
        EXPECT_EQ(inspections[1].payload.size(), c.from_client ? c.size - to_target.size() : c.size);
    }
    EXPECT_EQ(inspections.back().payload, "after");
    // A drop must leave no record at all under the SOCKS5 target.
    EXPECT_TRUE(sink->records_for(SOCKS5_LOG_TARGET).empty());

    association.control.shutdown_send();
    EXPECT_TRUE(association.control.read_to_end().empty());
    EXPECT_TRUE(server.next_result().has_value());
}

// 60000 bytes still fits one UDP datagram but is far past the limit. Client sizes include the
// ten-byte header, and target sizes are the payload alone.
const UdpSizeCase UDP_SIZE_CASES[] = {
    {"from_client_at_the_limit", true, UDP_DATAGRAM_LIMIT, true},
    {"from_client_one_byte_over", true, UDP_DATAGRAM_LIMIT + 1, false},
    {"from_client_far_over", true, 60000, false},
    {"from_target_at_the_limit", false, UDP_DATAGRAM_LIMIT, true},
    {"from_target_one_byte_over", false, UDP_DATAGRAM_LIMIT + 1, false},
    {"from_target_far_over", false, 60000, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Socks5UdpSize, ::testing::ValuesIn(UDP_SIZE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5Udp, ClientPortLearntFromTheFirstDatagramThenPinned) {
    Server server(ServerOptions{.enable_udp = true});
    RawUdp client, other, target;
    // Client port 0: the relay takes the first sender it hears from as the client.
    Association association(server.port(), 0);
    const Bytes to_target = udp_header_ipv4({127, 0, 0, 1}, target.port());

    client.send_to(association.relay_port, to_target + text("one"));
    auto [one, relay_out_port] = target.receive();
    EXPECT_EQ(as_string(one), "one");
    // The first answer, as large as the relay forwards, reaches the client
    // whole.
    target.send_to(relay_out_port, Bytes(UDP_DATAGRAM_LIMIT, 'a'));
    // The client receives the header plus UDP_DATAGRAM_LIMIT bytes, so the limit bounds the
    // target's payload, not the wrapped datagram.
    EXPECT_EQ(client.receive().first, to_target + Bytes(UDP_DATAGRAM_LIMIT, 'a'));
    other.send_to(association.relay_port, to_target + text("other"));
    // The other socket's datagram is dropped, so "two" is the next one the target sees.
    client.send_to(association.relay_port, to_target + text("two"));
    EXPECT_EQ(as_string(target.receive().first), "two");
}

struct RefusalCase {
    const char* name;
    bool refuse_answer;  // refuse the target's answer rather than the client's datagram
    friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

class Socks5UdpRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused datagram in either direction ends the whole association, and the session's error
// carries the step's message.
TEST_P(Socks5UdpRefusal, EndsTheAssociation) {
    Server server(ServerOptions{.enable_udp = true});
    RawUdp client, target;
    Association association(server.port(), client.port());
    // Refuses the client's datagram from the start.
    if (!GetParam().refuse_answer) server.handler().refuse_udp_port(target.port());

    client.send_to(association.relay_port, udp_header_ipv4({127, 0, 0, 1}, target.port()) + text("ping"));
    if (GetParam().refuse_answer) {
        // "ping" passes first. The refusal is added only before the answer, so the answer is what
        // gets refused.
        auto [request, relay_out_port] = target.receive();
        // Refused from now on: the answer ends the association.
        server.handler().refuse_udp_port(target.port());
        target.send_to(relay_out_port, text("pong"));
    }
    // The server closes the control connection without sending more bytes.
    EXPECT_TRUE(association.control.read_to_end().empty());
    auto result = server.next_result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "refused by test");
}

const RefusalCase REFUSAL_CASES[] = {{"datagram_from_client", false}, {"answer_from_target", true}};

INSTANTIATE_TEST_SUITE_P(Cases, Socks5UdpRefusal, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5Udp, DualStackListenerRepliesWithPlainIpv4) {
    if (!ipv6_available()) GTEST_SKIP() << "no IPv6";
    Server server(ServerOptions{.enable_udp = true}, "::ffff:127.0.0.1");
    RawUdp client, target;
    // Association's constructor already checks that the relay address in the reply is IPv4
    // 127.0.0.1.
    Association association(server.port(), client.port());  // checks the IPv4 reply
    client.send_to(association.relay_port, udp_header_ipv4({127, 0, 0, 1}, target.port()) + text("ping"));
    EXPECT_EQ(as_string(target.receive().first), "ping");
    EXPECT_EQ(server.handler().inspections().at(0).client, "127.0.0.1");
}

// ---- over the proxy's own policy steps ----

// The stream step of these tests: pipes a dialled target; nothing here
// selects interception.
asio::awaitable<Result<void>> pipe_stream_step(tcp::socket client, Socks5TcpConnection connection) {
    // Only a Socks5Direct stream is piped. Any other connection fails the session.
    auto* direct = std::get_if<Socks5Direct>(&connection);
    if (direct == nullptr) co_return std::unexpected(Error("interception is not part of these tests"));
    PipeConnection pipe(std::move(direct->stream));
    // The pipe lives in this frame while its serve coroutine is awaited.
    auto serving = pipe.serve(std::move(client));
    co_return co_await std::move(serving);
}

// A listener whose connections run the proxy's policy over one state.
struct PolicyServer {
    // The resolver knows only public.example. Each accepted connection gets a new
    // Socks5PolicyHandler over the one shared state.
    explicit PolicyServer(NetworkProxyConfig config) : resolver(std::make_shared<testing::FakeResolver>()) {
        resolver->table["public.example"] = {testing::ip("93.184.216.34")};
        state.emplace(ConfigState::build(std::move(config)), std::make_shared<testing::ScriptedReloader>());
        state->set_host_resolver(resolver);
        server = std::make_unique<Server>(ServerOptions{.enable_udp = true}, "127.0.0.1", [this] {
            return std::make_shared<Socks5PolicyHandler>(*state, *state, std::optional<std::string>("env-1"), nullptr,
                                                         pipe_stream_step);
        });
    }
    // Stops the server and its threads before state and resolver are destroyed.
    ~PolicyServer() { server.reset(); }

    std::shared_ptr<testing::FakeResolver> resolver;
    std::optional<NetworkProxyState> state;
    std::unique_ptr<Server> server;
};

struct PolicyCase {
    const char* name;
    Bytes request;
    int reply;
    std::string reason;  // of the one blocked record
    bool enabled = true;
    bool limited = false;
    friend void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }
};

class PolicyExchange : public ::testing::TestWithParam<PolicyCase> {};

// Each refused CONNECT must get reply 2 and leave exactly one blocked record with the case's
// reason and protocol "socks5". It must also log a WARN beginning "SOCKS blocked".
TEST_P(PolicyExchange, RefusedWithRecord) {
    const auto& c = GetParam();
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    auto config = testing::config_with_domains({"public.example"});
    config.enabled = c.enabled;
    config.mode = c.limited ? NetworkMode::Limited : NetworkMode::Full;
    PolicyServer p(std::move(config));
    RawClient client(p.server->port());
    client.send(GREETING + c.request);
    EXPECT_EQ(client.read_to_end(), METHOD_ACCEPTED + reply(c.reply));
    EXPECT_FALSE(p.server->next_result().has_value());
    const auto [records, total] = p.state->blocked_snapshot();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records.front().reason, c.reason);
    EXPECT_EQ(records.front().protocol, "socks5");
    bool warned = false;
    for (const auto& record : sink->records_for(SOCKS5_LOG_TARGET)) {
        warned = warned || (record.level == qv::log::Level::Warn && record.message.starts_with("SOCKS blocked"));
    }
    EXPECT_TRUE(warned);
    // A disabled proxy refuses before the host policy: no lookup at all.
    if (!c.enabled) {
        EXPECT_TRUE(p.resolver->asked().empty());
    }
}

// A CONNECT with ATYP 4, the sixteen address bytes, then the port big-endian.
Bytes request_ipv6(std::array<int, 16> ip, std::uint16_t port) {
    Bytes out = bytes({5, 1, 0, 4});
    for (int b : ip) out.push_back(static_cast<std::uint8_t>(b));
    return out + bytes({port >> 8, port & 0xff});
}

// Names made only of digits, or in hex, and IPv6 forms of loopback are refused with
// not_allowed_local. A disabled proxy gives proxy_disabled. Limited mode refuses port 80 with
// method_not_allowed and port 443 with mitm_required.
const PolicyCase POLICY_CASES[] = {
    {"outside_the_allow_list", request_domain(1, "outside.example", 443), 2, "not_allowed", true, false},
    {"numeric_short_name", request_domain(1, "127.1", 80), 2, "not_allowed_local", true, false},
    {"decimal_name", request_domain(1, "2130706433", 80), 2, "not_allowed_local", true, false},
    {"hex_name", request_domain(1, "0x7f000001", 80), 2, "not_allowed_local", true, false},
    {"ipv4_mapped_loopback", request_ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 80), 2,
     "not_allowed_local", true, false},
    {"ipv4_compatible_loopback", request_ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, 80), 2,
     "not_allowed_local", true, false},
    {"ipv6_loopback", request_ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80), 2, "not_allowed_local", true,
     false},
    {"proxy_disabled", request_domain(1, "public.example", 443), 2, "proxy_disabled", false, false},
    {"limited_mode_port_80", request_domain(1, "public.example", 80), 2, "method_not_allowed", true, true},
    {"limited_mode_443_without_mitm_state", request_domain(1, "public.example", 443), 2, "mitm_required", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PolicyExchange, ::testing::ValuesIn(POLICY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyExchange, AllowedAddressIsDialledAndPipedBothWays) {
    PolicyServer p(testing::config_with_domains({"127.0.0.1"}));
    const std::uint16_t origin = p.server->echo_port();
    RawClient client(p.server->port());
    client.send(GREETING + request_ipv4(1, {127, 0, 0, 1}, origin) + text("ping"));
    const Bytes head = client.read_exact(2 + 10);
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 10), METHOD_ACCEPTED + bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    EXPECT_NE((head[10] << 8) | head[11], 0);  // the dialled stream's own port
    EXPECT_EQ(as_string(client.read_exact(4)), "ping");
    client.shutdown_send();
    EXPECT_TRUE(client.read_to_end().empty());
    EXPECT_TRUE(p.server->next_result().has_value());
}

TEST(PolicyExchange, FailedDialRepliesConnectionRefused) {
    PolicyServer p(testing::config_with_domains({"127.0.0.1"}));
    // Opens a listener just to learn a free port, then closes it by leaving the scope. A dial to
    // that port is refused, and the server answers 5.
    std::uint16_t closed = 0;
    {
        asio::io_context io;
        closed = open_tcp_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0})
                     .value()
                     .local_endpoint()
                     .port();
    }
    RawClient client(p.server->port());
    client.send(GREETING + request_ipv4(1, {127, 0, 0, 1}, closed));
    EXPECT_EQ(client.read_to_end(), METHOD_ACCEPTED + reply(5));
    EXPECT_FALSE(p.server->next_result().has_value());
}

// The first exchange passes the policy both ways. The next datagram, to a disallowed local
// address, ends the association with the policy's message and one "socks5-udp" record.
TEST(PolicyExchange, UdpAssociationRelaysAllowedDatagramsAndEndsAtTheFirstRefusal) {
    PolicyServer p(testing::config_with_domains({"127.0.0.1"}));
    RawUdp client, target;
    Association association(p.server->port(), client.port());

    client.send_to(association.relay_port, udp_header_ipv4({127, 0, 0, 1}, target.port()) + text("ping"));
    auto [request, relay_out_port] = target.receive();
    EXPECT_EQ(as_string(request), "ping");
    target.send_to(relay_out_port, text("pong"));
    EXPECT_EQ(client.receive().first, udp_header_ipv4({127, 0, 0, 1}, target.port()) + text("pong"));

    // 127.0.0.2 is local and not allowed by name: refused, and the association ends.
    client.send_to(association.relay_port, udp_header_ipv4({127, 0, 0, 2}, target.port()) + text("refused"));
    EXPECT_TRUE(association.control.read_to_end().empty());
    auto result = p.server->next_result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Sandbox policy blocks local/private network addresses.");
    const auto [records, total] = p.state->blocked_snapshot();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records.front().host, "127.0.0.2");
    EXPECT_EQ(records.front().protocol, "socks5-udp");
    EXPECT_EQ(records.front().reason, "not_allowed_local");
    // The record names the control connection's address and port as the client.
    EXPECT_EQ(records.front().client, fmt::format("127.0.0.1:{}", association.control_port()));
}

}  // namespace
}  // namespace qv::network_proxy::socks5
