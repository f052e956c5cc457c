/*
 * Holds the proxy's shared state types: naming of the host MITM requirement, blocked-request
 * records stamped at construction, and the immutable `ConfigState` snapshot. `ConfigState::build`
 * turns a `NetworkProxyConfig` into compiled allow and deny glob sets plus MITM hooks, then takes
 * ownership of the config and the MITM state. `StaticConfigReloader` never produces a new
 * snapshot.
 */
#include "network_proxy/state.hpp"

namespace qv::network_proxy {

std::string_view host_mitm_requirement_name(HostMitmRequirement requirement) {
    switch (requirement) {
        case HostMitmRequirement::None: return "None";
        case HostMitmRequirement::Tls: return "Tls";
        case HostMitmRequirement::Always: return "Always";
    }
    // Reached only for a value outside the three enumerators, which is reported as "None".
    return "None";
}

BlockedRequest::BlockedRequest(BlockedRequestArgs args)
    : host(std::move(args.host)),
      reason(std::move(args.reason)),
      client(std::move(args.client)),
      method(std::move(args.method)),
      mode(args.mode),
      protocol(std::move(args.protocol)),
      decision(std::move(args.decision)),
      source(std::move(args.source)),
      port(args.port) {
    // The timestamp is whole seconds since the epoch, rounded down, taken when the record is
    // built.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    timestamp = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

ConfigState ConfigState::build(NetworkProxyConfig config, std::shared_ptr<const MitmState> mitm) {
    ConfigState state;
    auto allow = config.domain_entries(NetworkDomainPermission::Allow);
    auto deny = config.domain_entries(NetworkDomainPermission::Deny);
    if (allow) {
        // With no allow entries, `allow_set` and `allow_list` keep their defaults. The list is
        // moved only after compiling from it.
        state.allow_set = GlobSet::compile(*allow);
        state.allow_list = std::make_shared<const std::vector<std::string>>(std::move(*allow));
    }
    if (deny) state.deny_set = GlobSet::compile(*deny, /*match_ip_spellings=*/true);
    state.mitm_hooks = compile_mitm_hooks(config.mitm_hook_configs);
    // The config is moved only after every read of its entries and hook configs above.
    state.config = std::move(config);
    state.mitm = std::move(mitm);
    return state;
}

boost::asio::awaitable<Result<std::optional<ConfigState>>> StaticConfigReloader::reload_if_changed() {
    // Always reports that nothing changed.
    co_return std::optional<ConfigState>{};
}

}  // namespace qv::network_proxy
