// The SOCKS5 listener end to end: the harness as a child process, raw-byte
// clients and curl, origins started here on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"
#include "../loopback_peers.hpp"
#include "../memory_bounds.hpp"
#include "network_proxy/attribution_frame.hpp"
#include "../proxy_process.hpp"

namespace qv::network_proxy {
namespace {

using nlohmann::json;
using testing::closed_port;
using testing::EchoOrigin;
using testing::HttpOrigin;
using testing::ProxyHarness;
using testing::RawClient;
using testing::run_command;
using testing::Sha256;

// ---- the SOCKS5 wire, as a client writes it -------------------------------------

const std::string GREETING("\x05\x01\x00", 3);
const std::string METHOD_ACCEPTED("\x05\x00", 2);

std::string port_bytes(std::uint16_t port) {
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// A CONNECT (0x01) or UDP ASSOCIATE (0x03) request for `host`: an IPv4 or
// IPv6 literal is sent as an address, anything else as a domain name.
std::string request(std::uint8_t command, const std::string& host, std::uint16_t port) {
    std::string out{'\x05', static_cast<char>(command), '\x00'};
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1) {
        out += '\x01';
        out.append(reinterpret_cast<const char*>(address), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), address) == 1) {
        out += '\x04';
        out.append(reinterpret_cast<const char*>(address), 16);
    } else {
        out += '\x03';
        out += static_cast<char>(host.size());
        out += host;
    }
    return out + port_bytes(port);
}

std::string failure_reply(std::uint8_t code) { return std::string("\x05", 1) + static_cast<char>(code) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); }

struct Reply {
    std::uint8_t code = 0xff;
    std::string address;  // dotted IPv4, or empty for other types
    std::uint16_t port = 0;
};

Reply read_reply(RawClient& client) {
    const std::string head = client.read_exactly(4);
    if (head.size() != 4 || head[0] != '\x05') return {};
    Reply reply{static_cast<std::uint8_t>(head[1]), {}, 0};
    std::string rest;
    if (head[3] == '\x01') rest = client.read_exactly(6);
    else if (head[3] == '\x04') rest = client.read_exactly(18);
    else return reply;
    if (head[3] == '\x01') {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, rest.data(), text, sizeof text);
        reply.address = text;
    }
    reply.port = static_cast<std::uint16_t>((static_cast<unsigned char>(rest[rest.size() - 2]) << 8) |
                                            static_cast<unsigned char>(rest.back()));
    return reply;
}

std::string frame(std::string_view token) {
    std::string out(reinterpret_cast<const char*>(ATTRIBUTION_MAGIC.data()), ATTRIBUTION_MAGIC.size());
    out += static_cast<char>(token.size() >> 8);
    out += static_cast<char>(token.size() & 0xff);
    return out + std::string(token);
}

// ---- the harness ------------------------------------------------------------------

json socks_config(const json& changes = json::object()) {
    json config{{"enabled", true},
                {"allow_local_binding", true},
                {"domains", {{"allow", {"*"}}, {"deny", {"blocked.test", "marker.test"}}}},
                {"resolve", {{"origin.test", {"127.0.0.1"}}}},
                {"environment_id", "env-a"},
                {"executions",
                 {{"tok-a", {{"environment_id", "env-a"}, {"execution_id", "exec-a"}}},
                  {"tok-b", {{"environment_id", "env-b"}, {"execution_id", "exec-b"}}}}},
                {"threads", 2}};
    config.update(changes);
    return config;
}

