#include "network_proxy/mitm_hook.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "coroutine_warnings.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {
namespace {

namespace http = boost::beast::http;
using Kind = MitmHookDecision::Kind;

http::request_header<> request(std::string method, std::string target,
                               std::vector<std::pair<std::string, std::string>> fields = {}) {
    http::request_header<> head;
    head.method_string(method);
    head.target(target);
    for (auto& [name, value] : fields) head.insert(name, value);
    return head;
}

MitmHookConfig hook(std::vector<std::string> methods, std::vector<std::string> paths,
                    std::map<std::string, std::vector<std::string>> query = {},
                    std::map<std::string, std::vector<std::string>> headers = {}) {
    MitmHookConfig config;
    config.host = "API.Example.COM.";
    config.matcher = {std::move(methods), std::move(paths), std::move(query), std::move(headers)};
    return config;
}

struct MatchCase {
    std::string name;
    MitmHookConfig hook;
    http::request_header<> request;
    bool matches;
    friend void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.name; }
};

class HookMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HookMatch, DecidesAsTheRuleSays) {
    const MatchCase& c = GetParam();
    MitmHookMap hooks = compile_mitm_hooks({c.hook});
    MitmHookDecision decision = evaluate_mitm_hooks(hooks, "api.example.com", c.request);
    EXPECT_EQ(decision.kind, c.matches ? Kind::Matched : Kind::NoMatch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HookMatch,
    ::testing::Values(
        MatchCase{"method_upper_cased", hook({"GET"}, {"/"}), request("get", "/x"), true},
        MatchCase{"method_config_any_case", hook({"post"}, {"/"}), request("POST", "/x"), true},
        MatchCase{"no_methods_never", hook({}, {"/"}), request("GET", "/x"), false},
        MatchCase{"no_paths_never", hook({"GET"}, {}), request("GET", "/x"), false},
        MatchCase{"prefix", hook({"GET"}, {"/api"}), request("GET", "/api/items"), true},
        MatchCase{"prefix_case_sensitive", hook({"GET"}, {"/api"}), request("GET", "/API/items"), false},
        MatchCase{"dot_dot_fails_even_prefix", hook({"GET"}, {"/api/"}), request("GET", "/api/../admin"), false},
        MatchCase{"encoded_slash_fails", hook({"GET"}, {"/api/"}), request("GET", "/api/a%2fb"), false},
        MatchCase{"glob_whole_path", hook({"GET"}, {"/repos/*/issues"}), request("GET", "/repos/a/b/issues"), true},
        MatchCase{"glob_not_partial", hook({"GET"}, {"/repos/*/issues"}), request("GET", "/repos/a/issues/1"),
                  false},
        MatchCase{"query_ignored_by_path", hook({"GET"}, {"/x"}), request("GET", "/x?a=1"), true},
        MatchCase{"absolute_form_path", hook({"GET"}, {"/x"}), request("GET", "https://other.example/x"), true},
        // Forwarded as "/", so matched as "/".
        MatchCase{"absolute_form_without_path", hook({"GET"}, {"/"}), request("GET", "https://api.example.com"), true},
        MatchCase{"absolute_form_query_only", hook({"GET"}, {"/"}, {{"a", {"1"}}}),
                  request("GET", "https://api.example.com?a=1"), true},
        MatchCase{"query_any_value", hook({"GET"}, {"/"}, {{"a", {"2"}}}), request("GET", "/?a=1&a=2"), true},
        MatchCase{"query_missing_name", hook({"GET"}, {"/"}, {{"a", {"2"}}}), request("GET", "/?b=2"), false},
        MatchCase{"query_no_query", hook({"GET"}, {"/"}, {{"a", {"2"}}}), request("GET", "/"), false},
        MatchCase{"query_empty_values_never", hook({"GET"}, {"/"}, {{"a", {}}}), request("GET", "/?a=1"), false},
        MatchCase{"query_plus_is_space", hook({"GET"}, {"/"}, {{"q", {"a b"}}}), request("GET", "/?q=a+b"), true},
        MatchCase{"query_escapes", hook({"GET"}, {"/"}, {{"n m", {"x&y"}}}), request("GET", "/?n%20m=x%26y"), true},
        MatchCase{"query_glob", hook({"GET"}, {"/"}, {{"v", {"1.*"}}}), request("GET", "/?v=1.2.3"), true},
        MatchCase{"query_all_constraints", hook({"GET"}, {"/"}, {{"a", {"1"}}, {"b", {"2"}}}),
                  request("GET", "/?a=1"), false},
        MatchCase{"header_presence", hook({"GET"}, {"/"}, {}, {{"X-Trace", {}}}),
                  request("GET", "/", {{"x-trace", "anything"}}), true},
        MatchCase{"header_absent", hook({"GET"}, {"/"}, {}, {{"X-Trace", {}}}), request("GET", "/"), false},
        MatchCase{"header_one_of_values", hook({"GET"}, {"/"}, {}, {{"accept", {"text/*"}}}),
                  request("GET", "/", {{"Accept", "application/json"}, {"Accept", "text/html"}}), true},
        MatchCase{"header_non_ascii_never", hook({"GET"}, {"/"}, {}, {{"x-v", {"caf*"}}}),
                  request("GET", "/", {{"x-v", "caf\xc3\xa9"}}), false}),
    [](const auto& info) { return info.param.name; });

TEST(HookDecision, HostWithoutHooksAndEmptyEntry) {
    MitmHookMap hooks = compile_mitm_hooks({hook({"GET"}, {"/"})});
    EXPECT_EQ(evaluate_mitm_hooks(hooks, "other.example", request("GET", "/")).kind, Kind::NoHooks);
    EXPECT_EQ(evaluate_mitm_hooks(hooks, "API.example.com:443", request("GET", "/")).kind, Kind::Matched);
    MitmHookMap empty{{"api.example.com", {}}};
    EXPECT_EQ(evaluate_mitm_hooks(empty, "api.example.com", request("GET", "/")).kind, Kind::NoMatch);
}

TEST(HookDecision, FirstMatchWinsAndInvalidHooksAreDroppedNotTheHost) {
    MitmHookConfig first = hook({"GET"}, {"/"});
    first.actions.strip_headers = {"x-first"};
    MitmHookConfig second = hook({"GET"}, {"/"});
    second.actions.strip_headers = {"x-second"};
    MitmHookConfig broken = hook({"GET"}, {"/"});
    broken.actions.strip_headers = {"bad name"};
    MitmHookMap hooks = compile_mitm_hooks({broken, first, second});
    auto decision = evaluate_mitm_hooks(hooks, "api.example.com", request("GET", "/"));
    ASSERT_EQ(decision.kind, Kind::Matched);
    EXPECT_EQ(decision.actions->strip_headers, std::vector<std::string>{"x-first"});

    MitmHookMap only_broken = compile_mitm_hooks({broken});
    EXPECT_EQ(evaluate_mitm_hooks(only_broken, "api.example.com", request("GET", "/")).kind, Kind::NoMatch);
}

TEST(HookActions, StripRunsBeforeInjectAndInjectReplacesEveryField) {
    ::setenv("QV_HOOK_TEST_TOKEN", "s3cret", 1);
    MitmHookConfig config = hook({"GET"}, {"/"});
    config.actions.strip_headers = {"authorization", "x-drop"};
    config.actions.inject_headers = {{"Authorization", std::nullopt, "QV_HOOK_TEST_TOKEN", "Bearer "},
                                     {"x-tag", "one", std::nullopt, std::nullopt},
                                     {"x-tag", "two", std::nullopt, std::nullopt}};
    MitmHookMap hooks = compile_mitm_hooks({config});
    auto decision = evaluate_mitm_hooks(hooks, "api.example.com", request("GET", "/"));
    ASSERT_EQ(decision.kind, Kind::Matched);
    EXPECT_TRUE(decision.actions->inject_headers[0].sensitive);
    EXPECT_EQ(fmt::format("{}", decision.actions->inject_headers[0]),
              "ResolvedInjectedHeader { name: Authorization, value: <redacted> }");

    auto head = request("GET", "/", {{"Authorization", "Bearer dummy"}, {"authorization", "x"}, {"X-Drop", "1"},
                                     {"x-tag", "old"}, {"keep", "k"}});
    apply_mitm_hook_actions(head, decision.actions);
    auto values = [&](std::string_view name) {
        std::vector<std::string> out;
        for (auto [it, end] = head.equal_range(name); it != end; ++it) out.emplace_back(it->value());
        return out;
    };
    EXPECT_EQ(values("authorization"), std::vector<std::string>{"Bearer s3cret"});
    EXPECT_EQ(values("x-drop"), std::vector<std::string>{});
    EXPECT_EQ(values("x-tag"), std::vector<std::string>{"two"});
    EXPECT_EQ(values("keep"), std::vector<std::string>{"k"});

    apply_mitm_hook_actions(head, std::nullopt);
    EXPECT_EQ(values("keep"), std::vector<std::string>{"k"});
    ::unsetenv("QV_HOOK_TEST_TOKEN");
}

TEST(HookCompile, InjectedValueMustBeResolvableAndValid) {
    MitmHookConfig missing_env = hook({"GET"}, {"/"});
    missing_env.actions.inject_headers = {{"x-a", std::nullopt, "QV_HOOK_TEST_UNSET_VARIABLE", std::nullopt}};
    MitmHookConfig both = hook({"GET"}, {"/"});
    both.actions.inject_headers = {{"x-a", "v", "HOME", std::nullopt}};
    MitmHookConfig newline = hook({"GET"}, {"/"});
    newline.actions.inject_headers = {{"x-a", "v\r\nx-b: 1", std::nullopt, std::nullopt}};
    for (const auto& config : {missing_env, both, newline}) {
        MitmHookMap hooks = compile_mitm_hooks({config});
        EXPECT_EQ(hooks.at("api.example.com").size(), 0u);
    }
}

TEST(FormUrlencoded, DecodesAsTheUrlStandard) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_form_urlencoded("a=1&&b&c=x=y&=z&d+e=%41%zz%4"),
              (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "z"}, {"d e", "A%zz%4"}}));
    EXPECT_EQ(parse_form_urlencoded("q=%FF"), (Pairs{{"q", "\xEF\xBF\xBD"}}));
    EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
}

