// Request targets, the Host check, hop-by-hop removal, the client label and
// the HTTP answers of the proxy.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_proxy/answers.hpp"
#include "http_proxy/headers.hpp"
#include "network_proxy/request_target.hpp"

namespace qv::network_proxy::http_proxy {
namespace {

namespace http = boost::beast::http;

struct HostCheckCase {
    const char* name;
    std::string target;
    std::optional<std::string> host;  // the Host value; none: no field
    std::optional<std::string_view> refusal;
    friend void PrintTo(const HostCheckCase& c, std::ostream* out) { *out << c.name; }
};

class HostCheckTest : public ::testing::TestWithParam<HostCheckCase> {};

// Each row's target must parse first; a failure stops that row with the parse error, so a refusal
// in the table always comes from the Host check and never from the target.
TEST_P(HostCheckTest, ComparesHostFieldWithTarget) {
    const auto& c = GetParam();
    const auto target = parse_absolute_form(c.target);
    ASSERT_TRUE(target.has_value()) << target.error().message();
    // Turns the owned optional string into a view of the row's own string. The row outlives the
    // call, so the view stays valid, and an empty optional stands for a request with no Host
    // field.
    const std::optional<std::string_view> host =
        c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    // Accepted rows expect no value: a Host that matches the target, and a request with no Host
    // field at all.
    EXPECT_EQ(validate_absolute_form_host_header(host, *target), c.refusal);
}

// Traced rules: names compare without regard to case. A missing Host port equals the scheme
// default (80 for http, 443 for https), but an explicit target port must be repeated. IPv6
// literals compare as addresses, not as text. A mapped IPv4 address is not the plain IPv4 one. ftp
// has no default port, so a portless Host mismatches. A malformed Host gives INVALID_HOST_HEADER
// rather than a mismatch. A percent-encoded target host is not decoded before comparing.
INSTANTIATE_TEST_SUITE_P(
    Table, HostCheckTest,
    ::testing::Values(
        HostCheckCase{"same_name_other_case_default_port", "http://Example.com/x", "example.COM:80", std::nullopt},
        HostCheckCase{"same_name_no_port", "http://example.com/", "example.com", std::nullopt},
        HostCheckCase{"leading_dot_ignored", "http://example.com/", ".example.com", std::nullopt},
        HostCheckCase{"other_port", "http://example.com/", "example.com:8080", HOST_HEADER_MISMATCH},
        HostCheckCase{"explicit_target_port_needs_host_port", "http://example.com:8080/", "example.com",
                      HOST_HEADER_MISMATCH},
        HostCheckCase{"other_name", "http://example.com/", "other.com", HOST_HEADER_MISMATCH},
        HostCheckCase{"no_host_field", "http://example.com/", std::nullopt, std::nullopt},
        HostCheckCase{"ip_against_name", "http://10.0.0.1/", "example.com", HOST_HEADER_MISMATCH},
        HostCheckCase{"localhost_against_loopback_ip", "http://localhost/", "127.0.0.1", HOST_HEADER_MISMATCH},
        HostCheckCase{"ipv6_with_port", "http://[::1]:8080/", "[::1]:8080", std::nullopt},
        HostCheckCase{"ipv6_other_spelling", "http://[::1]/", "[0:0:0:0:0:0:0:1]", std::nullopt},
        HostCheckCase{"mapped_ipv4_is_not_ipv4", "http://127.0.0.1/", "[::ffff:127.0.0.1]", HOST_HEADER_MISMATCH},
        HostCheckCase{"https_default_port", "https://example.com/", "example.com", std::nullopt},
        HostCheckCase{"unknown_scheme_without_port", "ftp://example.com/", "example.com", HOST_HEADER_MISMATCH},
        HostCheckCase{"port_not_decimal", "http://example.com/", "example.com:8o", INVALID_HOST_HEADER},
        HostCheckCase{"port_too_large", "http://example.com/", "example.com:65536", INVALID_HOST_HEADER},
        HostCheckCase{"not_utf8", "http://example.com/", "exa\xffmple.com", INVALID_HOST_HEADER},
        HostCheckCase{"empty", "http://example.com/", "", INVALID_HOST_HEADER},
        HostCheckCase{"user_info", "http://example.com/", "u@example.com", INVALID_HOST_HEADER},
        HostCheckCase{"encoded_host_compared_encoded", "http://127.0.0.%31/", "127.0.0.1", HOST_HEADER_MISMATCH}),
    [](const auto& info) { return std::string(info.param.name); });

// The scheme is lowercased while the host keeps its escape as written. "127.0.0.%31" is therefore
// a Name, not an IPv4 address. The rest keeps both query and fragment.
TEST(RequestTarget, AbsoluteFormKeepsTheEncodedHostAndEffectivePort) {
    auto target = parse_absolute_form("HTTP://127.0.0.%31:8080/a?b#c");
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->scheme, "http");
    EXPECT_EQ(target->authority.host, "127.0.0.%31");
    EXPECT_EQ(target->authority.kind, HostKind::Name);
    EXPECT_EQ(target->port, 8080);
    EXPECT_EQ(target->rest, "/a?b#c");

