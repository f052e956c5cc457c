#include <gtest/gtest.h>

#include "credential_broker/base64.hpp"
#include "network_proxy/credential_providers.hpp"

namespace qv::network_proxy {
namespace {

namespace github = providers::github;
namespace zorvan = providers::zorvan;
using Binding = CredentialHostBinding;

// Letters and digits, varied so that a dummy equal to it by chance is unthinkable.
std::string alnum_text(std::size_t length, std::size_t start = 0) {
    static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += chars[(start + i * 7) % chars.size()];
    return out;
}

bool is_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

struct DummyShapeCase {
    std::string name;
    std::string real;
    std::string (*dummy_value)(std::string_view);
    std::string prefix;
    std::size_t length;
};

class DummyShapes : public ::testing::Test {
protected:
    void SetUp() override { seed_dummy_generator(7); }
};

TEST_F(DummyShapes, KeepPrefixSeparatorsAndLengthAndRandomiseTheRest) {
    const std::string fine_grained = "github_pat_" + alnum_text(22) + "_" + alnum_text(59, 3);
    ASSERT_EQ(fine_grained.size(), 93u);
    const std::string zorvan_project = "zv-proj-" + alnum_text(48);
    const std::string zorvan_late_hyphen = "zv-" + alnum_text(45) + "-xy";
    const DummyShapeCase cases[] = {
        {"classic personal token", "ghp_" + alnum_text(36), &github::dummy_value, "ghp_", 40},
        {"fine-grained token", fine_grained, &github::dummy_value, "github_pat_", 93},
        {"OAuth token", "gho_" + alnum_text(36), &github::dummy_value, "gho_", 40},
        {"user-to-server token", "ghu_" + alnum_text(36), &github::dummy_value, "ghu_", 40},
        {"server-to-server token", "ghs_" + alnum_text(36), &github::dummy_value, "ghs_", 40},
        {"refresh token padded", "ghr_" + alnum_text(10), &github::dummy_value, "ghr_", 40},
        {"hex token without prefix", "0123456789abcdef0123456789abcdef01234567", &github::dummy_value, "ghp_", 40},
        {"shorter than a prefix", "gh", &github::dummy_value, "ghp_", 40},
        {"fine-grained prefix cut short", "github_pa", &github::dummy_value, "ghp_", 40},
        {"separators kept", "ghp_ab-cd.ef_gh" + alnum_text(30), &github::dummy_value, "ghp_", 45},
        {"zorvan project key", zorvan_project, &zorvan::dummy_value, "zv-proj-", 56},
        {"zorvan key without project", "zv-" + alnum_text(48), &zorvan::dummy_value, "zv-", 51},
        // Sixteen characters always follow the prefix, past the minimum length.
        {"zorvan key with late hyphen", zorvan_late_hyphen, &zorvan::dummy_value, "zv-" + alnum_text(45) + "-", 65},
        {"foreign key", "sk-" + alnum_text(20), &zorvan::dummy_value, "zv-", 51},
        {"bare zorvan prefix", "zv-", &zorvan::dummy_value, "zv-", 51},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dummy = c.dummy_value(c.real);
        EXPECT_EQ(dummy.size(), c.length);
        EXPECT_TRUE(dummy.starts_with(c.prefix)) << dummy;
        EXPECT_NE(dummy, c.real);
        for (std::size_t i = c.prefix.size(); i < dummy.size(); ++i) {
            if (i < c.real.size() && !is_alnum(c.real[i])) {
                EXPECT_EQ(dummy[i], c.real[i]) << "position " << i;
            } else {
                EXPECT_TRUE(is_alnum(dummy[i])) << "position " << i;
            }
        }
    }
}

TEST_F(DummyShapes, FineGrainedTokenKeepsItsUnderscorePositions) {
    const std::string real = "github_pat_" + alnum_text(22) + "_" + alnum_text(59, 5);
    const std::string dummy = github::dummy_value(real);
    ASSERT_EQ(dummy.size(), 93u);
    EXPECT_EQ(dummy.find('_', 11), 33u);
    EXPECT_EQ(dummy.find('_', 34), std::string::npos);
}

TEST_F(DummyShapes, NonAsciiKeptBytesBecomeLatin1Characters) {
    // Two bytes of "é" at kept positions: each is written as U+0080..U+00FF.
    const std::string real = "zv-proj-\xC3\xA9" + alnum_text(46);
    const std::string dummy = zorvan::dummy_value(real);
    EXPECT_EQ(dummy.substr(0, 12), "zv-proj-\xC3\x83\xC2\xA9");
    EXPECT_EQ(dummy.size(), real.size() + 2);
}

TEST_F(DummyShapes, SeedingTheGeneratorReproducesTheDraws) {
    const std::string real = "ghp_" + alnum_text(36);
    seed_dummy_generator(42);
    const std::string first = github::dummy_value(real);
    const std::string second = github::dummy_value(real);
    seed_dummy_generator(42);
    EXPECT_EQ(github::dummy_value(real), first);
    EXPECT_NE(second, first);
}

TEST(ShapedDummyValue, IsAtLeastSixteenCharactersPastThePrefix) {
    const std::string dummy = shaped_dummy_value("", "a-very-long-prefix-", 4);
    EXPECT_EQ(dummy.size(), 19u + 16u);
    EXPECT_TRUE(dummy.starts_with("a-very-long-prefix-"));
}

TEST(ShapedDummyValue, WithNothingRandomThePrefixReplacesTheStartOnly) {
    EXPECT_EQ(shaped_dummy_value("xyz_" + std::string(36, '-'), "ghp_", 40), "ghp_" + std::string(36, '-'));
}

TEST(CredentialHostBinding, MatchesNormalisedHostsByteForByte) {
    const Binding cloud = *github::github_cloud_binding({}, std::nullopt);
    const Binding exact = Binding::Exact{"git.example.corp"};
    const Binding list = Binding::List{{"api.zorvan.com", "gw.example"}};
    struct Case {
        const Binding* binding;
        std::string host;
        bool matches;
    };
    const Case cases[] = {
        {&cloud, "api.github.com", true},
        {&cloud, "github.com", true},
        {&cloud, "uploads.github.com", true},
        {&cloud, "octo.ghe.com", true},
        {&cloud, "a.b.ghe.com", true},
        {&cloud, "ghe.com", false},
        {&cloud, "API.github.com", false},
        {&cloud, "gist.github.com", false},
        {&cloud, "evilgithub.com", false},
        {&cloud, "", false},
        {&exact, "git.example.corp", true},
        {&exact, "example.corp", false},
        {&list, "api.zorvan.com", true},
        {&list, "gw.example", true},
        {&list, "other.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.binding->matches_host(c.host), c.matches) << c.host;
    }
}

TEST(CredentialHostBinding, EqualityComparesVariantAndContents) {
    EXPECT_EQ(*github::github_cloud_binding({}, std::nullopt), *github::github_cloud_binding({}, "x"));
    EXPECT_EQ(Binding(Binding::Exact{"a"}), Binding(Binding::Exact{"a"}));
    EXPECT_NE(Binding(Binding::Exact{"a"}), Binding(Binding::List{{"a"}}));
    EXPECT_NE(Binding(Binding::List{{"a", "b"}}), Binding(Binding::List{{"b", "a"}}));
}

TEST(GithubEnterpriseBinding, UsesTheConfiguredHostUnlessItIsGithubCloud) {
    struct Case {
        std::optional<std::string> gh_host;
        std::optional<Binding> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"github.com", std::nullopt},
        {"API.GITHUB.COM.", std::nullopt},
        {"uploads.github.com", std::nullopt},
        {"acme.ghe.com", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"Git.Example.Corp:8443", Binding::Exact{"git.example.corp"}},
        {"[fd00::1]:443", Binding::Exact{"fd00::1"}},
        {"ghe.com", Binding::Exact{"ghe.com"}},
    };
    for (const auto& c : cases) {
        EnvironmentMap env{{"GH_TOKEN", "x"}};
        if (c.gh_host) env["GH_HOST"] = *c.gh_host;
        EXPECT_EQ(github::github_enterprise_binding(env, "extra.example"), c.expected) << c.gh_host.value_or("<absent>");
    }
}

TEST(ZorvanHostBinding, AddsTheExtraHostAndAnHttpsBaseUrlHostInOrder) {
    struct Case {
        std::optional<std::string> extra;
        std::optional<std::string> base_url;
        Binding expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, Binding::Exact{"api.zorvan.com"}},
        {"api.zorvan.com", std::nullopt, Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://api.zorvan.com/v1", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "http://proxy.example/v1", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://user@proxy.example/v1", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://:secret@proxy.example/v1", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://user:secret@proxy.example/v1", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "proxy.example", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "not a url", Binding::Exact{"api.zorvan.com"}},
        // Hosts as URLs read them: any slashes after the scheme, IPv4 and IPv6
        // in their canonical forms, names that end in a number refused.
        {std::nullopt, "https:///v1", Binding::List{{"api.zorvan.com", "v1"}}},
        {std::nullopt, "https:", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https:gw.example", Binding::List{{"api.zorvan.com", "gw.example"}}},
        {std::nullopt, "https:/gw.example", Binding::List{{"api.zorvan.com", "gw.example"}}},
        {std::nullopt, "https:///gw.example", Binding::List{{"api.zorvan.com", "gw.example"}}},
        {std::nullopt, "https:\\\\gw.example/v1", Binding::List{{"api.zorvan.com", "gw.example"}}},
        {std::nullopt, "https://0x7f.1/", Binding::List{{"api.zorvan.com", "127.0.0.1"}}},
        {std::nullopt, "https://[0:0::1]/", Binding::List{{"api.zorvan.com", "::1"}}},
        {std::nullopt, "https://foo.0x10/", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://xn--gw-example/", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://evil.example\\@gw.example/", Binding::List{{"api.zorvan.com", "evil.example"}}},
        {std::nullopt, "https://bad host/v1", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://proxy.example:65536/", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://proxy.example:000000443/", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        {std::nullopt, "https://proxy.example:99999/", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://[::1]:x/", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://proxy.example:x/", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://proxy.example:65535/", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        {std::nullopt, "https://proxy.example:/", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        {std::nullopt, "https://pro%78y.example/", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        {std::nullopt, "https://pro%2Fxy.example/", Binding::Exact{"api.zorvan.com"}},
        {std::nullopt, "https://Proxy.Example:8443/v1", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        {std::nullopt, "HTTPS://proxy.example", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        {std::nullopt, "  https://proxy.example/\n", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        {std::nullopt, "https://@proxy.example/", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        {std::nullopt, "https://[::1]:8443/", Binding::List{{"api.zorvan.com", "::1"}}},
        {std::nullopt, "https://10.0.0.7/", Binding::List{{"api.zorvan.com", "10.0.0.7"}}},
        {"gw.example", std::nullopt, Binding::List{{"api.zorvan.com", "gw.example"}}},
        {"gw.example", "https://proxy.example", Binding::List{{"api.zorvan.com", "gw.example", "proxy.example"}}},
        {"proxy.example", "https://proxy.example", Binding::List{{"api.zorvan.com", "proxy.example"}}},
        // The extra host is taken as configured, not normalised.
        {"GW.example", std::nullopt, Binding::List{{"api.zorvan.com", "GW.example"}}},
    };
    for (const auto& c : cases) {
        EnvironmentMap env;
        if (c.base_url) env["ZORVAN_BASE_URL"] = *c.base_url;
        EXPECT_EQ(zorvan::host_binding(env, c.extra), c.expected)
            << c.extra.value_or("<none>") << " " << c.base_url.value_or("<none>");
    }
}

TEST(RequestHeaderValue, RefusesControlBytesButTab) {
    struct Case {
        std::string real;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"abc", "Bearer abc"},
        {"a\tb", "Bearer a\tb"},
        {"caf\xC3\xA9", "Bearer caf\xC3\xA9"},
        {"a\nb", std::nullopt},
        {"a\rb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"a\x1f", std::nullopt},
        {"a\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(providers::request_header_value(c.real), c.expected);
    }
}

TEST(HeaderList, LooksUpWithoutCaseAndSetReplacesEveryValue) {
    HeaderList headers{{"Accept", "*/*"}, {"Authorization", "one"}, {"x", "y"}, {"AUTHORIZATION", "two"}};
    EXPECT_EQ(headers.first_value("authorization"), "one");
    providers::insert_request_header(headers, "Bearer real");
    EXPECT_EQ(headers.values("Authorization"), std::vector<std::string>{"Bearer real"});
    EXPECT_EQ(headers.fields().size(), 3u);
    EXPECT_EQ(headers.fields()[1].second, "Bearer real");

    HeaderList empty;
    providers::insert_request_header(empty, "Bearer real");
    EXPECT_EQ(empty.fields(), (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer real"}}));
}

std::string b64(std::string_view text) { return base64::encode(text); }

struct TranslateCase {
    std::string name;
    std::optional<std::string> authorization;
    std::optional<std::string> expected;
};

TEST(GithubTranslation, RewritesTokenBearerAndBasicCredentials) {
    const std::string dummy = "ghp_" + alnum_text(36, 1);
    const std::string real = "ghp_" + alnum_text(36, 2);
    const std::string padded = b64(dummy + ":xy");
    ASSERT_TRUE(padded.ends_with("="));
    const TranslateCase cases[] = {
        {"token", "token " + dummy, "token " + real},
        {"bearer as written", "Bearer " + dummy, "Bearer " + real},
        {"upper-case scheme", "TOKEN " + dummy, "TOKEN " + real},
        {"extra blanks", "bearer  " + dummy + " \t", "bearer " + real},
        {"longer credential", "token " + dummy + "x", std::nullopt},
        {"other credential", "token " + real, std::nullopt},
        {"basic user", "Basic " + b64(dummy + ":x-oauth"), "Basic " + b64(real + ":x-oauth")},
        {"basic password", "basic " + b64("user:" + dummy), "basic " + b64("user:" + real)},
        {"basic both", "Basic " + b64(dummy + ":" + dummy), "Basic " + b64(real + ":" + dummy)},
        {"basic empty password", "Basic " + b64(dummy + ":"), "Basic " + b64(real + ":")},
        {"basic without colon", "Basic " + b64(dummy), std::nullopt},
        {"basic without padding", "Basic " + padded.substr(0, padded.find('=')), std::nullopt},
        {"basic not base64", "Basic " + dummy, std::nullopt},
        {"basic other user", "Basic " + b64("user:pass"), std::nullopt},
        {"digest", "Digest " + dummy, std::nullopt},
        {"no space", "token" + dummy, std::nullopt},
        {"bare dummy", dummy, std::nullopt},
        {"byte above 126", "token " + dummy + "\x80", std::nullopt},
        {"line break", "token " + dummy + "\n", std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        HeaderList headers{{"host", "api.github.com"}};
        if (c.authorization) headers.append("Authorization", *c.authorization);
        EXPECT_EQ(github::translate_request_header(headers, dummy, real), c.expected) << c.name;
    }
}

TEST(GithubTranslation, OnlyTheFirstAuthorizationValueCounts) {
    const HeaderList headers{{"authorization", "token other"}, {"authorization", "token dummy"}};
    EXPECT_EQ(github::translate_request_header(headers, "dummy", "real"), std::nullopt);
}

TEST(GithubTranslation, RefusesAResultThatIsNotAValidHeaderValue) {
    const HeaderList headers{{"authorization", "token dummy"}};
    EXPECT_EQ(github::translate_request_header(headers, "dummy", "real\r\nx-injected: 1"), std::nullopt);
    // Inside Basic credentials the same bytes are encoded and harmless.
    const HeaderList basic{{"authorization", "Basic " + b64("dummy:x")}};
    EXPECT_EQ(github::translate_request_header(basic, "dummy", "re\nal"), "Basic " + b64("re\nal:x"));
}

TEST(ZorvanTranslation, FindsTheDummyAnywhereAndAnswersABearerValue) {
    const std::string dummy = "zv-" + alnum_text(48, 1);
    const std::string real = "zv-" + alnum_text(48, 2);
    const TranslateCase cases[] = {
        {"bearer", "Bearer " + dummy, "Bearer " + real},
        {"any scheme", "X " + dummy + " Y", "Bearer " + real},
        {"tab", "Bearer\t" + dummy, "Bearer " + real},
        {"without the dummy", "Bearer " + real, std::nullopt},
        {"byte above 126", "Bearer " + dummy + " \xC3\xA9", std::nullopt},
        {"delete byte", "Bearer " + dummy + "\x7f", std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        HeaderList headers;
        if (c.authorization) headers.append("authorization", *c.authorization);
        EXPECT_EQ(zorvan::translate_request_header(headers, dummy, real), c.expected) << c.name;
    }
}

TEST(ProviderTables, ListVariablesInTableOrder) {
    const auto tables = credential_providers();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0], &github::PROVIDER);
    EXPECT_EQ(tables[1], &zorvan::PROVIDER);
    EXPECT_EQ(github::PROVIDER.kind, CredentialProviderKind::GitHub);
    EXPECT_EQ(zorvan::PROVIDER.kind, CredentialProviderKind::Zorvan);
    std::vector<std::string> secret_vars;
    std::vector<std::string> config_vars;
    for (const CredentialProvider* provider : tables) {
        for (const auto& spec : provider->specs) {
            secret_vars.insert(secret_vars.end(), spec.secret_vars.begin(), spec.secret_vars.end());
            config_vars.insert(config_vars.end(), spec.config_vars.begin(), spec.config_vars.end());
        }
    }
    EXPECT_EQ(secret_vars, (std::vector<std::string>{"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN",
                                                     "GITHUB_ENTERPRISE_TOKEN", "ZORVAN_API_KEY"}));
    EXPECT_EQ(config_vars, (std::vector<std::string>{"GH_HOST", "ZORVAN_BASE_URL"}));
}

}  // namespace
}  // namespace qv::network_proxy
