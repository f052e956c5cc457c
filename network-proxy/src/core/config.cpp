/*
 * Reads the domain and unix-socket permission tables from the proxy configuration and turns them
 * into the lists that the rest of the proxy consults. Domain entries are first collapsed to one
 * permission per pattern, keeping the strongest, and only then filtered by kind, so a pattern
 * listed twice lands in exactly one list. Unix socket paths must be absolute, and they are
 * normalized before use.
 */
#include "network_proxy/config.hpp"

#include <algorithm>

#include "base/json_text.hpp"

namespace qv::network_proxy {

std::string_view network_mode_word(NetworkMode mode) { return mode == NetworkMode::Limited ? "limited" : "full"; }

std::string_view network_mode_name(NetworkMode mode) { return mode == NetworkMode::Limited ? "Limited" : "Full"; }

// Deduplicates by pattern, keeping the highest-ordered permission and the position where the
// pattern first appears. For example, [a:X, b:Y, a:Z] with Z > X yields [a:Z, b:Y].
std::vector<NetworkDomainPermissionEntry> NetworkDomainPermissions::effective_entries() const {
    // std::less<> lets the find below look up a string_view without building a std::string.
    std::map<std::string, NetworkDomainPermission, std::less<>> strongest;
    // These are views into the map's keys. std::map never moves its nodes, so the views stay valid
    // while more entries are inserted.
    std::vector<std::string_view> order;
    for (const auto& entry : entries) {
        auto [it, inserted] = strongest.try_emplace(entry.pattern, entry.permission);
        if (inserted) {
            order.push_back(it->first);
        } else if (entry.permission > it->second) {
            it->second = entry.permission;
        }
    }
    std::vector<NetworkDomainPermissionEntry> out;
    out.reserve(order.size());
    for (std::string_view pattern : order) {
        out.push_back({std::string(pattern), strongest.find(pattern)->second});
    }
    return out;
}

std::optional<std::vector<std::string>> NetworkProxyConfig::domain_entries(NetworkDomainPermission kind) const {
    if (!domains) return std::nullopt;
    std::vector<std::string> out;
    for (auto& entry : domains->effective_entries()) {
        if (entry.permission == kind) out.push_back(std::move(entry.pattern));
    }
    // Having no domains and having no entries of this kind both give nullopt, so callers never see
    // an empty list.
    if (out.empty()) return std::nullopt;
    return out;
}

std::vector<std::string> NetworkProxyConfig::allow_unix_sockets() const {
    std::vector<std::string> out;
    if (!unix_sockets) return out;
    for (const auto& [path, permission] : *unix_sockets) {
        if (permission == NetworkUnixSocketPermission::Allow) out.push_back(path);
    }
    return out;
}

Result<ValidatedUnixSocketPath> ValidatedUnixSocketPath::parse(std::string_view path) {
    // The leading '/' is checked before normalization, so a relative path fails with this message
    // rather than with a normalization error.
    if (path.empty() || path.front() != '/') {
        return qv::fail("expected an absolute path, got {}", debug_quoted(path));
    }
    auto absolute = AbsolutePathBuf::from_absolute_path(path);
    if (!absolute) {
        return std::unexpected(
            std::move(absolute.error()).context(fmt::format("failed to normalize unix socket path {}", debug_quoted(path))));
    }
    return ValidatedUnixSocketPath(std::move(*absolute));
}

std::string debug_quoted(std::string_view text) { return json_text::quote(text, json_text::Style::Debug); }

}  // namespace qv::network_proxy
