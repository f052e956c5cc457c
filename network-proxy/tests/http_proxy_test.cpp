// The HTTP proxy end to end: the harness as a child process, real clients
// (curl, openssl s_client, raw sockets) and origins started here on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"
#include "http_proxy/roads.hpp"
#include "network_proxy/attribution_frame.hpp"
#include "loopback_peers.hpp"
#include "memory_bounds.hpp"
#include "proxy_process.hpp"
#include "test_support.hpp"
#include "upstream/upstream_test_support.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

using nlohmann::json;
using testing::ProxyHarness;
using testing::connect_loopback;
using testing::run_command;
using testing::ThreadedServer;

using testing::EchoOrigin;
using testing::HttpOrigin;
using testing::RawClient;
using testing::Sha256;
using testing::BULK_BYTES;
using testing::MEMORY_IS_MEASURABLE;

json allow_all(bool local = true) {
    return json{{"enabled", true},
                {"allow_local_binding", local},
                {"domains", {{"allow", {"*"}}}},
                {"resolve", {{"origin.test", {"127.0.0.1"}}}},
                {"threads", 2},
                {"socks5", false}};  // the SOCKS5 listener has tests of its own
}

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// ---- harness basics ---------------------------------------------------------

TEST(ProxyHarness, AnnouncesItsListenersOnTheFirstLine) {
    auto config = allow_all();
    config["socks5"] = false;
    ProxyHarness proxy(config);
    EXPECT_EQ(proxy.first_line(), fmt::format(R"({{"http":"127.0.0.1:{}","socks5":null}})", proxy.port()));
    proxy.wait_for_text("HTTP proxy listening on 127.0.0.1:" + std::to_string(proxy.port()));

    // With SOCKS5 on, it has a port of its own.
    config["socks5"] = true;
    ProxyHarness both(config);
    const auto listeners = nlohmann::json::parse(both.first_line());
    EXPECT_EQ(listeners.at("http"), both.address());
    const std::string socks = listeners.at("socks5");
    EXPECT_TRUE(socks.starts_with("127.0.0.1:")) << socks;
    EXPECT_NE(socks, both.address());
}

TEST(ProxyHarness, RefusesUnknownMembersAndWrongTypes) {
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-harness-config");
    for (const auto& [config, message] : std::vector<std::pair<std::string, std::string>>{
             {R"({"enabled":true,"bogus":1})", "unknown config member `bogus`"},
             {R"({"enabled":"yes"})", "config member `enabled` must be a boolean"},
             {R"({"mode":"open"})", "config member `mode` must be"},
             {R"({"mitm":{"inspect":true}})", "config member `mitm` needs `ca_cert` and `ca_key`"},
             {R"({"mitm":{"ca_cert":"/nonexistent.pem","ca_key":"/nonexistent.key"}})",
              "cannot read mitm.ca_cert /nonexistent.pem"},
             {R"({"mitm":{"ca_cert":"x","ca_key":"y","bogus":1}})", "unknown member `mitm.bogus`"}}) {
        const auto path = (std::filesystem::path(dir.path()) / "c.json").string();
        std::ofstream(path) << config;
        const auto result = run_command({"sh", "-c", std::string(QV_PROXY_HARNESS) + " --config " + path + " 2>&1"});
        EXPECT_EQ(result.status, 2) << config;
        EXPECT_NE(result.out.find(message), std::string::npos) << result.out;
    }
}

// ---- plain road refusals ----------------------------------------------------------

TEST(PlainRoad, BlockedAnswerIsExactJsonInMemberOrder) {
    auto config = allow_all();
    config["domains"] = {{"allow", {"allowed.test"}}, {"deny", {"denied.test"}}};
    ProxyHarness proxy(config);
    const auto denied = run_command({"curl", "-s", "-i", "-x", proxy.proxy_url(), "http://denied.test/x"});
    EXPECT_NE(denied.out.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos);
    EXPECT_NE(denied.out.find("content-type: application/json\r\n"), std::string::npos);
    EXPECT_NE(denied.out.find("x-proxy-error: blocked-by-denylist\r\n"), std::string::npos);
    EXPECT_TRUE(denied.out.ends_with(
        R"({"status":"blocked","host":"denied.test","reason":"denied","decision":"deny","source":"baseline_policy",)"
        R"("protocol":"http","port":80,"message":"Domain denied by the sandbox policy."})"))
        << denied.out;
    const auto blocked = proxy.wait_for_text(R"("type":"blocked")");
    EXPECT_NE(blocked.find(R"("host":"denied.test","reason":"denied")"), std::string::npos) << blocked;
    proxy.wait_for_text(R"("network.policy.decision":"deny")");
}

TEST(PlainRoad, LocalGuardRefusesLoopbackUnderAllowAll) {
    EchoOrigin origin;
    ProxyHarness proxy(allow_all(false));
    for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "origin.test"}) {
        const auto url = fmt::format("http://{}:{}/", host, origin.port());
        const auto plain = run_command({"curl", "-s", "-i", "-x", proxy.proxy_url(), url});
        EXPECT_NE(plain.out.find("HTTP/1.1 403"), std::string::npos) << host;
        EXPECT_NE(plain.out.find(R"("reason":"not_allowed_local")"), std::string::npos) << plain.out;
        const auto tunnel = run_command({"curl", "-s", "-i", "-p", "-x", proxy.proxy_url(), url});
        EXPECT_NE(tunnel.out.find("HTTP/1.1 403"), std::string::npos) << host << tunnel.out;
        EXPECT_NE(tunnel.out.find("x-proxy-error: blocked-by-allowlist"), std::string::npos) << tunnel.out;
    }
    EXPECT_TRUE(origin.received_digests().empty());
}

