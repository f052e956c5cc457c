#pragma once
// The proxy handle: per environment, loopback listeners started on the
// caller's runtime and cached; and the environment that a child process gets
// for a pair of listener addresses. The Seatbelt builder reaches it through
// sandboxing::NetworkProxyHandle.
//
// Thread-safety: NetworkProxy is a handle; copies share the listener cache,
// the runtime settings, the state and the decider. Every operation may be
// called from any thread. The listener cache has one mutex, held across the
// whole start of an environment; the settings sit behind a reader-writer lock
// held only while a copy is taken.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "network_proxy/network_policy.hpp"
#include "network_proxy/runtime.hpp"
#include "sandboxing/network_proxy_handle.hpp"
#include "sandboxing/proxy_env.hpp"

namespace qv::network_proxy {

using sandboxing::EnvMap;
using sandboxing::has_proxy_url_env_vars;
using sandboxing::NetworkProxyAddrs;
using sandboxing::proxy_url_env_value;
using sandboxing::ProxySocketAddr;

// The CA bundle that children are pointed at.
struct ManagedMitmCaTrustBundle {
    std::string bundle_path;                       // file path, as bytes
    std::map<std::string, std::string> env_values;  // CA variable name -> a value the bundle accounts for
};

// What a sandbox profile and a child environment need of the proxy's settings.
// A copy duplicates the bundle and shares the socket list.
struct NetworkProxyRuntimeSettings {
    std::optional<ManagedMitmCaTrustBundle> ca_trust_bundle;
    std::shared_ptr<const std::vector<std::string>> allow_unix_sockets =
        std::make_shared<const std::vector<std::string>>();
    bool allow_local_binding = false;     // children may bind locally; also picks the no-proxy list
    bool allow_all_unix_sockets = false;  // every unix socket; the socket list is then ignored
};

// A handle that serves one execution only.
struct ExecutionScope {
    std::string environment_id;     // the only environment the handle may serve
    std::string attribution_token;  // handed to the child as LUMEX_NETWORK_PROXY_ATTRIBUTION
};

// The environment a child gets for one pair of listener addresses.
struct PreparedChildEnvironment {
    std::vector<std::uint16_t> ports;  // loopback proxy ports the child may reach, ascending, unique
    bool allow_local_binding = false;
    EnvMap env;
};

// The parts a handle is built from.
struct NetworkProxyParts {
    ProxySocketAddr http_addr;   // the handle's own HTTP listener
    ProxySocketAddr socks_addr;  // its own SOCKS5 listener; every environment's while SOCKS5 is off
    NetworkProxyState state;
    NetworkProxyRuntimeSettings runtime_settings;
    std::shared_ptr<NetworkPolicyDecider> policy_decider;
    std::optional<ExecutionScope> execution_scope;
    bool socks_enabled = false;      // SOCKS5 listeners are reserved and started
    bool enable_socks5_udp = false;  // handed to every SOCKS5 listener
};

// Child-environment key lists, each written in this order.
inline constexpr std::array<std::string_view, 17> PROXY_URL_KEYS = {
    "HTTP_PROXY",           "HTTPS_PROXY",           "http_proxy",             "https_proxy",
    "YARN_HTTP_PROXY",      "YARN_HTTPS_PROXY",      "npm_config_http_proxy",  "npm_config_https_proxy",
    "npm_config_proxy",     "NPM_CONFIG_HTTP_PROXY", "NPM_CONFIG_HTTPS_PROXY", "NPM_CONFIG_PROXY",
    "BUNDLE_HTTP_PROXY",    "BUNDLE_HTTPS_PROXY",    "PIP_PROXY",              "DOCKER_HTTP_PROXY",
    "DOCKER_HTTPS_PROXY",
};
inline constexpr std::array<std::string_view, 4> WEBSOCKET_PROXY_KEYS = {"WS_PROXY", "WSS_PROXY", "ws_proxy",
                                                                         "wss_proxy"};
inline constexpr std::array<std::string_view, 6> NO_PROXY_KEYS = {
    "NO_PROXY", "no_proxy", "npm_config_noproxy", "NPM_CONFIG_NOPROXY", "YARN_NO_PROXY", "BUNDLE_NO_PROXY"};
inline constexpr std::array<std::string_view, 2> ALL_PROXY_KEYS = {"ALL_PROXY", "all_proxy"};
inline constexpr std::array<std::string_view, 2> FTP_PROXY_KEYS = {"FTP_PROXY", "ftp_proxy"};
inline constexpr std::array<std::string_view, 11> CA_BUNDLE_KEYS = {
    "LUMEX_CA_CERTIFICATE", "SSL_CERT_FILE",     "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",
    "NODE_EXTRA_CA_CERTS",  "GIT_SSL_CAINFO",    "CARGO_HTTP_CAINFO",  "PIP_CERT",
    "BUNDLE_SSL_CA_CERT",   "npm_config_cafile", "NPM_CONFIG_CAFILE",
};
inline constexpr std::string_view LOCAL_NO_PROXY_VALUE =
    "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";
inline constexpr std::string_view GIT_SSH_COMMAND_PREFIX =
    "LUMEX_PROXY_GIT_SSH_COMMAND=1 ssh -o ProxyCommand='nc -X 5 -x ";
inline constexpr std::string_view GIT_SSH_COMMAND_SUFFIX = " %h %p'";

// Sets every key of `keys` to `value`, in list order.
void set_env_keys(EnvMap& env, std::span<const std::string_view> keys, std::string_view value);

// Two bound, listening, blocking sockets; closed on destruction unless taken.
struct ReservedListeners {
    int http_fd = -1;
    int socks_fd = -1;  // -1 without SOCKS5

