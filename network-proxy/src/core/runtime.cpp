/*
 * Holds the proxy's live configuration and answers policy questions about hosts, HTTP methods,
 * unix sockets and MITM interception. Most query coroutines first await reload_if_needed, which
 * asks the reloader for a new ConfigState and swaps it in under the slot's write lock while
 * carrying over the blocked-request history. Readers then copy what they need under a shared lock
 * and release it before any await or file-system call. All slots are held through shared_ptr, so a
 * copied state shares configuration, observer, registry and resolver, but may carry its own
 * environment and execution ids. record_blocked appends refusals to a bounded history and hands
 * each one to an optional observer.
 */
#include "network_proxy/runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/json_text.hpp"
#include "network_proxy/policy.hpp"

extern char** environ;

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace log = qv::log;

namespace {

// Collapses an IPv6 address that embeds an IPv4 one to that IPv4 address and passes others
// through, so deny entries and dialled addresses compare in one family.
IpAddress canonical_family(const IpAddress& ip) { return ip.embedded_v4().value_or(ip); }

// Keeps only deny entries that are IP literals once normalised and stripped of a scope, in
// canonical family; names and patterns are skipped. An absent deny list gives an empty vector,
// never a null pointer.
std::shared_ptr<const std::vector<IpAddress>> denied_address_snapshot(const NetworkProxyConfig& config) {
    std::vector<IpAddress> out;
    if (auto entries = config.domain_entries(NetworkDomainPermission::Deny)) {
        for (const auto& entry : *entries) {
            std::string host = normalize_host(entry);
            auto ip = host_ip_address(unscoped_ip_literal(host).value_or(std::string_view(host)));
            if (ip) out.push_back(canonical_family(*ip));
        }
    }
    return std::make_shared<const std::vector<IpAddress>>(std::move(out));
}

}  // namespace

struct NetworkProxyState::ConfigSlot {
    // The denied-address snapshot is built from the initial configuration here, so it agrees with
    // `state` from the first read.
    explicit ConfigSlot(ConfigState initial)
        : state(std::move(initial)), denied_addresses(denied_address_snapshot(state.config)) {}
    // Guards `state`. Held only for in-memory reads and writes, never across
    // a suspension, so a plain reader-writer lock serves.
    mutable std::shared_mutex mutex;
    // The live configuration with its derived sets, MITM state and the blocked-request history;
    // reloads replace it as a whole.
    ConfigState state;
    // Serialises applying reloads (broker configuration, change log, swap), so
    // two reloads cannot leave the broker following a configuration that is
    // not the live one. Taken before `mutex` or the broker's lock, never after.
    std::mutex apply_mutex;
    // Derived from `state.config` and replaced together with it, so the
    // dialer's check of public addresses needs neither `mutex` nor a reload.
    std::atomic<std::shared_ptr<const std::vector<IpAddress>>> denied_addresses;
};

// The observer is replaced as a whole; readers copy the pointer under the mutex and call it after
// releasing it.
struct NetworkProxyState::ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<BlockedRequestObserver> observer;
};

struct NetworkProxyState::ExecutionRegistry {
    std::mutex mutex;
    // Keyed by execution token; registering the same token again replaces its attribution.
    std::unordered_map<std::string, ExecutionAttribution> entries;
};

struct NetworkProxyState::ResolverSlot {
    std::mutex mutex;
    std::shared_ptr<HostResolver> resolver;
};

namespace {

// One shared empty id for every state that is not scoped to an execution; the pointee is const, so
// for_execution_token swaps in new pointers instead of writing through this one.
const std::shared_ptr<const std::optional<std::string>>& no_id() {
    static const auto none = std::make_shared<const std::optional<std::string>>();
    return none;
}

CredentialBrokerSettings broker_settings(const NetworkProxyConfig& config) {
    return {config.credential_broker_enabled, config.credential_broker_extra_host};
}

// Lowers only the bytes A to Z and leaves every other byte, UTF-8 included, untouched, so
// comparisons built on it are ASCII case-insensitive.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string debug_optional_text(const std::optional<std::string>& value) {
    // Renders an optional for debug logs, e.g. Some("x") or None.
    return value ? fmt::format("Some({})", debug_quoted(*value)) : std::string("None");
}

