#pragma once
// Request-header rules shared by the provider tables.

#include <optional>
#include <string>
#include <string_view>

#include "network_proxy/credential_providers.hpp"

namespace qv::network_proxy::providers {

// The first `authorization` value of the request, when it consists only of
// visible ASCII and tabs; nullopt when absent or when it holds anything else.
std::optional<std::string> authorization_value(const RequestHeaderAccess& headers);

bool ascii_equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace qv::network_proxy::providers
