/*
 * Table-driven tests for the proxy URL helpers. One table checks which proxy URLs
 * loopback_proxy_port accepts as loopback and which port it reports. Another checks how
 * parse_proxy_url normalises scheme, host and port and which texts it rejects. The last tests
 * check how proxy variables are looked up in, or detected in, an EnvMap.
 */
#include "sandboxing/proxy_url.hpp"

#include <gtest/gtest.h>

#include "base/testing/param_name.hpp"

#include "sandboxing/proxy_env.hpp"

namespace qv::sandboxing {
namespace {

// A case pairs raw proxy text with the expected port; nullopt means the text is not accepted as a
// loopback proxy.
struct PortCase {
    std::string value;
    std::optional<std::uint16_t> port;
};

// For the test list and failure messages.
void PrintTo(const PortCase& c, std::ostream* out) { *out << '"' << c.value << '"'; }

// The fixture only carries the parameter type; it holds no state.
class LoopbackProxyPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(LoopbackProxyPort, FindsThePortOfLoopbackProxies) {
    // The input text is streamed so that a failure names the case.
    EXPECT_EQ(loopback_proxy_port(GetParam().value), GetParam().port) << GetParam().value;
}

// Surrounding whitespace is trimmed, and text without a scheme is read as http. Absent ports take
// the scheme's default: 80, 443 for https, or 1080 for the socks schemes. Numeric IPv4 shorthands
// count as loopback only for http, while the same text under socks5h gives nullopt. Out-of-range
// or non-numeric ports, an octet of 256, "localhost." and non-loopback hosts all give nullopt.
// Test names are built from each case's index and value.
INSTANTIATE_TEST_SUITE_P(
    Values, LoopbackProxyPort,
    ::testing::Values(
        PortCase{"http://127.0.0.1:3128", 3128},
        PortCase{"  http://127.0.0.1:3128/  ", 3128},
        PortCase{"127.0.0.1:8080", 8080},           // read as http
        PortCase{"localhost", 80},
        PortCase{"LocalHost:9", 9},
        PortCase{"https://localhost", 443},
        PortCase{"https://localhost:443", 443},    // default port, then the scheme's
        PortCase{"http://127.0.0.1:80", 80},
        PortCase{"wss://127.0.0.1:443", 80},       // the default port is dropped; only https falls back to 443
        PortCase{"socks5h://127.0.0.1:1081", 1081},
        PortCase{"socks5h://127.0.0.1", 1080},
        PortCase{"SOCKS5://localhost", 1080},
        PortCase{"socks4a://localhost", 1080},
        PortCase{"socks4://localhost", 1080},
        PortCase{"http://[::1]:8080", 8080},
        PortCase{"http://[0:0:0:0:0:0:0:1]:8080", 8080},
        PortCase{"socks5h://[::1]", 1080},
        PortCase{"http://user:pw@127.0.0.1:7000", 7000},
        PortCase{"http://a@b@localhost:7001", 7001},
        // Numeric IPv4 forms are addresses for special schemes only.
        PortCase{"http://127.1:8080", 8080},
        PortCase{"http://0x7f.0.0.1:8081", 8081},
        PortCase{"http://2130706433:8082", 8082},
        PortCase{"http://0177.0.0.1:8083", 8083},
        PortCase{"http://%31%32%37.0.0.1:8084", 8084},
        PortCase{"socks5h://127.1:1080", std::nullopt},
        PortCase{"socks5h://2130706433:1080", std::nullopt},
        PortCase{"http://127.0.0.2:8080", std::nullopt},
        PortCase{"http://10.0.0.1:8080", std::nullopt},
        PortCase{"http://example.com:8080", std::nullopt},
        PortCase{"http://[::2]:8080", std::nullopt},
        PortCase{"http://localhost.:8080", std::nullopt},
        PortCase{"", std::nullopt},
        PortCase{"   ", std::nullopt},
        PortCase{"http://127.0.0.1:99999", std::nullopt},
        PortCase{"http://127.0.0.1:80a", std::nullopt},
        PortCase{"http://127.0.0.256:80", std::nullopt},
        PortCase{"http://[::1:80", std::nullopt},
        PortCase{"http://", std::nullopt},
        PortCase{"1http://localhost:1", std::nullopt},
        PortCase{"socks5h:localhost", std::nullopt}),
    [](const auto& info) { return test_support::param_name(info.index, info.param.value); });

TEST(ParseProxyUrl, SerialisesHostsAsTheStandardDoes) {
    struct Case {
        std::string text;
        std::string scheme;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
    };
    // Schemes are lowercased, but hosts are lowercased and IPv4-normalised only for http, so socks
    // hosts such as "LOCALHOST" or "127.1" stay as written. Backslashes act as slashes for http.
    // IPv6 text compresses the longest zero run, the first one on a tie, and writes embedded IPv4
    // in hex. A port equal to the scheme default (21 for ftp) becomes nullopt, and a file URL's
    // localhost host becomes empty.
    const Case cases[] = {
        {"HTTP://EXAMPLE.com:8080/x", "http", "example.com", 8080},
        {"http:\\\\127.1\\x", "http", "127.0.0.1", std::nullopt},
        {"socks5h://LOCALHOST:1080", "socks5h", "LOCALHOST", 1080},
        {"socks5h://127.1:1080", "socks5h", "127.1", 1080},
        {"http://[0:0::1]", "http", "[::1]", std::nullopt},
        {"http://[1:0:0:2::3]", "http", "[1:0:0:2::3]", std::nullopt},
        {"http://[1:0:0:2:0:0:3:4]", "http", "[1::2:0:0:3:4]", std::nullopt},
        {"http://[::ffff:127.0.0.1]", "http", "[::ffff:7f00:1]", std::nullopt},
        {"ftp://127.0.0.1:21", "ftp", "127.0.0.1", std::nullopt},
        {"file://localhost/etc", "file", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto url = parse_proxy_url(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
    }
    // Spaces, "<", a second "::" and a bare word are rejected.
    for (const char* bad : {"http://exa mple.com", "http://a<b", "socks5h://a b", "http://[::1::2]", "x"}) {
        EXPECT_FALSE(parse_proxy_url(bad).has_value()) << bad;
    }
}

TEST(ProxyUrlEnv, ExactNameFirstThenLowerCase) {
    // An exact name match wins; otherwise the lower-case form of the asked name is tried, and with
    // neither present the result is nullopt.
    const EnvMap env = {{"HTTP_PROXY", "upper"}, {"http_proxy", "lower"}, {"https_proxy", "only-lower"}};
    EXPECT_EQ(proxy_url_env_value(env, "HTTP_PROXY"), "upper");
    EXPECT_EQ(proxy_url_env_value(env, "HTTPS_PROXY"), "only-lower");
    EXPECT_EQ(proxy_url_env_value(env, "ALL_PROXY"), std::nullopt);
    EXPECT_EQ(proxy_url_env_value(env, "http_proxy"), "lower");
}

TEST(ProxyUrlEnv, AnyNonBlankProxyVariableCounts) {
    EXPECT_FALSE(has_proxy_url_env_vars({}));
    // A value made only of blanks does not count, and NO_PROXY is not a proxy URL variable.
    EXPECT_FALSE(has_proxy_url_env_vars({{"HTTP_PROXY", " \t\xE2\x80\x83"}, {"NO_PROXY", "x"}}));
    // Names that only end in a proxy name count, and the value need not parse as a URL; a
    // mixed-case name is not looked up.
    EXPECT_TRUE(has_proxy_url_env_vars({{"docker_https_proxy", "x"}}));
    EXPECT_TRUE(has_proxy_url_env_vars({{"PIP_PROXY", "not a url"}}));
    EXPECT_FALSE(has_proxy_url_env_vars({{"Http_Proxy", "mixed case is not looked up"}}));
}

}  // namespace
}  // namespace qv::sandboxing