std::string debug_optional_port(const std::optional<std::uint16_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

std::string_view host_verdict_reason(HostVerdict verdict) {
    switch (verdict) {
        case HostVerdict::Denied: return "denied";
        case HostVerdict::NotAllowed: return "not_allowed";
        case HostVerdict::NotAllowedLocal: return "not_allowed_local";
        // Allowed has no refusal reason, so it maps to the empty string; the return after the
        // switch covers values outside the enumeration.
        case HostVerdict::Allowed: return "";
    }
    return "";
}

NetworkProxyState::NetworkProxyState(ConfigState initial, std::shared_ptr<ConfigReloader> reloader,
                                     NetworkProxyAuditMetadata audit_metadata, CredentialBroker credential_broker)
    : config_state_(std::make_shared<ConfigSlot>(std::move(initial))),
      reloader_(std::move(reloader)),
      blocked_request_observer_(std::make_shared<ObserverSlot>()),
      credential_broker_(std::move(credential_broker)),
      audit_metadata_(std::move(audit_metadata)),
      execution_registry_(std::make_shared<ExecutionRegistry>()),
      environment_id_(no_id()),
      execution_id_(no_id()),
      resolver_(std::make_shared<ResolverSlot>()) {
    // A null reloader becomes a static one, so reload_if_needed can call it without checking.
    if (!reloader_) reloader_ = std::make_shared<StaticConfigReloader>();
    resolver_->resolver = system_host_resolver();
    CredentialBroker broker = credential_broker_;
    // The broker follows the initial configuration before any query runs; reloads reconfigure it
    // under apply_mutex.
    broker.configure(broker_settings(config_state_->state.config));
}

void NetworkProxyState::set_blocked_request_observer(std::shared_ptr<BlockedRequestObserver> observer) const {
    std::lock_guard lock(blocked_request_observer_->mutex);
    // Passing null removes the observer; record_blocked then skips the notification.
    blocked_request_observer_->observer = std::move(observer);
}

void NetworkProxyState::register_execution(std::string token, ExecutionAttribution attribution) const {
    std::lock_guard lock(execution_registry_->mutex);
    execution_registry_->entries.insert_or_assign(std::move(token), std::move(attribution));
}

void NetworkProxyState::unregister_execution(std::string_view token) const {
    std::lock_guard lock(execution_registry_->mutex);
    // Removing a token that was never registered does nothing.
    execution_registry_->entries.erase(std::string(token));
}

void NetworkProxyState::set_host_resolver(std::shared_ptr<HostResolver> resolver) const {
    std::lock_guard lock(resolver_->mutex);
    // A null argument restores the system resolver instead of leaving the slot empty.
    resolver_->resolver = resolver ? std::move(resolver) : system_host_resolver();
}

std::shared_ptr<HostResolver> NetworkProxyState::host_resolver() const {
    std::lock_guard lock(resolver_->mutex);
    return resolver_->resolver;
}

std::shared_ptr<const std::vector<IpAddress>> NetworkProxyState::denied_addresses() const {
    // Lock-free load; the returned snapshot stays usable even if a reload publishes a new one
    // meanwhile.
    return config_state_->denied_addresses.load();
}

bool NetworkProxyState::is_denied_address(const IpAddress& ip) const {
    auto denied = denied_addresses();
    if (denied->empty()) return false;
    const IpAddress wanted = canonical_family(ip);
    for (const auto& entry : *denied) {
        if (entry == wanted) return true;
    }
    return false;
}

// The reference lives as long as this state holds its pointer; a scoped copy has its own pointers.
const std::optional<std::string>& NetworkProxyState::environment_id() const { return *environment_id_; }
const std::optional<std::string>& NetworkProxyState::execution_id() const { return *execution_id_; }

std::pair<std::deque<BlockedRequest>, std::uint64_t> NetworkProxyState::blocked_snapshot() const {
    std::shared_lock lock(config_state_->mutex);
    // Returns copies of both; the total can exceed the deque's size, since the deque is capped and
    // the total keeps counting.
    return {config_state_->state.blocked, config_state_->state.blocked_total};
}

boost::asio::awaitable<Result<void>> NetworkProxyState::reload_if_needed() const {
    // Every read of the configuration comes through here, nearly always to
    // learn that nothing changed: the swap runs in a plain function, so that
    // its states live on the stack and this frame stays small.
    auto change = co_await reloader_->reload_if_changed();
    // A reloader error leaves the live configuration in place and is passed on to the caller.
    if (!change) co_return std::unexpected(std::move(change.error()));
    // An empty optional means the source has not changed since the last load.
    if (!*change) co_return Result<void>{};
    [this](ConfigState next) {
        // Declared outside the locked block, so the old configuration is destroyed only after both
        // locks are released.
        ConfigState retired;
        {
            std::lock_guard apply(config_state_->apply_mutex);
            CredentialBroker broker = credential_broker_;
            // The broker is reconfigured before the swap while apply_mutex is held, keeping broker
            // changes in the same order as configuration swaps.
            broker.configure(broker_settings(next.config));

            // Only a reload replaces `config`, and reloads are serialised here, so
            // this copy is still the live configuration when the swap happens.
            NetworkProxyConfig old_config;
            {
                std::shared_lock lock(config_state_->mutex);
                old_config = config_state_->state.config;
            }
            // The list changes are logged from the copy taken above, outside the configuration
            // lock.
            log_policy_changes(old_config, next.config);

            // The history moves under the write lock together with the swap, so a
            // refusal recorded while this reload ran is carried over, not lost.
            auto denied = denied_address_snapshot(next.config);
            std::unique_lock lock(config_state_->mutex);
            ConfigState& live = config_state_->state;
            next.blocked = std::move(live.blocked);
            next.blocked_total = live.blocked_total;
            retired = std::exchange(live, std::move(next));
            // The new denied-address snapshot is published while the write lock is still held,
            // right after the swap.
            config_state_->denied_addresses.store(std::move(denied));
        }
        // Logged after every lock is released.
        log::info(RUNTIME_LOG_TARGET, "reloaded config from {}", reloader_->describe_source());
    }(std::move(**change));
    co_return Result<void>{};
}

// Each accessor below reloads first, then reads one field under the shared lock, so it reports the
// configuration current at the call.
boost::asio::awaitable<Result<bool>> NetworkProxyState::enabled() const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::shared_lock lock(config_state_->mutex);
    co_return config_state_->state.config.enabled;
}

