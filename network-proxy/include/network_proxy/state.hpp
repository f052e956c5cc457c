#pragma once
// One loaded configuration of the proxy, the interfaces through which an
// embedding program supplies newer ones and hears of refusals, and the record
// of one refusal.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "network_proxy/config.hpp"
#include "network_proxy/glob_set.hpp"
#include "network_proxy/mitm_hook.hpp"

namespace qv::network_proxy {

// The interception state (certificate authority, trust roots, inspection
// switches). Immutable and shared; defined with the interception code.
struct MitmState;

// Whether requests to a host must be intercepted.
enum class HostMitmRequirement : std::uint8_t {
    None = 0,    // no interception needed
    Tls = 1,     // a brokered credential is bound to the host
    Always = 2,  // the host has interception hooks
};

// "None", "Tls" or "Always", as log messages print it.
std::string_view host_mitm_requirement_name(HostMitmRequirement requirement);

// The arguments of one refusal record, as the road that refuses knows them.
struct BlockedRequestArgs {
    std::string host = {};    // the refused host (normalised), or a label such as "unix-socket"
    std::string reason = {};  // "denied", "not_allowed", "not_allowed_local", "mitm_required", ...
    std::optional<std::string> client = {};  // the client's socket address
    std::optional<std::string> method = {};  // the HTTP method, where there is one
    std::optional<NetworkMode> mode = {};    // the mode in force, where the road knows it
    std::string protocol = {};  // "http", "http-connect", "https", "socks5" or "socks5-udp"
    std::optional<std::string> decision = {};  // "deny" or "ask"
    std::optional<std::string> source = {};    // "baseline_policy", "mode_guard", "proxy_state", "decider"
    std::optional<std::uint16_t> port = {};
};

// One refusal.
struct BlockedRequest {
    BlockedRequest() = default;
    // Takes the members of `args`, stamps the current time in whole Unix
    // seconds (rounded toward the past) and leaves `execution_id` absent.
    explicit BlockedRequest(BlockedRequestArgs args);

    std::string host;
    std::string reason;
    std::optional<std::string> client;
    std::optional<std::string> method;
    std::optional<NetworkMode> mode;
    std::string protocol;
    std::optional<std::string> execution_id;  // set by record_blocked; never written to the violation line
    std::optional<std::string> decision;
    std::optional<std::string> source;
    std::optional<std::uint16_t> port;
    std::int64_t timestamp = 0;

    bool operator==(const BlockedRequest&) const = default;
};

// The most recent refusals kept in memory.
inline constexpr std::size_t MAX_BLOCKED_EVENTS = 200;

// One loaded configuration.
struct ConfigState {
    NetworkProxyConfig config;
    GlobSet allow_set;  // the allow entries of `config`
    GlobSet deny_set;   // the deny entries of `config`; also matches other spellings of an IP entry
    std::shared_ptr<const MitmState> mitm;  // absent: no interception is possible
    MitmHookMap mitm_hooks;
    NetworkProxyConstraints constraints;
    std::deque<BlockedRequest> blocked;  // oldest first, at most MAX_BLOCKED_EVENTS
    std::uint64_t blocked_total = 0;     // saturating

    // The allow list (`domain_entries` with the allow kind), computed once so
    // that a decision shares it instead of rebuilding it. Absent when there
    // are no domain permissions or no allow entries.
    std::shared_ptr<const std::vector<std::string>> allow_list;

    // Compiles `config` into a complete configuration state: the allow and
    // deny glob sets from its domain permissions, the allow list, the compiled
    // interception hooks and an empty history. The glob syntax is documented in glob_set.hpp.
    static ConfigState build(NetworkProxyConfig config, std::shared_ptr<const MitmState> mitm = nullptr);
};

// The source of newer configurations. Every read of the configuration asks
// first, so `reload_if_changed` must answer "no change" cheaply.
class ConfigReloader {
public:
    virtual ~ConfigReloader() = default;
    // Names where the configuration comes from; used only in the reload log line.
    virtual std::string describe_source() const = 0;
    // A new configuration, no change (nullopt), or an error.
    virtual boost::asio::awaitable<Result<std::optional<ConfigState>>> reload_if_changed() = 0;
};

// A reloader whose configuration never changes.
class StaticConfigReloader final : public ConfigReloader {
public:
    explicit StaticConfigReloader(std::string source = "static configuration") : source_(std::move(source)) {}
    std::string describe_source() const override { return source_; }
    boost::asio::awaitable<Result<std::optional<ConfigState>>> reload_if_changed() override;

private:
    std::string source_;
};

// Told of every recorded refusal; possibly by several recordings at once, and
// not necessarily in the order of the history.
class BlockedRequestObserver {
public:
    virtual ~BlockedRequestObserver() = default;
    virtual boost::asio::awaitable<void> on_blocked_request(BlockedRequest record) = 0;
};

}  // namespace qv::network_proxy