TEST(RequestTarget, SplitsEveryForm) {
    auto origin = split_request_target("/a/b?x=1#frag");
    EXPECT_EQ(origin.path, "/a/b");
    EXPECT_EQ(origin.query, "x=1");
    EXPECT_FALSE(origin.has_scheme);
    auto absolute = split_request_target("https://h.example:8443?q");
    EXPECT_TRUE(absolute.has_scheme);
    EXPECT_EQ(absolute.authority, "h.example:8443");
    EXPECT_EQ(absolute.path, "");
    EXPECT_EQ(absolute.query, "q");
    auto odd = split_request_target(".attacker.example/x");
    EXPECT_FALSE(odd.has_scheme);
    EXPECT_EQ(odd.path, ".attacker.example/x");
}

TEST(HookState, ConfigurationHooksReachTheStateDecision) {
    NetworkProxyConfig config = testing::config_with_domains({"api.example.com"});
    config.mitm_hook_configs = {hook({"GET"}, {"/ok"})};
    NetworkProxyState state(ConfigState::build(config), std::make_shared<StaticConfigReloader>());
    auto decide = [&](std::string target) {
        return testing::run_sync(state.evaluate_mitm_hook_request("api.example.com", request("GET", target)));
    };
    EXPECT_EQ(decide("/ok")->kind, Kind::Matched);
    EXPECT_EQ(decide("/no")->kind, Kind::NoMatch);
    EXPECT_EQ(testing::run_sync(state.host_mitm_requirement("api.example.com")).value(), HostMitmRequirement::Always);
}

}  // namespace
}  // namespace qv::network_proxy