boost::asio::awaitable<Result<NetworkMode>> NetworkProxyState::network_mode() const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::shared_lock lock(config_state_->mutex);
    co_return config_state_->state.config.mode;
}

boost::asio::awaitable<Result<bool>> NetworkProxyState::allow_upstream_proxy() const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::shared_lock lock(config_state_->mutex);
    co_return config_state_->state.config.allow_upstream_proxy;
}

boost::asio::awaitable<Result<bool>> NetworkProxyState::allow_local_binding() const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::shared_lock lock(config_state_->mutex);
    co_return config_state_->state.config.allow_local_binding;
}

boost::asio::awaitable<Result<bool>> NetworkProxyState::plaintext_credential_injection() const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::shared_lock lock(config_state_->mutex);
    co_return config_state_->state.config.plaintext_credential_injection;
}

boost::asio::awaitable<Result<std::shared_ptr<const MitmState>>> NetworkProxyState::mitm_state() const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::shared_lock lock(config_state_->mutex);
    // Hands out the shared pointer, so the caller keeps that MITM state even if a later reload
    // replaces it.
    co_return config_state_->state.mitm;
}

// A host with a MITM hook always needs interception; otherwise the broker may still ask for TLS
// interception, and if neither applies none is needed.
boost::asio::awaitable<Result<HostMitmRequirement>> NetworkProxyState::host_mitm_requirement(std::string host) const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::string normalized = normalize_host(host);
    bool hooked = false;
    {
        std::shared_lock lock(config_state_->mutex);
        hooked = config_state_->state.mitm_hooks.contains(normalized);
    }
    if (hooked) co_return HostMitmRequirement::Always;
    // The broker takes its own lock; the configuration lock is released first.
    if (credential_broker_.host_requires_mitm(normalized)) co_return HostMitmRequirement::Tls;
    co_return HostMitmRequirement::None;
}

