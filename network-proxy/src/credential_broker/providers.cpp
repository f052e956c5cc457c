/*
 * Holds the shared pieces behind the credential providers. These are ASCII case-insensitive header
 * lists, host bindings matched exactly, from a list or by suffix, header-value validity checks,
 * and generation of random dummy secrets shaped like the real ones. The generic `providers`
 * helpers read the first Authorization header, build "Bearer" values and write a single
 * Authorization header back. `credential_providers` returns the fixed registry, in the order
 * GitHub then Zorvan, that callers walk.
 */
#include "network_proxy/credential_providers.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "base/utf8.hpp"
#include "credential_broker/providers/header_rules.hpp"

namespace qv::network_proxy {
namespace {

constexpr std::string_view DUMMY_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ASCII-only folding: bytes outside A-Z, including non-ASCII bytes, compare as they are.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(static_cast<unsigned char>(x)) == ascii_lower(static_cast<unsigned char>(y));
           });
}

// One generator per thread, seeded from four `random_device` draws, so no lock is needed.
std::mt19937_64& dummy_generator() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator;
}

}  // namespace

bool CredentialHostBinding::Static::operator==(const Static& other) const {
    return std::ranges::equal(exact, other.exact) && std::ranges::equal(suffixes, other.suffixes);
}

bool CredentialHostBinding::matches_host(std::string_view host) const {
    // A binding holds one of three alternatives: a single exact host, a list of exact hosts, or a
    // fixed set of exact hosts plus suffixes.
    if (const auto* exact = std::get_if<Exact>(&value_)) return exact->host == host;
    if (const auto* list = std::get_if<List>(&value_)) return std::ranges::find(list->hosts, host) != list->hosts.end();
    const auto& fixed = std::get<Static>(value_);
    return std::ranges::find(fixed.exact, host) != fixed.exact.end() ||
           std::ranges::any_of(fixed.suffixes, [&](std::string_view suffix) { return host.ends_with(suffix); });
}

std::optional<std::string> HeaderList::first_value(std::string_view name) const {
    for (const auto& [field, value] : fields_) {
        if (ascii_iequals(field, name)) return value;
    }
    return std::nullopt;
}

// Keeps a single field of this name. The first match takes the new value in place and later
// matches are removed, while a missing name is appended at the end.
void HeaderList::set(std::string_view name, std::string value) {
    auto first = std::ranges::find_if(fields_, [&](const auto& field) { return ascii_iequals(field.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::move(value));
        return;
    }
    first->second = std::move(value);
    const auto keep = static_cast<std::size_t>(first - fields_.begin());
    // `index` counts positions in the list before erasure. For example, [A:1, a:2, B:3] with
    // set("A", "x") keeps position 0, drops position 1 and gives [A:x, B:3].
    std::erase_if(fields_, [&, index = std::size_t{0}](const auto& field) mutable {
        return index++ > keep && ascii_iequals(field.first, name);
    });
}

std::vector<std::string> HeaderList::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [field, value] : fields_) {
        if (ascii_iequals(field, name)) out.push_back(value);
    }
    return out;
}

bool is_valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Rejects control bytes other than tab, and DEL. Bytes 128 and above pass.
        return (c < 32 && c != '\t') || c == 127;
    });
}

// Stricter than validity: only tab and printable ASCII, so any byte of 128 or more fails.
bool is_visible_header_text(std::string_view value) {
    return std::ranges::all_of(value, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

std::string shaped_dummy_value(std::string_view real, std::string_view prefix, std::size_t min_len) {
    // The dummy is at least as long as the real value, `min_len`, and the prefix plus 16. For
    // example, a 3-character prefix, a 10-byte real value and `min_len` 0 give 19 positions.
    const std::size_t target = std::max({real.size(), min_len, prefix.size() + 16});
    std::uniform_int_distribution<std::size_t> pick(0, DUMMY_ALPHABET.size() - 1);
    auto& generator = dummy_generator();
    std::string dummy(prefix);
    for (std::size_t i = prefix.size(); i < target; ++i) {
        // The prefix covers the first positions whatever the real value holds there. After it,
        // letters and digits of the real value and positions past its end get random
        // alphanumerics, and other bytes keep their place.
        if (i >= real.size() || is_ascii_alnum(static_cast<unsigned char>(real[i]))) {
            dummy += DUMMY_ALPHABET[pick(generator)];
        } else {
            // A kept byte is a character of its own: bytes of a multi-byte
            // sequence become U+0080..U+00FF rather than being copied raw.
            utf8::append(dummy, static_cast<unsigned char>(real[i]));
        }
    }
    return dummy;
}

// Reseeds only the calling thread's generator.
void seed_dummy_generator(std::uint64_t seed) { dummy_generator().seed(seed); }

namespace providers {

bool ascii_equals_ignore_case(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

std::optional<std::string> authorization_value(const RequestHeaderAccess& headers) {
    auto value = headers.first_value("authorization");
    if (!value) return std::nullopt;
    // A value with any byte outside tab and printable ASCII is treated as absent.
    if (!is_visible_header_text(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> request_header_value(std::string_view real) {
    std::string value = "Bearer ";
    value += real;
    // Returns nothing when the real value would put a control byte into the header.
    if (!is_valid_header_value(value)) return std::nullopt;
    return value;
}

void insert_request_header(RequestHeaderAccess& headers, std::string value) {
    // Goes through `set`, so repeated Authorization headers collapse into this one value.
    headers.set("authorization", std::move(value));
}

}  // namespace providers

// The order here fixes the order in which callers visit providers.
std::span<const CredentialProvider* const> credential_providers() {
    static constexpr std::array<const CredentialProvider*, 2> PROVIDERS = {&providers::github::PROVIDER,
                                                                         &providers::zorvan::PROVIDER};
    return PROVIDERS;
}

}  // namespace qv::network_proxy