TEST(PlainRoad, LimitedModeRefusesOtherMethodsByteForByte) {
    auto config = allow_all();
    config["mode"] = "limited";
    ProxyHarness proxy(config);
    const auto post = run_command({"curl", "-s", "-i", "-x", proxy.proxy_url(), "-d", "x=1", "http://origin.test:9/"});
    EXPECT_NE(post.out.find("x-proxy-error: blocked-by-method-policy"), std::string::npos) << post.out;
    EXPECT_NE(post.out.find(R"("reason":"method_not_allowed")"), std::string::npos);
    const auto record = proxy.wait_for_text(R"("reason":"method_not_allowed")");
    EXPECT_NE(record.find(R"("mode":"limited")"), std::string::npos) << record;

    RawClient lower(proxy.port());
    lower.send("get http://origin.test:9/ HTTP/1.1\r\nHost: origin.test:9\r\n\r\n");
    EXPECT_EQ(status_line(lower.read_response().first), "HTTP/1.1 403 Forbidden");

    // HEAD passes the method policy (the origin port is closed: upstream
    // failure), and the answer to it carries no body: the next answer follows
    // the head directly.
    RawClient head(proxy.port());
    head.send("HEAD http://origin.test:9/ HTTP/1.1\r\nHost: origin.test:9\r\n\r\n");
    EXPECT_EQ(status_line(head.read_until("\r\n\r\n")), "HTTP/1.1 502 Bad Gateway");
    head.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(head.read_until("\r\n\r\n")), "HTTP/1.1 400 Bad Request");
}

TEST(PlainRoad, DisabledProxyAnswers503WithoutProxyErrorHeader) {
    auto config = allow_all();
    config["enabled"] = false;
    ProxyHarness proxy(config);
    const auto plain = run_command({"curl", "-s", "-i", "-x", proxy.proxy_url(), "http://origin.test/"});
    EXPECT_NE(plain.out.find("HTTP/1.1 503"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("x-proxy-error"), std::string::npos);
    EXPECT_TRUE(plain.out.ends_with("network proxy is disabled"));
    RawClient tunnel(proxy.port());
    tunnel.send("CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n");
    const auto [head, body] = tunnel.read_response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body, "network proxy is disabled");
    proxy.wait_for_text(R"("protocol":"https_connect","decision":"deny","source":"proxy_state")");
}

struct BadRequestCase {
    const char* name;
    std::string request;
    std::string status;
    std::string body;
    friend void PrintTo(const BadRequestCase& c, std::ostream* out) { *out << c.name; }
};

class BadRequestTest : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(BadRequestTest, IsRefusedBeforeAnyDecision) {
    const auto& c = GetParam();
    ProxyHarness proxy(allow_all());
    RawClient client(proxy.port());
    client.send(c.request);
    const auto [head, body] = client.read_response();
    EXPECT_EQ(status_line(head), c.status);
    if (!c.body.empty()) {
        EXPECT_EQ(body, c.body);
    }
    for (const auto& line : proxy.lines()) EXPECT_EQ(line.find(R"("type":"audit")"), std::string::npos) << line;
}