    // Brackets are stripped from the stored IPv6 host, and https with no port gets 443;
    // host_port() puts the brackets back before ":443".
    auto v6 = parse_absolute_form("https://[2001:db8::1]");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->authority.host, "2001:db8::1");
    EXPECT_EQ(v6->authority.kind, HostKind::Ipv6);
    EXPECT_EQ(v6->port, 443);
    EXPECT_EQ(v6->host_port(), "[2001:db8::1]:443");
}

// Refused in turn: origin form, asterisk, empty host, user info, a port above 65535, an unclosed
// bracket, IPv4 inside brackets, a space in the host, and a missing scheme.
TEST(RequestTarget, RefusesTargetsThatNameNoHost) {
    for (std::string_view bad : {"/path", "*", "http:///x", "http://u:p@host/", "http://host:99999/",
                                 "http://[::1/", "http://[127.0.0.1]/", "http://ho st/", "://x"}) {
        EXPECT_FALSE(parse_absolute_form(bad).has_value()) << bad;
    }
}

// CONNECT takes host:port with no scheme. A missing port becomes 443, an empty target is refused,
// and a non-numeric port is refused.
TEST(RequestTarget, ConnectTargets) {
    auto plain = parse_connect_target("example.com:443");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->scheme.has_value());
    EXPECT_EQ(plain->port, 443);
    auto v6 = parse_connect_target("[::1]:8443");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->authority.host, "::1");
    EXPECT_EQ(v6->port, 8443);
    // Dereferences without a has_value check, so a refusal here would be undefined rather than a
    // clean failure.
    EXPECT_EQ(parse_connect_target("example.com")->port, 443);
    EXPECT_FALSE(parse_connect_target("").has_value());
    EXPECT_FALSE(parse_connect_target("a:b").has_value());
}

// An absolute target is cut to path plus query with the fragment dropped, and a missing path
// becomes "/". An origin-form target, even one starting with "//", passes through unchanged.
// Refused: asterisk, authority form, user info, broken or short percent escapes, raw non-ASCII
// bytes, and spaces.
TEST(RequestTarget, UnixSocketTargetIsTheOriginForm) {
    struct Case {
        std::string_view target;
        std::optional<std::string_view> origin;  // none: refused
    };
    for (const auto& c : std::initializer_list<Case>{
             {"http://localhost/v1/containers?all=1#frag", "/v1/containers?all=1"},
             {"http://localhost", "/"},
             {"http://localhost?x=1", "/?x=1"},
             {"http://[::1]:8080/a%2Fb", "/a%2Fb"},
             {"/already/origin?q=a/b?c", "/already/origin?q=a/b?c"},
             {"//two/slashes", "//two/slashes"},
             {"*", std::nullopt},
             {"localhost:80", std::nullopt},
             {"http://u@localhost/", std::nullopt},
             {"/bad%zz", std::nullopt},
             {"/trailing%4", std::nullopt},
             {"/caf\xc3\xa9", std::nullopt},
             {"/a b", std::nullopt},
         }) {
        auto origin = unix_socket_request_target(c.target);
        if (c.origin) {
            ASSERT_TRUE(origin.has_value()) << c.target << ": " << origin.error().message();
            EXPECT_EQ(*origin, *c.origin) << c.target;
        } else {
            ASSERT_FALSE(origin.has_value()) << c.target;
            // Every refusal shares this message prefix, whatever the cause.
            EXPECT_TRUE(origin.error().message().starts_with("invalid unix socket request path: ")) << c.target;
        }
    }
}

// insert appends, so duplicate names and their order are kept; the hop-by-hop tests rely on two
// spellings of one name coexisting.
http::fields make_fields(std::vector<std::pair<std::string, std::string>> list) {
    http::fields fields;
    for (auto& [name, value] : list) fields.insert(name, value);
    return fields;
}

// Names come back in stored order and with their stored spelling, so an expectation checks both
// which fields survive and their order.
std::vector<std::string> names(const http::fields& fields) {
    std::vector<std::string> out;
    for (const auto& field : fields) out.emplace_back(field.name_string());
    return out;
}

// "X-Trace" listed in Connection removes both the "X-Trace" and "x-trace" fields, so the match
// ignores case. The fixed list also drops Keep-Alive, Proxy-Connection, Proxy-Authorization, TE,
// Trailer, Upgrade and Transfer-Encoding, leaving only Accept.
TEST(HopByHop, ConnectionNamedFieldsAndFixedListGo) {
    auto fields = make_fields({{"Connection", "close, X-Trace"},
                               {"X-Trace", "1"},
                               {"x-trace", "2"},
                               {"Keep-Alive", "5"},
                               {"Proxy-Connection", "keep-alive"},
                               {"Proxy-Authorization", "Basic abc"},
                               {"TE", "trailers"},
                               {"Trailer", "x"},
                               {"Upgrade", "h2c"},
                               {"Transfer-Encoding", "chunked"},
                               {"Accept", "*/*"}});
    remove_hop_by_hop_request_headers(fields);
    EXPECT_EQ(names(fields), std::vector<std::string>{"Accept"});
}

