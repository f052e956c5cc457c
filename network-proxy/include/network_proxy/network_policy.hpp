#pragma once
// The host-policy step shared by the plain HTTP road, the CONNECT accept step
// and the SOCKS5 TCP and UDP roads, and the policy audit events those roads
// write for every decision.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "network_proxy/request_disconnect.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {

// Log target of the policy audit event.
inline constexpr std::string_view AUDIT_LOG_TARGET = "lumex_otel.network_proxy";
inline constexpr std::string_view POLICY_DECISION_EVENT_NAME = "lumex.network_proxy.policy_decision";

// The transport of a request.
enum class RequestProtocol : std::uint8_t {
    Http = 0,          // "http": a plain proxied HTTP request
    HttpsConnect = 1,  // "https_connect": the CONNECT accept step
    Socks5Tcp = 2,     // "socks5_tcp"
    Socks5Udp = 3,     // "socks5_udp"
};
std::string_view request_protocol_word(RequestProtocol protocol);

// Who decided.
enum class DecisionSource : std::uint8_t {
    BaselinePolicy = 0,  // "baseline_policy": the allow and deny lists and the local guard
    ModeGuard = 1,       // "mode_guard": limited mode or the interception requirement
    ProxyState = 2,      // "proxy_state": the enabled switch or unix-socket permissions
    Decider = 3,         // "decider": the embedder's policy decider
};
std::string_view decision_source_word(DecisionSource source);

// The verdict of a refusal; "allow" is only the decision word of allowed
// traffic in audit events.
enum class PolicyVerdict : std::uint8_t {
    Deny = 0,  // "deny"
    Ask = 1,   // "ask": the decider wants a person to confirm
};
std::string_view policy_verdict_word(PolicyVerdict verdict);

// The scope of an audit event.
enum class PolicyScope : std::uint8_t {
    Domain,     // "domain": a host decision
    NonDomain,  // "non_domain": switch, mode, interception or unix-socket decisions
};
std::string_view policy_scope_word(PolicyScope scope);

// The question put to the host policy and to a decider.
struct NetworkPolicyRequest {
    std::string host = {};  // normalised with normalize_host
    std::uint16_t port = 0;
    RequestProtocol protocol = RequestProtocol::Http;
    std::optional<std::string> client_address = {};
    std::optional<std::string> method = {};  // "CONNECT" on the CONNECT road; absent on SOCKS5
    std::optional<std::string> environment_id = {};
    std::optional<std::string> execution_id = {};  // roads leave it absent; set in the decider's copy
    std::optional<NetworkRequestDisconnect> disconnect = {};  // HTTP roads only
    // Opaque texts for the decider; no road fills them.
    std::optional<std::string> decider_context = {};
    std::optional<std::string> decider_detail = {};
};

struct DeciderAllow {};
struct DeciderDeny {
    std::string reason;
    PolicyVerdict verdict = PolicyVerdict::Deny;
};
using DeciderAnswer = std::variant<DeciderAllow, DeciderDeny>;

// The embedder's decider, consulted only for hosts outside the allow list.
class NetworkPolicyDecider {
public:
    virtual ~NetworkPolicyDecider() = default;
    virtual boost::asio::awaitable<DeciderAnswer> decide(NetworkPolicyRequest request) = 0;
};

struct HostPolicyAllowed {};
struct HostPolicyBlocked {
    std::string reason;
    PolicyVerdict decision = PolicyVerdict::Deny;
    DecisionSource source = DecisionSource::BaselinePolicy;
};
using HostPolicyOutcome = std::variant<HostPolicyAllowed, HostPolicyBlocked>;

// Asks the host decision; a host merely outside the allow list goes to the
// decider when there is one. Writes one audit event of scope "domain" on
// every answer. Records no refusal: the caller does that. The only error is
// the host decision's, returned unchanged (no event, no decider call).
boost::asio::awaitable<Result<HostPolicyOutcome>> evaluate_host_policy(const NetworkProxyState& state,
                                                                       const std::shared_ptr<NetworkPolicyDecider>& decider,
                                                                       const NetworkPolicyRequest& request);

struct PolicyAuditEventArgs {
    std::optional<std::string> method = {};
    std::optional<std::string> client_address = {};
    std::optional<std::string> execution_id = {};
    std::string_view scope = {};     // "domain" or "non_domain"
    std::string_view decision = {};  // "allow", "deny" or "ask"
    std::string_view source = {};    // a DecisionSource word
    std::string reason = {};
    std::string host = {};
    std::uint16_t port = 0;
    RequestProtocol protocol = RequestProtocol::Http;
    bool policy_override = false;
};

struct NonDomainAuditEventArgs {
    std::optional<std::string> method = {};
    std::optional<std::string> client_address = {};
    DecisionSource source = DecisionSource::ProxyState;
    std::string reason = {};
    std::string host = {};  // a host, or a label such as "unix-socket"
    std::uint16_t port = 0;
    RequestProtocol protocol = RequestProtocol::Http;
};

// Writes one audit event: INFO, target "lumex_otel.network_proxy", no message,
// fields in fixed order (absent metadata and execution id left out).
void emit_policy_audit_event(const NetworkProxyState& state, const PolicyAuditEventArgs& args);

// The audit event of a decision that is not about a domain: scope
// "non_domain", the state's execution id, override false. `decision` is
// "allow" or "deny".
void emit_non_domain_policy_decision_audit_event(const NetworkProxyState& state, const NonDomainAuditEventArgs& args,
                                                 std::string_view decision);

}  // namespace qv::network_proxy
