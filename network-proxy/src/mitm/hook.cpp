/*
 * Compiles MITM hook configs into per-host matchers and actions, picks the first hook whose
 * method, path, query and header checks all hold for a request, and applies that hook's header
 * changes. compile_mitm_hooks normalizes each host and checks header names. It also resolves
 * injected values from literal text or the environment up front, and skips any hook that fails
 * with a warning. evaluate_mitm_hooks looks up the normalized host and tries its hooks in
 * configuration order. The actions it returns go to apply_mitm_hook_actions, which erases stripped
 * headers before setting injected ones.
 */
#include "network_proxy/mitm_hook.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/error.hpp"
#include "base/log.hpp"
#include "network_proxy/authorization_path.hpp"
#include "network_proxy/config.hpp"
#include "network_proxy/credential_providers.hpp"
#include "network_proxy/glob_set.hpp"
#include "network_proxy/policy.hpp"

namespace qv::network_proxy {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view LOG_TARGET = "lumex_network_proxy::mitm_hook";

// Any '*' or '?' makes a pattern a glob; without one, paths match by prefix and values match
// exactly.
bool is_glob_text(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// RFC 9110 token characters.
bool is_field_name(std::string_view name) {
    // An empty name is never a valid token.
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // Only ASCII a-z are shifted, so "get" becomes "GET"; every other byte, non-ASCII included,
    // passes through unchanged and no locale is involved.
    std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; });
    return out;
}

std::vector<ValueMatcher> compile_values(const std::vector<std::string>& texts) {
    std::vector<ValueMatcher> out;
    for (const auto& text : texts) {
        out.push_back({is_glob_text(text) ? ValueMatcher::Kind::Glob : ValueMatcher::Kind::Exact, text});
    }
    return out;
}

Result<ResolvedInjectedHeader> resolve_injected(const InjectedHeaderConfig& config) {
    if (!is_field_name(config.name)) return fail("invalid header name {}", debug_quoted(config.name));
    // This compares presence, so both given and neither given fail alike.
    if (config.value.has_value() == config.env_var.has_value()) {
        return fail("header {} needs exactly one of value and env_var", config.name);
    }
    // The prefix goes before either source; with prefix "Token " and value "abc" the header
    // becomes "Token abc", and no prefix adds nothing.
    std::string value = config.prefix.value_or("");
    if (config.value) {
        value += *config.value;
    } else {
        // Read once, while compiling: later changes to the environment do not reach a hook already
        // compiled.
        const char* from_env = std::getenv(config.env_var->c_str());
        if (from_env == nullptr) return fail("header {}: environment variable {} is not set", config.name, *config.env_var);
        value += from_env;
    }
    // The value is never part of the message: it may be a secret.
    if (!is_valid_header_value(value)) return fail("header {}: the value is not a valid header value", config.name);
    return ResolvedInjectedHeader{config.name, std::move(value), true};
}

Result<MitmHook> compile_hook(const MitmHookConfig& config, std::string host) {
    MitmHook hook;
    hook.host = std::move(host);
    // Stored upper-cased because method_passes upper-cases the request's method too, which makes
    // the comparison case-insensitive.
    for (const auto& method : config.matcher.methods) hook.matcher.methods.push_back(ascii_upper(method));
    for (const auto& path : config.matcher.paths) {
        hook.matcher.paths.push_back({is_glob_text(path) ? PathMatcher::Kind::Glob : PathMatcher::Kind::Prefix, path});
    }
    // Query names are not checked as tokens, unlike header names below.
    for (const auto& [name, values] : config.matcher.query) hook.matcher.query.push_back({name, compile_values(values)});
    for (const auto& [name, values] : config.matcher.headers) {
        // One bad name fails the whole hook, which compile_mitm_hooks then skips.
        if (!is_field_name(name)) return fail("invalid header name {}", debug_quoted(name));
        hook.matcher.headers.push_back({name, compile_values(values)});
    }
    for (const auto& name : config.actions.strip_headers) {
        if (!is_field_name(name)) return fail("invalid header name {}", debug_quoted(name));
        hook.actions.strip_headers.push_back(name);
    }
    for (const auto& injected : config.actions.inject_headers) {
        auto resolved = resolve_injected(injected);
        if (!resolved) return std::unexpected(resolved.error());
        hook.actions.inject_headers.push_back(std::move(*resolved));
    }
    return hook;
}

bool method_passes(const MitmHookMatcher& matcher, std::string_view method) {
    std::string upper = ascii_upper(method);
    // An empty method list matches no request.
    return std::ranges::find(matcher.methods, upper) != matcher.methods.end();
}

bool path_passes(const MitmHookMatcher& matcher, std::string_view path) {
    // A path that is_safe_for_authorization rejects never matches, whatever the patterns, and with
    // no path patterns no request matches.
    if (!is_safe_for_authorization(path)) return false;
    return std::ranges::any_of(matcher.paths, [&](const PathMatcher& m) { return m.matches(path); });
}