boost::asio::awaitable<Result<MitmHookDecision>> NetworkProxyState::evaluate_mitm_hook_request(
    std::string host, const boost::beast::http::request_header<>& head) const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::shared_lock lock(config_state_->mutex);
    co_return evaluate_mitm_hooks(config_state_->state.mitm_hooks, host, head);
}

boost::asio::awaitable<Result<bool>> NetworkProxyState::method_allowed(std::string method) const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::shared_lock lock(config_state_->mutex);
    // Full mode admits every method; any other mode admits only GET, HEAD and OPTIONS, compared
    // case-sensitively, so "get" is refused.
    if (config_state_->state.config.mode == NetworkMode::Full) co_return true;
    co_return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

namespace {

std::optional<std::string> real_path(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, hence std::free below; any
    // failure, such as a missing file, gives nullopt.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace

// Returns the path to dial when the request is admitted and nullopt when it is refused; only a
// reload error comes back as an error.
boost::asio::awaitable<Result<std::optional<std::string>>> NetworkProxyState::unix_socket_connect_path(
    std::string path) const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    // A relative path would be judged and dialled against the proxy's own
    // working directory, which means nothing to the client that sent it.
    if (path.empty() || path.front() != '/') co_return std::nullopt;
    // The file system stops reading a path at its first NUL, so such a path
    // (or entry) would be judged by a prefix that is not what was asked for.
    if (path.find('\0') != std::string::npos) co_return std::nullopt;
    bool allow_all = false;
    std::vector<std::string> entries;
    {
        // Copied out so that no file-system call runs under the lock: realpath
        // blocks, and reloads would wait behind it.
        std::shared_lock lock(config_state_->mutex);
        allow_all = config_state_->state.config.allow_all_unix_sockets;
        if (!allow_all) entries = config_state_->state.config.allow_unix_sockets();
    }

    auto requested = AbsolutePathBuf::from_absolute_path(path);
    // A path that cannot be taken as an absolute path is refused, not reported as an error.
    if (!requested) co_return std::nullopt;
    // The kernel resolves ".." after following symbolic links, so the raw text
    // can reach another socket than its normalised form: the answer is always
    // the form that was judged.
    if (allow_all) co_return requested->as_path();
    // nullopt when the requested socket cannot be resolved, e.g. it does not exist; then only
    // textual matches below can admit it.
    std::optional<std::string> requested_real = real_path(requested->as_path());

    for (const auto& entry : entries) {
        // An entry containing NUL is skipped for the same reason as a request containing one.
        if (entry.find('\0') != std::string::npos) continue;
        auto validated = ValidatedUnixSocketPath::parse(entry);
        if (!validated) {
            log::warn(RUNTIME_LOG_TARGET, "ignoring invalid network.allow_unix_sockets entry at runtime: {}",
                      validated.error().full_chain());
            continue;
        }
        // An exact match of normalised forms answers with the normalised request, as the allow_all
        // case does.
        if (validated->path() == *requested) co_return requested->as_path();
        if (requested_real) {
            auto entry_real = real_path(validated->path().as_path());
            // Example: a request for /tmp/link.sock, a symbolic link to /run/app.sock, against the
            // entry /run/app.sock resolves both to /run/app.sock and answers /run/app.sock, the
            // target that was compared.
            if (entry_real && *entry_real == *requested_real) co_return *requested_real;
        }
    }
    co_return std::nullopt;
}

boost::asio::awaitable<Result<bool>> NetworkProxyState::is_unix_socket_allowed(std::string path) const {
    auto connect_path = co_await unix_socket_connect_path(std::move(path));
    if (!connect_path) co_return std::unexpected(std::move(connect_path.error()));
    // True only when a connect path was found; a reload error passes through unchanged.
    co_return connect_path->has_value();
}

// Tries the host as given, then the literal without its scope, so an entry for a bare address also
// matches a scoped spelling of it.
bool glob_set_matches_host_or_unscoped(const GlobSet& set, std::string_view host) {
    if (set.matches(host)) return true;
    if (auto unscoped = unscoped_ip_literal(host)) return set.matches(*unscoped);
    return false;
}

namespace {

// The deny list also catches other spellings of a denied address
// (::ffff:8.8.8.8 for 8.8.8.8, 2001:db8:0:0:0:0:0:1 for 2001:db8::1).
bool deny_set_matches(const GlobSet& set, std::string_view host) {
    if (set.matches_any_spelling(host)) return true;
    if (auto unscoped = unscoped_ip_literal(host)) return set.matches_any_spelling(*unscoped);
    return false;
}

}  // namespace

// Only entries without * or ? count, so a wildcard such as *.internal never admits a local host.
// Each entry is trimmed and normalised, then compared exactly with the host or its unscoped form.
bool is_explicit_local_allowlisted(const std::vector<std::string>& entries, std::string_view host) {
    auto unscoped = unscoped_ip_literal(host);
    for (const auto& entry : entries) {
        std::string_view trimmed = qv::utf8::trim(entry);
        if (trimmed.find_first_of("*?") != std::string_view::npos) continue;
        std::string normalized = normalize_host(trimmed);
        if (normalized == host || (unscoped && normalized == *unscoped)) return true;
    }
    return false;
}

boost::asio::awaitable<Result<HostVerdict>> NetworkProxyState::host_blocked(std::string host,
                                                                            std::uint16_t port) const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    std::string h = normalize_host(host);
    // A host that normalises to nothing is refused before any list is read.
    if (h.empty()) co_return HostVerdict::NotAllowed;

