// Upstream proxies from the environment: parsing, the order of the variables,
// and the warnings (which never repeat a value: it may hold a password).

#include "base/log.hpp"
#include "network_proxy/upstream.hpp"
#include "upstream_test_support.hpp"

namespace qv::network_proxy {
namespace {

using testing::EnvGuard;

const std::vector<std::string> PROXY_VARIABLES{"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                               "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

struct AddressCase {
    const char* name;
    const char* text;
    std::optional<ProxyAddress> expected;  // none: invalid
    const char* error = "";
    friend void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }
};

ProxyAddress address(std::optional<std::string> scheme, std::string host, std::uint16_t port,
                     std::optional<ProxyCredentials> credentials = std::nullopt) {
    return ProxyAddress{std::move(scheme), std::move(credentials), std::move(host), port};
}

class ParseProxyAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseProxyAddress, ReadsOrNamesTheDefectWithoutEchoingTheText) {
    const auto& param = GetParam();
    auto parsed = parse_proxy_address(param.text);
    if (param.expected) {
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, *param.expected);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), param.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseProxyAddress,
    ::testing::Values(
        AddressCase{"http_default_port", "http://proxy.example", address("http", "proxy.example", 80)},
        AddressCase{"https_default_port", "HTTPS://Proxy.Example/", address("https", "proxy.example", 443)},
        AddressCase{"schemeless_with_port", "host:3128", address(std::nullopt, "host", 3128)},
        AddressCase{"credentials_decoded", "http://us%65r:p%40ss@10.0.0.1:8080",
                    address("http", "10.0.0.1", 8080, ProxyCredentials{"user", "p@ss"})},
        AddressCase{"user_only", "http://user@proxy:1", address("http", "proxy", 1, ProxyCredentials{"user", ""})},
        AddressCase{"ipv6", "http://[::1]:3128", address("http", "::1", 3128)},
        AddressCase{"socks_parses", "socks5h://proxy:1080", address("socks5h", "proxy", 1080)},
        AddressCase{"schemeless_without_port", "user:secret@host", std::nullopt, "missing port"},
        AddressCase{"bare_host", "host", std::nullopt, "missing port"},
        AddressCase{"socks_without_port", "socks5://proxy", std::nullopt, "missing port"},
        AddressCase{"port_too_large", "http://proxy:65536", std::nullopt, "invalid port number"},
        AddressCase{"port_not_numeric", "http://proxy:http", std::nullopt, "invalid port number"},
        AddressCase{"empty_host", "http://user:pw@:8080", std::nullopt, "empty host"},
        AddressCase{"host_with_slash_byte", "http://a%2fb:1", std::nullopt, "invalid host"},
        AddressCase{"path", "http://proxy:1/path", std::nullopt, "unexpected path, query or fragment"},
        AddressCase{"bad_escape", "http://us%zzer:pw@proxy:1", std::nullopt, "invalid percent-encoding in credentials"},
        AddressCase{"bad_ipv6", "http://[::g]:1", std::nullopt, "invalid IPv6 address"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnvCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    ProxyConfig expected;
    std::vector<std::string> warnings;
    friend void PrintTo(const EnvCase& c, std::ostream* out) { *out << c.name; }
};

class ProxyConfigFromEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ProxyConfigFromEnv, ReadsUpperCaseFirstAndSkipsUnusableValues) {
    EnvGuard guard(PROXY_VARIABLES);
    for (const auto& [name, value] : GetParam().env) ::setenv(name.c_str(), value.c_str(), 1);
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    EXPECT_EQ(ProxyConfig::from_env(), GetParam().expected);
    std::vector<std::string> warnings;
    for (const auto& record : sink->records_for(UPSTREAM_LOG_TARGET)) {
        EXPECT_EQ(record.level, log::Level::Warn);
        warnings.push_back(record.message);
    }
    EXPECT_EQ(warnings, GetParam().warnings);
}

ProxyConfig config(std::optional<ProxyAddress> http, std::optional<ProxyAddress> https, std::optional<ProxyAddress> all) {
    return ProxyConfig{std::move(http), std::move(https), std::move(all)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyConfigFromEnv,
    ::testing::Values(
        EnvCase{"nothing_set", {}, config(std::nullopt, std::nullopt, std::nullopt), {}},
        EnvCase{"blank_upper_then_lower",
                {{"HTTP_PROXY", " \t"}, {"http_proxy", "http://lower:1"}},
                config(address("http", "lower", 1), std::nullopt, std::nullopt),
                {}},
        EnvCase{"upper_wins", {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
                config(address("http", "upper", 1), std::nullopt, std::nullopt), {}},
        EnvCase{"socks_upper_then_lower",
                {{"HTTP_PROXY", "socks5://upper:1080"}, {"http_proxy", "http://lower:2"}},
                config(address("http", "lower", 2), std::nullopt, std::nullopt),
                {"ignoring HTTP_PROXY: non-http proxy protocol"}},
        EnvCase{"invalid_value_not_echoed",
                {{"HTTPS_PROXY", "user:secret@host"}},
                config(std::nullopt, std::nullopt, std::nullopt),
                {"ignoring HTTPS_PROXY: invalid proxy address (missing port)"}},
        EnvCase{"unicode_white_space_trimmed", {{"https_proxy", "\u00a0http://p:3\u2003"}},
                config(std::nullopt, address("http", "p", 3), std::nullopt), {}},
        EnvCase{"not_utf8_skipped", {{"ALL_PROXY", "http://p\xff:1"}, {"all_proxy", "http://q:1"}},
                config(std::nullopt, std::nullopt, address("http", "q", 1)), {}},
        EnvCase{"all_socks5h_ignored", {{"ALL_PROXY", "socks5h://p:1080"}},
                config(std::nullopt, std::nullopt, std::nullopt), {"ignoring ALL_PROXY: non-http proxy protocol"}},
        EnvCase{"no_proxy_not_read", {{"HTTP_PROXY", "p:3128"}, {"NO_PROXY", "*"}},
                config(address(std::nullopt, "p", 3128), std::nullopt, std::nullopt), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyForProtocol, SecureTakesHttpsThenHttpThenAllPlainTakesHttpThenAll) {
    auto http = address("http", "h", 1), https = address("http", "s", 2), all = address("http", "a", 3);
    EXPECT_EQ(config(http, https, all).proxy_for_protocol(true), https);
    EXPECT_EQ(config(http, std::nullopt, all).proxy_for_protocol(true), http);
    EXPECT_EQ(config(std::nullopt, std::nullopt, all).proxy_for_protocol(true), all);
    EXPECT_EQ(config(http, https, all).proxy_for_protocol(false), http);
    EXPECT_EQ(config(std::nullopt, https, all).proxy_for_protocol(false), all);
    EXPECT_EQ(config(std::nullopt, https, std::nullopt).proxy_for_protocol(false), std::nullopt);
}

TEST(ProxyForConnect, NonPublicTargetsAreDirectOthersReadTheEnvironmentEachTime) {
    EnvGuard guard(PROXY_VARIABLES);
    ::setenv("ALL_PROXY", "http://all:1", 1);
    for (const char* host : {"localhost", "LOCALHOST.", "127.0.0.1", "10.0.0.5", "::1"}) {
        EXPECT_EQ(proxy_for_connect(host), std::nullopt) << host;
    }
    EXPECT_EQ(proxy_for_connect("example.com"), address("http", "all", 1));
    ::setenv("HTTP_PROXY", "http://plain:2", 1);
    EXPECT_EQ(proxy_for_connect("example.com"), address("http", "plain", 2));
    ::setenv("HTTPS_PROXY", "http://secure:3", 1);
    EXPECT_EQ(proxy_for_connect("example.com"), address("http", "secure", 3));
}

TEST(ProxyAddressHostPort, NeverShowsCredentialsAndBracketsIpv6) {
    EXPECT_EQ(address("http", "::1", 8080, ProxyCredentials{"u", "p"}).host_port(), "[::1]:8080");
    EXPECT_EQ(address(std::nullopt, "proxy", 3128, ProxyCredentials{"u", "p"}).host_port(), "proxy:3128");
}

}  // namespace
}  // namespace qv::network_proxy
