// The interception session on tunnels: the TLS peek on a real socket, the
// session's own checks, and intercepted CONNECT tunnels end to end through
// the harness with curl and openssl s_client against origins started here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mitm/session.hpp"
#include "../loopback_peers.hpp"
#include "../memory_bounds.hpp"
#include "../proxy_process.hpp"
#include "../test_support.hpp"
#include "coroutine_warnings.hpp"
#include "tls_origin.hpp"

namespace qv::network_proxy {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ProxyHarness;
using testing::run_command;
using testing::ThreadedServer;
using testing::run_sync;
using testing::TlsOrigin;
using testing::BULK_BYTES;
using testing::MEMORY_IS_MEASURABLE;

// ---- blocking loopback sockets ---------------------------------------------

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until `text` has arrived or the connection ends (or 15 s pass).
std::string read_until(int fd, std::string_view text) {
    std::string out;
    char buffer[4096];
    while (out.find(text) == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// ---- the TLS peek -------------------------------------------------------------

struct PeekCase {
    std::string name;
    std::string early;                                              // the ClientStream's replay
    std::vector<std::pair<std::chrono::milliseconds, std::string>> writes;  // pause, then bytes
    bool close_after = true;
    bool tls = false;
    std::size_t replayed = 0;  // bytes held for replay after the peek
    friend void PrintTo(const PeekCase& c, std::ostream* out) { *out << c.name; }
};

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out += static_cast<char>(v);
    return out;
}

class TlsPeekTest : public ::testing::TestWithParam<PeekCase> {};

// Whatever the verdict, everything the client sent comes out of the peeked
// stream once, in order.
TEST_P(TlsPeekTest, JudgesThePrefixAndLosesNoByte) {
    const PeekCase& c = GetParam();
    std::string sent = c.early;
    for (const auto& write : c.writes) sent += write.second;

    // The listener is a plain socket: the peeking side adopts the accepted
    // connection on run_sync's own loop.
    const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listen_fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);
    std::thread client([&] {
        const int fd = testing::connect_loopback(port, 15);
        for (const auto& [pause, data] : c.writes) {
            std::this_thread::sleep_for(pause);
            send_all(fd, data);
        }
        if (c.close_after) ::shutdown(fd, SHUT_WR);
        char sink[16];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    });
    struct Outcome {
        bool tls = false;
        std::size_t replayed = 0;
        std::string all;
    };
    auto outcome = run_sync(
        [](int listen_fd, std::string early) -> boost::asio::awaitable<Result<Outcome>> {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) co_return fail("accept failed");
            boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor, boost::asio::ip::tcp::v4(), fd);
            auto peeked = co_await mitm::peek_tls_prefix(mitm::ClientStream(std::move(socket), std::move(early)));
            if (!peeked) co_return std::unexpected(peeked.error());
            Outcome out{peeked->second, peeked->first.replay_size(), {}};
            auto& stream = peeked->first;
            char buffer[7];  // small reads: the replay is served across several
            for (;;) {
                auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer),
                                                               boost::asio::as_tuple(boost::asio::use_awaitable));
                out.all.append(buffer, n);
                if (ec) break;
            }
            boost::system::error_code ignored;
            stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            co_return out;
        }(listen_fd, c.early));
    client.join();
    ::close(listen_fd);
    ASSERT_TRUE(outcome) << outcome.error().full_chain();
    EXPECT_EQ(outcome->tls, c.tls);
    EXPECT_EQ(outcome->replayed, c.replayed);
    EXPECT_EQ(outcome->all, sent);
}

const std::string HTTP_GET = "GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsPeekTest,
    ::testing::Values(
        PeekCase{"HandshakeRecord", "", {{0ms, bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x02})}}, true, true, 5},
        PeekCase{"MinorVersionFive", "", {{0ms, bytes({0x16, 0x03, 0x05, 0x00, 0x10})}}, true, false, 5},
        PeekCase{"MajorVersionTwo", "", {{0ms, bytes({0x16, 0x02, 0x01, 0x00, 0x10})}}, true, false, 5},
        PeekCase{"ApplicationDataRecord", "", {{0ms, bytes({0x17, 0x03, 0x03, 0x00, 0x10})}}, true, false, 5},
        PeekCase{"PauseAfterFirstByteIsStillTls", "",
                 {{0ms, bytes({0x16})}, {400ms, bytes({0x03, 0x01, 0x00, 0x50, 0x01})}}, true, true, 5},
        PeekCase{"PlainHttpRequest", "", {{0ms, HTTP_GET}}, true, false, 5},
        PeekCase{"SilentClientIsNotTlsWithNothingRead", "", {{400ms, "late words"}}, true, false, 0},
        PeekCase{"ClosesAtOnce", "", {}, true, false, 0},
        PeekCase{"TwoBytesThenClose", "", {{0ms, bytes({0x16, 0x03})}}, true, false, 2},
        PeekCase{"EarlyBytesComeFirst", bytes({0x16, 0x03}), {{0ms, bytes({0x01, 0x02, 0x00, 0x07})}}, true, true, 5},
        PeekCase{"EarlyBytesLongerThanThePeek", "GET /early", {{0ms, " HTTP/1.1\r\n\r\n"}}, true, false, 10}),
    [](const auto& info) { return info.param.name; });