TEST(HopByHop, OddConnectionValues) {
    // Empty list items and the spaces around a token are skipped, so only "X-One" is named and
    // X-Two stays.
    auto blanks = make_fields({{"Connection", " , ,  X-One  ,, "}, {"X-One", "1"}, {"X-Two", "2"}});
    remove_hop_by_hop_request_headers(blanks);
    EXPECT_EQ(names(blanks), std::vector<std::string>{"X-Two"});

    // Two words name nothing; a value outside visible ASCII names nothing.
    auto spaced = make_fields({{"Connection", "X One"}, {"X", "1"}, {"One", "2"}});
    remove_hop_by_hop_request_headers(spaced);
    // Neither "X" nor "One" is removed, because the item "X One" is not taken as a list of names.
    EXPECT_EQ(names(spaced), (std::vector<std::string>{"X", "One"}));
    auto binary = make_fields({{"Connection", "X-One\x80"}, {"X-One", "1"}});
    remove_hop_by_hop_request_headers(binary);
    // The byte 0x80 spoils the whole value, so not even the "X-One" prefix is removed.
    EXPECT_EQ(names(binary), std::vector<std::string>{"X-One"});
}

// On responses, the Connection-named field, Proxy-Authenticate and Transfer-Encoding go, while TE
// survives; the response list thus differs from the request list.
TEST(HopByHop, ResponseFilterKeepsProxyAuthorizationLikeFieldsItDoesNotList) {
    auto fields = make_fields({{"Connection", "X-Ext"},
                               {"X-Ext", "1"},
                               {"Proxy-Authenticate", "Basic"},
                               {"Transfer-Encoding", "chunked"},
                               {"TE", "kept"},
                               {"Content-Type", "text/html"}});
    remove_hop_by_hop_response_headers(fields);
    EXPECT_EQ(names(fields), (std::vector<std::string>{"TE", "Content-Type"}));
}

// IPv4 prints as address:port, and IPv6 is bracketed with its scope suffix kept inside the
// brackets. An absent peer gives an absent label.
TEST(ClientAddr, FormatsPeers) {
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    EXPECT_EQ(client_addr(tcp::endpoint(make_address("127.0.0.1"), 5000)), "127.0.0.1:5000");
    EXPECT_EQ(client_addr(tcp::endpoint(make_address("::1"), 443)), "[::1]:443");
    EXPECT_EQ(client_addr(tcp::endpoint(make_address("fe80::1%1"), 80)), "[fe80::1%1]:80");
    EXPECT_EQ(client_addr(std::nullopt), std::nullopt);
}

// A bare block is a 403 whose JSON keys appear in a fixed order. Details append decision, source,
// protocol, port and a message, the allowlist message in this case.
TEST(Answers, JsonBlockedBodiesAndHeaders) {
    const auto bare = json_blocked("example", "not_allowed", std::nullopt);
    EXPECT_EQ(bare.result(), http::status::forbidden);
    EXPECT_EQ(bare.body(), R"({"status":"blocked","host":"example","reason":"not_allowed"})");
    EXPECT_EQ(bare["content-type"], "application/json");
    EXPECT_EQ(bare["x-proxy-error"], "blocked-by-allowlist");

    const auto detailed = json_blocked("example", "not_allowed",
                                       BlockDetails{PolicyVerdict::Ask, DecisionSource::Decider, RequestProtocol::Http, 80});
    EXPECT_EQ(detailed.body(),
              R"({"status":"blocked","host":"example","reason":"not_allowed","decision":"ask","source":"decider",)"
              R"("protocol":"http","port":80,"message":"Domain not in allowlist."})");

    const auto odd = json_blocked("a\"b\x01", "custom", BlockDetails{});
    EXPECT_EQ(odd["x-proxy-error"], "blocked-by-policy");
    EXPECT_NE(odd.body().find(R"("host":"a\"b\u0001")"), std::string::npos) << odd.body();
    EXPECT_NE(odd.body().find("Request blocked by network policy."), std::string::npos);
}

// The text variant maps reason "mitm_required" to a fixed sentence and a matching x-proxy-error
// value.
TEST(Answers, TextBlockedAndInternalError) {
    const auto blocked = blocked_text_with_details("mitm_required", BlockDetails{});
    EXPECT_EQ(blocked.result(), http::status::forbidden);
    EXPECT_EQ(blocked.body(), "MITM required for limited HTTPS.");
    EXPECT_EQ(blocked["x-proxy-error"], "blocked-by-mitm-required");

    // A 500 carries only "error". Neither the message argument nor the error chain reaches the
    // client, and no x-proxy-error header is set.
    const auto failed = internal_error("failed to read network mode", Error("inner").context("outer"));
    EXPECT_EQ(failed.result(), http::status::internal_server_error);
    EXPECT_EQ(failed.body(), "error");
    EXPECT_EQ(failed.count("x-proxy-error"), 0u);
}

}  // namespace
}  // namespace qv::network_proxy::http_proxy
