// The proxy's host glob set on any pattern list and host (the input split at
// NUL bytes, the last piece the host). Checked: glob_matches agrees with a
// plain dynamic-programming matcher, and a compiled set matches a normalised
// host exactly when one of its normalised patterns does.

#include <string>

#include "fuzz_check.hpp"
#include "network_proxy/glob_set.hpp"
#include "network_proxy/policy.hpp"

namespace {

// `*` any run, `?` one byte, everything else itself; whole text.
bool reference_match(std::string_view pattern, std::string_view text) {
    // reachable[j]: the pattern read so far can consume exactly text[0, j).
    std::vector<char> reachable(text.size() + 1, 0);
    reachable[0] = 1;
    for (char p : pattern) {
        std::vector<char> next(text.size() + 1, 0);
        for (std::size_t j = 0; j <= text.size(); ++j) {
            if (p == '*') {
                next[j] = reachable[j] || (j > 0 && next[j - 1]);
            } else if (j > 0 && reachable[j - 1] && (p == '?' || p == text[j - 1])) {
                next[j] = 1;
            }
        }
        reachable = std::move(next);
    }
    return reachable[text.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy;
    if (size > 4096) return 0;  // the reference matcher is quadratic
    std::vector<std::string> pieces = qv::fuzz::split_at_nul(qv::fuzz::as_text(data, size));
    const std::string raw_host = std::move(pieces.back());
    pieces.pop_back();
    if (pieces.size() > 16) pieces.resize(16);

    for (const auto& pattern : pieces) {
        qv::fuzz::check(glob_matches(pattern, raw_host) == reference_match(pattern, raw_host),
                        "glob_matches agrees with the reference", pattern + " vs " + raw_host);
    }

    const std::string host = normalize_host(raw_host);
    bool expected = false;
    for (const auto& pattern : pieces) expected = expected || reference_match(normalize_host(pattern), host);
    const GlobSet set = GlobSet::compile(pieces);
    qv::fuzz::check(set.matches(host) == expected, "compiled set matches as its patterns do", host);
    qv::fuzz::check(set.empty() == pieces.empty(), "a set is empty only without patterns");

    const GlobSet spelled = GlobSet::compile(pieces, true);
    if (expected) {
        qv::fuzz::check(spelled.matches(host), "IP spellings only add matches", host);
        qv::fuzz::check(spelled.matches_any_spelling(host), "any-spelling match includes the plain one", host);
    }
    return 0;
}
