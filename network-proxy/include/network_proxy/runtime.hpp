#pragma once
// The one shared state that every proxy listener, connection, the outbound
// connector and the interception pipeline consult for each decision.
//
// Thread-safety: NetworkProxyState is a cheap handle; copies (clones) share
// the live configuration with its refusal history, the reloader, the observer
// slot, the credential broker, the execution registry and the host resolver,
// and copy the audit metadata. Any number of tasks on any threads may use the
// state and its clones at once. No lock is ever held across a suspension: each
// operation copies what it needs under the lock and works on the copy.
//
// Every asynchronous operation that reads the configuration first asks the
// reloader for a newer one; a failing reloader makes the operation fail with
// the reloader's error, unchanged, and nothing is read. The state object must
// outlive the awaitables its operations return.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "network_proxy/config.hpp"
#include "network_proxy/credential_broker.hpp"
#include "network_proxy/host_lookup.hpp"
#include "network_proxy/state.hpp"

namespace qv::network_proxy {

// Log target of the state, the host decision and the refusal records.
inline constexpr std::string_view RUNTIME_LOG_TARGET = "lumex_network_proxy::runtime";

// Repeated in every policy audit event.
struct NetworkProxyAuditMetadata {
    std::optional<std::string> conversation_id;  // "conversation.id"
    std::optional<std::string> app_version;      // "app.version"
    std::optional<std::string> user_account_id;  // "user.account_id"
    std::optional<std::string> auth_mode;        // "auth_mode"
    std::optional<std::string> originator;       // "originator"
    std::optional<std::string> user_email;       // "user.email"
    std::optional<std::string> terminal_type;    // "terminal.type"
    std::optional<std::string> model;            // "model"
    std::optional<std::string> slug;             // "slug"
};

// One entry of the execution registry, keyed by attribution token.
struct ExecutionAttribution {
    std::string environment_id;
    std::string execution_id;
};

// The answer of the host decision.
enum class HostVerdict : std::uint8_t {
    Denied = 0,           // the deny list matches ("denied")
    NotAllowed = 1,       // outside the allow list, or no allow list ("not_allowed")
    NotAllowedLocal = 2,  // a local or private destination ("not_allowed_local")
    Allowed = 3,
};

// The reason word of a refusal verdict; empty for Allowed.
std::string_view host_verdict_reason(HostVerdict verdict);

class NetworkProxyState {
public:
    // A state over its first configuration. The broker is configured from it
    // at once, so that it follows the live configuration from the start.
    NetworkProxyState(ConfigState initial, std::shared_ptr<ConfigReloader> reloader,
                      NetworkProxyAuditMetadata audit_metadata = {}, CredentialBroker credential_broker = {});

    // --- set-up by the embedding program --------------------------------

    // Puts an observer into the shared slot (nullptr empties it).
    void set_blocked_request_observer(std::shared_ptr<BlockedRequestObserver> observer) const;
    // Adds or replaces an entry of the shared execution registry.
    void register_execution(std::string token, ExecutionAttribution attribution) const;
    void unregister_execution(std::string_view token) const;
    // The lookup used by the local/private guard (the system's by default).
    // Shared by every clone.
    void set_host_resolver(std::shared_ptr<HostResolver> resolver) const;

    // --- plain reads, no reload -----------------------------------------

    // The resolver installed by set_host_resolver (the system's by default).
    std::shared_ptr<HostResolver> host_resolver() const;
    // The addresses that the deny entries of the live configuration name
    // (IP literals and numeric forms, scoped ones by their unscoped address),
    // each in its canonical family: an IPv4-mapped or -compatible address as
    // IPv4. Published with each configuration and read without a lock or a
    // reload, so the dialer can check every address, public ones included.
    std::shared_ptr<const std::vector<IpAddress>> denied_addresses() const;
    // True when `ip` (in any family spelling) is one of denied_addresses().
    bool is_denied_address(const IpAddress& ip) const;

    const CredentialBroker& credential_broker() const { return credential_broker_; }
    const NetworkProxyAuditMetadata& audit_metadata() const { return audit_metadata_; }
    // Absent on the base state; set on a clone made by for_execution_token.
    const std::optional<std::string>& environment_id() const;
    const std::optional<std::string>& execution_id() const;
    // Equal for copies of one handle; different for an attributed clone and
    // for an independently built state. Keys what is cached per state (the
    // outbound connection pool); a holder of the key keeps a copy of the
    // handle, so the key cannot be reused by a later state.
    std::pair<const void*, const void*> identity() const { return {config_state_.get(), execution_id_.get()}; }
    // A copy of the refusal history (oldest first) and the running total.
    std::pair<std::deque<BlockedRequest>, std::uint64_t> blocked_snapshot() const;

    // --- operations -------------------------------------------------------

    // Applies a newer configuration if the reloader has one: reconfigures the
    // broker, logs allow and deny list changes, carries the refusal history and
    // total over and swaps the configuration in. Applying is serialised, so the
    // broker always follows the configuration that ends up live, and the
    // history moves under the write lock, so no refusal recorded meanwhile is lost.
    boost::asio::awaitable<Result<void>> reload_if_needed() const;