// ---- the session's own checks ----------------------------------------------------

TEST(MitmStream, ChecksRunInOrderMitmStateThenStateThenTarget) {
    auto mitm_state = std::make_shared<MitmState>();
    mitm_state->ca = testing::load_test_ca();
    NetworkProxyState state(ConfigState::build(NetworkProxyConfig{}), std::make_shared<StaticConfigReloader>("test"));
    struct Case {
        std::string name;
        mitm::SessionInputs inputs;
        std::string error;
    };
    std::vector<Case> cases{
        {"Nothing", {}, "missing MITM state"},
        {"StateAndTargetOnly", {nullptr, state, mitm::SessionTarget{"origin.test", 443}, {}, {}}, "missing MITM state"},
        {"MitmStateOnly", {mitm_state, std::nullopt, mitm::SessionTarget{"origin.test", 443}, {}, {}},
         "missing app state"},
        {"NoTarget", {mitm_state, state, std::nullopt, {}, {}}, "missing proxy target"},
        // The CA's own error, unchanged: no leaf for a host that is not dialable.
        {"UndialableHost", {mitm_state, state, mitm::SessionTarget{"a/b", 443}, {}, {}},
         "failed to create cert params: \"a/b\" is not a DNS name or an IP address"},
    };
    for (auto& c : cases) {
        auto result = run_sync([](mitm::SessionInputs inputs) -> boost::asio::awaitable<Result<void>> {
            auto executor = co_await boost::asio::this_coro::executor;
            // The first bytes of a hello are already there: the session goes
            // on to the leaf at once.
            co_return co_await mitm::mitm_stream(
                mitm::ClientStream(boost::asio::ip::tcp::socket(executor), std::string("\x16\x03\x01\x00\x05", 5)),
                std::move(inputs));
        }(std::move(c.inputs)));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
}

// ---- through the harness ------------------------------------------------------------

std::string testdata(const std::string& name) { return testing::testdata_path(name); }

json mitm_member() {
    return json{{"ca_cert", testdata("ca.pem")}, {"ca_key", testdata("ca.key")}, {"root_store", testdata("ca.pem")}};
}

// Limited mode: every tunnel is intercepted.
json limited_config() {
    return json{{"enabled", true},
                {"mode", "limited"},
                {"allow_local_binding", true},
                {"domains", {{"allow", {"*"}}}},
                {"resolve", {{"origin.test", {"127.0.0.1"}}}},
                {"threads", 2},
                {"mitm", mitm_member()}};
}

// Full mode with a brokered credential bound to origin.test: tunnels to it
// are intercepted when they carry TLS and forwarded when they do not.
json detect_tls_config() {
    auto config = limited_config();
    config["mode"] = "full";
    config["credential_broker_enabled"] = true;
    config["child_env"] = {{"GH_ENTERPRISE_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345"},
                           {"GH_HOST", "origin.test"}};
    return config;
}

std::vector<std::string> curl_through(const ProxyHarness& proxy, std::vector<std::string> extra) {
    std::vector<std::string> argv{"curl", "-s", "--cacert", testdata("ca.pem"), "-p", "-x", proxy.proxy_url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The status line of the answer inside the tunnel, from `curl -i -p` output
// (which shows the proxy's CONNECT answer first).
std::string origin_status_line(const std::string& out) {
    const auto inner = out.find("\r\n\r\n");
    if (inner == std::string::npos) return {};
    return out.substr(inner + 4, out.find("\r\n", inner + 4) - inner - 4);
}

struct ProtocolCase {
    std::string name;
    std::string curl_flag;
    std::string printed;
    friend void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name; }
};

class InnerProtocolTest : public ::testing::TestWithParam<ProtocolCase> {};

std::size_t descriptor_count(pid_t pid) {
    std::error_code ignored;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ignored);
    return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

TEST_P(InnerProtocolTest, CurlGetsItsProtocolInsideTheTunnelAndEndsItCleanly) {
    TlsOrigin origin;
    ProxyHarness proxy(limited_config());
    const std::size_t baseline = descriptor_count(proxy.pid());
    const auto result = run_command(curl_through(
        proxy, {GetParam().curl_flag, "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                fmt::format("https://127.0.0.1:{}/", origin.port())}));
    EXPECT_EQ(result.out, GetParam().printed);
    EXPECT_EQ(origin.requests(), 1);
    const std::string enabled =
        "CONNECT MITM enabled (host=127.0.0.1, port=" + std::to_string(origin.port()) + ", mode=Limited)";
    proxy.wait_for_text(enabled);

    // A client that leaves once it has its answer has ended its tunnel
    // normally. Once the tunnel is gone (the descriptors are back), a line
    // of a later tunnel shows that every line of this one has been read.
    for (int i = 0; i < 1000 && descriptor_count(proxy.pid()) > baseline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(descriptor_count(proxy.pid()), baseline);
    const std::size_t before_sentinel = proxy.lines().size();
    run_command(curl_through(proxy, {"--http1.1", "-o", "/dev/null", fmt::format("https://127.0.0.1:{}/", origin.port())}));
    proxy.wait_for_text(enabled, before_sentinel);
    for (const auto& line : proxy.lines()) EXPECT_EQ(line.find("CONNECT tunnel error"), std::string::npos) << line;
}

// Both directions at once: the origin echoes the request body.
TEST_P(InnerProtocolTest, SixtyFourMebibytesEachWayWithFlatMemory) {
    TlsOrigin origin("origin.test");
    ProxyHarness proxy(detect_tls_config(), "warn");
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-mitm-64m");
    const std::string upload = (std::filesystem::path(dir.path()) / "upload").string();
    ASSERT_EQ(run_command({"sh", "-c", fmt::format("head -c {} /dev/urandom > {}", BULK_BYTES, upload)}).status, 0);
    const auto sent = run_command({"sh", "-c", "sha256sum < " + upload});
    const long peak_before = proxy.peak_rss_kib();
    const auto echoed = run_command(
        {"sh", "-c",
         fmt::format("curl -s {} --cacert {} -p -x {} -H 'Expect:' --data-binary @{} https://origin.test:{}/ | sha256sum",
                     GetParam().curl_flag, testdata("ca.pem"), proxy.proxy_url(), upload, origin.port())});
    EXPECT_EQ(echoed.out, sent.out);
    EXPECT_EQ(origin.requests(), 1);
    // Bodies stream through fixed buffers: the proxy does not grow with them.
    if (MEMORY_IS_MEASURABLE) {
        EXPECT_LT(proxy.peak_rss_kib() - peak_before, 16 * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, InnerProtocolTest,
                         ::testing::Values(ProtocolCase{"Http11", "--http1.1", "1.1 200"},
                                           ProtocolCase{"Http2", "--http2", "2 200"}),
                         [](const auto& info) { return info.param.name; });

// An upload that the origin never reads, and a client that leaves it.
struct LeftUploadCase {
    std::string name;
    std::string curl_flag;
    bool pooled;  // a GET first leaves its origin connection idle in the pool
    // The proxy learns that the client left (its HTTP/2 stream ends with the
    // connection). The HTTP/1.1 server reads nothing of a client while its
    // request is being forwarded: its exchange ends when the origin lets go.
    bool client_leaving_ends_the_exchange;
    friend void PrintTo(const LeftUploadCase& c, std::ostream* out) { *out << c.name; }
};

class LeftUploadTest : public ::testing::TestWithParam<LeftUploadCase> {};

// A GET with an endless body to an HTTP/1.1 origin that reads its head and
// never its body: the body's bytes pile up in the socket buffers until the
// proxy's writes to the origin wait, and then the client is killed. Whether
// the origin connection was dialled or pooled, the proxy lets go of both
// connections, lives on and serves the next request.
TEST_P(LeftUploadTest, ProxyLetsGoOfBothConnectionsAndServesOn) {
    const LeftUploadCase& c = GetParam();
    TlsOrigin origin("origin.test", "ca", TlsOrigin::Connections::KeepAlive);
    auto config = limited_config();
    config["threads"] = 1;  // one pool, which the second client's request finds
    ProxyHarness proxy(config, "warn");
    const std::size_t baseline = descriptor_count(proxy.pid());
    const std::string url = fmt::format("https://origin.test:{}", origin.port());
    if (c.pooled) {
        EXPECT_EQ(run_command(curl_through(proxy, {c.curl_flag, "-o", "/dev/null", "-w", "%{http_code}", url + "/"})).out,
                  "200");
    }

    testing::BackgroundCommand client(
        curl_through(proxy, {c.curl_flag, "-X", "GET", "-T", "-", "-o", "/dev/null", url + "/hold"}), "/dev/zero");
    // The client leaves once the proxy's writes to the origin wait.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    bool writes_wait = false;
    while (!writes_wait && std::chrono::steady_clock::now() < limit) {
        writes_wait = origin.held() == 1 && testing::tcp_writes_wait(origin.held_client_port(), origin.port());
        if (!writes_wait) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(writes_wait) << "the proxy's writes to the origin never waited";
    client.kill();
    if (!c.client_leaving_ends_the_exchange) origin.release_held();
    while (descriptor_count(proxy.pid()) > baseline && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(proxy.alive()) << "the proxy died";
    EXPECT_LE(descriptor_count(proxy.pid()), baseline) << "the proxy still holds a connection";
    EXPECT_EQ(origin.connections(), 1);
    origin.release_held();

    EXPECT_EQ(run_command(curl_through(proxy, {c.curl_flag, "-o", "/dev/null", "-w", "%{http_code}", url + "/"})).out,
              "200");
    EXPECT_TRUE(proxy.alive()) << "the proxy died";
}

INSTANTIATE_TEST_SUITE_P(Clients, LeftUploadTest,
                         ::testing::Values(LeftUploadCase{"Http2Pooled", "--http2", true, true},
                                           LeftUploadCase{"Http2Dialled", "--http2", false, true},
                                           LeftUploadCase{"Http11Pooled", "--http1.1", true, false},
                                           LeftUploadCase{"Http11Dialled", "--http1.1", false, false}),
                         [](const auto& info) { return info.param.name; });

struct LeafCase {
    std::string name;
    std::string connect_host;  // as the client names the tunnel target
    std::string dns;           // the leaf's DNS name, or empty
    std::string ip;            // the leaf's IP address, or empty
    friend void PrintTo(const LeafCase& c, std::ostream* out) { *out << c.name; }
};

class InterceptedLeafTest : public ::testing::TestWithParam<LeafCase> {};

TEST_P(InterceptedLeafTest, NamesTheTunnelTargetWhateverTheClientHelloAsks) {
    const LeafCase& c = GetParam();
    TlsOrigin origin;
    ProxyHarness proxy(limited_config());
    const auto result = run_command({"sh", "-c",
                                     fmt::format("openssl s_client -proxy {} -connect {}:{} -servername other.name 2>/dev/null",
                                                 proxy.address(), c.connect_host, origin.port())},
                                    "Q\n", std::chrono::seconds(20));
    const auto begin = result.out.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos) << result.out;
    const std::string pem = result.out.substr(begin);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    ASSERT_TRUE(leaf);
    EXPECT_NE(X509_check_host(leaf.get(), "other.name", 0, 0, nullptr), 1);
    if (!c.dns.empty()) {
        EXPECT_EQ(X509_check_host(leaf.get(), c.dns.c_str(), 0, 0, nullptr), 1);
    }
    if (!c.ip.empty()) {
        EXPECT_EQ(X509_check_ip_asc(leaf.get(), c.ip.c_str(), 0), 1);
    }
    // Issued by the test authority.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    ASSERT_EQ(X509_STORE_load_file(store.get(), testdata("ca.pem").c_str()), 1);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(verify.get(), store.get(), leaf.get(), nullptr), 1);
    EXPECT_EQ(X509_verify_cert(verify.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Targets, InterceptedLeafTest,
                         ::testing::Values(LeafCase{"IpAddress", "127.0.0.1", "", "127.0.0.1"},
                                           LeafCase{"NameNormalised", "Origin.TEST.", "origin.test", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(InterceptedTunnel, LimitedModePostIsRefusedInsideAndNeverReachesTheOrigin) {
    TlsOrigin origin;
    ProxyHarness proxy(limited_config());
    const auto result = run_command(curl_through(
        proxy, {"--http1.1", "-i", "-d", "x=1", fmt::format("https://127.0.0.1:{}/", origin.port())}));
    EXPECT_EQ(origin_status_line(result.out), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(result.out.find("x-proxy-error: blocked-by-method-policy"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Method not allowed in limited mode."), std::string::npos);
    const auto blocked = json::parse(proxy.wait_for_text("\"type\":\"blocked\""));
    EXPECT_EQ(blocked["reason"], "method_not_allowed");
    EXPECT_EQ(blocked["protocol"], "https");
    EXPECT_EQ(blocked["method"], "POST");
    EXPECT_EQ(origin.requests(), 0);
}

TEST(InterceptedTunnel, RequestLosesHopByHopAndClientAddressFields) {
    TlsOrigin origin;
    ProxyHarness proxy(limited_config());
    const auto result = run_command(curl_through(
        proxy, {"--http1.1", "-i", "-H", "Connection: x-named", "-H", "X-Named: 1", "-H", "X-Forwarded-For: 10.0.0.1",
                "-H", "Via: 1.1 elsewhere", "-H", "True-Client-IP: 10.0.0.2", "-H", "Forwarded: for=10.0.0.3",
                "-H", "Keep-Alive: timeout=5", "-H", "X-Kept: yes", fmt::format("https://127.0.0.1:{}/", origin.port())}));
    const auto at = result.out.find("x-origin-fields: ");
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::string fields = result.out.substr(at, result.out.find("\r\n", at) - at);
    EXPECT_NE(fields.find("X-Kept"), std::string::npos) << fields;
    for (const char* gone :
         {"X-Named", "X-Forwarded-For", "Via", "True-Client-IP", "Forwarded,", "Connection", "Keep-Alive"}) {
        EXPECT_EQ(fields.find(gone), std::string::npos) << gone << " in " << fields;
    }
}

// The upstream proxies of the proxy's own environment are used by
// intercepted requests only when the interception state allows them: here the
// named one is a closed port, so using it fails the request.
TEST(InterceptedTunnel, UpstreamProxyOfTheEnvironmentOnlyWhenAllowed) {
    TlsOrigin origin("origin.test");
    int closed_port = 0;
    {
        ThreadedServer closed([](int fd) { ::close(fd); });
        closed_port = closed.port();
    }
    const std::string proxy_env = fmt::format("HTTPS_PROXY=http://127.0.0.1:{}", closed_port);
    for (const bool allowed : {false, true}) {
        auto config = detect_tls_config();
        config["allow_upstream_proxy"] = true;
        config["mitm"]["allow_upstream_proxy"] = allowed;
        ProxyHarness proxy(config, "info", {proxy_env});
        const auto result = run_command(curl_through(
            proxy, {"--http1.1", "-o", "/dev/null", "-w", "%{http_code}",
                    fmt::format("https://origin.test:{}/", origin.port())}));
        EXPECT_EQ(result.out, allowed ? "502" : "200") << "allowed=" << allowed;
    }
    EXPECT_EQ(origin.requests(), 1);
}

TEST(InterceptedTunnel, SilentClientHandshakeIsBounded) {
    ProxyHarness proxy(limited_config());
    const int fd = testing::connect_loopback(proxy.port(), 15);
    send_all(fd, "CONNECT origin.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(read_until(fd, "\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
    send_all(fd, bytes({0x16, 0x03, 0x01}));  // the start of a hello, then nothing
    const auto start = std::chrono::steady_clock::now();
    char buffer[64];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);  // the close, within the 15 s receive limit
    EXPECT_EQ(n, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 14s);
    ::close(fd);
    proxy.wait_for_text("CONNECT tunnel error: MITM tunnel error: MITM serve error: ");
}

TEST(DetectTls, PlainTextIsForwardedAndTlsIsIntercepted) {
    std::promise<std::string> received;
    ThreadedServer plain([&](int fd) {
        received.set_value(read_until(fd, "\r\n\r\n"));
        send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        ::close(fd);
    });
    TlsOrigin tls_origin("origin.test");
    ProxyHarness proxy(detect_tls_config());

    const int fd = testing::connect_loopback(proxy.port(), 15);
    send_all(fd, fmt::format("CONNECT origin.test:{} HTTP/1.1\r\n\r\n", plain.port()));
    ASSERT_EQ(read_until(fd, "\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
    send_all(fd, HTTP_GET);
    EXPECT_EQ(read_until(fd, "\r\n\r\n").substr(0, 25), "HTTP/1.1 204 No Content\r\n");
    ::close(fd);
    EXPECT_EQ(received.get_future().get(), HTTP_GET);
    proxy.wait_for_text(fmt::format("CONNECT tunnel forwarding started (target=origin.test:{})", plain.port()));

    const auto result = run_command(curl_through(
        proxy, {"-i", "--http1.1", fmt::format("https://origin.test:{}/hello", tls_origin.port())}));
    EXPECT_EQ(origin_status_line(result.out), "HTTP/1.1 200 OK") << result.out;
    EXPECT_NE(result.out.find("x-origin-target: /hello"), std::string::npos);
    proxy.wait_for_text(fmt::format("CONNECT MITM enabled (host=origin.test, port={}, mode=Full)", tls_origin.port()));
    EXPECT_EQ(tls_origin.requests(), 1);
}

// ---- TLS detection for clients that are slow to speak ----------------------------

// The origin's leaf is signed by an authority that only the proxy trusts: a
// client that trusts the proxy's authority alone completes its handshake
// only when its tunnel is intercepted, never when it is passed through.
json slow_hello_config() {
    auto config = detect_tls_config();
    config["mitm"]["root_store"] = testdata("p384-ca.pem");
    return config;
}

enum class TunnelRoad { Connect, Socks5 };

const char* tunnel_road_name(TunnelRoad road) { return road == TunnelRoad::Connect ? "Connect" : "Socks5"; }
void PrintTo(TunnelRoad road, std::ostream* out) { *out << tunnel_road_name(road); }

// Opens a tunnel to origin.test:`port` through the proxy's listener of that
// road and returns the connection, accepted; -1 when the proxy refused.
int open_tunnel(const ProxyHarness& proxy, TunnelRoad road, std::uint16_t port) {
    if (road == TunnelRoad::Connect) {
        const int fd = testing::connect_loopback(proxy.port(), 15);
        send_all(fd, fmt::format("CONNECT origin.test:{0} HTTP/1.1\r\nHost: origin.test:{0}\r\n\r\n", port));
        if (read_until(fd, "\r\n\r\n") != "HTTP/1.1 200 OK\r\n\r\n") {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    const auto first = json::parse(proxy.first_line());
    const std::string socks = first.at("socks5");
    const int fd = testing::connect_loopback(static_cast<std::uint16_t>(std::stoi(socks.substr(socks.rfind(':') + 1))), 15);
    std::string request = bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 11}) + "origin.test";
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    send_all(fd, request);
    // The method choice, then a success reply with an IPv4 bound address.
    char reply[12];
    if (::recv(fd, reply, 2, MSG_WAITALL) != 2 || ::recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TLS client on `fd` that trusts the proxy's test authority alone: the
// status line of its GET, or what went wrong.
std::string tls_get_status_line(int fd) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), testdata("ca.pem").c_str(), nullptr) != 1) return "no CA";
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_tlsext_host_name(ssl.get(), "origin.test");
    SSL_set1_host(ssl.get(), "origin.test");
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) return "handshake failed: passed through";
    const std::string request = "GET /late HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return "write failed";
    std::string answer;
    char buffer[1024];
    int n = 0;
    while (answer.find("\r\n") == std::string::npos && (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
}

struct SlowHelloCase {
    TunnelRoad road;
    std::chrono::milliseconds delay;  // between the tunnel's acceptance and the hello
    friend void PrintTo(const SlowHelloCase& c, std::ostream* out) {
        *out << tunnel_road_name(c.road) << " after " << c.delay.count() << " ms";
    }
};

class SlowHelloTest : public ::testing::TestWithParam<SlowHelloCase> {};

// Before the peek's limit, at it, and long after it: every hello is
// intercepted, on both roads.
TEST_P(SlowHelloTest, HelloIsInterceptedHoweverLateItComes) {
    const auto& c = GetParam();
    TlsOrigin origin("origin.test", "p384-ca");
    ProxyHarness proxy(slow_hello_config());
    const int fd = open_tunnel(proxy, c.road, origin.port());
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(c.delay);
    EXPECT_EQ(tls_get_status_line(fd), "HTTP/1.1 200 OK");
    ::close(fd);
    EXPECT_EQ(origin.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SlowHelloTest,
    ::testing::ValuesIn([] {
        std::vector<SlowHelloCase> cases;
        for (const auto road : {TunnelRoad::Connect, TunnelRoad::Socks5}) {
            for (const auto delay : {0ms, 100ms, 300ms, 500ms, 1000ms}) cases.push_back({road, delay});
        }
        return cases;
    }()),
    [](const auto& info) {
        return fmt::format("{}After{}ms", tunnel_road_name(info.param.road), info.param.delay.count());
    });

class ServerFirstTest : public ::testing::TestWithParam<TunnelRoad> {};

// A silent client of a server that speaks first gets the server's words, once
// the peek has given up on the client (nothing reaches the server before),
// and the conversation goes on both ways, never intercepted.
TEST_P(ServerFirstTest, BannerReachesASilentClient) {
    ThreadedServer banner([](int fd) {
        send_all(fd, "220 banner ready\r\n");
        read_until(fd, "QUIT\r\n");
        send_all(fd, "221 bye\r\n");
        ::close(fd);
    });
    ProxyHarness proxy(slow_hello_config());
    const int fd = open_tunnel(proxy, GetParam(), banner.port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until(fd, "\r\n"), "220 banner ready\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
    send_all(fd, "QUIT\r\n");
    EXPECT_EQ(read_until(fd, "bye\r\n"), "221 bye\r\n");
    ::close(fd);
    for (const auto& line : proxy.lines()) EXPECT_EQ(line.find("MITM enabled"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Roads, ServerFirstTest, ::testing::Values(TunnelRoad::Connect, TunnelRoad::Socks5),
                         [](const auto& info) { return std::string(tunnel_road_name(info.param)); });

// ---- origins that close kept connections ------------------------------------

struct GoodbyeCase {
    const char* name;
    bool limited;
    TunnelRoad road;
    const char* curl_flag;
    friend void PrintTo(const GoodbyeCase& c, std::ostream* out) { *out << c.name; }
};

class GoodbyeOriginTest : public ::testing::TestWithParam<GoodbyeCase> {};

// An origin that says goodbye after every answer (a close alert, its
// connection left open until the proxy writes or leaves): every request of
// a client that asks one after another is answered by the origin, none by
// the proxy's 502, whether the proxy saw the alert arrive on the socket or
// found it already read by the TLS layer of its pooled connection.
TEST_P(GoodbyeOriginTest, EveryRequestIsAnswered) {
    const auto& c = GetParam();
    TlsOrigin origin("origin.test", "ca", TlsOrigin::Connections::CloseAfterAnswer);
    auto config = c.limited ? limited_config() : detect_tls_config();
    // One worker: every request finds the connections the ones before left.
    config["threads"] = 1;
    ProxyHarness proxy(config, "warn");
    std::vector<std::string> argv{"curl", "-s", "--max-time", "60", "--cacert", testdata("ca.pem"), c.curl_flag,
                                  "-w", "%{http_code}\n"};
    if (c.road == TunnelRoad::Connect) {
        argv.insert(argv.end(), {"-p", "-x", proxy.proxy_url()});
    } else {
        const std::string socks = json::parse(proxy.first_line()).at("socks5");
        argv.insert(argv.end(), {"--socks5-hostname", "127.0.0.1:" + socks.substr(socks.rfind(':') + 1)});
    }
    constexpr int REQUESTS = 12;
    for (int i = 0; i < REQUESTS; ++i) {
        argv.insert(argv.end(), {"-o", "/dev/null", fmt::format("https://origin.test:{}/{}", origin.port(), i)});
    }
    const auto result = run_command(argv, {}, std::chrono::seconds(120));
    std::string expected;
    for (int i = 0; i < REQUESTS; ++i) expected += "200\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(origin.requests(), REQUESTS);
    for (const auto& line : proxy.lines()) EXPECT_EQ(line.find("MITM request handling failed"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, GoodbyeOriginTest,
    ::testing::Values(GoodbyeCase{"LimitedConnectHttp1", true, TunnelRoad::Connect, "--http1.1"},
                      GoodbyeCase{"LimitedConnectHttp2", true, TunnelRoad::Connect, "--http2"},
                      GoodbyeCase{"FullConnectHttp1", false, TunnelRoad::Connect, "--http1.1"},
                      GoodbyeCase{"FullConnectHttp2", false, TunnelRoad::Connect, "--http2"},
                      GoodbyeCase{"FullSocks5Http1", false, TunnelRoad::Socks5, "--http1.1"},
                      GoodbyeCase{"FullSocks5Http2", false, TunnelRoad::Socks5, "--http2"}),
    [](const auto& info) { return std::string(info.param.name); });

// An origin that drops the second request of each kept connection: a GET
// goes once more on a new connection and is answered; a POST whose body
// went out is not sent again, and its client gets the 502.
TEST(InterceptedTunnel, RequestDroppedOnAKeptConnectionGoesAgainUnlessItsBodyWentOut) {
    TlsOrigin origin("origin.test", "ca", TlsOrigin::Connections::DropSecondRequest);
    auto config = detect_tls_config();
    config["threads"] = 1;
    ProxyHarness proxy(config, "warn");
    const std::string url = fmt::format("https://origin.test:{}/", origin.port());
    const auto status = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--http1.1", "-o", "/dev/null", "-w", "%{http_code}", url});
        return run_command(curl_through(proxy, extra)).out;
    };
    EXPECT_EQ(status({}), "200");              // the connection is kept
    EXPECT_EQ(status({"-d", "x=1"}), "502");   // dropped on it, its body sent
    EXPECT_EQ(status({}), "200");              // a new connection, kept
    EXPECT_EQ(status({}), "200");              // dropped on it, then sent on a new one
    EXPECT_EQ(origin.requests(), 3);
    EXPECT_EQ(origin.dropped(), 2);
}

// Many clients at once, each one's hello as late as the machine makes it:
// none is passed through.
TEST(DetectTls, TwoHundredParallelCurlsAreAllIntercepted) {
    TlsOrigin origin("origin.test", "p384-ca");
    ProxyHarness proxy(slow_hello_config(), "warn");
    std::vector<std::string> argv{"curl", "-s", "--max-time", "60", "--cacert", testdata("ca.pem"), "-p", "-x",
                                  proxy.proxy_url(), "--http1.1", "--parallel", "--parallel-immediate",
                                  "--parallel-max", "200", "-w", "%{http_code}\n"};
    for (int i = 0; i < 200; ++i) {
        argv.insert(argv.end(), {"-o", "/dev/null", fmt::format("https://origin.test:{}/{}", origin.port(), i)});
    }
    const auto result = run_command(argv, {}, std::chrono::seconds(120));
    std::size_t ok = 0;
    std::size_t lines = 0;
    std::istringstream codes(result.out);
    for (std::string code; std::getline(codes, code); ++lines) ok += code == "200";
    EXPECT_EQ(lines, 200u) << result.out;
    EXPECT_EQ(ok, 200u) << result.out;
    EXPECT_EQ(origin.requests(), 200);
}

// Limited mode intercepts every tunnel, yet one whose client has not begun
// its hello holds no leaf, TLS state or upstream client: a crowd of them
// costs about what as many waiting request heads cost.
TEST(InterceptedTunnel, WaitingTunnelsCostLittleUntilTheirHelloBegins) {
    if (!MEMORY_IS_MEASURABLE) GTEST_SKIP() << "resident size says nothing under the sanitizers";
    TlsOrigin origin("origin.test");
    auto config = limited_config();
    // One worker: the tunnels' own work is done before the last request's.
    config["threads"] = 1;
    ProxyHarness proxy(config, "warn");
    const auto served = [&] {
        const int fd = open_tunnel(proxy, TunnelRoad::Connect, origin.port());
        const std::string status = fd < 0 ? "not accepted" : tls_get_status_line(fd);
        ::close(fd);
        return status;
    };
    ASSERT_EQ(served(), "HTTP/1.1 200 OK");
    const long peak_before = proxy.peak_rss_kib();
    constexpr int WAITING = 400;
    std::vector<int> waiting;
    for (int i = 0; i < WAITING; ++i) {
        const int fd = open_tunnel(proxy, i % 2 == 0 ? TunnelRoad::Connect : TunnelRoad::Socks5, 443);
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
    }
    // Whatever the waiting tunnels were given was made before this request
    // through one more tunnel is served.
    EXPECT_EQ(served(), "HTTP/1.1 200 OK");
    const long grown_kib = proxy.peak_rss_kib() - peak_before;
    for (const int fd : waiting) ::close(fd);
    // About 100 KB a tunnel when each took its session at once.
    EXPECT_LT(grown_kib, WAITING * 32) << grown_kib / WAITING << " KiB a tunnel";
}

}  // namespace
}  // namespace qv::network_proxy
