#include "network_proxy/credential_broker.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "network_proxy/policy.hpp"

namespace qv::network_proxy {
namespace {

// Values at least this long are also replaced where they occur inside longer
// values; shorter ones only as whole values, where a chance match is harmless.
constexpr std::size_t MIN_EMBEDDED_SECRET_LEN = 16;

constexpr std::string_view AUTHORIZATION = "authorization";

// One registered secret as seen under one variable. (provider, real) is the
// secret's identity: one secret under two variables gives two records with
// different dummies.
struct CredentialRecord {
    CredentialHostBinding binding;
    std::string env_var;
    std::string real;
    std::string dummy;
    const CredentialProvider* provider;

    bool same_identity(const CredentialRecord& other) const {
        return provider == other.provider && real == other.real;
    }
};

void remove_env_value(EnvironmentMap& env, std::string_view name) {
    if (auto found = env.find(std::string(name)); found != env.end()) env.erase(found);
}

const std::string* env_value(const EnvironmentMap& env, std::string_view name) {
    const auto found = env.find(std::string(name));
    return found == env.end() ? nullptr : &found->second;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

}  // namespace

struct CredentialBrokerState {
    mutable std::shared_mutex mutex;
    std::vector<CredentialRecord> records;
    std::optional<std::string> extra_host;
    bool enabled = false;

    bool is_dummy(std::string_view value) const {
        return std::ranges::any_of(records, [&](const CredentialRecord& record) { return record.dummy == value; });
    }

    std::optional<std::string> register_secret(std::string_view env_var, const CredentialProvider& provider,
                                               const CredentialHostBinding& binding, std::string_view real) {
        for (const auto& record : records) {
            if (record.env_var == env_var && record.provider == &provider && record.binding == binding &&
                record.real == real) {
                return record.dummy;
            }
        }
        for (std::size_t draw = 0; draw < MAX_DUMMY_DRAWS; ++draw) {
            std::string dummy = provider.dummy_value(real);
            if (dummy == real || is_dummy(dummy)) continue;
            records.push_back(CredentialRecord{binding, std::string(env_var), std::string(real), dummy, &provider});
            return dummy;
        }
        return std::nullopt;
    }

    // True when some spec of the record's provider that reads configuration
    // variables yields the record's binding from this environment: the secret
    // belongs to the hosts this child is configured for.
    bool configured_binding_matches(const CredentialRecord& record, const EnvironmentMap& env) const {
        return std::ranges::any_of(record.provider->specs, [&](const CredentialVariableSpec& spec) {
            if (spec.config_vars.empty()) return false;
            const auto binding = spec.binding(env, extra_host);
            return binding && *binding == record.binding;
        });
    }

