/*
 * Gives `CredentialHostBinding` and `HeaderList` a second set of bodies that hold no state. No
 * host matches, and lookups return nothing, with `set` ignoring its arguments.
 */
#include <algorithm>

#include "network_proxy/credential_providers.hpp"

namespace qv::network_proxy {

bool CredentialHostBinding::Static::operator==(const Static& other) const {
    return std::ranges::equal(exact, other.exact) && std::ranges::equal(suffixes, other.suffixes);
}

bool CredentialHostBinding::matches_host(std::string_view) const { return false; }

std::optional<std::string> HeaderList::first_value(std::string_view) const { return std::nullopt; }
void HeaderList::set(std::string_view, std::string) {}
std::vector<std::string> HeaderList::values(std::string_view) const { return {}; }

}  // namespace qv::network_proxy
