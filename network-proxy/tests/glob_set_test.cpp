#include "network_proxy/glob_set.hpp"

#include <gtest/gtest.h>

namespace qv::network_proxy {
namespace {

TEST(GlobSet, MatchesWholeNormalisedHosts) {
    struct Case {
        std::vector<std::string> patterns;
        std::string host;
        bool expected;
    };
    const Case cases[] = {
        {{"example.com"}, "example.com", true},
        {{"Example.COM."}, "example.com", true},
        {{"example.com"}, "www.example.com", false},
        {{"example.com"}, "example.com.evil", false},
        {{"*.example.com"}, "api.example.com", true},
        {{"*.example.com"}, "a.b.example.com", true},
        {{"*.example.com"}, "example.com", false},
        {{"*.example.com"}, "evilexample.com", false},
        {{"**.example.com"}, "a.example.com", true},
        {{"*"}, "anything.at.all", true},
        {{"a?.example"}, "ab.example", true},
        {{"a?.example"}, "a.example", false},
        {{"a?.example"}, "abc.example", false},
        {{"api.*.example"}, "api.eu.example", true},
        {{"api.*.example"}, "api.example", false},
        {{"*github*"}, "raw.githubusercontent.com", true},
        {{"*a"}, "*ba", true},
        {{"[::1]"}, "::1", true},
        {{"  spaced.example  "}, "spaced.example", true},
        {{}, "example.com", false},
        {{"one.example", "*.two.example"}, "x.two.example", true},
    };
    for (const auto& c : cases) {
        GlobSet set = GlobSet::compile(c.patterns);
        EXPECT_EQ(set.matches(c.host), c.expected) << "host " << c.host << " pattern " << (c.patterns.empty() ? "" : c.patterns[0]);
    }
}

TEST(GlobSet, IpSpellingsOnlyWhenAsked) {
    struct Case {
        std::string pattern;
        std::string host;
        bool plain;         // matches()
        bool any_spelling;  // matches_any_spelling() on a set compiled for spellings
    };
    const Case cases[] = {
        {"8.8.8.8", "::ffff:8.8.8.8", false, true},
        {"8.8.8.8", "::ffff:808:808", false, true},
        {"8.8.8.8", "::8.8.8.8", false, true},
        {"::ffff:8.8.8.8", "8.8.8.8", false, true},
        {"2001:4860:4860::8888", "2001:4860:4860:0:0:0:0:8888", false, true},
        {"2001:4860:4860:0:0:0:0:8888", "2001:4860:4860::8888", false, true},
        {"2001:4860:4860:0:0:0:0:8888", "2001:4860:4860:0::8888", false, true},
        {"8.8.8.8", "8.8.4.4", false, false},
        {"8.8.8.8", "8.8.8.8", true, true},
    };
    for (const auto& c : cases) {
        GlobSet plain = GlobSet::compile({c.pattern});
        GlobSet spellings = GlobSet::compile({c.pattern}, true);
        EXPECT_EQ(plain.matches(c.host), c.plain) << c.pattern << " vs " << c.host;
        EXPECT_EQ(spellings.matches_any_spelling(c.host), c.any_spelling) << c.pattern << " vs " << c.host;
    }
}

TEST(GlobMatches, Backtracking) {
    EXPECT_TRUE(glob_matches("*.*.c", "a.b.c"));
    EXPECT_TRUE(glob_matches("a*b*c", "aXbYbZc"));
    EXPECT_FALSE(glob_matches("a*b*c", "aXbYbZ"));
    EXPECT_TRUE(glob_matches("", ""));
    EXPECT_FALSE(glob_matches("", "a"));
    EXPECT_TRUE(glob_matches("*", ""));
}

}  // namespace
}  // namespace qv::network_proxy