bool query_passes(const MitmHookMatcher& matcher, const std::optional<std::string>& query) {
    // With no query constraints the hook passes even when the request has no query string.
    if (matcher.query.empty()) return true;
    // A missing query parses as empty, so any constraint then fails.
    auto pairs = parse_form_urlencoded(query.value_or(""));
    for (const auto& constraint : matcher.query) {
        // A query constraint with no values can never hold, unlike a header constraint with none,
        // which only needs the header to be present.
        if (constraint.values.empty()) return false;
        // Each constraint needs some pair with its name and a value it accepts; when a name
        // repeats, any one occurrence is enough.
        bool held = std::ranges::any_of(pairs, [&](const auto& pair) {
            return pair.first == constraint.name &&
                   std::ranges::any_of(constraint.values, [&](const ValueMatcher& m) { return m.matches(pair.second); });
        });
        if (!held) return false;
    }
    return true;
}

bool headers_pass(const MitmHookMatcher& matcher, const http::fields& fields) {
    for (const auto& constraint : matcher.headers) {
        // Beast looks fields up by name case-insensitively, and a repeated header yields every
        // occurrence.
        auto [begin, end] = fields.equal_range(constraint.name);
        if (begin == end) return false;
        // No values: presence alone satisfies the constraint.
        if (constraint.values.empty()) continue;
        bool held = std::any_of(begin, end, [&](const auto& field) {
            std::string_view value(field.value().data(), field.value().size());
            // A value with characters that is_visible_header_text rejects is never matched against
            // the patterns.
            return is_visible_header_text(value) &&
                   std::ranges::any_of(constraint.values, [&](const ValueMatcher& m) { return m.matches(value); });
        });
        if (!held) return false;
    }
    return true;
}

}  // namespace

bool PathMatcher::matches(std::string_view path) const {
    // Prefix is plain string comparison: "/api" matches "/api/v1" and also "/apiary".
    return kind == Kind::Prefix ? path.starts_with(text) : glob_matches(text, path);
}

bool ValueMatcher::matches(std::string_view value) const {
    return kind == Kind::Exact ? value == text : glob_matches(text, value);
}

MitmHookMap compile_mitm_hooks(const std::vector<MitmHookConfig>& configs) {
    MitmHookMap map;
    for (const auto& config : configs) {
        // The same normalization evaluate_mitm_hooks applies, so lookups agree with the keys.
        std::string host = normalize_host(config.host);
        // The entry is created before compiling, so a host whose hooks are all invalid still has
        // an empty entry, and evaluate_mitm_hooks reports NoMatch rather than NoHooks for it.
        auto& hooks = map[host];
        auto hook = compile_hook(config, host);
        if (!hook) {
            log::warn(LOG_TARGET, "ignoring invalid MITM hook (host={}, error={})", host, hook.error().message());
            continue;
        }
        hooks.push_back(std::move(*hook));
    }
    return map;
}

MitmHookDecision evaluate_mitm_hooks(const MitmHookMap& hooks, std::string_view host,
                                     const http::request_header<>& head) {
    // NoHooks means the host has no entry at all, as distinct from hooks that exist but do not
    // match.
    auto entry = hooks.find(normalize_host(host));
    if (entry == hooks.end()) return {MitmHookDecision::Kind::NoHooks, std::nullopt};
    std::string_view method(head.method_string().data(), head.method_string().size());
    RequestTargetParts target = split_request_target(std::string_view(head.target().data(), head.target().size()));
    // The path that is forwarded: an absolute-form target without one goes
    // out as "/", so that is what the hooks see.
    if (target.path.empty()) target.path = "/";
    // The first hook in configuration order whose four checks all pass wins; later hooks are not
    // consulted.
    for (const auto& hook : entry->second) {
        if (!method_passes(hook.matcher, method)) continue;
        if (!path_passes(hook.matcher, target.path)) continue;
        if (!query_passes(hook.matcher, target.query)) continue;
        if (!headers_pass(hook.matcher, head)) continue;
        return {MitmHookDecision::Kind::Matched, hook.actions};
    }
    return {MitmHookDecision::Kind::NoMatch, std::nullopt};
}

void apply_mitm_hook_actions(http::fields& headers, const std::optional<MitmHookActions>& actions) {
    // NoHooks and NoMatch carry no actions, so the headers stay as they are.
    if (!actions) return;
    // erase removes every field of that name. Stripping runs first, so a header that is both
    // stripped and injected ends up with the injected value.
    for (const auto& name : actions->strip_headers) headers.erase(name);
    // set replaces any existing fields of that name with a single one.
    for (const auto& injected : actions->inject_headers) headers.set(injected.name, injected.value);
}

}  // namespace qv::network_proxy
