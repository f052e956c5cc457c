#pragma once
// The proxy's configuration record and the helpers that turn its domain and
// unix-socket permissions into the plain lists the rest of the proxy uses.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "absolute_path/absolute_path.hpp"
#include "base/error.hpp"
#include "network_proxy/mitm_hook.hpp"

namespace qv::network_proxy {

// How much the proxy lets through.
enum class NetworkMode : std::uint8_t {
    Limited = 0,  // only GET, HEAD and OPTIONS; HTTPS only when it can be intercepted
    Full = 1,     // every method
};

// "limited" or "full": the word written into blocked-request records.
std::string_view network_mode_word(NetworkMode mode);
// "Limited" or "Full": the name used in log messages.
std::string_view network_mode_name(NetworkMode mode);

// What one domain entry does. Ordered: a deny outranks an allow, an allow
// outranks an entry that does neither.
enum class NetworkDomainPermission : std::uint8_t {
    None = 0,   // in neither list
    Allow = 1,  // in the allow list
    Deny = 2,   // in the deny list
};

struct NetworkDomainPermissionEntry {
    std::string pattern;  // a host or host glob as configured
    NetworkDomainPermission permission = NetworkDomainPermission::None;
    bool operator==(const NetworkDomainPermissionEntry&) const = default;
};

struct NetworkDomainPermissions {
    std::vector<NetworkDomainPermissionEntry> entries;

    // Each distinct pattern once (exact text comparison), in the order of its
    // first appearance, with the highest permission given to it anywhere.
    std::vector<NetworkDomainPermissionEntry> effective_entries() const;
};

// Whether one unix socket may be reached.
enum class NetworkUnixSocketPermission : std::uint8_t {
    Allow = 0,  // the socket may be reached
    None = 1,   // the socket is listed but not allowed
};

// Socket path to permission, ordered by path bytes.
using NetworkUnixSocketPermissions = std::map<std::string, NetworkUnixSocketPermission>;

// Carried with a configuration for its producer; nothing in the proxy reads it.
struct NetworkProxyConstraints {
    std::optional<std::vector<std::string>> allowed_domains;
    std::optional<std::vector<std::string>> denied_domains;
    std::optional<std::vector<std::string>> allow_unix_sockets;
};

struct NetworkProxyConfig {
    bool enabled = false;                 // off: every road refuses with "proxy_disabled"
    NetworkMode mode = NetworkMode::Full;
    bool allow_upstream_proxy = false;    // outbound traffic may use the proxy's own upstream proxies
    bool allow_local_binding = false;     // local and private destinations are permitted
    bool allow_all_unix_sockets = false;  // every unix socket may be reached
    bool credential_broker_enabled = false;
    bool plaintext_credential_injection = false;  // brokered credentials also go into plain HTTP
    std::optional<std::string> credential_broker_extra_host;
    std::optional<NetworkDomainPermissions> domains;
    std::optional<NetworkUnixSocketPermissions> unix_sockets;
    std::vector<MitmHookConfig> mitm_hook_configs;  // interception hooks, in order

    // The patterns whose effective permission is `kind`, in effective order;
    // none when there are no domain permissions or no such pattern.
    std::optional<std::vector<std::string>> domain_entries(NetworkDomainPermission kind) const;

    // The configured socket paths whose permission is Allow, in path order, as
    // configured (not validated).
    std::vector<std::string> allow_unix_sockets() const;
};

// An absolute, lexically normalised unix-socket path.
class ValidatedUnixSocketPath {
public:
    // Fails with "expected an absolute path, got \"...\"" unless the text begins
    // with "/"; a normalisation failure gets the context
    // "failed to normalize unix socket path \"...\"".
    static Result<ValidatedUnixSocketPath> parse(std::string_view path);

    const AbsolutePathBuf& path() const { return path_; }

private:
    explicit ValidatedUnixSocketPath(AbsolutePathBuf path) : path_(std::move(path)) {}
    AbsolutePathBuf path_;
};

// A text in quoted debug form: double quotes around it, with quotation marks,
// backslashes and control characters escaped by backslash sequences.
std::string debug_quoted(std::string_view text);

}  // namespace qv::network_proxy

template <>
struct fmt::formatter<qv::network_proxy::NetworkMode> : fmt::formatter<std::string_view> {
    auto format(qv::network_proxy::NetworkMode mode, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(qv::network_proxy::network_mode_name(mode), ctx);
    }
};
