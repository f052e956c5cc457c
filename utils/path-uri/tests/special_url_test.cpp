/*
 * Checks parse_special_url_authority against a generated WHATWG table and against hand-picked
 * inputs. The table test expects refusal for failing cases and the listed international hosts, and
 * otherwise compares scheme, host, port and whether credentials are present. The second test
 * covers other schemes, empty text and bytes that are not UTF-8, then one uppercase wss input.
 */
#include "path_uri/url_host.hpp"

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace qv::url_host {
namespace {

nlohmann::json load_cases() { return path_uri_test::load_whatwg_table("cases", "whatwg_special_urls.json"); }

// Hosts that need the IDNA tables: refused here rather than mapped.
const std::set<std::string> kRefusedInternationalHosts = {"https://h\u00e9st/", "https://h%C3%A9st/"};

// Every authority of the generated table reads as a WHATWG parser reads it:
// the same refusals, scheme, host, port, and credentials present or not.
TEST(SpecialUrlAuthority, MatchesTheGeneratedWhatwgTable) {
    auto cases = load_cases();
    // A floor on the count keeps an empty or truncated table from passing vacuously.
    ASSERT_GT(cases.size(), 100u);
    for (const auto& c : cases) {
        const std::string input = c["input"];
        SCOPED_TRACE("input: " + input);
        auto authority = parse_special_url_authority(input);
        // International hosts are refused even where the table records success.
        if (c["failure"].get<bool>() || kRefusedInternationalHosts.contains(input)) {
            // The host is streamed only when the check fails, that is, when a value came back.
            EXPECT_FALSE(authority.has_value()) << authority->host;
            continue;
        }
        ASSERT_TRUE(authority.has_value());
        // The scheme is held without its colon, while the table's protocol has one: "https"
        // against "https:".
        EXPECT_EQ(authority->scheme + ":", c["protocol"].get<std::string>());
        EXPECT_EQ(authority->host, c["hostname"].get<std::string>());
        // An absent port matches the table's empty string.
        EXPECT_EQ(authority->port ? std::to_string(*authority->port) : "", c["port"].get<std::string>());
        // Only whether credentials are present is compared, not their text.
        EXPECT_EQ(authority->username.empty(), c["username"].get<std::string>().empty());
        EXPECT_EQ(authority->password.empty(), c["password"].get<std::string>().empty());
    }
}

TEST(SpecialUrlAuthority, OtherSchemesAndBadTextHaveNone) {
    for (std::string_view input : {"file:///x", "file://host/x", "urn:x", "mailto:a@b", "x:", "",
                                   "https://gw.example/\xff", "https://gw\xc3.example/"}) {
        EXPECT_FALSE(parse_special_url_authority(input).has_value()) << input;
    }
    auto ws = parse_special_url_authority("WSS://Gw.Example:443/x");
    ASSERT_TRUE(ws.has_value());
    EXPECT_EQ(ws->scheme, "wss");
    EXPECT_EQ(ws->host, "gw.example");
    // 443 is the default port of wss, so no port is kept.
    EXPECT_EQ(ws->port, std::nullopt);
}

}  // namespace
}  // namespace qv::url_host