    ReservedListeners() = default;
    ReservedListeners(ReservedListeners&& other) noexcept;
    ReservedListeners& operator=(ReservedListeners&&) = delete;
    ~ReservedListeners();
};

// Binds a blocking, close-on-exec TCP listener to 127.0.0.1 port 0 (address
// reuse on, backlog SOMAXCONN) for HTTP and, when `socks_enabled`, one for SOCKS5.
// Errors: "bind loopback ephemeral port" over the OS error, inside "reserve
// HTTP proxy listener" or "reserve SOCKS5 proxy listener".
Result<ReservedListeners> reserve_loopback_ephemeral_listeners(bool socks_enabled);

class NetworkProxy final : public sandboxing::NetworkProxyHandle {
public:
    explicit NetworkProxy(NetworkProxyParts parts);

    // --- what the Seatbelt builder reads --------------------------------

    // The builder's two switches of the runtime settings.
    sandboxing::NetworkProxyRuntimeSettings runtime_settings() const override;
    // The allowed unix socket paths of the settings, in configuration order.
    std::vector<std::string> allow_unix_sockets() const override;
    // The handle's own HTTP and SOCKS5 addresses.
    NetworkProxyAddrs listener_addrs() const override;

    // The (HTTP, SOCKS5) addresses of `environment_id`. In this order: a
    // scoped handle refuses any other environment; a cached environment whose
    // listeners still run is answered from the cache, from any thread; else
    // the listeners are reserved on 127.0.0.1, registered with the runtime of
    // the calling thread, their tasks spawned there (HTTP, then SOCKS5) and
    // the entry cached (replacing one whose tasks ended). Errors, outermost:
    // "execution-scoped network proxy belongs to environment `{}`, not `{}`",
    // "failed to create network proxy for environment `{}`" (no runtime),
    // "failed to reserve network proxy for environment `{}`",
    // "failed to read HTTP proxy address for environment `{}`",
    // "failed to read SOCKS proxy address for environment `{}`",
    // "failed to start network proxy for environment `{}`"; nothing is cached
    // on any of them.
    Result<NetworkProxyAddrs> environment_proxy_addrs(std::string_view environment_id) const override;

    // Replaces `env` with prepare_for_addrs(env, addrs).env.
    void apply_to_env_for_addrs(EnvMap& env, const NetworkProxyAddrs& addrs) const override;

    // --- the rest of the handle -------------------------------------------

    // A copy of all four settings, taken under the read lock.
    NetworkProxyRuntimeSettings full_runtime_settings() const;
    // Replaces the settings (for an embedder that reconfigures the handle).
    void set_runtime_settings(NetworkProxyRuntimeSettings settings) const;

    // The child environment for `addrs`: proxy URLs, no-proxy lists, the ssh
    // and CA rules, brokered credentials, the attribution token, and the
    // loopback ports. Never fails.
    PreparedChildEnvironment prepare_for_addrs(EnvMap env, const NetworkProxyAddrs& addrs) const;

private:
    struct Settings;
    struct EnvironmentCache;

    ProxySocketAddr http_addr_;
    ProxySocketAddr socks_addr_;
    NetworkProxyState state_;
    std::shared_ptr<Settings> runtime_settings_;
    std::shared_ptr<EnvironmentCache> environment_proxies_;
    std::shared_ptr<NetworkPolicyDecider> policy_decider_;
    std::shared_ptr<const ExecutionScope> execution_scope_;  // null: serves any environment
    bool socks_enabled_ = false;
    bool enable_socks5_udp_ = false;
};


}  // namespace qv::network_proxy
