/*
 * Compiles host patterns into a matcher that sends each pattern to the cheapest check that covers
 * it. The checks are a catch-all flag, a set of exact names, a set of dot-led suffixes for
 * `*.name` patterns, and a list run through the general `*`/`?` glob. Patterns are normalized and
 * their star runs collapsed at compile time, but matches compares the host byte for byte as given,
 * so an uppercase host does not match its lowercased pattern. Copies of a GlobSet share the
 * compiled tables through the shared_ptr, and no shown method changes them after compile.
 */
#include "network_proxy/glob_set.hpp"

#include <unordered_set>

#include "network_proxy/ip_address.hpp"
#include "network_proxy/policy.hpp"

namespace qv::network_proxy {

namespace {

// The transparent hash, together with equal_to<>, lets the sets be probed with a string_view
// without building a std::string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// For example, "**.x" becomes "*.x", which then qualifies for the suffix table instead of the
// general glob list.
std::string collapse_stars(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (char c : pattern) {
        if (c == '*' && !out.empty() && out.back() == '*') continue;
        out += c;
    }
    return out;
}

}  // namespace

struct GlobSet::Compiled {
    bool match_all = false;
    StringSet exact;
    // For `*<suffix>` patterns whose suffix starts with "." and has no
    // wildcard: the suffixes, dot included.
    StringSet dot_suffixes;
    std::vector<std::string> general;
};

// A default GlobSet has empty tables, so it is empty() and matches nothing.
GlobSet::GlobSet() : compiled_(std::make_shared<Compiled>()) {}

GlobSet GlobSet::compile(const std::vector<std::string>& patterns, bool match_ip_spellings) {
    auto compiled = std::make_shared<Compiled>();
    auto add = [&](std::string pattern) {
        if (pattern == "*") {
            compiled->match_all = true;
        } else if (!has_wildcard(pattern)) {
            compiled->exact.insert(std::move(pattern));
        } else if (pattern.size() > 1 && pattern[0] == '*' && pattern[1] == '.' &&
                   !has_wildcard(std::string_view(pattern).substr(1))) {
            // `*.example.com` is stored as ".example.com". It matches any host ending in that
            // suffix, such as a.b.example.com, but not example.com itself.
            compiled->dot_suffixes.insert(pattern.substr(1));
        } else {
            compiled->general.push_back(std::move(pattern));
        }
    };
    for (const auto& raw : patterns) {
        std::string pattern = collapse_stars(normalize_host(raw));
        if (match_ip_spellings) {
            if (auto ip = host_ip_address(pattern)) add(canonical_ip_text(*ip));
        }
        add(std::move(pattern));
    }
    GlobSet set;
    set.compiled_ = std::move(compiled);
    return set;
}

bool GlobSet::empty() const {
    return !compiled_->match_all && compiled_->exact.empty() && compiled_->dot_suffixes.empty() &&
           compiled_->general.empty();
}

bool GlobSet::matches(std::string_view host) const {
    const Compiled& c = *compiled_;
    if (c.match_all) return true;
    if (c.exact.contains(host)) return true;
    if (!c.dot_suffixes.empty()) {
        // Tries the suffix that starts at each dot in turn. For "a.b.c" it probes ".b.c" and then
        // ".c".
        for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
            if (c.dot_suffixes.contains(host.substr(dot))) return true;
        }
    }
    for (const auto& pattern : c.general) {
        if (glob_matches(pattern, host)) return true;
    }
    return false;
}

// Also tries the canonical text of an IP host, so "2130706433" can match a pattern written as
// 127.0.0.1. The second lookup is skipped when the host is already in canonical form.
bool GlobSet::matches_any_spelling(std::string_view host) const {
    if (matches(host)) return true;
    auto ip = host_ip_address(host);
    if (!ip) return false;
    std::string canonical = canonical_ip_text(*ip);
    return canonical != host && matches(canonical);
}

bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: the most recent `*` can
    // always absorb one more character, which is enough for `*` and `?` alone
    // and keeps the cost at O(pattern x text).
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars can match the empty remainder of the text.
    return p == pattern.size();
}

}  // namespace qv::network_proxy
