#include "path_uri/file_url.hpp"

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::file_url {
namespace {

nlohmann::json load_cases() {
    std::ifstream in(QV_PATH_URI_TESTDATA_DIR "/whatwg_file_urls.json");
    EXPECT_TRUE(in.good()) << "missing test data";
    return nlohmann::json::parse(in)["cases"];
}

// Hosts that need IDNA mapping: refused here rather than mapped.
const std::set<std::string> kRefusedInternationalHosts = {"file://h\u00e9st/x"};

// Every input of the generated table reads as a WHATWG parser reads it: the
// same refusals, and for file URLs the same serialisation, host and path.
TEST(FileUrlParse, MatchesTheGeneratedWhatwgTable) {
    auto cases = load_cases();
    ASSERT_GT(cases.size(), 100u);
    for (const auto& c : cases) {
        const std::string input = c["input"];
        SCOPED_TRACE("input: " + input);
        auto url = parse(input);
        if (c["failure"].get<bool>()) {
            EXPECT_FALSE(url.has_value()) << (url ? url->serialize() : "");
            continue;
        }
        if (kRefusedInternationalHosts.contains(input)) {
            ASSERT_FALSE(url.has_value());
            EXPECT_EQ(url.error(), UrlParseError::InvalidDomainName);
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url_parse_error_text(url.error());
        const std::string protocol = c["protocol"];
        EXPECT_EQ(url->scheme + ":", protocol);
        if (url->scheme != "file") continue;
        EXPECT_EQ(url->serialize(), c["href"].get<std::string>());
        EXPECT_EQ(url->host.value_or(""), c["host"].get<std::string>());
        EXPECT_EQ(url->path_text(), c["pathname"].get<std::string>());
        EXPECT_EQ(url->query && !url->query->empty() ? "?" + *url->query : "", c["search"].get<std::string>());
        EXPECT_EQ(url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "",
                  c["hash"].get<std::string>());
    }
}

TEST(FileUrlParse, RefusalsNameTheirCause) {
    struct Case {
        std::string input;
        UrlParseError error;
        std::string text;
    };
    const Case cases[] = {
        {"/x", UrlParseError::RelativeUrlWithoutBase, "relative URL without a base"},
        {"", UrlParseError::RelativeUrlWithoutBase, "relative URL without a base"},
        {"file://user@host/x", UrlParseError::InvalidDomainCharacter, "invalid domain character"},
        {"file://host:80/x", UrlParseError::InvalidDomainCharacter, "invalid domain character"},
        {"file://ho%2Fst/x", UrlParseError::InvalidDomainCharacter, "invalid domain character"},
        {"file://1.2.3.256/x", UrlParseError::InvalidIpv4Address, "invalid IPv4 address"},
        {"file://[1::2::3]/x", UrlParseError::InvalidIpv6Address, "invalid IPv6 address"},
        {"file://ho%FFst/x", UrlParseError::InvalidDomainName, "invalid international domain name"},
        {std::string("file:///a\xff"), UrlParseError::InvalidUtf8, "URL is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse(c.input);
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error(), c.error);
        EXPECT_EQ(url_parse_error_text(url.error()), c.text);
    }
}

TEST(FileUrlParse, PercentDecodeLeavesIncompleteEscapes) {
    EXPECT_EQ(percent_decode("a%62"), "ab");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
    EXPECT_EQ(percent_decode("%2F%2f"), "//");
}

}  // namespace
}  // namespace qv::file_url