std::uint16_t socks_port(const ProxyHarness& proxy) {
    const std::string address = json::parse(proxy.first_line()).at("socks5");
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A client past the method negotiation.
std::unique_ptr<RawClient> negotiated(const ProxyHarness& proxy, const std::string& prefix = {}) {
    auto client = std::make_unique<RawClient>(socks_port(proxy));
    client->send(prefix + GREETING);
    EXPECT_EQ(client->read_exactly(2), METHOD_ACCEPTED);
    return client;
}

bool contains(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

// ---- protocol answers that log nothing ----------------------------------------------

struct SilentCase {
    const char* name;
    std::string sent;
    std::string answer;  // everything the proxy writes before it closes
    friend void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }
};

class Socks5SilentAnswer : public ::testing::TestWithParam<SilentCase> {};

// The answer is exact and the connection closed; no record and no log line
// about the connection (a refusal that does log, for "marker.test", shows
// where its lines would have been).
TEST_P(Socks5SilentAnswer, IsExactAndLeavesNoTrace) {
    const auto& c = GetParam();
    ProxyHarness proxy(socks_config());
    proxy.wait_for_text("SOCKS5 proxy listening on");
    proxy.wait_for_text("HTTP proxy listening on");
    const auto before = proxy.lines().size();
    RawClient client(socks_port(proxy));
    client.send(c.sent);
    EXPECT_EQ(client.read_all(), c.answer);

    auto marker = negotiated(proxy);
    marker->send(request(0x01, "marker.test", 80));
    EXPECT_EQ(read_reply(*marker).code, 0x02);
    const auto first_marker_line = proxy.wait_for_text("marker.test", before);
    const auto lines = proxy.lines();
    for (std::size_t i = before; i < lines.size() && lines[i] != first_marker_line; ++i) ADD_FAILURE() << lines[i];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Socks5SilentAnswer,
    ::testing::Values(
        SilentCase{"no_acceptable_method", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
        SilentCase{"bind_is_not_supported", GREETING + request(0x02, "127.0.0.1", 80),
                   METHOD_ACCEPTED + failure_reply(0x07)},
        SilentCase{"udp_while_udp_is_off", GREETING + request(0x03, "0.0.0.0", 0),
                   METHOD_ACCEPTED + failure_reply(0x07)},
        // Not a name that can be dialled: refused before any lookup, record
        // or log line, so the client's bytes never reach the logs.
        SilentCase{"name_with_a_slash", GREETING + request(0x01, "evil.test/.origin.test", 80),
                   METHOD_ACCEPTED + failure_reply(0x05)},
        SilentCase{"name_with_a_newline", GREETING + request(0x01, "a.test\n{\"forged\":1}", 80),
                   METHOD_ACCEPTED + failure_reply(0x05)},
        SilentCase{"attribution_unknown_token", frame("tok-z") + GREETING, ""},
        SilentCase{"attribution_other_environment", frame("tok-b") + GREETING, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals --------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    json changes;
    std::string host;  // as the client sends it
    std::optional<std::uint16_t> port;  // none: the echo origin's
    std::string reason;
    std::string warning;  // the WARN line's text, after "(client=127.0.0.1:PORT, "
    std::string mode = "null";
    friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

class Socks5Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Reply 0x02 with 0.0.0.0:0, then the connection closes; the refusal is
// recorded with the "socks5" label and logged; the target never sees a
// connection.
TEST_P(Socks5Refusal, RepliesNotAllowedWithRecordAndWarning) {
    const auto& c = GetParam();
    EchoOrigin origin;
    ProxyHarness proxy(socks_config(c.changes));
    auto client = negotiated(proxy);
    client->send(request(0x01, c.host, c.port.value_or(origin.port())));
    EXPECT_EQ(client->read_all(), failure_reply(0x02));

    const auto record = json::parse(proxy.wait_for_text(R"("type":"blocked")"));
    EXPECT_EQ(record.at("reason"), c.reason);
    EXPECT_EQ(record.at("protocol"), "socks5");
    EXPECT_EQ(record.at("mode").dump(), c.mode);
    EXPECT_TRUE(record.at("client").get<std::string>().starts_with("127.0.0.1:"));
    const auto warning = proxy.wait_for([&](const std::string& line) {
        return contains(line, R"("level":"WARN")") && contains(line, "(client=127.0.0.1:") &&
               contains(line, c.warning);
    });
    EXPECT_FALSE(warning.empty());
    EXPECT_TRUE(origin.received_digests().empty());
    if (c.mode == R"("limited")") {
        // Told once, right after the listener's own line.
        const auto lines = proxy.lines();
        const auto listening = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return contains(line, "SOCKS5 proxy listening on");
        });
        ASSERT_NE(listening, lines.end());
        EXPECT_TRUE(std::any_of(listening, lines.end(), [](const std::string& line) {
            return contains(line, "SOCKS5 UDP and non-HTTPS SOCKS5 TCP are blocked in limited mode; HTTPS SOCKS5 TCP "
                                  "requires MITM inspection");
        }));
    }
}

const json LOCAL_GUARD{{"allow_local_binding", false}};
const json LIMITED{{"mode", "limited"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Socks5Refusal,
    ::testing::Values(
        RefusalCase{"denied_name", json::object(), "blocked.test", 80, "denied",
                    "host=blocked.test, reason=denied)"},
        RefusalCase{"name_outside_the_allow_list", {{"domains", {{"allow", {"origin.test"}}}}}, "other.test", 80,
                    "not_allowed", "host=other.test, reason=not_allowed)"},
        RefusalCase{"proxy_disabled", {{"enabled", false}}, "origin.test", std::nullopt, "proxy_disabled",
                    "SOCKS blocked; proxy disabled (client="},
        RefusalCase{"limited_mode_port_80", LIMITED, "origin.test", 80, "method_not_allowed",
                    "host=origin.test, port=80)", R"("limited")"},
        RefusalCase{"limited_mode_443_without_interception", LIMITED, "origin.test", 443, "mitm_required",
                    "host=origin.test, mode=Limited, host_mitm_requirement=None, https_target=true)", R"("limited")"},
        // Loopback spelled so that a string compare would miss it.
        RefusalCase{"name_127_1", LOCAL_GUARD, "127.1", std::nullopt, "not_allowed_local", "reason=not_allowed_local)"},
        RefusalCase{"name_decimal", LOCAL_GUARD, "2130706433", std::nullopt, "not_allowed_local",
                    "reason=not_allowed_local)"},
        RefusalCase{"name_hex", LOCAL_GUARD, "0x7f000001", std::nullopt, "not_allowed_local",
                    "reason=not_allowed_local)"},
        RefusalCase{"ipv4_mapped_address", LOCAL_GUARD, "::ffff:127.0.0.1", std::nullopt, "not_allowed_local",
                    "reason=not_allowed_local)"},
        RefusalCase{"ipv4_compatible_address", LOCAL_GUARD, "::127.0.0.1", std::nullopt, "not_allowed_local",
                    "reason=not_allowed_local)"},
        RefusalCase{"ipv6_loopback", LOCAL_GUARD, "::1", std::nullopt, "not_allowed_local",
                    "reason=not_allowed_local)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5Refusal, DisabledProxyDecidesBeforeTheHostPolicy) {
    ProxyHarness proxy(socks_config({{"enabled", false}}));
    auto client = negotiated(proxy);
    // A name that would take the host policy to the resolver.
    client->send(request(0x01, "never-resolved.test", 80));
    EXPECT_EQ(client->read_all(), failure_reply(0x02));
    const auto audit = proxy.wait_for_text(R"("type":"audit")");
    EXPECT_TRUE(contains(audit, R"("network.policy.scope":"non_domain")")) << audit;
    EXPECT_TRUE(contains(audit, R"("network.policy.reason":"proxy_disabled")")) << audit;
    proxy.wait_for_text("SOCKS blocked; proxy disabled");
    for (const auto& line : proxy.lines()) {
        EXPECT_FALSE(contains(line, R"("network.policy.scope":"domain")")) << line;
        EXPECT_FALSE(contains(line, "SOCKS allowed")) << line;
    }
}

TEST(Socks5Refusal, AttributionFrameBeforeTheGreetingScopesTheConnection) {
    ProxyHarness proxy(socks_config());
    auto client = negotiated(proxy, frame("tok-a"));
    client->send(request(0x01, "blocked.test", 443));
    EXPECT_EQ(client->read_all(), failure_reply(0x02));
    const auto audit = proxy.wait_for_text(R"("type":"audit")");
    EXPECT_TRUE(contains(audit, R"("execution.id":"exec-a")")) << audit;
}

// ---- failures after the success reply ------------------------------------------------

// A test authority's file.
std::string authority_file(const std::string& name) { return std::string(QV_TESTDATA_DIR) + "/" + name; }

// Interception with the test authority; origin.test has a brokered credential
// bound to it, so that in full mode its tunnels are intercepted when they
// carry TLS and dialled when they do not.
json interception(const json& changes = json::object()) {
    json config = socks_config({{"mitm", {{"ca_cert", authority_file("ca.pem")}, {"ca_key", authority_file("ca.key")}}},
                                {"credential_broker_enabled", true},
                                {"child_env",
                                 {{"GH_ENTERPRISE_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345"},
                                  {"GH_HOST", "origin.test"}}}});
    config.update(changes);
    return config;
}

// A TLS client on `fd` that trusts an authority other than the proxy's: it
// refuses the leaf it is shown. True when its handshake failed.
bool handshake_rejecting_the_leaf(int fd) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), authority_file("p384-ca.pem").c_str(), nullptr) != 1) return false;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_tlsext_host_name(ssl.get(), "origin.test");
    SSL_set_fd(ssl.get(), fd);
    return SSL_connect(ssl.get()) != 1;
}

struct StreamFailureCase {
    const char* name;
    json config;
    std::uint16_t port;      // of the target; 0: one nothing listens on
    bool tls_client;         // a TLS client that refuses the proxy's leaf; else plain text is sent
    std::string cause;       // in the WARN line, after the particulars
    friend void PrintTo(const StreamFailureCase& c, std::ostream* out) { *out << c.name; }
};

class Socks5StreamFailure : public ::testing::TestWithParam<StreamFailureCase> {};

// The success reply has gone out, so the client learns of the failure only as
// its connection's end; the proxy writes one WARN line naming the client, the
// target and the cause, as the CONNECT road does for its tunnels.
TEST_P(Socks5StreamFailure, EndsTheConnectionWithOneLine) {
    const auto& c = GetParam();
    const std::uint16_t port = c.port != 0 ? c.port : closed_port();
    ProxyHarness proxy(c.config);
    proxy.wait_for_text("SOCKS5 proxy listening on");
    const auto before = proxy.lines().size();
    std::string client_address;
    {
        auto client = negotiated(proxy);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(client->fd(), reinterpret_cast<sockaddr*>(&local), &length);
        client_address = fmt::format("127.0.0.1:{}", ntohs(local.sin_port));
        client->send(request(0x01, "origin.test", port));
        ASSERT_EQ(read_reply(*client).code, 0x00);
        if (c.tls_client) {
            EXPECT_TRUE(handshake_rejecting_the_leaf(client->fd()));
        } else {
            client->send("GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n");
            client->read_all();  // until the proxy ends the connection
        }
    }
    const std::string particulars = fmt::format("SOCKS tunnel error (client={}, target=origin.test:{}): ",
                                                client_address, port);
    const auto line = proxy.wait_for([&](const std::string& l) { return contains(l, particulars); });
    EXPECT_TRUE(contains(line, R"("level":"WARN")")) << line;
    EXPECT_TRUE(contains(line, particulars + c.cause)) << line;

    // A refusal that logs shows where later lines of the connection would be.
    auto marker = negotiated(proxy);
    marker->send(request(0x01, "marker.test", 80));
    EXPECT_EQ(read_reply(*marker).code, 0x02);
    const auto first_marker_line = proxy.wait_for_text("marker.test", before);
    const auto lines = proxy.lines();
    std::vector<std::string> warnings;
    for (std::size_t i = before; i < lines.size() && lines[i] != first_marker_line; ++i) {
        if (contains(lines[i], R"("level":"WARN")")) warnings.push_back(lines[i]);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Socks5StreamFailure,
    ::testing::Values(
        // Full mode, a host a credential is bound to: plain text is dialled,
        // and nothing listens there.
        StreamFailureCase{"dial_to_credential_bound_host_fails", interception(), 0, false, "tcp connector: "},
        // Limited mode intercepts port 443, where nothing is dialled before a
        // request comes through the session.
        StreamFailureCase{"client_refuses_the_interception_authority", interception({{"mode", "limited"}}), 443,
                          true, "MITM serve error: "},
        StreamFailureCase{"plain_text_to_an_intercepted_port", interception({{"mode", "limited"}}), 443, false,
                          "MITM serve error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- forwarding -----------------------------------------------------------------------

class Socks5Forwarding : public ::testing::TestWithParam<const char*> {};

// The reply carries the outbound stream's local address; bytes go both ways;
// the client's half-close reaches the target and the target's answer still
// comes back until it closes.
TEST_P(Socks5Forwarding, PipesBothWaysWithTheBoundAddress) {
    EchoOrigin origin;
    ProxyHarness proxy(socks_config());
    auto client = negotiated(proxy);
    client->send(request(0x01, GetParam(), origin.port()));
    const auto reply = read_reply(*client);
    EXPECT_EQ(reply.code, 0x00);
    EXPECT_EQ(reply.address, "127.0.0.1");
    EXPECT_NE(reply.port, 0);
    EXPECT_NE(reply.port, origin.port());
    client->send("ping");
    EXPECT_EQ(client->read_exactly(4), "ping");
    client->send("last words");
    client->close_sending();
    EXPECT_EQ(client->read_all(), "last words");
    proxy.wait_for_text(fmt::format("SOCKS allowed (client=127.0.0.1:"));
    proxy.wait_for_text(fmt::format("SOCKS upstream dial established (host={}, port={}, elapsed_ms=", GetParam(),
                                    origin.port()));
    for (const auto& line : proxy.lines()) EXPECT_FALSE(contains(line, "limited mode")) << line;
}

INSTANTIATE_TEST_SUITE_P(Targets, Socks5Forwarding, ::testing::Values("origin.test", "127.0.0.1"),
                         [](const auto& info) { return info.index == 0 ? std::string("domain") : std::string("ipv4"); });

TEST(Socks5Forwarding, FailedDialRepliesFive) {
    ProxyHarness proxy(socks_config());
    const auto port = closed_port();
    auto client = negotiated(proxy);
    client->send(request(0x01, "origin.test", port));
    EXPECT_EQ(client->read_all(), failure_reply(0x05));
    proxy.wait_for_text(fmt::format("SOCKS upstream dial failed (host=origin.test, port={}, elapsed_ms=", port));
}

struct CurlCase {
    const char* name;
    const char* option;
    const char* host;
    friend void PrintTo(const CurlCase& c, std::ostream* out) { *out << c.name; }
};

class Socks5Curl : public ::testing::TestWithParam<CurlCase> {};

// A download and an upload, each checked by its digest at the other end.
TEST_P(Socks5Curl, DownloadsAndUploadsThroughTheListener) {
    const auto& c = GetParam();
    HttpOrigin origin;
    ProxyHarness proxy(socks_config(), "warn");
    const std::string socks = fmt::format("127.0.0.1:{}", socks_port(proxy));
    const std::string base = fmt::format("http://{}:{}", c.host, origin.port());

    constexpr std::size_t size = 3 << 20;
    Sha256 expected;
    {
        std::mt19937_64 random(11);
        std::vector<char> block(1 << 16);
        for (std::size_t left = size; left > 0;) {
            HttpOrigin::fill(block, random);
            const std::size_t take = std::min(left, block.size());
            expected.update(block.data(), take);
            left -= take;
        }
    }
    const std::string expected_hex = expected.hex();
    auto download = run_command({"curl", "-sS", c.option, socks, fmt::format("{}/bytes/{}", base, size)});
    ASSERT_EQ(download.status, 0);
    Sha256 got;
    got.update(download.out.data(), download.out.size());
    EXPECT_EQ(got.hex(), expected_hex);

    std::string body(size, '\0');
    std::mt19937_64 random(3);
    for (auto& ch : body) ch = static_cast<char>(random());
    Sha256 body_sha;
    body_sha.update(body.data(), body.size());
    auto upload = run_command({"curl", "-sS", c.option, socks, "--data-binary", "@-", base + "/sha256"}, body);
    ASSERT_EQ(upload.status, 0);
    EXPECT_EQ(upload.out, body_sha.hex());
}

INSTANTIATE_TEST_SUITE_P(Cases, Socks5Curl,
                         ::testing::Values(CurlCase{"address_resolved_by_curl", "--socks5", "127.0.0.1"},
                                           CurlCase{"name_resolved_by_the_proxy", "--socks5-hostname", "origin.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5Curl, RefusedNameFailsTheTransfer) {
    ProxyHarness proxy(socks_config(), "warn");
    auto result = run_command(
        {"curl", "-sS", "--socks5-hostname", fmt::format("127.0.0.1:{}", socks_port(proxy)), "http://blocked.test/"});
    EXPECT_EQ(result.status, 97);  // curl: the proxy refused
    proxy.wait_for_text("host=blocked.test, reason=denied)");
}

TEST(Socks5Forwarding, SixtyFourMebibytesEachWay) {
    EchoOrigin origin;
    ProxyHarness proxy(socks_config(), "warn");
    auto client = negotiated(proxy);
    client->send(request(0x01, "origin.test", origin.port()));
    ASSERT_EQ(read_reply(*client).code, 0x00);
    const long peak_before = proxy.peak_rss_kib();

    constexpr std::size_t total = testing::BULK_BYTES;
    Sha256 sent_sha;
    std::thread sender([&] {
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(8192);
        for (std::size_t done = 0; done < total; done += block.size() * 8) {
            for (auto& word : block) word = random();
            sent_sha.update(block.data(), block.size() * 8);
            client->send(std::string_view(reinterpret_cast<const char*>(block.data()), block.size() * 8));
        }
        client->close_sending();
    });
    Sha256 received_sha;
    std::size_t received = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const auto n = ::recv(client->fd(), buffer.data(), buffer.size(), 0);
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
    // Two 8 KiB buffers per connection: the proxy does not grow with the
    // transfer.
    if (testing::MEMORY_IS_MEASURABLE) {
        EXPECT_LT(proxy.peak_rss_kib() - peak_before, 16 * 1024);
    }
}

// ---- UDP -----------------------------------------------------------------------------------

// A UDP socket on a loopback address, with a 2-second receive limit.
class UdpSocket {
public:
    explicit UdpSocket(const char* address = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
        timeval timeout{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~UdpSocket() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void send_to(std::uint16_t port, const std::string& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One datagram, or nothing after the receive limit.
    std::optional<std::string> receive() const {
        char buffer[65536];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Echoes every datagram to its sender and keeps the payloads, in order; or,
// made silent, only keeps them.
class UdpEcho {
public:
    enum class Answers { Yes, No };
    explicit UdpEcho(Answers answers = Answers::Yes) : answers_(answers), thread_([this] { run(); }) {}
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.port(); }
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run() {
        timeval timeout{0, 100000};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[65536];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto n = ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) continue;
            {
                std::lock_guard lock(mutex_);
                received_.emplace_back(buffer, static_cast<std::size_t>(n));
            }
            if (answers_ == Answers::Yes) {
                ::sendto(socket_.fd(), buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                         length);
            }
        }
    }

    const Answers answers_;
    UdpSocket socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;  // last: starts once the members above exist
};

// RSV RSV FRAG, then the address of 127.0.0.1:port.
std::string udp_header(std::uint16_t port) {
    return std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(port);
}

// An association: the control connection and the relay's port.
struct Association {
    std::unique_ptr<RawClient> control;
    std::uint16_t relay_port = 0;
};

Association associate(const ProxyHarness& proxy, const UdpSocket& from) {
    auto control = negotiated(proxy);
    control->send(request(0x03, "127.0.0.1", from.port()));
    const auto reply = read_reply(*control);
    EXPECT_EQ(reply.code, 0x00);
    // The relay listens where the client reached the proxy: loopback only.
    EXPECT_EQ(reply.address, "127.0.0.1");
    return {std::move(control), reply.port};
}

const json UDP_ON{{"socks5_udp", true}};

TEST(Socks5UdpRelay, RoundTripThroughALoopbackEcho) {
    UdpEcho echo;
    ProxyHarness proxy(socks_config(UDP_ON));
    UdpSocket client;
    auto association = associate(proxy, client);
    client.send_to(association.relay_port, udp_header(echo.port()) + "hello over udp");
    EXPECT_EQ(client.receive(), udp_header(echo.port()) + "hello over udp");
    EXPECT_EQ(echo.received(), std::vector<std::string>{"hello over udp"});
}

// Dropped without ending the association: a datagram larger than the relay
// forwards, and datagrams from anyone but the client (another port, another
// loopback address).
TEST(Socks5UdpRelay, OversizeAndForeignDatagramsAreNeverDelivered) {
    UdpEcho echo;
    ProxyHarness proxy(socks_config(UDP_ON));
    UdpSocket client;
    auto association = associate(proxy, client);
    client.send_to(association.relay_port, udp_header(echo.port()) + "first");
    EXPECT_EQ(client.receive(), udp_header(echo.port()) + "first");

    client.send_to(association.relay_port, udp_header(echo.port()) + std::string(3000, 'x'));
    UdpSocket other_port;
    other_port.send_to(association.relay_port, udp_header(echo.port()) + "from another port");
    UdpSocket other_address("127.0.0.2");
    other_address.send_to(association.relay_port, udp_header(echo.port()) + "from another address");
    client.send_to(association.relay_port, udp_header(echo.port()) + "last");
    EXPECT_EQ(client.receive(), udp_header(echo.port()) + "last");
    EXPECT_EQ(echo.received(), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(other_port.receive(), std::nullopt);
}

// Clients open associations and may wait long before their first datagram,
// or never send one: until then an association holds only small buffers
// (its relay buffers, 2 KiB each way, come with the first datagram). Once
// used, a waiting association relays as any other.
TEST(Socks5UdpRelay, WaitingAssociationsHoldOnlySmallBuffers) {
    if (!testing::MEMORY_IS_MEASURABLE) GTEST_SKIP() << "resident size says nothing under the sanitizers";
    UdpEcho echo;
    ProxyHarness proxy(socks_config(UDP_ON), "warn");
    UdpSocket client;
    auto round_trip = [&](const Association& association, const std::string& text) {
        client.send_to(association.relay_port, udp_header(echo.port()) + text);
        EXPECT_EQ(client.receive(), udp_header(echo.port()) + text);
    };
    // Every piece of the relay has run once before the measurement.
    round_trip(associate(proxy, client), "warm");
    const long peak_before = proxy.peak_rss_kib();

    constexpr long WAITING = 200;
    std::vector<Association> waiting;
    for (long i = 0; i < WAITING; ++i) waiting.push_back(associate(proxy, client));
    // One association opened after them and used: those before it have
    // long been set up.
    round_trip(associate(proxy, client), "after");
    EXPECT_LT(proxy.peak_rss_kib() - peak_before, WAITING * 32);

    round_trip(waiting.front(), "first of the waiting");
    round_trip(waiting.back(), "last of the waiting");
}

// Once used, an association holds the relay's receive buffers, one per
// side, of the size of the largest datagram it forwards (a few KiB), not
// buffers for the largest datagram UDP can carry: after a datagram to a
// target that never answers, and again after a reply.
TEST(Socks5UdpRelay, UsedAssociationsHoldOnlySmallBuffers) {
    if (!testing::MEMORY_IS_MEASURABLE) GTEST_SKIP() << "resident size says nothing under the sanitizers";
    UdpEcho echo;
    UdpEcho silent(UdpEcho::Answers::No);
    ProxyHarness proxy(socks_config(UDP_ON), "warn");
    UdpSocket client;
    // Every piece of the relay has run once before the measurement.
    const auto warm = associate(proxy, client);
    client.send_to(warm.relay_port, udp_header(echo.port()) + "warm");
    EXPECT_EQ(client.receive(), udp_header(echo.port()) + "warm");
    const long peak_before = proxy.peak_rss_kib();

    constexpr long USED = 200;
    std::vector<Association> used;
    for (long i = 0; i < USED; ++i) used.push_back(associate(proxy, client));
    for (const auto& association : used) client.send_to(association.relay_port, udp_header(silent.port()) + "one way");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (silent.received().size() < USED && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(silent.received().size(), static_cast<std::size_t>(USED));
    EXPECT_LT(proxy.peak_rss_kib() - peak_before, USED * 28);

    for (const auto& association : used) {
        client.send_to(association.relay_port, udp_header(echo.port()) + "both ways");
        ASSERT_EQ(client.receive(), udp_header(echo.port()) + "both ways");
    }
    EXPECT_LT(proxy.peak_rss_kib() - peak_before, USED * 32);
}

TEST(Socks5UdpRelay, RefusedDatagramEndsTheAssociation) {
    UdpEcho echo;
    ProxyHarness proxy(socks_config({{"socks5_udp", true}, {"allow_local_binding", false}}));
    UdpSocket client;
    auto association = associate(proxy, client);
    client.send_to(association.relay_port, udp_header(echo.port()) + "refused");
    // The control connection closes: the association is over.
    EXPECT_EQ(association.control->read_all(), "");
    const auto record = json::parse(proxy.wait_for_text(R"("type":"blocked")"));
    EXPECT_EQ(record.at("protocol"), "socks5-udp");
    EXPECT_EQ(record.at("reason"), "not_allowed_local");
    EXPECT_EQ(record.at("host"), "127.0.0.1");
    proxy.wait_for_text(fmt::format("SOCKS UDP blocked (client=127.0.0.1:"));
    EXPECT_TRUE(echo.received().empty());
}

}  // namespace
}  // namespace qv::network_proxy
