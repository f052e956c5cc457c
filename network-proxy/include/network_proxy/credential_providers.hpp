#pragma once
// What the credential broker knows about each kind of secret: where a secret
// may be sent (host bindings), how to make a dummy of the same shape, and how
// to put the real secret back into a request. One fixed table per provider;
// the broker walks them in the order GitHub, then the zorvan API.
//
// Everything here is a pure function of its arguments apart from the random
// characters of a dummy, which come from a per-thread generator.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::network_proxy {

// A process or child environment: variable name to value.
using EnvironmentMap = std::map<std::string, std::string>;

// The published hosts and token formats the provider tables are built from.
// Kept together so that a change of any of them is made in one place.
namespace credential_fixed {
inline constexpr std::string_view GITHUB_API_HOST = "api.github.com";
inline constexpr std::string_view GITHUB_WEB_HOST = "github.com";
inline constexpr std::string_view GITHUB_UPLOADS_HOST = "uploads.github.com";
// Hosts under GitHub's data-residency domain; the leading dot keeps the bare
// domain out.
inline constexpr std::string_view GITHUB_DATA_RESIDENCY_SUFFIX = ".ghe.com";
inline constexpr std::string_view GITHUB_FINE_GRAINED_PREFIX = "github_pat_";
// Personal access, OAuth access, user-to-server, server-to-server, refresh;
// tested in this order.
inline constexpr std::string_view GITHUB_CLASSIC_PREFIXES[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
inline constexpr std::string_view GITHUB_PERSONAL_ACCESS_PREFIX = GITHUB_CLASSIC_PREFIXES[0];
inline constexpr std::size_t GITHUB_DUMMY_MIN_LEN = 40;

inline constexpr std::string_view ZORVAN_API_HOST = "api.zorvan.com";
inline constexpr std::string_view ZORVAN_KEY_PREFIX = "zv-";
inline constexpr std::size_t ZORVAN_DUMMY_MIN_LEN = 51;
}  // namespace credential_fixed

// The set of hosts one secret may be sent to. Hosts are compared byte for byte
// with a host that the caller has already passed through normalize_host.
class CredentialHostBinding {
public:
    // One host.
    struct Exact {
        std::string host;
        bool operator==(const Exact&) const = default;
    };
    // Several hosts, in the order they were found.
    struct List {
        std::vector<std::string> hosts;
        bool operator==(const List&) const = default;
    };
    // Built-in hosts and suffixes; a suffix that begins with a dot matches every
    // subdomain but not the bare domain.
    struct Static {
        std::span<const std::string_view> exact;
        std::span<const std::string_view> suffixes;
        bool operator==(const Static& other) const;
    };

    CredentialHostBinding(Exact value) : value_(std::move(value)) {}
    CredentialHostBinding(List value) : value_(std::move(value)) {}
    CredentialHostBinding(Static value) : value_(value) {}

    bool matches_host(std::string_view host) const;

