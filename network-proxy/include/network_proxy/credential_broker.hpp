#pragma once
// The credential broker keeps real secrets out of sandboxed children. When a
// child's environment is prepared, every secret found there (and every parent
// secret the child carries under another name) is registered and replaced by a
// same-shaped dummy; when a request from that child reaches the proxy in clear
// text, a dummy in its `authorization` header is turned back into the real
// secret, but only for the hosts the secret is bound to.
//
// Thread safety: CredentialBroker is a shared handle; copies share one state
// behind a reader-writer lock. Every operation may be called from any thread.
// The lock guards in-memory work only and is never held while anything outside
// the broker runs.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network_proxy/credential_providers.hpp"

namespace qv::network_proxy {

// Written into a child's environment: "1" while the broker is enabled.
inline constexpr std::string_view CREDENTIAL_BROKER_ACTIVE_ENV = "LUMEX_NETWORK_PROXY_CREDENTIAL_BROKER_ACTIVE";
// Written into a child's environment: the variables that hold brokered dummies,
// as a compact JSON array of [name, value] pairs in provider-table order.
inline constexpr std::string_view BROKERED_CREDENTIALS_ENV = "LUMEX_NETWORK_PROXY_BROKERED_CREDENTIALS";

// The part of the proxy configuration the broker follows. The proxy state maps
// its configuration record onto this on every reload.
struct CredentialBrokerSettings {
    // The configuration's `credential_broker_enabled`.
    bool enabled = false;
    // The configuration's `credential_broker_extra_host`: one more host for the
    // zorvan API binding.
    std::optional<std::string> extra_host;

    bool operator==(const CredentialBrokerSettings&) const = default;
};

// Upper bound on dummy draws for one registration. A real value whose dummy
// does not depend on chance (nothing random after the prefix) draws the same
// text every time; once the bound is reached such a secret stays unbrokered.
inline constexpr std::size_t MAX_DUMMY_DRAWS = 32;

struct CredentialBrokerState;

class CredentialBroker {
public:
    // A new broker is disabled, with no records and no extra host, until the
    // first configure.
    CredentialBroker();

    // Applies a loaded configuration. Switching the broker on or off forgets
    // every record; a change of the extra host forgets the zorvan API records.
    void configure(const CredentialBrokerSettings& settings);

    // Registers secrets of `parent_env` that `child_env` carries under another
    // variable or inside another value. Changes neither map. Call before
    // virtualize_child_env for the same child.
    void discover_parent_credentials(const EnvironmentMap& parent_env, const EnvironmentMap& child_env);

    // Rewrites a child's environment in place: dummies for secrets, and the two
    // broker variables (or removes those two when the broker is off).
    void virtualize_child_env(EnvironmentMap& child_env);

    // Replaces the request's `authorization` header with the real secret when
    // exactly one brokered secret bound to `host` recognises its dummy there;
    // otherwise leaves the headers as they are.
    void inject_request_headers(std::string_view host, RequestHeaderAccess& headers) const;

    // True when the broker is enabled and some brokered secret is bound to
    // `host`, so that requests to it must be intercepted to be rewritten.
    bool host_requires_mitm(std::string_view host) const;

    // The dummy standing for `real` under `env_var`, registering it if needed.
    // nullopt when no dummy distinct from the real value and from every other
    // dummy could be drawn; the secret then stays unbrokered.
    std::optional<std::string> register_secret(std::string_view env_var, const CredentialProvider& provider,
                                               const CredentialHostBinding& binding, std::string_view real);

    // Handles compare equal when they share one state.
    bool operator==(const CredentialBroker& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<CredentialBrokerState> state_;
};

}  // namespace qv::network_proxy
