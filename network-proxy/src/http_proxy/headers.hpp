#pragma once
// Header fields that belong to one connection and must not travel on, and the
// client label of a request.

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "network_proxy/credential_providers.hpp"

namespace qv::network_proxy::http_proxy {

// Removes every field that the first `connection` value names (when that
// value is visible ASCII) and every `connection` field.
void remove_connection_named_headers(boost::beast::http::fields& fields);

// Removes every field that the first `connection` value names (when that value
// is visible ASCII), every `connection` field, then keep-alive,
// proxy-connection, proxy-authorization, trailer, transfer-encoding, upgrade
// and te.
void remove_hop_by_hop_request_headers(boost::beast::http::fields& fields);

// The same for a response: the named fields and `connection`, then
// keep-alive, proxy-authenticate, trailer, transfer-encoding and upgrade.
void remove_hop_by_hop_response_headers(boost::beast::http::fields& fields);

// "a.b.c.d:port" or "[v6%scope]:port"; none without a peer.
std::optional<std::string> client_addr(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// The credential broker's view of a request's fields.
class FieldsAccess final : public RequestHeaderAccess {
public:
    explicit FieldsAccess(boost::beast::http::fields& fields) : fields_(fields) {}
    std::optional<std::string> first_value(std::string_view name) const override;
    void set(std::string_view name, std::string value) override;

private:
    boost::beast::http::fields& fields_;
};

}  // namespace qv::network_proxy::http_proxy
