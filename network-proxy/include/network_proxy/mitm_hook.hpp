#pragma once
// Interception hooks: per-host rules that decrypted requests must match, and
// the request-header changes of the matching rule. A host with an entry in
// the compiled map is always intercepted, even when the entry holds no hook,
// and then every request to it must match one of its hooks.
//
// Texts are classified once, when the configuration is compiled: a path or
// value holding "*" or "?" is a glob over the whole text (glob_set.hpp syntax,
// no normalisation), anything else a literal (a path prefix, or an exact
// value).
//
// Thread-safety: compiled hooks are immutable; matching is pure.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <fmt/format.h>

#include "network_proxy/request_target.hpp"

namespace qv::network_proxy {

// --- configuration --------------------------------------------------------

// One header to add. Its value is `prefix` (may be absent) followed by either
// `value` or the value of the proxy's environment variable `env_var`; exactly
// one of the two must be given.
struct InjectedHeaderConfig {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> env_var;
    std::optional<std::string> prefix;
    bool operator==(const InjectedHeaderConfig&) const = default;
};

struct MitmHookMatchConfig {
    std::vector<std::string> methods;  // any case; empty matches nothing
    std::vector<std::string> paths;    // prefixes or globs; empty matches nothing
    std::map<std::string, std::vector<std::string>> query;    // parameter name to allowed values
    std::map<std::string, std::vector<std::string>> headers;  // header name to allowed values (empty: presence)
    bool operator==(const MitmHookMatchConfig&) const = default;
};

struct MitmHookActionsConfig {
    std::vector<std::string> strip_headers;
    std::vector<InjectedHeaderConfig> inject_headers;
    bool operator==(const MitmHookActionsConfig&) const = default;
};

struct MitmHookConfig {
    std::string host;
    MitmHookMatchConfig matcher;
    MitmHookActionsConfig actions;
    bool operator==(const MitmHookConfig&) const = default;
};

// --- compiled form ----------------------------------------------------------

struct PathMatcher {
    enum class Kind : std::uint8_t {
        Prefix = 0,  // the path starts with `text` (bytes, case-sensitive)
        Glob = 1,    // `text` matches the whole path
    };
    Kind kind = Kind::Prefix;
    std::string text;
    bool matches(std::string_view path) const;
};

struct ValueMatcher {
    enum class Kind : std::uint8_t {
        Exact = 0,  // equal bytes
        Glob = 1,   // `text` matches the whole value
    };
    Kind kind = Kind::Exact;
    std::string text;
    bool matches(std::string_view value) const;
};

struct QueryConstraint {
    std::string name;
    std::vector<ValueMatcher> values;  // empty: never holds
};

struct HeaderConstraint {
    std::string name;                  // a valid field name
    std::vector<ValueMatcher> values;  // empty: presence is enough
};

struct MitmHookMatcher {
    std::vector<std::string> methods;  // upper case
    std::vector<PathMatcher> paths;
    std::vector<QueryConstraint> query;
    std::vector<HeaderConstraint> headers;
};

// An injected header. The value is a secret as far as the proxy knows: it is
// never logged or printed, and the HTTP/2 writer should send it never-indexed.
struct ResolvedInjectedHeader {
    std::string name;
    std::string value;
    bool sensitive = true;
};

struct MitmHookActions {
    std::vector<std::string> strip_headers;  // valid field names
    std::vector<ResolvedInjectedHeader> inject_headers;
};

struct MitmHook {
    std::string host;
    MitmHookMatcher matcher;
    MitmHookActions actions;
};

// Normalised host to that host's hooks, in configuration order.
using MitmHookMap = std::map<std::string, std::vector<MitmHook>, std::less<>>;

// Compiles the configured hooks. Every configured host gets an entry (keyed by
// normalize_host). A hook that cannot be compiled (an invalid header name, an
// injected value that is not a valid field value, a missing environment
// variable) is left out with a warning, so its host stays intercepted and the
// requests it would have admitted are refused.
MitmHookMap compile_mitm_hooks(const std::vector<MitmHookConfig>& configs);

// --- matching -----------------------------------------------------------------

// The answer of evaluate_mitm_hooks.
struct MitmHookDecision {
    enum class Kind : std::uint8_t {
        NoHooks = 0,  // the host has no entry: the request proceeds without actions
        Matched = 1,  // `actions` are the first matching hook's
        NoMatch = 2,  // the host has an entry and no hook matched
    };
    Kind kind = Kind::NoHooks;
    std::optional<MitmHookActions> actions;
};

// Which hook of `host` the request (method, target and fields of `head`)
// matches. Method, path, query and headers are tested in that order, and the
// first hook passing all four wins. A path that is not safe for path rules
// (see authorization_path.hpp) fails every hook.
MitmHookDecision evaluate_mitm_hooks(const MitmHookMap& hooks, std::string_view host,
                                     const boost::beast::http::request_header<>& head);

// Removes every field named in `strip_headers`, then sets each injected
// header, replacing every field of that name. Absent actions change nothing.
void apply_mitm_hook_actions(boost::beast::http::fields& headers, const std::optional<MitmHookActions>& actions);

}  // namespace qv::network_proxy

template <>
struct fmt::formatter<qv::network_proxy::ResolvedInjectedHeader> : fmt::formatter<std::string_view> {
    auto format(const qv::network_proxy::ResolvedInjectedHeader& header, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "ResolvedInjectedHeader {{ name: {}, value: <redacted> }}", header.name);
    }
};
