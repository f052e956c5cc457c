#include "path_uri/file_url.hpp"
#include "path_uri/path_uri.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qv::file_url {
namespace {

nlohmann::json load_cases() { return path_uri_test::load_whatwg_table("cases"); }

// Hosts that need IDNA mapping or checking: refused here rather than mapped
// (a valid "xn--" label cannot be told from an invalid one without the tables).
const std::set<std::string> kRefusedInternationalHosts = {"file://h\u00e9st/x", "file://xn--hst-bma/x"};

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

// Every table input that makes a path URI reads back as itself, converts back
// to a path that gives the same URI, and (with a depth) lies below its
// parent; joined onto a base it gives a URI that reads back as itself, and
// join_descendant never leaves the base.
TEST(PathUriOverTheTable, RoundTripsAndJoins) {
    const auto base = *PathUri::parse("file:///w/x");
    std::size_t uris = 0;
    for (const auto& c : load_cases()) {
        const std::string input = c["input"];
        SCOPED_TRACE("input: " + input);
        if (auto uri = PathUri::parse(input)) {
            ++uris;
            auto again = PathUri::parse(uri->as_str());
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->as_str(), uri->as_str());
            if (auto path = uri->to_abs_path()) {
                EXPECT_EQ(PathUri::from_abs_path(*path).to_abs_path()->as_path(), path->as_path());
            }
            // (Segments that decode to a separator nest nowhere.)
            auto parent = uri->parent();
            if (parent && uri->lexical_depth()) {
                EXPECT_TRUE(uri->starts_with(*parent));
            }
        }
        // The same texts as path pieces.
        for (const std::string& piece : {input, "/" + input, "a/" + input + "/b"}) {
            if (auto joined = base.join(piece)) {
                auto again = PathUri::parse(joined->as_str());
                ASSERT_TRUE(again.has_value()) << joined->as_str();
                EXPECT_EQ(again->as_str(), joined->as_str());
            }
            if (auto descendant = base.join_descendant(piece)) {
                EXPECT_TRUE(descendant->starts_with(base));
            }
        }
    }
    EXPECT_GT(uris, 50u);
}

}  // namespace
}  // namespace qv::file_url