    boost::asio::awaitable<Result<bool>> enabled() const;
    boost::asio::awaitable<Result<NetworkMode>> network_mode() const;
    boost::asio::awaitable<Result<bool>> allow_upstream_proxy() const;
    // Whether local and private destinations are permitted.
    boost::asio::awaitable<Result<bool>> allow_local_binding() const;
    boost::asio::awaitable<Result<bool>> plaintext_credential_injection() const;
    // A new reference to the configuration's interception state, or null.
    boost::asio::awaitable<Result<std::shared_ptr<const MitmState>>> mitm_state() const;
    // Always when the hooks have an entry for the normalised host, else Tls
    // when a brokered credential is bound to it, else None.
    boost::asio::awaitable<Result<HostMitmRequirement>> host_mitm_requirement(std::string host) const;
    // Which interception hook of `host` the request matches (see
    // evaluate_mitm_hooks), evaluated under the configuration's read lock; the
    // matched actions are copies.
    boost::asio::awaitable<Result<MitmHookDecision>> evaluate_mitm_hook_request(
        std::string host, const boost::beast::http::request_header<>& head) const;
    // True in Full mode; in Limited mode only for exactly "GET", "HEAD", "OPTIONS".
    boost::asio::awaitable<Result<bool>> method_allowed(std::string method) const;
    // Where to connect for the unix socket at `path`, or none when it may not
    // be reached. Only an absolute path without NUL can be allowed, even when
    // every socket is. The answer is the form that matched: the lexically
    // normalised path for an allow-all or lexical match, the real path for a
    // match by real path; never the text as sent.
    boost::asio::awaitable<Result<std::optional<std::string>>> unix_socket_connect_path(std::string path) const;
    // Whether a unix socket at `path` may be reached through the proxy.
    boost::asio::awaitable<Result<bool>> is_unix_socket_allowed(std::string path) const;

    // The host decision. In this order: an empty normalised host is
    // NotAllowed; the deny list (also by the unscoped form, and by every
    // spelling of an IP entry, numeric forms such as "134744072" included)
    // gives Denied; unless local binding is allowed, a local host (numeric
    // forms judged as their address) is NotAllowedLocal unless an allow entry
    // names it literally, a name outside the allow list (or with no allow list)
    // is NotAllowed without any lookup, so that no name a child makes up ever
    // reaches a name server, and a name inside it is NotAllowedLocal when it
    // resolves to a non-public address or its lookup fails or takes longer
    // than 2 s (with no allowlist exception); then the allow list decides, and
    // no allow list means NotAllowed. A host holding a NUL byte or invalid UTF-8 is never
    // resolved: it is refused like a host whose lookup failed.
    boost::asio::awaitable<Result<HostVerdict>> host_blocked(std::string host, std::uint16_t port) const;

    // True when `host` is, or resolves to, a non-public address, and when the
    // lookup fails or takes longer than the time limit.
    boost::asio::awaitable<bool> host_resolves_to_non_public_ip(std::string host, std::uint16_t port) const;

    // Records one refusal: history (newest 200) and saturating total, a DEBUG
    // telemetry line, a DEBUG violation line, and the observer (awaited).
    boost::asio::awaitable<Result<void>> record_blocked(BlockedRequest record) const;

    // A clone scoped to the execution registered under `token` (exact bytes),
    // or none. Never reloads.
    std::optional<NetworkProxyState> for_execution_token(std::string_view token) const;

    // Rewrites a child's environment through the credential broker, first
    // letting it find parent secrets that the child carries under other names.
    void virtualize_child_credentials(EnvironmentMap& env) const;

private:
    struct ConfigSlot;
    struct ObserverSlot;
    struct ExecutionRegistry;
    struct ResolverSlot;

    std::shared_ptr<ConfigSlot> config_state_;
    std::shared_ptr<ConfigReloader> reloader_;
    std::shared_ptr<ObserverSlot> blocked_request_observer_;
    CredentialBroker credential_broker_;
    NetworkProxyAuditMetadata audit_metadata_;
    std::shared_ptr<ExecutionRegistry> execution_registry_;
    std::shared_ptr<const std::optional<std::string>> environment_id_;
    std::shared_ptr<const std::optional<std::string>> execution_id_;
    std::shared_ptr<ResolverSlot> resolver_;
};

// True when `set` matches `host`, or failing that the unscoped form of a
// scoped IP literal ("fe80::1" for "fe80::1%en0").
bool glob_set_matches_host_or_unscoped(const GlobSet& set, std::string_view host);

// True when some allow entry, trimmed and normalised, names `host` (or its
// unscoped form) literally. Entries with "*" or "?" never count.
bool is_explicit_local_allowlisted(const std::vector<std::string>& entries, std::string_view host);

// "LUMEX_NETWORK_POLICY_VIOLATION " and the record as compact JSON with its
// keys in fixed order; never includes the execution id.
std::string blocked_request_violation_log_line(const BlockedRequest& record);

// Logs one INFO line per entry added to or removed from a list between two
// configurations, comparing entries in ASCII lower case.
void log_domain_list_changes(std::string_view list_name, const std::vector<std::string>& old_entries,
                             const std::vector<std::string>& new_entries);
void log_policy_changes(const NetworkProxyConfig& old_config, const NetworkProxyConfig& new_config);

}  // namespace qv::network_proxy

template <>
struct fmt::formatter<qv::network_proxy::NetworkProxyState> : fmt::formatter<std::string_view> {
    auto format(const qv::network_proxy::NetworkProxyState&, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format("NetworkProxyState { .. }", ctx);
    }
};
