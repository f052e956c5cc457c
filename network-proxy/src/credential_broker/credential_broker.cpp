#include "network_proxy/credential_broker.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace qv::network_proxy {

struct CredentialBrokerState {
    mutable std::shared_mutex mutex;
    CredentialBrokerSettings settings;
};

CredentialBroker::CredentialBroker() : state_(std::make_shared<CredentialBrokerState>()) {}

void CredentialBroker::configure(const CredentialBrokerSettings& settings) {
    std::unique_lock lock(state_->mutex);
    state_->settings = settings;
}

void CredentialBroker::discover_parent_credentials(const EnvironmentMap&, const EnvironmentMap&) {}

void CredentialBroker::virtualize_child_env(EnvironmentMap& child_env) {
    child_env.erase(std::string(CREDENTIAL_BROKER_ACTIVE_ENV));
    child_env.erase(std::string(BROKERED_CREDENTIALS_ENV));
}

void CredentialBroker::inject_request_headers(std::string_view, RequestHeaderAccess&) const {}

bool CredentialBroker::host_requires_mitm(std::string_view) const { return false; }

std::optional<std::string> CredentialBroker::register_secret(std::string_view, const CredentialProvider&,
                                                             const CredentialHostBinding&, std::string_view) {
    return std::nullopt;
}

}  // namespace qv::network_proxy