std::string many_fields(int count) {
    std::string out = "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n";
    for (int i = 0; i < count; ++i) out += fmt::format("X-Field-{}: v\r\n", i);
    return out + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequestTest,
    ::testing::Values(
        BadRequestCase{"origin_form", "GET /x HTTP/1.1\r\nHost: origin.test\r\n\r\n", "HTTP/1.1 400 Bad Request",
                       "missing host"},
        BadRequestCase{"asterisk_form", "OPTIONS * HTTP/1.1\r\nHost: origin.test\r\n\r\n", "HTTP/1.1 400 Bad Request",
                       "missing host"},
        BadRequestCase{"host_mismatch", "GET http://origin.test/ HTTP/1.1\r\nHost: other.test\r\n\r\n",
                       "HTTP/1.1 400 Bad Request", "Host header does not match request target"},
        BadRequestCase{"two_host_fields",
                       "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nHost: evil.test\r\n\r\n",
                       "HTTP/1.1 400 Bad Request", "invalid Host header"},
        BadRequestCase{"host_port_not_a_number", "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test:x\r\n\r\n",
                       "HTTP/1.1 400 Bad Request", "invalid Host header"},
        BadRequestCase{"percent_encoded_host", "GET http://127.0.0.%31/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                       "invalid host"},
        BadRequestCase{"user_info", "GET http://user@origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n",
                       "HTTP/1.1 400 Bad Request", "invalid host"},
        BadRequestCase{"user_and_password", "GET http://user:secret@origin.test:80/ HTTP/1.1\r\n\r\n",
                       "HTTP/1.1 400 Bad Request", "invalid host"},
        BadRequestCase{"connect_undialable_host", "CONNECT exa%6dple.test:443 HTTP/1.1\r\n\r\n",
                       "HTTP/1.1 400 Bad Request", "invalid host"},
        BadRequestCase{"connect_without_authority", "CONNECT /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                       "missing authority"},
        BadRequestCase{"length_and_chunked",
                       "POST http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 5\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                       "HTTP/1.1 400 Bad Request", ""},
        BadRequestCase{"differing_lengths",
                       "POST http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 5\r\n"
                       "Content-Length: 6\r\n\r\nabcdef",
                       "HTTP/1.1 400 Bad Request", ""},
        BadRequestCase{"too_many_fields", many_fields(101), "HTTP/1.1 431 Request Header Fields Too Large", ""},
        BadRequestCase{"header_block_too_large",
                       "GET http://origin.test/ HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
                       "HTTP/1.1 431 Request Header Fields Too Large", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlainRoad, RefusedRequestBodyIsNotReadAsTheNextRequest) {
    auto config = allow_all();
    config["domains"] = {{"deny", {"denied.test"}}, {"allow", {"*"}}};
    ProxyHarness proxy(config);
    RawClient client(proxy.port());
    const std::string smuggled = "GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n";
    client.send(fmt::format("POST http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\nContent-Length: {}\r\n\r\n{}",
                            smuggled.size(), smuggled));
    client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(client.read_response().first), "HTTP/1.1 403 Forbidden");
    const auto [head, body] = client.read_response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body, "missing host");
}

// ---- CONNECT --------------------------------------------------------------------

TEST(ConnectRoad, ClientHelloInTheSameWriteReachesTheTarget) {
    EchoOrigin origin;
    ProxyHarness proxy(allow_all());
    RawClient client(proxy.port());
    client.send(fmt::format("CONNECT origin.test:{0} HTTP/1.1\r\nHost: origin.test:{0}\r\n\r\nHELLO", origin.port()));
    EXPECT_EQ(client.read_exactly(19), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(client.read_exactly(5), "HELLO");
    client.send(" again");
    EXPECT_EQ(client.read_exactly(6), " again");
    client.close_sending();
    EXPECT_EQ(client.read_all(), "");
    proxy.wait_for_text("CONNECT tunnel forwarding completed (target=origin.test:" + std::to_string(origin.port()));
}

// The log names an IPv6 target in its standard text form, however the
// client spelled it.
TEST(ConnectRoad, LogLinesWriteAnIpv6TargetInItsStandardForm) {
    EchoOrigin origin;
    ProxyHarness proxy(allow_all());
    RawClient client(proxy.port());
    client.send(fmt::format("CONNECT [0:0:0:0:0:FFFF:7F00:0001]:{} HTTP/1.1\r\n\r\nping", origin.port()));
    EXPECT_EQ(client.read_exactly(19), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(client.read_exactly(4), "ping");
    client.close_sending();
    EXPECT_EQ(client.read_all(), "");
    const std::string target = fmt::format("[::ffff:127.0.0.1]:{}", origin.port());
    proxy.wait_for_text("CONNECT tunnel forwarding completed (target=" + target);
    for (const std::string& expected :
         {std::string("CONNECT allowed (client=127.0.0.1:"), std::string(", host=::ffff:127.0.0.1)"),
          fmt::format("CONNECT route selected (host=::ffff:127.0.0.1, port={}, route=direct)", origin.port()),
          "CONNECT upstream dial started (target=" + target + ")"}) {
        proxy.wait_for_text(expected);
    }
    for (const auto& line : proxy.lines()) {
        EXPECT_EQ(line.find("FFFF"), std::string::npos) << line;
        EXPECT_EQ(line.find("7f00"), std::string::npos) << line;
    }
}

TEST(ConnectRoad, RefusedConnectLeavesTheConnectionUsable) {
    auto config = allow_all();
    config["domains"] = {{"deny", {"denied.test"}}, {"allow", {"*"}}};
    ProxyHarness proxy(config);
    RawClient client(proxy.port());
    client.send("CONNECT denied.test:443 HTTP/1.1\r\nHost: denied.test:443\r\n\r\n");
    const auto [head, body] = client.read_response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(head.find("x-proxy-error: blocked-by-denylist"), std::string::npos);
    EXPECT_EQ(body, "Domain denied by the sandbox policy.");
    client.send("GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n");
    const auto [next_head, next_body] = client.read_response();
    EXPECT_EQ(status_line(next_head), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(next_body.find(R"("reason":"denied")"), std::string::npos);
    const auto record = proxy.wait_for_text(R"("method":"CONNECT")");
    EXPECT_NE(record.find(R"("protocol":"http-connect")"), std::string::npos) << record;
}

TEST(ConnectRoad, TunnelGoesThroughTheUpstreamProxyOfTheEnvironment) {
    EchoOrigin origin;
    ProxyHarness upstream(allow_all());
    auto config = allow_all();
    config["allow_upstream_proxy"] = true;
    ProxyHarness proxy(config, "info", {"HTTPS_PROXY=" + upstream.proxy_url()});
    RawClient client(proxy.port());
    client.send(fmt::format("CONNECT origin.test:{} HTTP/1.1\r\n\r\nping", origin.port()));
    EXPECT_EQ(client.read_exactly(19), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(client.read_exactly(4), "ping");
    proxy.wait_for_text(fmt::format("CONNECT route selected (host=origin.test, port={}, route=upstream_proxy, proxy={})",
                                    origin.port(), upstream.address()));
    upstream.wait_for_text("CONNECT allowed (client=127.0.0.1:");

    // A loopback target never goes through the upstream proxy.
    RawClient direct(proxy.port());
    direct.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", origin.port()));
    EXPECT_EQ(direct.read_exactly(19), "HTTP/1.1 200 OK\r\n\r\n");
    proxy.wait_for_text(fmt::format("CONNECT route selected (host=127.0.0.1, port={}, route=direct)", origin.port()));
}

// The upstream proxy of the proxy's own environment sits on loopback, as local
// proxy helpers do, and local targets are not allowed: the tunnel reaches the
// proxy all the same, since its address is no client's target. Targets that
// the policy refuses, local ones included, never reach it. The proxy is named by
// its address, or by a name the system resolves.
class LoopbackUpstreamProxyTest : public ::testing::TestWithParam<std::string> {};

TEST_P(LoopbackUpstreamProxyTest, TunnelReachesItWithoutLocalBinding) {
    HttpOrigin origin;
    testing::TestProxy upstream;  // sends every target to 127.0.0.1 at its port
    const json config{{"enabled", true},
                      {"allow_local_binding", false},
                      {"allow_upstream_proxy", true},
                      {"domains",
                       {{"allow", {"public.test", "denied.test", "local.test", "gone.test"}},
                        {"deny", {"denied.test"}}}},
                      // A public address no test traffic can reach: the
                      // tunnel gets to the origin only through the proxy.
                      {"resolve",
                       {{"public.test", {"2001:db8::1"}},
                        {"denied.test", {"2001:db8::1"}},
                        {"other.test", {"2001:db8::1"}},
                        {"local.test", {"127.0.0.1"}},
                        {"gone.test", json::array()}}},
                      {"threads", 2},
                      {"socks5", false}};
    ProxyHarness proxy(config, "info", {fmt::format("HTTPS_PROXY=http://{}:{}", GetParam(), upstream.port())});

    struct Refused {
        std::string host;
        std::string reason;
    };
    for (const auto& [host, reason] : {Refused{"denied.test", "denied"}, Refused{"other.test", "not_allowed"},
                                       Refused{"local.test", "not_allowed_local"},
                                       Refused{"gone.test", "not_allowed_local"}}) {
        RawClient client(proxy.port());
        client.send(fmt::format("CONNECT {}:{} HTTP/1.1\r\n\r\n", host, origin.port()));
        EXPECT_EQ(status_line(client.read_response().first), "HTTP/1.1 403 Forbidden") << host;
        proxy.wait_for_text(fmt::format(R"("host":"{}","reason":"{}")", host, reason));
    }
    EXPECT_EQ(upstream.connections(), 0);

    const auto tunnelled = run_command({"curl", "-sS", "-p", "-x", proxy.proxy_url(),
                                        fmt::format("http://public.test:{}/echo-head", origin.port())});
    EXPECT_TRUE(tunnelled.out.starts_with("GET /echo-head HTTP/1.1\r\n")) << tunnelled.out;
    EXPECT_NE(tunnelled.out.find(fmt::format("\r\nHost: public.test:{}\r\n", origin.port())), std::string::npos)
        << tunnelled.out;
    proxy.wait_for_text(fmt::format("CONNECT tunnel forwarding completed (target=public.test:{}", origin.port()));
    const auto seen = upstream.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, fmt::format("public.test:{}", origin.port()));
    EXPECT_EQ(origin.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Spellings, LoopbackUpstreamProxyTest, ::testing::Values("127.0.0.1", "localhost"),
                         [](const auto& info) { return info.param == "localhost" ? "Name" : "Address"; });

// An upstream proxy's refusal line is outside text: its control bytes
// (ESC and a colour sequence, BEL, BS, DEL) reach no event line, neither raw
// nor once the line's JSON is decoded.
TEST(ConnectRoad, UpstreamProxyRefusalIsLoggedPrintable) {
    ThreadedServer refusing([](int fd) {
        testing::LookAhead in([fd](char* out, std::size_t size) {
            const auto n = ::recv(fd, out, size, 0);
            return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
        });
        in.until("\r\n\r\n");
        const std::string answer = "HTTP/1.1 407 Bad\x1b[31m\x07\x08\x7f\r\n\r\n";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    auto config = allow_all();
    config["allow_upstream_proxy"] = true;
    ProxyHarness proxy(config, "info", {"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(refusing.port())});
    RawClient client(proxy.port());
    client.send("CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n");
    EXPECT_EQ(client.read_exactly(19), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(client.read_all(), "");
    proxy.wait_for_text(R"(CONNECT tunnel error: establish CONNECT tunnel to origin.test:443: upstream proxy refused )"
                        R"(CONNECT: HTTP/1.1 407 Bad\\u{1b}[31m\\u{7}\\u{8}\\u{7f})");
    for (const auto& line : proxy.lines()) {
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }))
            << line;
        const auto event = json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        for (const auto& [name, value] : event.items()) {
            if (!value.is_string()) continue;
            const std::string text = value;
            EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x20 || byte == 0x7f;
            })) << name << " of " << line;
        }
    }
}

TEST(ConnectRoad, LimitedModeWithoutInterceptionIsRefused) {
    auto config = allow_all();
    config["mode"] = "limited";
    ProxyHarness proxy(config);
    RawClient client(proxy.port());
    client.send("CONNECT origin.test:443 HTTP/1.1\r\n\r\n");
    const auto [head, body] = client.read_response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(head.find("x-proxy-error: blocked-by-mitm-required"), std::string::npos);
    EXPECT_EQ(body, "MITM required for limited HTTPS.");
}

TEST(ConnectRoad, OpensslThroughTheProxy) {
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-tls-origin");
    const auto key = (std::filesystem::path(dir.path()) / "key.pem").string();
    const auto cert = (std::filesystem::path(dir.path()) / "cert.pem").string();
    ASSERT_EQ(run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=origin.test"})
                  .status,
              0);
    // A free port for s_server.
    const int port = testing::closed_port();

    pid_t server = -1;
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    std::vector<const char*> args{"openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
                                  "-key", key.c_str(), "-www", "-quiet", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawnp(&server, "openssl", &actions, nullptr, const_cast<char**>(args.data()), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{server};
    for (int i = 0; i < 100; ++i) {  // until s_server listens
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    ProxyHarness proxy(allow_all());
    const auto result = run_command({"openssl", "s_client", "-proxy", proxy.address(), "-connect",
                                     "origin.test:" + std::to_string(port), "-servername", "origin.test", "-quiet",
                                     "-CAfile", cert, "-verify_return_error"},
                                    "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(result.out.find("HTTP/1.0 200 ok"), std::string::npos) << result.out;
    proxy.wait_for_text("CONNECT allowed (client=127.0.0.1:");
}

TEST(ConnectRoad, SixtyFourMebibytesEachWayWithFlatMemory) {
    EchoOrigin origin;
    ProxyHarness proxy(allow_all(), "warn");
    RawClient client(proxy.port());
    client.send(fmt::format("CONNECT origin.test:{} HTTP/1.1\r\n\r\n", origin.port()));
    ASSERT_EQ(client.read_exactly(19), "HTTP/1.1 200 OK\r\n\r\n");
    const long peak_before = proxy.peak_rss_kib();

    constexpr std::size_t total = BULK_BYTES;
    Sha256 sent_sha;
    std::thread sender([&] {
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(8192);
        for (std::size_t done = 0; done < total; done += block.size() * 8) {
            for (auto& word : block) word = random();
            sent_sha.update(block.data(), block.size() * 8);
            client.send(std::string_view(reinterpret_cast<const char*>(block.data()), block.size() * 8));
        }
        client.close_sending();
    });
    Sha256 received_sha;
    std::size_t received = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const auto n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received_sha.update(buffer.data(), static_cast<std::size_t>(n));
        received += static_cast<std::size_t>(n);
    }
    sender.join();
    EXPECT_EQ(received, total);
    const std::string sent = sent_sha.hex();
    EXPECT_EQ(received_sha.hex(), sent);
    ASSERT_EQ(origin.received_digests().size(), 1u);
    EXPECT_EQ(origin.received_digests()[0], sent);
    // Two 8 KiB buffers per tunnel: the proxy does not grow with the transfer.
    if (MEMORY_IS_MEASURABLE) {
        EXPECT_LT(proxy.peak_rss_kib() - peak_before, 16 * 1024);
    }
}

// ---- attribution ----------------------------------------------------------------

std::string frame(std::string_view token, std::size_t declared) {
    std::string out(reinterpret_cast<const char*>(ATTRIBUTION_MAGIC.data()), ATTRIBUTION_MAGIC.size());
    out += static_cast<char>(declared >> 8);
    out += static_cast<char>(declared & 0xff);
    return out + std::string(token);
}

json attributed_config() {
    auto config = allow_all();
    config["domains"] = {{"deny", {"denied.test"}}, {"allow", {"*"}}};
    config["environment_id"] = "env-a";
    config["executions"] = {{"tok-a", {{"environment_id", "env-a"}, {"execution_id", "exec-a"}}},
                            {"tok-b", {{"environment_id", "env-b"}, {"execution_id", "exec-b"}}}};
    return config;
}

TEST(Attribution, ValidTokenScopesTheConnection) {
    ProxyHarness proxy(attributed_config());
    RawClient client(proxy.port());
    client.send(frame("tok-a", 5) + "GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n");
    EXPECT_EQ(status_line(client.read_response().first), "HTTP/1.1 403 Forbidden");
    const auto audit = proxy.wait_for_text(R"("type":"audit")");
    EXPECT_NE(audit.find(R"("execution.id":"exec-a")"), std::string::npos) << audit;
}

struct RefusedFrameCase {
    const char* name;
    std::string sent;
    bool close_after;
    friend void PrintTo(const RefusedFrameCase& c, std::ostream* out) { *out << c.name; }
};

class AttributionRefusalTest : public ::testing::TestWithParam<RefusedFrameCase> {};

TEST_P(AttributionRefusalTest, ClosesWithoutAnyAnswerOrLog) {
    const auto& c = GetParam();
    ProxyHarness proxy(attributed_config());
    proxy.wait_for_text("HTTP proxy listening on");
    const auto before = proxy.lines().size();
    RawClient client(proxy.port());
    client.send(c.sent);
    if (c.close_after) client.close_sending();
    EXPECT_EQ(client.read_all(), "");
    // The listener goes on; nothing about the refused connection was written.
    RawClient next(proxy.port());
    next.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(next.read_response().first), "HTTP/1.1 400 Bad Request");
    const auto marker = proxy.wait_for_text("missing host", before);
    const auto lines = proxy.lines();
    for (std::size_t i = before; i < lines.size() && lines[i] != marker; ++i) ADD_FAILURE() << lines[i];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttributionRefusalTest,
    ::testing::Values(
        RefusedFrameCase{"unknown_token", frame("tok-z", 5) + "GET http://a/ HTTP/1.1\r\n\r\n", false},
        RefusedFrameCase{"other_environment", frame("tok-b", 5) + "GET http://a/ HTTP/1.1\r\n\r\n", false},
        RefusedFrameCase{"bad_length", frame("", 129), false},
        RefusedFrameCase{"timed_out", std::string(1, '\0'), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- plain road forwarding ----------------------------------------------------------

std::string stream_sha(std::size_t size) {
    Sha256 sha;
    std::mt19937_64 random(11);
    std::vector<char> block(1 << 16);
    while (size > 0) {
        HttpOrigin::fill(block, random);
        const std::size_t take = std::min(size, block.size());
        sha.update(block.data(), take);
        size -= take;
    }
    return sha.hex();
}

TEST(PlainForwarding, AllowedGetLosesHopByHopAndProxyFieldsBothWays) {
    HttpOrigin origin;
    ProxyHarness proxy(allow_all());
    const auto url = fmt::format("http://origin.test:{}/echo-head", origin.port());
    const auto result = run_command({"curl", "-s", "-i", "-x", proxy.proxy_url(), "-H", "Connection: X-Trace",
                                     "-H", "X-Trace: 1", "-H", "Proxy-Authorization: Basic Zm9vOmJhcg==", "-H",
                                     "Keep-Alive: 5", "-H", "TE: trailers", "-H", "X-Kept: yes", "-H",
                                     "X-Reply-Header: Connection: X-Ext", "-H", "X-Reply-Header: X-Ext: 1", url});
    EXPECT_NE(result.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << result.out;
    std::string lower = result.out;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string origin_head = lower.substr(lower.find("\r\n\r\n") + 4);
    EXPECT_NE(origin_head.find(fmt::format("get /echo-head http/1.1\r\nhost: origin.test:{}", origin.port())),
              std::string::npos)
        << origin_head;
    EXPECT_NE(origin_head.find("x-kept: yes"), std::string::npos);
    for (const char* gone : {"x-trace", "proxy-authorization", "proxy-connection", "keep-alive", "\r\nte:",
                             "\r\nconnection:"}) {
        EXPECT_EQ(origin_head.find(gone), std::string::npos) << gone << "\n" << origin_head;
    }
    const std::string client_head = lower.substr(0, lower.find("\r\n\r\n"));
    EXPECT_EQ(client_head.find("x-ext"), std::string::npos) << client_head;
    proxy.wait_for_text("request allowed (client=127.0.0.1:");
}

TEST(PlainForwarding, SixtyFourMebibytesEachWayWithFlatMemory) {
    HttpOrigin origin;
    ProxyHarness proxy(allow_all(), "warn");
    constexpr std::size_t total = BULK_BYTES;
    const std::string expected = stream_sha(total);
    // A first request brings the proxy to its working size.
    run_command({"curl", "-s", "-o", "/dev/null", "-x", proxy.proxy_url(),
                 fmt::format("http://origin.test:{}/bytes/1000", origin.port())});
    const long peak_before = proxy.peak_rss_kib();
    for (const char* kind : {"bytes", "chunked"}) {
        const auto url = fmt::format("http://origin.test:{}/{}/{}", origin.port(), kind, total);
        const auto down = run_command({"sh", "-c", fmt::format("curl -s -x {} {} | sha256sum", proxy.proxy_url(), url)});
        EXPECT_EQ(down.out.substr(0, 64), expected) << kind;
    }

    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-plain-upload");
    const auto file = (std::filesystem::path(dir.path()) / "body").string();
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 random(11);
        std::vector<char> block(1 << 16);
        for (std::size_t done = 0; done < total; done += block.size()) {
            HttpOrigin::fill(block, random);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const auto url = fmt::format("http://origin.test:{}/sha256", origin.port());
    const auto sized = run_command({"curl", "-s", "-x", proxy.proxy_url(), "-H", "Expect:", "--data-binary",
                                    "@" + file, url});
    EXPECT_EQ(sized.out, expected);
    const auto chunked = run_command({"curl", "-s", "-x", proxy.proxy_url(), "-H", "Expect:", "-H",
                                      "Transfer-Encoding: chunked", "--data-binary", "@" + file, url});
    EXPECT_EQ(chunked.out, expected);
    // Bodies stream through bounded buffers: no growth with their size.
    if (MEMORY_IS_MEASURABLE) {
        EXPECT_LT(proxy.peak_rss_kib() - peak_before, 16 * 1024);
    }
}

TEST(PlainForwarding, KeepAliveCarriesSeveralRequestsAndHeadHasNoBody) {
    HttpOrigin origin;
    ProxyHarness proxy(allow_all());
    RawClient client(proxy.port());
    const auto host = fmt::format("origin.test:{}", origin.port());
    client.send(fmt::format("HEAD http://{0}/bytes/100 HTTP/1.1\r\nHost: {0}\r\n\r\n", host));
    const auto head = client.read_until("\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    client.send(fmt::format("GET http://{0}/bytes/100 HTTP/1.1\r\nHost: {0}\r\n\r\n", host));
    const auto [get_head, body] = client.read_response();
    EXPECT_EQ(status_line(get_head), "HTTP/1.1 200 OK");
    EXPECT_EQ(body.size(), 100u);
}

TEST(PlainForwarding, LongBodiesKeepTheirFramingOnAKeptConnection) {
    HttpOrigin origin;
    ProxyHarness proxy(allow_all());
    RawClient client(proxy.port());
    const auto host = fmt::format("origin.test:{}", origin.port());
    // Long enough to be moved in the kernel, short, long again: each answer
    // ends exactly at its length, and the next one follows on both
    // connections.
    for (const std::size_t size : {std::size_t{3} << 20, std::size_t{100}, std::size_t{1} << 20}) {
        client.send(fmt::format("GET http://{0}/bytes/{1} HTTP/1.1\r\nHost: {0}\r\n\r\n", host, size));
        const auto [head, body] = client.read_response();
        EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << size;
        ASSERT_EQ(body.size(), size);
        Sha256 sha;
        sha.update(body.data(), body.size());
        EXPECT_EQ(sha.hex(), stream_sha(size)) << size;
    }
}

TEST(PlainForwarding, LongBodyCutShortByTheOriginEndsTheClientConnection) {
    constexpr std::size_t announced = 1u << 20;
    constexpr std::size_t sent = 300u << 10;
    ThreadedServer origin([&](int fd) {
        char buffer[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", announced);
        answer.append(sent, 'x');
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    ProxyHarness proxy(allow_all(), "warn");
    RawClient client(proxy.port());
    const auto host = fmt::format("origin.test:{}", origin.port());
    client.send(fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\n\r\n", host));
    const auto head = client.read_until("\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    // The client sees the connection end before the length it was promised.
    EXPECT_EQ(client.read_all().size(), sent);
    proxy.wait_for_text("upstream response body failed: ");
}

TEST(PlainForwarding, UnreachableOriginIs502) {
    ProxyHarness proxy(allow_all());
    const auto result = run_command({"curl", "-s", "-i", "-x", proxy.proxy_url(), "http://origin.test:9/"});
    EXPECT_NE(result.out.find("HTTP/1.1 502"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("upstream failure"));
    proxy.wait_for_text("upstream request failed: ");
}

// ---- unix sockets ------------------------------------------------------------------

// Three socket origins: the allowed one, another that is not allowed, and a
// decoy that "l/../allowed.sock" reaches when the kernel follows the link l
// (to sub/deeper) before applying "..".
class UnixSocketRoad : public ::testing::Test {
protected:
    UnixSocketRoad() {
        std::filesystem::create_directories(path("sub/deeper"));
        std::filesystem::create_directory_symlink(path("sub/deeper"), path("l"));
        decoy_.emplace(path("sub/allowed.sock"));
    }
    std::string path(const std::string& relative) const { return dir_.path() + "/" + relative; }
    json config(bool allow_all_sockets = false) const {
        // The host policy would refuse every request here: socket requests
        // never meet it.
        auto out = allow_all(false);
        out["domains"] = {{"allow", {"allowed.test"}}};
        out["unix_sockets"] = {{path("allowed.sock"), "allow"}, {path("other.sock"), "none"}};
        out["allow_all_unix_sockets"] = allow_all_sockets;
        return out;
    }
    // One request with `x-unix-socket: socket` and the answer as sent.
    static std::string curl(const ProxyHarness& proxy, const std::string& socket, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"curl", "-s", "-i", "-x", proxy.proxy_url(), "-H", "x-unix-socket: " + socket};
        if (socket.empty()) argv.back() = "x-unix-socket;";  // how curl sends an empty value
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("http://localhost/echo-head?x=1");
        return run_command(argv).out;
    }
    static bool has_line(const ProxyHarness& proxy, const std::string& text) {
        for (const auto& line : proxy.lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    test_support::ScratchDir dir_{std::filesystem::temp_directory_path(), "qv-unix-road"};
    HttpOrigin allowed_{path("allowed.sock")};
    HttpOrigin other_{path("other.sock")};
    std::optional<HttpOrigin> decoy_;  // once its directory exists
};

TEST_F(UnixSocketRoad, AllowedSocketGetsOriginFormWithoutSocketOrHopByHopFields) {
    ProxyHarness proxy(config());
    const auto answer = curl(proxy, path("allowed.sock"), {"-H", "Connection: X-Trace", "-H", "X-Trace: 1", "-H", "X-Kept: yes"});
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    std::string lower = answer.substr(answer.find("\r\n\r\n") + 4);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(lower.starts_with("get /echo-head?x=1 http/1.1\r\nhost: localhost\r\n")) << lower;
    EXPECT_NE(lower.find("x-kept: yes"), std::string::npos) << lower;
    for (const char* gone : {"x-unix-socket", "x-trace", "proxy-connection", "\r\nconnection:"}) {
        EXPECT_EQ(lower.find(gone), std::string::npos) << gone << "\n" << lower;
    }
    proxy.wait_for_text(R"("network.policy.decision":"allow","network.policy.source":"proxy_state",)"
                        R"("network.policy.reason":"allow","network.transport.protocol":"http",)"
                        R"("server.address":"unix-socket","server.port":0,"http.request.method":"GET")");
    proxy.wait_for_text(fmt::format("unix socket allowed (client=127.0.0.1:"));
    EXPECT_EQ(allowed_.requests(), 1);
}

// The text as sent would reach the decoy; the lexical form that matched the
// allow list reaches the allowed socket.
TEST_F(UnixSocketRoad, DotDotThroughALinkReachesTheSocketThatMatched) {
    ProxyHarness proxy(config());
    const auto answer = curl(proxy, path("l/../allowed.sock"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(allowed_.requests(), 1);
    EXPECT_EQ(decoy_->requests(), 0);
    // Every socket allowed: the normalised form is dialled all the same.
    ProxyHarness open_proxy(config(true));
    EXPECT_EQ(status_line(curl(open_proxy, path("l/../allowed.sock"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(allowed_.requests(), 2);
    EXPECT_EQ(decoy_->requests(), 0);
}

struct SocketRefusalCase {
    const char* name;
    std::string socket;  // under the scratch directory unless it starts with "!"
    bool allow_all_sockets;
    friend void PrintTo(const SocketRefusalCase& c, std::ostream* out) { *out << c.name; }
};

class UnixSocketRefusalTest : public UnixSocketRoad, public ::testing::WithParamInterface<SocketRefusalCase> {};

TEST_P(UnixSocketRefusalTest, IsRefusedWithTheExactJsonAndAuditedOnly) {
    const auto& c = GetParam();
    ProxyHarness proxy(config(c.allow_all_sockets));
    const std::string socket = c.socket.starts_with('!') ? c.socket.substr(1) : path(c.socket);
    const auto answer = curl(proxy, socket);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden") << answer;
    EXPECT_NE(answer.find("x-proxy-error: blocked-by-allowlist\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" R"({"status":"blocked","host":"unix-socket","reason":"not_allowed"})"))
        << answer;
    proxy.wait_for_text(R"("network.policy.decision":"deny","network.policy.source":"proxy_state",)"
                        R"("network.policy.reason":"not_allowed","network.transport.protocol":"http",)"
                        R"("server.address":"unix-socket","server.port":0)");
    proxy.wait_for_text("unix socket blocked (client=127.0.0.1:");
    EXPECT_FALSE(has_line(proxy, R"("type":"blocked")"));
    EXPECT_EQ(allowed_.requests() + other_.requests() + decoy_->requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnixSocketRefusalTest,
    ::testing::Values(SocketRefusalCase{"socket_not_allowed", "other.sock", false},
                      SocketRefusalCase{"socket_not_listed", "sub/allowed.sock", false},
                      SocketRefusalCase{"relative", "!allowed.sock", false},
                      SocketRefusalCase{"relative_under_allow_all", "!allowed.sock", true},
                      SocketRefusalCase{"home_relative_under_allow_all", "!~/allowed.sock", true},
                      SocketRefusalCase{"empty_under_allow_all", "!", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnixSocketRoad, LimitedModeRefusesPostEvenToAnAllowedSocket) {
    auto limited = config();
    limited["mode"] = "limited";
    ProxyHarness proxy(limited);
    const auto post = curl(proxy, path("allowed.sock"), {"-d", "x=1"});
    EXPECT_EQ(status_line(post), "HTTP/1.1 403 Forbidden") << post;
    EXPECT_NE(post.find("x-proxy-error: blocked-by-method-policy\r\n"), std::string::npos) << post;
    EXPECT_TRUE(post.ends_with(R"({"status":"blocked","host":"unix-socket","reason":"method_not_allowed"})")) << post;
    proxy.wait_for_text(R"("network.policy.decision":"deny","network.policy.source":"mode_guard",)"
                        R"("network.policy.reason":"method_not_allowed","network.transport.protocol":"http",)"
                        R"("server.address":"unix-socket","server.port":0,"http.request.method":"POST")");
    proxy.wait_for_text("unix socket blocked by method policy (client=127.0.0.1:");
    EXPECT_EQ(allowed_.requests(), 0);
    // GET goes on to the allow list.
    EXPECT_EQ(status_line(curl(proxy, path("allowed.sock"))), "HTTP/1.1 200 OK");
    EXPECT_FALSE(has_line(proxy, R"("type":"blocked")"));
}

TEST_F(UnixSocketRoad, DisabledProxyAnswers503BeforeTheMethodOrThePath) {
    auto disabled = config();
    disabled["enabled"] = false;
    disabled["mode"] = "limited";
    ProxyHarness proxy(disabled);
    const auto answer = curl(proxy, "relative.sock", {"-d", "x=1"});
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable") << answer;
    EXPECT_TRUE(answer.ends_with("network proxy is disabled"));
    const auto record = proxy.wait_for_text(R"("type":"blocked")");
    EXPECT_NE(record.find(R"("host":"relative.sock","reason":"proxy_disabled")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("port":0)"), std::string::npos) << record;
    proxy.wait_for_text(R"("network.policy.reason":"proxy_disabled","network.transport.protocol":"http",)"
                        R"("server.address":"unix-socket","server.port":0)");
}

TEST_F(UnixSocketRoad, BadValuesAndUnreachableSockets) {
    auto open = config(true);
    ProxyHarness proxy(open);
    RawClient client(proxy.port());
    client.send("GET http://localhost/ HTTP/1.1\r\nHost: localhost\r\nx-unix-socket: /tmp/\xc3\xa9.sock\r\n\r\n");
    auto [head, body] = client.read_response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body, "invalid x-unix-socket header");
    proxy.wait_for_text("invalid x-unix-socket header value (non-UTF8)");

    // Allowed but nothing listens there, or the path cannot be a socket
    // address at all: the connection stays usable.
    for (const std::string& socket : {path("missing.sock"), "/" + std::string(200, 'a') + ".sock"}) {
        client.send(fmt::format("GET http://localhost/ HTTP/1.1\r\nHost: localhost\r\nx-unix-socket: {}\r\n\r\n", socket));
        std::tie(head, body) = client.read_response();
        EXPECT_EQ(status_line(head), "HTTP/1.1 502 Bad Gateway") << socket;
        EXPECT_EQ(body, "unix socket proxy failed");
    }
    proxy.wait_for_text("unix socket proxy failed: connect to unix socket: ");
    // Asterisk form has no path to send.
    client.send(fmt::format("OPTIONS * HTTP/1.1\r\nHost: localhost\r\nx-unix-socket: {}\r\n\r\n", path("allowed.sock")));
    std::tie(head, body) = client.read_response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 502 Bad Gateway");
    proxy.wait_for_text("unix socket proxy failed: invalid unix socket request path: *");
    EXPECT_EQ(allowed_.requests(), 0);
}


// ---- the plain road's order of checks, without a harness -------------------------

TEST(PlainRoadChecks, MitmRequirementComesBeforeTheMethodPolicy) {
    auto config = testing::config_with_domains({"*"});
    config.mode = NetworkMode::Limited;
    config.allow_local_binding = true;
    auto initial = ConfigState::build(config);
    initial.mitm_hooks["hooked.test"] = {MitmHook{.host = "hooked.test", .matcher = {}, .actions = {}}};
    NetworkProxyState state(std::move(initial), std::make_shared<StaticConfigReloader>());
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->table["hooked.test"] = {testing::ip("93.184.216.34")};
    state.set_host_resolver(resolver);
    http_proxy::ConnectionContext connection{state, std::nullopt, nullptr, std::nullopt};

    http_proxy::RequestHead head;
    head.method_string("POST");
    head.target("http://hooked.test/");
    head.version(11);
    auto answer = testing::run_sync(http_proxy::http_plain_proxy(head, nullptr, std::nullopt, connection));
    auto* response = std::get_if<TextResponse>(&answer);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result(), boost::beast::http::status::forbidden);
    EXPECT_EQ((*response)["x-proxy-error"], "blocked-by-mitm-required");
    EXPECT_NE(response->body().find(R"("reason":"mitm_required","decision":"deny","source":"mode_guard")"),
              std::string::npos)
        << response->body();
}

}  // namespace
}  // namespace qv::network_proxy
