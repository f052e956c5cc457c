/*
 * These tests drive a credential broker that swaps real secrets in a child process's environment
 * for look-alike dummies and swaps the dummies back into the authorization header of outgoing
 * requests to the hosts each secret is bound to. virtualize_child_env registers secrets, rewrites
 * values, sets the active marker and writes the brokered list. discover_parent_credentials only
 * registers parent secrets that the child carries under other names, so it must run before
 * virtualize_child_env to affect the rewrite. inject_request_headers and host_requires_mitm read
 * the registered records. configure can clear some or all of those records.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "credential_broker/base64.hpp"
#include "network_proxy/credential_broker.hpp"

namespace qv::network_proxy {
namespace {

// Marker variables the broker writes into a prepared child: ACTIVE is set to "1" whenever an
// enabled broker prepares an environment, and BROKERED holds a JSON array of [variable, dummy]
// pairs.
constexpr std::string_view ACTIVE = CREDENTIAL_BROKER_ACTIVE_ENV;
constexpr std::string_view BROKERED = BROKERED_CREDENTIALS_ENV;

// Steps through the 62 characters seven at a time; 7 and 62 share no factor, so up to 62
// characters never repeat. For example alnum(3) is "aho" and alnum(2, 1) is "bi", so each start
// value gives a distinct secret.
std::string alnum(std::size_t length, std::size_t start = 0) {
    static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += chars[(start + i * 7) % chars.size()];
    return out;
}

// A GitHub-shaped token is 4 + 36 = 40 bytes and a zv- key is 8 + 48 = 56 bytes, both long enough
// to be found inside other values.
std::string gh_token(std::size_t variant) { return "ghp_" + alnum(36, variant); }
std::string zv_key(std::size_t variant) { return "zv-proj-" + alnum(48, variant); }

// The "<absent>" sentinel lets tests tell a removed variable apart from one set to an empty
// string.
std::string get(const EnvironmentMap& env, std::string_view name) {
    const auto found = env.find(std::string(name));
    return found == env.end() ? "<absent>" : found->second;
}

// The authorization value a request ends up with after injection.
std::optional<std::string> inject(const CredentialBroker& broker, std::string_view host, std::string authorization) {
    // The host is passed both as a header and as the argument. Reading back the first
    // authorization value shows the result, and an unchanged value means nothing was injected.
    HeaderList headers{{"host", std::string(host)}, {"authorization", std::move(authorization)}};
    broker.inject_request_headers(host, headers);
    return headers.first_value("authorization");
}

// Every test gets a fresh broker, enabled with no extra host and a fixed dummy seed so dummies are
// reproducible.
class CredentialBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        seed_dummy_generator(1234);
        broker.configure({.enabled = true, .extra_host = std::nullopt});
    }

    // A default-constructed broker is disabled, as the tests on disabled brokers below rely on.
    CredentialBroker broker;
};

TEST_F(CredentialBrokerTest, OneSecretUnderTwoVariablesGetsTwoDummiesThatBothMapBack) {
    const std::string real = gh_token(1);
    // The same real secret under two names must get two distinct dummies that both map back, while
    // PATH, which holds no secret, is left untouched.
    EnvironmentMap child{{"GH_TOKEN", real}, {"GITHUB_TOKEN", real}, {"PATH", "/usr/bin"}};
    broker.virtualize_child_env(child);

    const std::string first = get(child, "GH_TOKEN");
    const std::string second = get(child, "GITHUB_TOKEN");
    EXPECT_NE(first, real);
    EXPECT_NE(second, real);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with("ghp_"));
    EXPECT_EQ(first.size(), 40u);
    EXPECT_EQ(get(child, "PATH"), "/usr/bin");
    EXPECT_EQ(get(child, ACTIVE), "1");
    // The list is JSON with one [name, dummy] pair for each registered variable. Here GH_TOKEN
    // comes before GITHUB_TOKEN.
    EXPECT_EQ(get(child, BROKERED), R"([["GH_TOKEN",")" + first + R"("],["GITHUB_TOKEN",")" + second + R"("]])");

    // Only the dummy is swapped; the scheme word, "token" or "Bearer", stays as sent.
    EXPECT_EQ(inject(broker, "api.github.com", "token " + first), "token " + real);
    EXPECT_EQ(inject(broker, "api.github.com", "Bearer " + second), "Bearer " + real);
    // For Basic credentials the dummy sits inside the base64 user:password pair, so the broker
    // must decode it, swap the dummy and re-encode it.
    EXPECT_EQ(inject(broker, "github.com", "Basic " + base64::encode("x-access-token:" + second)),
              "Basic " + base64::encode("x-access-token:" + real));
}

TEST_F(CredentialBrokerTest, RecordsTheTrimmedSecret) {
    const std::string real = gh_token(2);
    // The child value has surrounding blanks and a newline, yet the dummy is 40 bytes and
    // injection yields the bare token, so the trimmed secret is what gets recorded.
    EnvironmentMap child{{"GH_TOKEN", "  " + real + "\t\n"}};
    broker.virtualize_child_env(child);
    const std::string dummy = get(child, "GH_TOKEN");
    EXPECT_EQ(dummy.size(), 40u);
    EXPECT_EQ(inject(broker, "api.github.com", "token " + dummy), "token " + real);
}

TEST_F(CredentialBrokerTest, ReplacesLongSecretsInsideOtherValuesAndShortOnesOnlyWhole) {
    const std::string real = gh_token(3);
    const std::string short_key = "zv-short";  // under sixteen bytes
    EnvironmentMap child{
        {"GH_TOKEN", real},
        {"GIT_URL", "https://x-access-token:" + real + "@github.com/o/r.git?again=" + real},
        {"ZORVAN_API_KEY", short_key},
        {"KEY_COPY", short_key},
        {"KEY_URL", "https://api.zorvan.com/?k=" + short_key},
    };
    broker.virtualize_child_env(child);
    const std::string dummy = get(child, "GH_TOKEN");
    const std::string key_dummy = get(child, "ZORVAN_API_KEY");
    // A 40-byte secret is replaced at every place it occurs inside another value, both occurrences
    // here.
    EXPECT_EQ(get(child, "GIT_URL"), "https://x-access-token:" + dummy + "@github.com/o/r.git?again=" + dummy);
    EXPECT_EQ(get(child, "KEY_COPY"), key_dummy);
    // The short key is replaced where a whole value equals it (KEY_COPY) but not inside a longer
    // value, where it could match by accident.
    EXPECT_EQ(get(child, "KEY_URL"), "https://api.zorvan.com/?k=" + short_key);
    // Copies are rewritten but not listed; only variables that registered a secret appear.
    EXPECT_EQ(get(child, BROKERED),
              R"([["GH_TOKEN",")" + dummy + R"("],["ZORVAN_API_KEY",")" + key_dummy + R"("]])");
}

TEST_F(CredentialBrokerTest, ReplacesLongerSecretsBeforeShorterOnesTheyContain) {
    // The GitHub token is registered first but is contained in the zorvan key;
    // replacing it first would leave the key unrecognisable in other values.
    const std::string token = "ghp_" + alnum(14);
    // The token is 4 + 14 = 18 bytes and the key is 3 + 18 + 30 = 51 bytes with the whole token
    // inside it.
    const std::string key = "zv-" + token + alnum(30, 9);
    EnvironmentMap child{{"GH_TOKEN", token}, {"ZORVAN_API_KEY", key}, {"BLOB", "a " + key + " b"}};
    broker.virtualize_child_env(child);
    // BLOB must carry the key's dummy intact, which only holds if the 51-byte key is replaced
    // before the 18-byte token.
    EXPECT_EQ(get(child, "BLOB"), "a " + get(child, "ZORVAN_API_KEY") + " b");
}

TEST_F(CredentialBrokerTest, RegistersParentSecretsThatTheChildCarriesUnderOtherNames) {
    const std::string key = zv_key(4);
    // The parent key is padded with blanks and still matches SOME_KEY after trimming. "ghp_short"
    // is 9 bytes and appears in the child only inside NOTE.
    const EnvironmentMap parent{{"ZORVAN_API_KEY", " " + key + " "}, {"GH_TOKEN", "ghp_short"}};
    EnvironmentMap child{{"SOME_KEY", key}, {"NOTE", "token ghp_short inside"}};
    broker.discover_parent_credentials(parent, child);
    // Discovery alone changes nothing in the child.
    EXPECT_EQ(get(child, "SOME_KEY"), key);
    // Registering the discovered key binds its host, so that host now needs interception.
    EXPECT_TRUE(broker.host_requires_mitm("api.zorvan.com"));
    // A short parent secret inside a longer value is not taken for a copy.
    EXPECT_FALSE(broker.host_requires_mitm("api.github.com"));

    broker.virtualize_child_env(child);
    const std::string dummy = get(child, "SOME_KEY");
    // The dummy keeps the key's "zv-proj-" prefix, so it still looks like a key to the child.
    EXPECT_TRUE(dummy.starts_with("zv-proj-"));
    EXPECT_NE(dummy, key);
    EXPECT_EQ(get(child, "NOTE"), "token ghp_short inside");
    // SOME_KEY holds a copy of a discovered secret rather than registering one itself, so the list
    // stays empty.
    EXPECT_EQ(get(child, BROKERED), "[]");
    EXPECT_EQ(inject(broker, "api.zorvan.com", "Bearer " + dummy), "Bearer " + key);
}

TEST_F(CredentialBrokerTest, DiscoveryFindsLongParentSecretsInsideChildValues) {
    const std::string real = gh_token(5);
    const EnvironmentMap parent{{"GITHUB_TOKEN", real}};
    // The 40-byte parent token appears only embedded in a URL, and discovery must still find it.
    EnvironmentMap child{{"REMOTE", "https://" + real + "@github.com/o/r"}};
    broker.discover_parent_credentials(parent, child);
    broker.virtualize_child_env(child);
    // After the rewrite the real token no longer appears anywhere in the value.
    EXPECT_EQ(get(child, "REMOTE").find(real), std::string::npos);
    EXPECT_TRUE(broker.host_requires_mitm("github.com"));
}

TEST_F(CredentialBrokerTest, DiscoveryLeavesTheChildsOwnCopyToTheRewrite) {
    const std::string real = gh_token(6);
    const EnvironmentMap parent{{"GH_TOKEN", real}};
    // The child holds the secret under the same name as the parent, so discovery skips it and the
    // rewrite registers it itself.
    EnvironmentMap child{{"GH_TOKEN", real}};
    broker.discover_parent_credentials(parent, child);
    EXPECT_FALSE(broker.host_requires_mitm("api.github.com"));
    broker.virtualize_child_env(child);
    EXPECT_TRUE(broker.host_requires_mitm("api.github.com"));
    EXPECT_EQ(inject(broker, "api.github.com", "token " + get(child, "GH_TOKEN")), "token " + real);
}

TEST_F(CredentialBrokerTest, LaterPreparationsGetTheSameDummies) {
    const std::string real = gh_token(7);
    const std::string key = zv_key(7);
    const EnvironmentMap original{{"GH_TOKEN", real}, {"GITHUB_TOKEN", real}, {"ZORVAN_API_KEY", key}};
    EnvironmentMap first = original;
    broker.virtualize_child_env(first);
    EnvironmentMap second = original;
    broker.virtualize_child_env(second);
    // Registered secrets keep their dummies, so preparing the same environment twice gives
    // identical results.
    EXPECT_EQ(second, first);

    // A child that inherited dummies keeps them and registers nothing new.
    EnvironmentMap inherited{{"GH_TOKEN", get(first, "GH_TOKEN")}, {"ZORVAN_API_KEY", get(first, "ZORVAN_API_KEY")}};
    // Values that are already dummies are recognised and kept, and injection still maps them to
    // the real token.
    broker.virtualize_child_env(inherited);
    EXPECT_EQ(get(inherited, "GH_TOKEN"), get(first, "GH_TOKEN"));
    EXPECT_EQ(get(inherited, "ZORVAN_API_KEY"), get(first, "ZORVAN_API_KEY"));
    EXPECT_EQ(inject(broker, "api.github.com", "token " + get(inherited, "GH_TOKEN")), "token " + real);

    // A dummy copied to a sibling variable is swapped for that variable's own.
    EnvironmentMap copied{{"GH_TOKEN", get(first, "GH_TOKEN")}, {"GITHUB_TOKEN", get(first, "GH_TOKEN")}};
    // GITHUB_TOKEN holds GH_TOKEN's dummy and must end with the dummy recorded for GITHUB_TOKEN
    // itself.
    broker.virtualize_child_env(copied);
    EXPECT_EQ(get(copied, "GITHUB_TOKEN"), get(first, "GITHUB_TOKEN"));
}

TEST_F(CredentialBrokerTest, DisabledBrokerOnlyRemovesItsMarkers) {
    // Default-constructed, so disabled.
    CredentialBroker disabled;
    const std::string real = gh_token(8);
    EnvironmentMap child{{"GH_TOKEN", real}, {std::string(ACTIVE), "1"}, {std::string(BROKERED), "[]"}};
    disabled.virtualize_child_env(child);
    // A disabled broker strips both markers and leaves the real secret in place.
    EXPECT_EQ(child, (EnvironmentMap{{"GH_TOKEN", real}}));
    // Discovery on a disabled broker registers nothing, so no host needs interception.
    disabled.discover_parent_credentials({{"GH_TOKEN", real}}, {{"X", real}});
    EXPECT_FALSE(disabled.host_requires_mitm("api.github.com"));

    // Switching off forgets what was registered while on.
    EnvironmentMap on{{"GH_TOKEN", real}};
    broker.virtualize_child_env(on);
    const std::string dummy = get(on, "GH_TOKEN");
    // Disabling drops every record: the host is unbound and the dummy passes through unchanged.
    broker.configure({.enabled = false, .extra_host = std::nullopt});
    EXPECT_FALSE(broker.host_requires_mitm("api.github.com"));
    EXPECT_EQ(inject(broker, "api.github.com", "token " + dummy), "token " + dummy);
    // Enabling again does not bring the old records back.
    broker.configure({.enabled = true, .extra_host = std::nullopt});
    EXPECT_FALSE(broker.host_requires_mitm("api.github.com"));
    EXPECT_EQ(inject(broker, "api.github.com", "token " + dummy), "token " + dummy);
}

TEST_F(CredentialBrokerTest, RequestsToHostsOutsideTheBindingsAreNeverModified) {
    const std::string real = gh_token(9);
    const std::string key = zv_key(9);
    EnvironmentMap child{{"GH_TOKEN", real}, {"ZORVAN_API_KEY", key}};
    broker.virtualize_child_env(child);
    const std::string dummy = get(child, "GH_TOKEN");
    const std::string key_dummy = get(child, "ZORVAN_API_KEY");
    struct Case {
        std::string host;
        std::string authorization;
    };
    // The cases cover an unbound host, a GitHub subdomain outside the binding, each provider's
    // dummy sent to the other provider's host, and a bound name used as a prefix of another
    // domain.
    const Case cases[] = {
        {"example.com", "token " + dummy},
        {"gist.github.com", "token " + dummy},
        {"api.zorvan.com", "token " + dummy},
        {"api.github.com", "Bearer " + key_dummy},
        {"api.zorvan.com.evil.example", "Bearer " + key_dummy},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inject(broker, c.host, c.authorization), c.authorization) << c.host;
    }
    // Without an authorization header nothing is added.
    HeaderList none{{"host", "api.github.com"}};
    broker.inject_request_headers("api.github.com", none);
    // Only the host header remains, so injection never adds an authorization header that was
    // absent.
    EXPECT_EQ(none.fields().size(), 1u);
}

TEST_F(CredentialBrokerTest, HeaderPresentingTwoDifferentSecretsInjectsNothing) {
    const std::string parent_key = zv_key(10);
    const std::string child_key = zv_key(11);
    // OLD_KEY carries the parent key and becomes a discovered record. ZORVAN_API_KEY holds a
    // different key and registers its own record.
    EnvironmentMap child{{"ZORVAN_API_KEY", child_key}, {"OLD_KEY", parent_key}};
    broker.discover_parent_credentials({{"ZORVAN_API_KEY", parent_key}}, child);
    broker.virtualize_child_env(child);
    const std::string parent_dummy = get(child, "OLD_KEY");
    const std::string child_dummy = get(child, "ZORVAN_API_KEY");
    ASSERT_NE(parent_dummy, child_dummy);

    EXPECT_EQ(inject(broker, "api.zorvan.com", "Bearer " + parent_dummy), "Bearer " + parent_key);
    EXPECT_EQ(inject(broker, "api.zorvan.com", "Bearer " + child_dummy), "Bearer " + child_key);
    const std::string both = "Bearer " + parent_dummy + " " + child_dummy;
    // A header carrying dummies of two different secrets is left exactly as sent rather than
    // filled with either one.
    EXPECT_EQ(inject(broker, "api.zorvan.com", both), both);
}

TEST_F(CredentialBrokerTest, NewExtraHostForgetsOnlyTheZorvanRecords) {
    const std::string real = gh_token(12);
    const std::string key = zv_key(12);
    const EnvironmentMap original{{"GH_TOKEN", real}, {"ZORVAN_API_KEY", key}};
    EnvironmentMap before = original;
    broker.virtualize_child_env(before);

    // A new extra host drops the records for the zv- key and unbinds its default host; GitHub
    // records survive.
    broker.configure({.enabled = true, .extra_host = "gw.example"});
    EXPECT_TRUE(broker.host_requires_mitm("api.github.com"));
    EXPECT_FALSE(broker.host_requires_mitm("api.zorvan.com"));
    EXPECT_EQ(inject(broker, "api.zorvan.com", "Bearer " + get(before, "ZORVAN_API_KEY")),
              "Bearer " + get(before, "ZORVAN_API_KEY"));

    EnvironmentMap after = original;
    broker.virtualize_child_env(after);
    EXPECT_EQ(get(after, "GH_TOKEN"), get(before, "GH_TOKEN"));
    // The key is registered afresh, so its dummy differs from the one it had before.
    EXPECT_NE(get(after, "ZORVAN_API_KEY"), get(before, "ZORVAN_API_KEY"));
    EXPECT_TRUE(broker.host_requires_mitm("gw.example"));
    // The fresh key record is now bound to the extra host.
    EXPECT_EQ(inject(broker, "gw.example", "Bearer " + get(after, "ZORVAN_API_KEY")), "Bearer " + key);

    // The same extra host again changes nothing.
    broker.configure({.enabled = true, .extra_host = "gw.example"});
    // Configuring the same extra host again keeps the records it bound.
    EXPECT_TRUE(broker.host_requires_mitm("gw.example"));
}

TEST_F(CredentialBrokerTest, HostRequiresMitmForNormalisedBoundHosts) {
    EnvironmentMap child{{"GH_TOKEN", gh_token(13)}};
    broker.virtualize_child_env(child);
    struct Case {
        std::string host;
        bool requires_mitm;
    };
    // Host names are matched after folding case and stripping blanks, trailing dots and a port.
    // Subdomains of ghe.com are bound but bare ghe.com is not, and an empty host never matches.
    const Case cases[] = {
        {"api.github.com", true},
        {"API.GITHUB.COM", true},
        {"api.github.com.", true},
        {"Api.GitHub.com..", true},
        {"api.github.com:443", true},
        {" github.com ", true},
        {"octo.ghe.com", true},
        {"ghe.com", false},
        {"example.com", false},
        {"api.zorvan.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(broker.host_requires_mitm(c.host), c.requires_mitm) << c.host;
    }
    // A disabled broker requires interception for no host.
    CredentialBroker disabled;
    EXPECT_FALSE(disabled.host_requires_mitm("api.github.com"));
}

TEST_F(CredentialBrokerTest, EnterpriseTokensAreBoundToTheConfiguredHost) {
    const std::string real = gh_token(14);
    // The enterprise token is bound to GH_HOST after normalising it, so "Git.Corp.Example:8443"
    // becomes git.corp.example.
    EnvironmentMap child{{"GH_HOST", "Git.Corp.Example:8443"}, {"GH_ENTERPRISE_TOKEN", real}};
    broker.virtualize_child_env(child);
    const std::string dummy = get(child, "GH_ENTERPRISE_TOKEN");
    EXPECT_NE(dummy, real);
    EXPECT_EQ(inject(broker, "git.corp.example", "token " + dummy), "token " + real);
    // The enterprise dummy is not bound to the cloud API host, so it passes through there.
    EXPECT_EQ(inject(broker, "api.github.com", "token " + dummy), "token " + dummy);

    // Without a host to bind to, an enterprise token is left alone.
    const std::string other = gh_token(21);
    // Without GH_HOST no binding exists, so the token is neither registered nor replaced.
    EnvironmentMap unbound{{"GITHUB_ENTERPRISE_TOKEN", other}};
    broker.virtualize_child_env(unbound);
    EXPECT_EQ(get(unbound, "GITHUB_ENTERPRISE_TOKEN"), other);
    // Once registered, a secret is replaced wherever it appears whole.
    // The list names a variable only under the name it was registered with.
    EnvironmentMap elsewhere{{"GH_ENTERPRISE_TOKEN", real}, {"GITHUB_ENTERPRISE_TOKEN", real}};
    // The registered enterprise secret is replaced in both variables, but only GH_ENTERPRISE_TOKEN
    // is listed.
    broker.virtualize_child_env(elsewhere);
    EXPECT_EQ(get(elsewhere, "GH_ENTERPRISE_TOKEN"), dummy);
    EXPECT_EQ(get(elsewhere, "GITHUB_ENTERPRISE_TOKEN"), dummy);
    EXPECT_EQ(get(elsewhere, BROKERED), R"([["GH_ENTERPRISE_TOKEN",")" + dummy + R"("]])");
}

TEST_F(CredentialBrokerTest, SecretsAHeaderCannotCarryStayInTheChild) {
    // A value with a line break cannot appear in a header, and a value of blanks trims to nothing,
    // so neither is registered.
    const std::string unusable = gh_token(15) + "\nsecond-line";
    EnvironmentMap child{{"GH_TOKEN", unusable}, {"GITHUB_TOKEN", "   "}};
    broker.virtualize_child_env(child);
    EXPECT_EQ(get(child, "GH_TOKEN"), unusable);
    EXPECT_EQ(get(child, "GITHUB_TOKEN"), "   ");
    // The active marker is still set even though nothing was brokered.
    EXPECT_EQ(get(child, ACTIVE), "1");
    EXPECT_EQ(get(child, BROKERED), "[]");
    EXPECT_FALSE(broker.host_requires_mitm("api.github.com"));
}

TEST_F(CredentialBrokerTest, SecretWhoseDummyCannotDifferStaysUnbrokered) {
    // Nothing after the prefix is random, so every draw equals the secret.
    const std::string fixed = "ghp_" + std::string(36, '-');
    EnvironmentMap child{{"GH_TOKEN", fixed}};
    broker.virtualize_child_env(child);
    EXPECT_EQ(get(child, "GH_TOKEN"), fixed);
    EXPECT_EQ(get(child, BROKERED), "[]");
    EXPECT_FALSE(broker.host_requires_mitm("api.github.com"));
    // Calling register_secret directly shows the refusal: it returns nullopt when no distinct
    // dummy exists.
    EXPECT_EQ(broker.register_secret("GH_TOKEN", providers::github::PROVIDER,
                                     *providers::github::github_cloud_binding({}, std::nullopt), fixed),
              std::nullopt);
}

TEST_F(CredentialBrokerTest, SecretWhoseOnlyDummyIsTakenIsCoveredByTheFirstRecord) {
    // The prefix differs, so the first variable gets the one possible dummy;
    // the second cannot get a dummy of its own and is rewritten like any other
    // variable holding the secret.
    const std::string fixed = "xyz_" + std::string(36, '-');
    EnvironmentMap child{{"GH_TOKEN", fixed}, {"GITHUB_TOKEN", fixed}};
    broker.virtualize_child_env(child);
    // The dummy carries the provider's "ghp_" prefix and keeps the dashes, so it is the one draw
    // that differs from the "xyz_" secret.
    const std::string dummy = "ghp_" + std::string(36, '-');
    EXPECT_EQ(get(child, "GH_TOKEN"), dummy);
    EXPECT_EQ(get(child, "GITHUB_TOKEN"), dummy);
    EXPECT_EQ(get(child, BROKERED), R"([["GH_TOKEN",")" + dummy + R"("]])");
    // The single record maps the shared dummy back to the secret for both variables.
    EXPECT_EQ(inject(broker, "api.github.com", "token " + dummy), "token " + fixed);
}

TEST_F(CredentialBrokerTest, RedrawsADummyThatAnotherRecordAlreadyHolds) {
    const auto& github = providers::github::PROVIDER;
    const auto binding = *providers::github::github_cloud_binding({}, std::nullopt);
    // Reseeding before each call makes both registrations draw the same first candidate.
    seed_dummy_generator(99);
    const auto first = broker.register_secret("GH_TOKEN", github, binding, gh_token(16));
    // Same shape, same draws: the first draw repeats the first record's dummy.
    seed_dummy_generator(99);
    const auto second = broker.register_secret("GH_TOKEN", github, binding, gh_token(17));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // Registering an already known secret under the same name returns its existing dummy.
    EXPECT_EQ(broker.register_secret("GH_TOKEN", github, binding, gh_token(16)), first);
}

TEST_F(CredentialBrokerTest, BrokeredListEscapesLikeJsonAndIsDroppedWhenItCannotBeWritten) {
    // Quote and backslash sit at kept positions and reach the dummy as they are.
    const std::string quoted = "ghp_" + alnum(10) + "\"\\" + alnum(24);
    EnvironmentMap child{{"GH_TOKEN", quoted}};
    broker.virtualize_child_env(child);
    std::string escaped = get(child, "GH_TOKEN");
    // In the list the quote and backslash must appear escaped as \" and \\, which the replace
    // builds from the raw dummy.
    ASSERT_EQ(escaped.substr(14, 2), "\"\\");
    escaped.replace(14, 2, "\\\"\\\\");
    EXPECT_EQ(get(child, BROKERED), R"([["GH_TOKEN",")" + escaped + R"("]])");

    // A key whose kept prefix is not UTF-8 cannot be listed; the stale list goes.
    EnvironmentMap invalid{{"ZORVAN_API_KEY", "zv-\xFFproj-" + alnum(48)}, {std::string(BROKERED), "stale"}};
    broker.virtualize_child_env(invalid);
    // The rewritten key keeps its prefix, invalid byte included.
    EXPECT_TRUE(get(invalid, "ZORVAN_API_KEY").starts_with("zv-\xFFproj-"));
    EXPECT_EQ(get(invalid, BROKERED), "<absent>");
    EXPECT_EQ(get(invalid, ACTIVE), "1");
}

TEST_F(CredentialBrokerTest, MarkerVariableSurvivesAOneCharacterSecret) {
    // The secret "1" equals the marker's value, so whole-value replacement must not touch the
    // marker.
    EnvironmentMap child{{"GH_TOKEN", "1"}};
    broker.virtualize_child_env(child);
    EXPECT_EQ(get(child, ACTIVE), "1");
    EXPECT_NE(get(child, "GH_TOKEN"), "1");
}

// A translator that returns a value containing CRLF plus an extra header line, so a request that
// used it would gain an extra header.
std::optional<std::string> translate_to_header_split(const RequestHeaderAccess&, std::string_view, std::string_view) {
    return "Bearer real\r\nx-injected: 1";
}

TEST_F(CredentialBrokerTest, InjectsNothingThatIsNotAValidHeaderValue) {
    // A provider whose translation would split the request.
    const CredentialProvider splitting = {
        .specs = {},
        .dummy_value = &providers::github::dummy_value,
        .translate_request_header = &translate_to_header_split,
        .request_header_value = &providers::request_header_value,
        .insert_request_header = &providers::insert_request_header,
        .kind = CredentialProviderKind::GitHub,
    };
    // The secret is bound to a single exact host with this translator.
    const auto dummy = broker.register_secret("X_TOKEN", splitting, CredentialHostBinding::Exact{"api.example"}, "real");
    ASSERT_TRUE(dummy);
    // The translated value is refused, so the header keeps the dummy.
    EXPECT_EQ(inject(broker, "api.example", "Bearer " + *dummy), "Bearer " + *dummy);

    // A control byte in a registered GitHub secret is refused the same way.
    const auto binding = *providers::github::github_cloud_binding({}, std::nullopt);
    // The real secret contains a carriage return; registration succeeds, but injecting it is
    // refused.
    const auto gh_dummy = broker.register_secret("GH_TOKEN", providers::github::PROVIDER, binding, "ghp_a\rb" + alnum(33));
    ASSERT_TRUE(gh_dummy);
    EXPECT_EQ(inject(broker, "api.github.com", "token " + *gh_dummy), "token " + *gh_dummy);
}

TEST_F(CredentialBrokerTest, NoSecretReachesTheLog) {
    // Captures every log record during the scoped lifetime so the loop below can check the text.
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    const std::string real = gh_token(18);
    const std::string key = zv_key(18);
    EnvironmentMap child{{"GH_TOKEN", real}, {"COPY", key}};
    broker.discover_parent_credentials({{"ZORVAN_API_KEY", key}}, child);
    broker.virtualize_child_env(child);
    inject(broker, "api.github.com", "token " + get(child, "GH_TOKEN"));
    // This header holds a dummy next to a real token, the two-secret case, which must also log
    // neither value.
    inject(broker, "api.zorvan.com", "Bearer " + get(child, "COPY") + " " + real);
    broker.configure({.enabled = true, .extra_host = "gw.example"});
    // Both the message and every field value are searched for either real secret.
    for (const auto& record : sink->records()) {
        std::string text = record.message;
        for (const auto& field : record.fields) text += field.value.to_string();
        EXPECT_EQ(text.find(real), std::string::npos) << text;
        EXPECT_EQ(text.find(key), std::string::npos) << text;
    }
}

// Copies share one broker: they compare equal, a fresh broker does not, and configuring the copy
// shows up in the original.
TEST(CredentialBrokerHandle, CopiesShareOneBroker) {
    CredentialBroker original;
    CredentialBroker copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_NE(CredentialBroker(), original);
    copy.configure({.enabled = true, .extra_host = std::nullopt});
    EnvironmentMap child{{"GH_TOKEN", gh_token(19)}};
    copy.virtualize_child_env(child);
    EXPECT_TRUE(original.host_requires_mitm("api.github.com"));
}

// Three preparers of 200 rounds each race with requests and repeated reloads. The count must reach
// 3 * 200 = 600, meaning every preparation's dummy mapped back.
TEST(CredentialBrokerConcurrency, PreparationsRequestsAndReloadsRunTogether) {
    CredentialBroker broker;
    broker.configure({.enabled = true, .extra_host = std::nullopt});
    const std::string real = gh_token(20);
    const std::string key = zv_key(20);
    std::atomic<bool> stop{false};
    std::atomic<int> injected{0};

    std::vector<std::thread> preparers;
    for (int t = 0; t < 3; ++t) {
        preparers.emplace_back([&, t] {
            // Each preparer seeds with its own thread index.
            seed_dummy_generator(static_cast<std::uint64_t>(t));
            for (int i = 0; i < 200; ++i) {
                // URL embeds the 40-byte token, so each round also rewrites inside a value.
                EnvironmentMap child{{"GH_TOKEN", real}, {"ZORVAN_API_KEY", key}, {"URL", "x" + real}};
                // The parent copy shares the child's GH_TOKEN value, so discovery and the rewrite
                // touch the same secret on every round.
                broker.discover_parent_credentials({{"GITHUB_TOKEN", real}}, child);
                broker.virtualize_child_env(child);
                if (inject(broker, "api.github.com", "token " + child["GH_TOKEN"]) == "token " + real) ++injected;
            }
        });
    }
    // Request traffic runs until stop is set, covering the whole run.
    std::thread requests([&] {
        while (!stop) {
            (void)broker.host_requires_mitm("api.zorvan.com");
            (void)inject(broker, "api.zorvan.com", "Bearer zv-nothing");
        }
    });
    std::thread reloads([&] {
        for (int i = 0; i < 100; ++i) {
            // Odd rounds set the extra host and even rounds clear it, which keeps dropping the zv-
            // key records while GitHub records stay.
            broker.configure({.enabled = true, .extra_host = i % 2 ? std::optional<std::string>("gw.example") : std::nullopt});
        }
    });
    for (auto& thread : preparers) thread.join();
    reloads.join();
    // stop is set only after preparers and reloads have joined, so requests overlap both.
    stop = true;
    requests.join();
    // GitHub records survive extra-host changes, so every preparation's own
    // dummy maps back.
    EXPECT_EQ(injected.load(), 600);
}

}  // namespace
}  // namespace qv::network_proxy