    // The lists are copied out so that the resolver lookup awaited below runs without the
    // configuration lock.
    std::shared_ptr<const std::vector<std::string>> allow_list;
    GlobSet deny_set;
    GlobSet allow_set;
    bool allow_local_binding = false;
    {
        std::shared_lock lock(config_state_->mutex);
        const ConfigState& live = config_state_->state;
        allow_list = live.allow_list;
        deny_set = live.deny_set;
        allow_set = live.allow_set;
        allow_local_binding = live.config.allow_local_binding;
    }

    // The deny list is checked first, so no allow entry or switch overrides it.
    if (deny_set_matches(deny_set, h)) co_return HostVerdict::Denied;
    bool allow_match = glob_set_matches_host_or_unscoped(allow_set, h);

    // Numeric forms ("127.1", "0") count as the address the resolver would
    // read them as, without asking it.
    const std::string_view c = unscoped_ip_literal(h).value_or(std::string_view(h));
    const std::optional<IpAddress> address = host_ip_address(c);
    // The unspecified address names no destination, and a connection to it
    // reaches this host past any deny entry that names loopback: no switch
    // and no allow entry admits it.
    if (address && is_unspecified_ip(*address)) co_return HostVerdict::NotAllowedLocal;

    if (!allow_local_binding) {
        // Local means a loopback name or an IP literal outside the public range; a name is judged
        // by its resolved addresses only in the branch below.
        const bool local = is_loopback_host(h) || (address && is_non_public_ip(*address));
        if (!local) {
            // A name the allow list does not admit is refused before any
            // lookup: looking it up would carry the name (and whatever a
            // child encoded in it) to a name server.
            if (!allow_list || !allow_match) co_return HostVerdict::NotAllowed;
            // No allowlist exception here: a listed name that resolves to a
            // local or private address is still refused.
            if (co_await host_resolves_to_non_public_ip(h, port)) co_return HostVerdict::NotAllowedLocal;
        } else if (!allow_list || !is_explicit_local_allowlisted(*allow_list, h)) {
            co_return HostVerdict::NotAllowedLocal;
        }
    } else if (h.find('\0') != std::string::npos || !qv::utf8::is_valid(h)) {
        // Never dialled: the C interfaces would stop at the NUL and reach a
        // different host than the one the lists judged.
        co_return HostVerdict::NotAllowed;
    }

    // No allowlist means nothing is admitted, even a host that passed the local checks.
    if (!allow_list) co_return HostVerdict::NotAllowed;
    co_return allow_match ? HostVerdict::Allowed : HostVerdict::NotAllowed;
}

