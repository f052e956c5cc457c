#pragma once
// The HTTP listener's own answers: refusals (JSON for plain requests, text
// for CONNECT), internal failures and the disabled proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "network_proxy/network_policy.hpp"
#include "network_proxy/responses.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy::http_proxy {

inline constexpr std::string_view HTTP_PROXY_LOG_TARGET = "lumex_network_proxy::http_proxy";
inline constexpr std::string_view RESPONSES_LOG_TARGET = "lumex_network_proxy::responses";

// The particulars of a policy refusal.
struct BlockDetails {
    PolicyVerdict decision = PolicyVerdict::Deny;
    DecisionSource source = DecisionSource::BaselinePolicy;
    RequestProtocol protocol = RequestProtocol::Http;
    std::uint16_t port = 0;
};

// The JSON body: {"status":"blocked","host":..,"reason":..} and, with details,
// "decision", "source", "protocol", "port" and "message", in that order.
std::string json_blocked_body(std::string_view host, std::string_view reason,
                              const std::optional<BlockDetails>& details);

// 403, content-type application/json, x-proxy-error of the reason.
TextResponse json_blocked(std::string_view host, std::string_view reason, const std::optional<BlockDetails>& details);

// 403 text/plain with the reason's message and x-proxy-error; the details
// change nothing in the answer.
TextResponse blocked_text_with_details(std::string_view reason, const BlockDetails& details);

// Logs "{context}: {error's outermost message}" and answers 500 "error".
TextResponse internal_error(std::string_view context, const Error& error);

// Emits the non-domain audit event (the override's address and port instead
// of host and port when given), records the "proxy_disabled" refusal with the
// protocol's name as label, and answers 503 "network proxy is disabled".
boost::asio::awaitable<TextResponse> proxy_disabled_response(
    const NetworkProxyState& state, std::string host, std::uint16_t port, std::optional<std::string> client,
    std::optional<std::string> method, RequestProtocol protocol,
    std::optional<std::pair<std::string, std::uint16_t>> audit_endpoint_override);

}  // namespace qv::network_proxy::http_proxy