    // The records in the order values are rewritten: longer secrets first, so a
    // secret is replaced before a shorter one it contains; then records whose
    // own variable already holds their dummy; then those bound the way this
    // child is configured.
    std::vector<const CredentialRecord*> prioritized_credentials(const EnvironmentMap& env) const {
        using Key = std::tuple<std::size_t, bool, bool>;
        std::vector<std::pair<Key, const CredentialRecord*>> keyed;
        keyed.reserve(records.size());
        for (const auto& record : records) {
            const std::string* current = env_value(env, record.env_var);
            keyed.emplace_back(Key{record.real.size(), current != nullptr && *current == record.dummy,
                                   configured_binding_matches(record, env)},
                               &record);
        }
        std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<const CredentialRecord*> ordered;
        ordered.reserve(keyed.size());
        for (const auto& entry : keyed) ordered.push_back(entry.second);
        return ordered;
    }
};

CredentialBroker::CredentialBroker() : state_(std::make_shared<CredentialBrokerState>()) {}

void CredentialBroker::configure(const CredentialBrokerSettings& settings) {
    std::unique_lock lock(state_->mutex);
    auto& state = *state_;
    if (settings.enabled != state.enabled) {
        state.enabled = settings.enabled;
        state.records.clear();
    }
    if (settings.extra_host == state.extra_host) return;
    state.extra_host = settings.extra_host;
    std::erase_if(state.records, [](const CredentialRecord& record) {
        return record.provider->kind == CredentialProviderKind::Zorvan;
    });
}

void CredentialBroker::discover_parent_credentials(const EnvironmentMap& parent_env, const EnvironmentMap& child_env) {
    std::unique_lock lock(state_->mutex);
    auto& state = *state_;
    if (!state.enabled) return;
    for (const CredentialProvider* provider : credential_providers()) {
        for (const auto& spec : provider->specs) {
            const auto binding = spec.binding(child_env, state.extra_host);
            if (!binding) continue;
            for (std::string_view name : spec.secret_vars) {
                const std::string* parent_value = env_value(parent_env, name);
                if (parent_value == nullptr) continue;
                const std::string_view real = utf8::trim(*parent_value);
                if (real.empty() || state.is_dummy(real) || !provider->request_header_value(real)) continue;
                // A copy under the same variable is the child's own secret.
                if (const std::string* own = env_value(child_env, name); own != nullptr && *own == real) continue;
                const bool carried = std::ranges::any_of(child_env, [&](const auto& entry) {
                    const std::string& value = entry.second;
                    if (value == real) return true;
                    return real.size() >= MIN_EMBEDDED_SECRET_LEN && value.find(real) != std::string::npos;
                });
                if (carried) state.register_secret(name, *provider, *binding, real);
            }
        }
    }
}

void CredentialBroker::virtualize_child_env(EnvironmentMap& child_env) {
    std::unique_lock lock(state_->mutex);
    auto& state = *state_;
    if (!state.enabled) {
        remove_env_value(child_env, CREDENTIAL_BROKER_ACTIVE_ENV);
        remove_env_value(child_env, BROKERED_CREDENTIALS_ENV);
        return;
    }
    child_env.insert_or_assign(std::string(CREDENTIAL_BROKER_ACTIVE_ENV), "1");

    // The child's own secret variables.
    for (const CredentialProvider* provider : credential_providers()) {
        for (const auto& spec : provider->specs) {
            const auto binding = spec.binding(child_env, state.extra_host);
            if (!binding) continue;
            for (std::string_view name : spec.secret_vars) {
                const auto found = child_env.find(std::string(name));
                if (found == child_env.end()) continue;
                const std::string_view real = utf8::trim(found->second);
                if (!real.empty() && !state.is_dummy(real) && provider->request_header_value(real)) {
                    // Unbrokered when no distinct dummy exists; the value then
                    // stays as it is, like any secret a header cannot carry.
                    if (auto dummy = state.register_secret(name, *provider, *binding, real)) found->second = *dummy;
                    continue;
                }
                // The variable holds a dummy handed out under another variable
                // (copied from a sibling): give it this variable's own dummy for
                // the same secret when there is one.
                const std::string& current = found->second;
                for (const auto& other : state.records) {
                    if (other.dummy != current || other.provider != provider || other.binding != *binding ||
                        other.env_var == name) {
                        continue;
                    }
                    const auto own = std::ranges::find_if(state.records, [&](const CredentialRecord& record) {
                        return record.env_var == name && record.provider == provider && record.binding == *binding &&
                               record.real == other.real;
                    });
                    if (own != state.records.end()) {
                        found->second = own->dummy;
                        break;
                    }
                }
            }
        }
    }

    // Every other value that holds a secret, whole or (when long enough) inside.
    // The broker's own marker is not a place where a secret can hide, and a
    // one-character secret must not overwrite it.
    const auto ordered = state.prioritized_credentials(child_env);
    for (auto& [name, value] : child_env) {
        if (name == CREDENTIAL_BROKER_ACTIVE_ENV) continue;
        for (const CredentialRecord* record : ordered) {
            if (value == record->real) {
                value = record->dummy;
            } else if (record->real.size() >= MIN_EMBEDDED_SECRET_LEN) {
                replace_all(value, record->real, record->dummy);
            }
        }
    }

    nlohmann::json brokered = nlohmann::json::array();
    for (const CredentialProvider* provider : credential_providers()) {
        for (const auto& spec : provider->specs) {
            for (std::string_view name : spec.secret_vars) {
                const std::string* value = env_value(child_env, name);
                if (value == nullptr) continue;
                const bool is_own_dummy = std::ranges::any_of(state.records, [&](const CredentialRecord& record) {
                    return record.env_var == name && record.dummy == *value;
                });
                if (is_own_dummy) brokered.push_back(nlohmann::json::array({std::string(name), *value}));
            }
        }
    }
    try {
        child_env.insert_or_assign(std::string(BROKERED_CREDENTIALS_ENV), brokered.dump());
    } catch (const nlohmann::json::exception&) {
        remove_env_value(child_env, BROKERED_CREDENTIALS_ENV);
    }
}

void CredentialBroker::inject_request_headers(std::string_view host, RequestHeaderAccess& headers) const {
    // The caller's headers are read once and written once, outside the lock;
    // the providers work on a private copy of the one header they look at.
    const auto authorization = headers.first_value(AUTHORIZATION);
    if (!authorization) return;
    HeaderList request;
    request.append(std::string(AUTHORIZATION), *authorization);
    const std::string normalized = normalize_host(host);

    std::optional<std::string> injected;
    const CredentialProvider* injecting = nullptr;
    {
        std::shared_lock lock(state_->mutex);
        const auto& state = *state_;
        if (!state.enabled) return;
        const auto& records = state.records;

        // The translation for one identity, trying the dummy of every record
        // that shares it and is bound to this host.
        auto translate = [&](const CredentialRecord& identity) -> std::optional<std::string> {
            for (const auto& candidate : records) {
                if (!candidate.same_identity(identity) || !candidate.binding.matches_host(normalized)) continue;
                if (auto value = identity.provider->translate_request_header(request, candidate.dummy, identity.real)) {
                    return value;
                }
            }
            return std::nullopt;
        };

        for (std::size_t i = 0; i < records.size() && !injecting; ++i) {
            const auto& chosen = records[i];
            if (!chosen.binding.matches_host(normalized)) continue;
            auto value = translate(chosen);
            if (!value) continue;
            // A header that presents dummies of two different secrets says
            // nothing certain about which one to send: send neither.
            for (std::size_t j = i + 1; j < records.size(); ++j) {
                const auto& later = records[j];
                if (later.same_identity(chosen) || !later.binding.matches_host(normalized)) continue;
                if (translate(later)) return;
            }
            injected = std::move(value);
            injecting = chosen.provider;
        }
    }
    if (!injecting) return;
    // A value that is not a valid header value would corrupt or split the
    // request; the request then goes out with its dummy instead.
    if (!is_valid_header_value(*injected)) return;
    injecting->insert_request_header(headers, std::move(*injected));
}

bool CredentialBroker::host_requires_mitm(std::string_view host) const {
    const std::string normalized = normalize_host(host);
    std::shared_lock lock(state_->mutex);
    if (!state_->enabled) return false;
    return std::ranges::any_of(state_->records,
                               [&](const CredentialRecord& record) { return record.binding.matches_host(normalized); });
}

std::optional<std::string> CredentialBroker::register_secret(std::string_view env_var,
                                                             const CredentialProvider& provider,
                                                             const CredentialHostBinding& binding,
                                                             std::string_view real) {
    std::unique_lock lock(state_->mutex);
    return state_->register_secret(env_var, provider, binding, real);
}

}  // namespace qv::network_proxy