// Returns true when the host should count as local or private; an IP literal is judged directly
// without a lookup.
boost::asio::awaitable<bool> NetworkProxyState::host_resolves_to_non_public_ip(std::string host,
                                                                               std::uint16_t port) const {
    if (auto ip = host_ip_address(host)) co_return is_non_public_ip(*ip);
    // The lookup is bounded by HOST_LOOKUP_TIMEOUT. A timeout or failure counts as non-public
    // below, so a name that cannot be resolved is refused.
    HostLookupOutcome outcome = co_await bounded_host_lookup(host_resolver(), host, port, HOST_LOOKUP_TIMEOUT);
    if (std::holds_alternative<HostLookupTimedOut>(outcome)) {
        log::debug(RUNTIME_LOG_TARGET,
                   "blocking host because DNS lookup timed out during local/private IP check (host={}, port={})",
                   host, port);
        co_return true;
    }
    if (auto* failed = std::get_if<HostLookupFailed>(&outcome)) {
        log::debug(RUNTIME_LOG_TARGET,
                   "blocking host because DNS lookup failed during local/private IP check (host={}, port={}): {}",
                   host, port, failed->message);
        co_return true;
    }
    for (const auto& address : std::get<std::vector<IpAddress>>(outcome)) {
        // One non-public address among the results is enough to refuse the host.
        if (is_non_public_ip(address)) co_return true;
    }
    co_return false;
}

// Builds the one-line JSON record for the log. A missing mode is written as null, while a missing
// decision, source or port is left out.
std::string blocked_request_violation_log_line(const BlockedRequest& record) {
    JsonObjectWriter json;
    json.string("host", record.host);
    json.string("reason", record.reason);
    json.optional_string("client", record.client);
    json.optional_string("method", record.method);
    if (record.mode) {
        json.string("mode", network_mode_word(*record.mode));
    } else {
        json.null("mode");
    }
    json.string("protocol", record.protocol);
    if (record.decision) json.string("decision", *record.decision);
    if (record.source) json.string("source", *record.source);
    if (record.port) json.number("port", *record.port);
    json.number("timestamp", record.timestamp);
    return fmt::format("LUMEX_NETWORK_POLICY_VIOLATION {}", std::move(json).finish());
}

boost::asio::awaitable<Result<void>> NetworkProxyState::record_blocked(BlockedRequest record) const {
    if (auto reloaded = co_await reload_if_needed(); !reloaded) co_return std::unexpected(reloaded.error());
    // Stamped with this state's execution id, so a scoped copy from for_execution_token attributes
    // the refusal to its execution.
    record.execution_id = *execution_id_;
    std::optional<BlockedRequest> observer_copy;
    std::shared_ptr<BlockedRequestObserver> observer;
    {
        std::lock_guard lock(blocked_request_observer_->mutex);
        observer = blocked_request_observer_->observer;
    }
    // The observer's copy is taken before `record` is moved into the history below.
    if (observer) observer_copy = record;
    std::string violation_line = blocked_request_violation_log_line(record);
    // These fields are copied for the debug log because `record` is moved into the deque under the
    // lock.
    std::string host = record.host;
    std::string reason = record.reason;
    std::optional<std::string> decision = record.decision;
    std::optional<std::string> source = record.source;
    std::string protocol = record.protocol;
    std::optional<std::uint16_t> port = record.port;

    std::uint64_t total = 0;
    std::size_t buffered = 0;
    {
        std::unique_lock lock(config_state_->mutex);
        ConfigState& live = config_state_->state;
        live.blocked.push_back(std::move(record));
        // The total saturates at the maximum instead of wrapping to zero.
        if (live.blocked_total != std::numeric_limits<std::uint64_t>::max()) ++live.blocked_total;
        while (live.blocked.size() > MAX_BLOCKED_EVENTS) live.blocked.pop_front();
        total = live.blocked_total;
        buffered = live.blocked.size();
    }

    log::debug(RUNTIME_LOG_TARGET,
               "recorded blocked request telemetry (total={}, host={}, reason={}, decision={}, source={}, "
               "protocol={}, port={}, buffered={})",
               total, host, reason, debug_optional_text(decision), debug_optional_text(source), protocol,
               debug_optional_port(port), buffered);
    log::debug(RUNTIME_LOG_TARGET, "{}", violation_line);

    // Called after every lock is released, so an observer that awaits or queries this state holds
    // up no reader.
    if (observer) co_await observer->on_blocked_request(std::move(*observer_copy));
    co_return Result<void>{};
}

