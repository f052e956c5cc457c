/*
 * Table-driven checks of host text and IP-literal handling. They cover how normalize_host trims,
 * lower-cases, strips ports and brackets and decodes %25, and which texts parse_ip_literal accepts
 * and how they are rendered. They also cover the loopback, non-public and unspecified
 * classifications applied to parsed literals. Each table pairs an input with its expected result,
 * and each check streams the input into the failure message, so a failing row names itself.
 */
#include "network_proxy/policy.hpp"

#include <gtest/gtest.h>

#include "network_proxy/ip_address.hpp"

namespace qv::network_proxy {
namespace {

// One row of the normalize_host table: the raw host text and the text it must become.
struct TextCase {
    std::string input;
    std::string expected;
};

TEST(NormalizeHost, Table) {
    const TextCase cases[] = {
        {"  Host.EXAMPLE.  ", "host.example"},
        {"host.example:8080", "host.example"},
        {":443", ""},
        {"   ", ""},
        {"[::1]:8080", "::1"},
        {"[FE80::1%25EN0]:443", "fe80::1%en0"},
        {"[]", ""},
        {"[::1", "[::1"},
        {"FE80::1%25en0", "fe80::1%en0"},
        {"host%25x", "host%25x"},
        {"1.2.3.4%25x", "1.2.3.4%x"},
        {"1.2.3.4%25x%25y", "1.2.3.4%x%25y"},
        {"A:b:C", "a:b:c"},
        {"10.0.0.1.", "10.0.0.1"},
        {"host.example..", "host.example"},
        {".", ""},
        {"::0001", "::0001"},
        {"LOCALHOST.", "localhost"},
        {"\u00a0Host\u2003", "host"},  // Unicode white space is trimmed
        {"ÄRGER.example", "Ärger.example"},  // only ASCII letters change case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_host(c.input), c.expected) << "input: " << c.input;
    }
}

// Only a full dotted quad of decimal parts without leading zeros, and colon forms with at most one
// "::", are accepted. Shorthand such as "127.1", a bare integer, hex parts, a zone, brackets, a
// trailing dot or surrounding space give no literal.
TEST(IpLiteral, StrictParsing) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;  // none: not a literal
    };
    const Case cases[] = {
        {"8.8.8.8", "8.8.8.8"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
        {"256.1.1.1", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3", std::nullopt},
        {"127.1", std::nullopt},
        {"2130706433", std::nullopt},
        {"0x7f.1", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"::", "::"},
        {"::1", "::1"},
        {"::0001", "::1"},
        {"2001:4860:4860:0:0:0:0:8888", "2001:4860:4860::8888"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8::1:0:0:0:1", "2001:db8:0:1::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1::", "1::"},
        {"::ffff:8.8.8.8", "8.8.8.8"},
        {"::ffff:808:808", "8.8.8.8"},
        {"::8.8.8.8", "8.8.8.8"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        {"1::2::3", std::nullopt},
        {":1::", std::nullopt},
        {"1:::2", std::nullopt},
        {"12345::", std::nullopt},
        {"fe80::1%en0", std::nullopt},
        {"[::1]", std::nullopt},
        {"::ffff:1.2.3", std::nullopt},
        {"::1.2.3.4:5", std::nullopt},
        {"1:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ip_literal(c.text);
        // ASSERT rather than EXPECT: a row that parsed but expects no literal must stop here,
        // before *c.canonical would be read from an empty optional.
        ASSERT_EQ(parsed.has_value(), c.canonical.has_value()) << "text: " << c.text;
        if (parsed) {
            EXPECT_EQ(canonical_ip_text(*parsed), *c.canonical) << "text: " << c.text;
        }
    }
    // The explicit length of 8 puts a NUL byte after the quad inside the text. A parser that
    // stopped at the first NUL would see a valid address, so this row needs the length.
    EXPECT_FALSE(parse_ip_literal(std::string("1.2.3.4\0", 8)).has_value());
}

// to_string gives RFC 5952 text. The longest run of zero groups is compressed, and the first one
// wins between equal runs: "0:0:1:0:0:1:0:0" becomes "::1:0:0:1:0:0". Single zero groups stay, and
// mapped addresses keep their dotted tail.
TEST(IpLiteral, RendersRfc5952) {
    EXPECT_EQ(parse_ip_literal("::ffff:1.2.3.4")->to_string(), "::ffff:1.2.3.4");
    EXPECT_EQ(parse_ip_literal("0:0:1:0:0:1:0:0")->to_string(), "::1:0:0:1:0:0");
    EXPECT_EQ(parse_ip_literal("1:0:1:0:1:0:1:0")->to_string(), "1:0:1:0:1:0:1:0");
    EXPECT_EQ(parse_ip_literal("10.0.0.1")->to_string(), "10.0.0.1");
}

TEST(IsLoopbackHost, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"localhost", true},        {"LOCALHOST", false},        {"127.8.9.10", true},
        {"127.0.0.1", true},        {"::1", true},               {"::1%lo0", true},
        {"::ffff:127.0.0.1", false}, {"localhost%x", false},     {"128.0.0.1", false},
        {"127.1", false},           {"0:0:0:0:0:0:0:1", true},   {"localhost.example", false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(is_loopback_host(host), expected) << host;
}

TEST(IsNonPublicIp, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"100.64.0.1", true},    {"100.128.0.1", false},   {"100.63.255.255", false}, {"172.31.255.255", true},
        {"172.32.0.1", false},   {"172.15.255.255", false}, {"198.19.255.255", true},  {"198.20.0.1", false},
        {"198.17.255.255", false}, {"192.0.1.1", false},   {"192.0.0.9", true},       {"192.0.2.1", true},
        {"198.51.100.7", true},  {"203.0.113.1", true},    {"224.0.0.1", true},       {"239.255.255.255", true},
        {"240.0.0.1", true},     {"255.255.255.255", true}, {"0.0.0.0", true},        {"0.1.2.3", true},
        {"10.1.2.3", true},      {"127.0.0.1", true},      {"169.254.169.254", true}, {"192.168.0.7", true},
        {"8.8.8.8", false},      {"1.1.1.1", false},       {"::ffff:10.1.2.3", true}, {"::10.1.2.3", true},
        {"::ffff:1.1.1.1", false}, {"::ffff:7f00:1", true}, {"fec0::1", false},       {"fe80::1", true},
        {"febf::1", true},       {"fd00::1", true},        {"fc00::1", true},         {"ff02::1", true},
        {"::", true},            {"::1", true},            {"2001:db8::1", false},    {"64:ff9b::a00:1", false},
        {"2001:4860:4860::8888", false},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_ip_literal(text);
        // Every row must parse, and the ASSERT keeps *parsed from being read when one does not.
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(is_non_public_ip(*parsed), expected) << text;
    }
}

// Only all-zero addresses count, including their mapped and compatible spellings. "::ffff:0:0:0"
// is a different address and is not unspecified.
TEST(IsUnspecifiedIp, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"0.0.0.0", true},        {"::", true},              {"0:0:0:0:0:0:0:0", true}, {"::0.0.0.0", true},
        {"::ffff:0.0.0.0", true}, {"::ffff:0:0", true},      {"0.0.0.1", false},        {"0.1.0.0", false},
        {"::1", false},           {"::ffff:0.0.0.1", false}, {"::ffff:0:0:0", false},   {"127.0.0.1", false},
        {"64:ff9b::", false},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_ip_literal(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(is_unspecified_ip(*parsed), expected) << text;
    }
}

TEST(UnscopedIpLiteral, OnlyForIpLiteralsBeforeThePercent) {
    // A scoped literal loses its zone. Text with no percent sign, or whose part before it is no IP
    // literal, gives nullopt.
    EXPECT_EQ(unscoped_ip_literal("fe80::1%en0"), "fe80::1");
    EXPECT_EQ(unscoped_ip_literal("a%b"), std::nullopt);
    EXPECT_EQ(unscoped_ip_literal("fe80::1"), std::nullopt);
}

}  // namespace
}  // namespace qv::network_proxy
