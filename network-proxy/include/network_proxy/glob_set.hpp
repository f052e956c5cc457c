#pragma once
// A compiled set of host globs: the allow and deny lists as the host decision
// matches them.
//
// Syntax. A pattern is first normalised with `normalize_host` (so matching is
// case-insensitive and "Example.COM." is "example.com"), then matched against
// the whole host text:
// - `*` matches any run of characters, empty or not, dots included, so
//   `*.example.com` covers every depth below example.com but not example.com
//   itself, and `*` alone matches every host;
// - `?` matches exactly one character (one byte);
// - every other character matches itself.
// There is no escape and no character class. An entry containing `*` or `?` is
// never an explicit entry for the local/private guard.
//
// Compiled once per configuration: exact names and `*.suffix` shapes are hash
// lookups, so a decision costs about the same for ten entries as for ten
// thousand; only other wildcard shapes are tried one by one.
//
// Thread-safety: immutable after compilation; copies share the compiled form
// and may be used from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::network_proxy {

class GlobSet {
public:
    // The empty set: matches nothing.
    GlobSet();

    // Compiles `patterns`. With `match_ip_spellings`, a pattern that names an
    // IP address (in any spelling `host_ip_address` reads) also matches every
    // other spelling of that address, provided
    // the host is matched through `matches_any_spelling`.
    static GlobSet compile(const std::vector<std::string>& patterns, bool match_ip_spellings = false);

    // True when some pattern matches the whole of `host` (already normalised).
    bool matches(std::string_view host) const;

    // `matches`, and failing that, for a host that names an address by itself
    // (an IP literal or a numeric form such as "134744072", see
    // `host_ip_address`), the match of its canonical spelling (see
    // `canonical_ip_text`).
    bool matches_any_spelling(std::string_view host) const;

    bool empty() const;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};

// Whole-text glob match of `pattern` against `text` with the syntax above, no
// normalisation.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace qv::network_proxy