std::optional<NetworkProxyState> NetworkProxyState::for_execution_token(std::string_view token) const {
    ExecutionAttribution attribution;
    {
        std::lock_guard lock(execution_registry_->mutex);
        auto& entries = execution_registry_->entries;
        // An empty registry answers at once without building a key string.
        if (entries.empty()) return std::nullopt;
        auto it = entries.find(std::string(token));
        if (it == entries.end()) return std::nullopt;
        attribution = it->second;
    }
    // The copy shares every slot with this state; only the two id pointers are replaced, so this
    // state keeps its own ids.
    NetworkProxyState scoped = *this;
    scoped.environment_id_ = std::make_shared<const std::optional<std::string>>(std::move(attribution.environment_id));
    scoped.execution_id_ = std::make_shared<const std::optional<std::string>>(std::move(attribution.execution_id));
    return scoped;
}

// Reads the proxy's own environment, skipping entries without '=' or not valid UTF-8; a later
// entry with the same name overwrites an earlier one. The broker first discovers parent
// credentials, then rewrites the child's environment in place.
void NetworkProxyState::virtualize_child_credentials(EnvironmentMap& env) const {
    EnvironmentMap parent_env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = text.substr(0, equals);
        std::string_view value = text.substr(equals + 1);
        if (!qv::utf8::is_valid(name) || !qv::utf8::is_valid(value)) continue;
        parent_env.insert_or_assign(std::string(name), std::string(value));
    }
    CredentialBroker broker = credential_broker_;
    broker.discover_parent_credentials(parent_env, env);
    broker.virtualize_child_env(env);
}

// Diffs two lists ASCII case-insensitively and logs each entry once, in the spelling of its first
// occurrence. Example: old [Example.com] and new [example.com, EXAMPLE.com] log nothing, since
// every lowered entry is in both sets.
void log_domain_list_changes(std::string_view list_name, const std::vector<std::string>& old_entries,
                             const std::vector<std::string>& new_entries) {
    std::set<std::string, std::less<>> old_set;
    std::set<std::string, std::less<>> new_set;
    for (const auto& entry : old_entries) old_set.insert(ascii_lower(entry));
    for (const auto& entry : new_entries) new_set.insert(ascii_lower(entry));

    std::set<std::string, std::less<>> seen;
    for (const auto& entry : new_entries) {
        std::string lowered = ascii_lower(entry);
        if (!seen.insert(lowered).second) continue;
        if (!old_set.contains(lowered)) log::info(RUNTIME_LOG_TARGET, "config entry added to {}: {}", list_name, entry);
    }
    seen.clear();
    for (const auto& entry : old_entries) {
        std::string lowered = ascii_lower(entry);
        if (!seen.insert(lowered).second) continue;
        if (!new_set.contains(lowered)) {
            log::info(RUNTIME_LOG_TARGET, "config entry removed from {}: {}", list_name, entry);
        }
    }
}

void log_policy_changes(const NetworkProxyConfig& old_config, const NetworkProxyConfig& new_config) {
    auto list = [](const NetworkProxyConfig& config, NetworkDomainPermission kind) {
        // An absent list counts as empty, so going from none to some logs every new entry as
        // added.
        return config.domain_entries(kind).value_or(std::vector<std::string>{});
    };
    log_domain_list_changes("allowlist", list(old_config, NetworkDomainPermission::Allow),
                            list(new_config, NetworkDomainPermission::Allow));
    log_domain_list_changes("denylist", list(old_config, NetworkDomainPermission::Deny),
                            list(new_config, NetworkDomainPermission::Deny));
}

}  // namespace qv::network_proxy