    const std::variant<Exact, List, Static>& value() const { return value_; }
    bool operator==(const CredentialHostBinding&) const = default;

private:
    std::variant<Exact, List, Static> value_;
};

// The request headers the broker reads and rewrites. Names are compared
// without regard to ASCII case. The interception pipeline adapts its own
// header map to this; HeaderList is a plain implementation.
class RequestHeaderAccess {
public:
    virtual ~RequestHeaderAccess() = default;
    // The first value of the header, or nullopt when it is absent.
    virtual std::optional<std::string> first_value(std::string_view name) const = 0;
    // Leaves the header with exactly one value, replacing every value it had.
    virtual void set(std::string_view name, std::string value) = 0;
};

// An ordered list of header fields; repeated names are kept.
class HeaderList final : public RequestHeaderAccess {
public:
    HeaderList() = default;
    HeaderList(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

    std::optional<std::string> first_value(std::string_view name) const override;
    // Replaces the first field of that name in place and drops the others, or
    // appends a new field when there is none.
    void set(std::string_view name, std::string value) override;
    void append(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Every value of the header, in order.
    std::vector<std::string> values(std::string_view name) const;

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

enum class CredentialProviderKind {
    GitHub = 0,  // GitHub tokens
    Zorvan = 1,  // keys of the zorvan API
};

using CredentialBindingFn = std::optional<CredentialHostBinding> (*)(const EnvironmentMap& env,
                                                                     const std::optional<std::string>& extra_host);

// One group of variables that carry the same kind of secret for the same hosts.
struct CredentialVariableSpec {
    // Variables that carry the secret, in order.
    std::span<const std::string_view> secret_vars;
    // Variables the binding operation reads; the broker only asks whether any exist.
    std::span<const std::string_view> config_vars;
    CredentialBindingFn binding;
};

// A fixed provider table. Identity is the table's address.
struct CredentialProvider {
    std::span<const CredentialVariableSpec> specs;
    // A new dummy of the real value's shape.
    std::string (*dummy_value)(std::string_view real);
    // The new authorization value for a request that presents `dummy`, or
    // nullopt when it does not carry that dummy in a form the provider knows.
    std::optional<std::string> (*translate_request_header)(const RequestHeaderAccess& headers, std::string_view dummy,
                                                           std::string_view real);
    // The header value that carries a real secret; nullopt when the secret
    // cannot be carried in a header.
    std::optional<std::string> (*request_header_value)(std::string_view real);
    void (*insert_request_header)(RequestHeaderAccess& headers, std::string value);
    CredentialProviderKind kind;
};

namespace providers {
namespace github {
extern const CredentialProvider PROVIDER;
std::optional<CredentialHostBinding> github_cloud_binding(const EnvironmentMap& env,
                                                          const std::optional<std::string>& extra_host);
std::optional<CredentialHostBinding> github_enterprise_binding(const EnvironmentMap& env,
                                                               const std::optional<std::string>& extra_host);
std::string dummy_value(std::string_view real);
std::optional<std::string> translate_request_header(const RequestHeaderAccess& headers, std::string_view dummy,
                                                    std::string_view real);
}  // namespace github

namespace zorvan {
extern const CredentialProvider PROVIDER;
std::optional<CredentialHostBinding> host_binding(const EnvironmentMap& env,
                                                  const std::optional<std::string>& extra_host);
std::string dummy_value(std::string_view real);
std::optional<std::string> translate_request_header(const RequestHeaderAccess& headers, std::string_view dummy,
                                                    std::string_view real);
}  // namespace zorvan

// The header value "Bearer {real}", or nullopt when it would hold a control
// byte other than tab.
std::optional<std::string> request_header_value(std::string_view real);
// Sets `authorization` to `value`, replacing every value it had.
void insert_request_header(RequestHeaderAccess& headers, std::string value);
}  // namespace providers

// The provider tables in the order the broker consults them.
std::span<const CredentialProvider* const> credential_providers();

// A dummy that begins with `prefix`, is at least max(len(real), min_len,
// len(prefix) + 16) bytes long, keeps every byte of `real` past the prefix that
// is not an ASCII letter or digit (a byte of 0x80 or above is written as the
// character with that code, two bytes in UTF-8), and draws the rest from
// A-Z, a-z, 0-9 with the calling thread's generator.
std::string shaped_dummy_value(std::string_view real, std::string_view prefix, std::size_t min_len);

// Reseeds the calling thread's dummy generator, so that the dummies drawn on
// this thread afterwards are reproducible. Tests use it; by default each thread
// seeds from the system's random device.
void seed_dummy_generator(std::uint64_t seed);

// True when `value` may be sent as a header value: no control byte (0-31, 127)
// other than tab.
bool is_valid_header_value(std::string_view value);

// True when `value` holds only tab and visible ASCII (32-126): a header value
// that can be read as text.
bool is_visible_header_text(std::string_view value);

}  // namespace qv::network_proxy
