#pragma once
// Request-header rules shared by the provider tables.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "network_proxy/credential_providers.hpp"

namespace qv::network_proxy::providers {

// The first `authorization` value of the request, when it consists only of
// visible ASCII and tabs; nullopt when absent or when it holds anything else.
std::optional<std::string> authorization_value(const RequestHeaderAccess& headers);

bool ascii_equals_ignore_case(std::string_view a, std::string_view b);

// A provider table whose real value travels as "Bearer {real}" in
// `authorization`, set in place of whatever the request carried there.
constexpr CredentialProvider authorization_provider(
    std::span<const CredentialVariableSpec> specs, decltype(CredentialProvider::dummy_value) dummy_value,
    decltype(CredentialProvider::translate_request_header) translate_request_header, CredentialProviderKind kind) {
    return {
        .specs = specs,
        .dummy_value = dummy_value,
        .translate_request_header = translate_request_header,
        .request_header_value = &request_header_value,
        .insert_request_header = &insert_request_header,
        .kind = kind,
    };
}

}  // namespace qv::network_proxy::providers
