/*
 * Tests the proxy config's derived views and two path checks. Domain entries collapse to one per
 * exact-case name, kept at its first position with the highest permission seen, and domain_entries
 * answers nullopt rather than an empty list. Allowed Unix socket paths come out in path order.
 * ValidatedUnixSocketPath::parse and is_safe_for_authorization are checked against tables of
 * inputs and outcomes.
 */
#include "network_proxy/config.hpp"

#include <gtest/gtest.h>

#include "network_proxy/authorization_path.hpp"

namespace qv::network_proxy {
namespace {

using P = NetworkDomainPermission;

// Leaves every other config field at its default, so each test sets only the domain entries it
// needs.
NetworkProxyConfig with_entries(std::vector<NetworkDomainPermissionEntry> entries) {
    NetworkProxyConfig config;
    config.domains = NetworkDomainPermissions{std::move(entries)};
    return config;
}

TEST(DomainEntries, HighestPermissionAtFirstPosition) {
    // b.example shows Deny outranking a later Allow, c.example shows Allow outranking an earlier
    // None, and the two host spellings stay separate because names are compared case-sensitively.
    auto config = with_entries({{"a.example", P::Allow}, {"b.example", P::Deny}, {"b.example", P::Allow},
                                {"a.example", P::Allow}, {"c.example", P::None}, {"c.example", P::Allow},
                                {"Host.EXAMPLE", P::Allow}, {"host.example", P::Deny}});
    std::vector<NetworkDomainPermissionEntry> effective = {{"a.example", P::Allow},
                                                           {"b.example", P::Deny},
                                                           {"c.example", P::Allow},
                                                           {"Host.EXAMPLE", P::Allow},
                                                           {"host.example", P::Deny}};
    EXPECT_EQ(config.domains->effective_entries(), effective);
    EXPECT_EQ(config.domain_entries(P::Allow),
              (std::vector<std::string>{"a.example", "c.example", "Host.EXAMPLE"}));
    EXPECT_EQ(config.domain_entries(P::Deny), (std::vector<std::string>{"b.example", "host.example"}));
}

TEST(DomainEntries, AbsentRatherThanEmpty) {
    // Each of these gives nullopt: no domain list at all, no entry with the asked permission, and
    // an empty list.
    EXPECT_EQ(NetworkProxyConfig{}.domain_entries(P::Allow), std::nullopt);
    auto allow_only = with_entries({{"a.example", P::Allow}});
    EXPECT_EQ(allow_only.domain_entries(P::Deny), std::nullopt);
    EXPECT_EQ(with_entries({}).domain_entries(P::Allow), std::nullopt);
}

TEST(AllowUnixSockets, AllowedPathsInPathOrder) {
    NetworkProxyConfig config;
    EXPECT_TRUE(config.allow_unix_sockets().empty());
    // The entry marked None is dropped and the relative path is still returned, and a.sock comes
    // before b.sock whatever the order the entries were inserted in.
    config.unix_sockets = NetworkUnixSocketPermissions{{"/tmp/b.sock", NetworkUnixSocketPermission::Allow},
                                                       {"/tmp/a.sock", NetworkUnixSocketPermission::Allow},
                                                       {"/tmp/c.sock", NetworkUnixSocketPermission::None},
                                                       {"relative.sock", NetworkUnixSocketPermission::Allow}};
    EXPECT_EQ(config.allow_unix_sockets(), (std::vector<std::string>{"/tmp/a.sock", "/tmp/b.sock", "relative.sock"}));
}

TEST(ValidatedUnixSocketPath, ParseTable) {
    struct Case {
        std::string input;
        std::string expected;  // path, or the error's outermost message
        bool ok;
    };
    // Failures quote the input with its quotes and backslashes escaped. Successes are normalized:
    // .. removes the segment before it, and repeated slashes, . segments and a trailing slash drop
    // out.
    const Case cases[] = {
        {"relative.sock", "expected an absolute path, got \"relative.sock\"", false},
        {"", "expected an absolute path, got \"\"", false},
        {"~/x.sock", "expected an absolute path, got \"~/x.sock\"", false},
        {"a\"b\\c", "expected an absolute path, got \"a\\\"b\\\\c\"", false},
        {"/tmp/x/../y.sock", "/tmp/y.sock", true},
        {"/tmp//./z.sock/", "/tmp/z.sock", true},
    };
    for (const auto& c : cases) {
        auto parsed = ValidatedUnixSocketPath::parse(c.input);
        // ASSERT ends the loop on a wrong outcome, before path() or error() reads the alternative
        // the result does not hold.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.input;
        if (c.ok) {
            EXPECT_EQ(parsed->path().as_path(), c.expected);
        } else {
            EXPECT_EQ(parsed.error().message(), c.expected);
        }
    }
}

TEST(IsSafeForAuthorization, Table) {
    // Dot segments are refused whether literal or percent-encoded in either case, as are encoded
    // slash, backslash and percent, a raw backslash and malformed escapes. Three dots, a
    // leading-dot name, %41 and repeated slashes pass.
    const std::pair<std::string, bool> cases[] = {
        {"/api/repos/a", true}, {"/api/../admin", false}, {"/api/%2e%2E/admin", false}, {"/api/.%2e/x", false},
        {"/api/.../x", true},   {"/api/.hidden", true},   {"/a%2Fb", false},            {"/a%2fb", false},
        {"/a%5Cb", false},      {"/a%25b", false},        {"/a\\b", false},             {"/a%4", false},
        {"/a%zz", false},       {"/a%41", true},          {"//a///b/", true},           {"/", true},
        {"", true},             {"/.", false},            {"/x/%2e", false},            {"/a%", false},
        {"/%2e%2e%2e", true},   {"/caf\xc3\xa9", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_safe_for_authorization(path), expected) << path;
}

}  // namespace
}  // namespace qv::network_proxy
