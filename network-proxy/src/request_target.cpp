/*
 * Splits an HTTP request target into authority, path and query, decodes an
 * application/x-www-form-urlencoded body into name/value pairs, and works out a message's body
 * length from its Content-Length and Transfer-Encoding fields. The three functions share no state.
 * Each reads views of the caller's text and returns owned strings or a Result.
 */
#include "network_proxy/request_target.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/utf8.hpp"
#include "path_uri/url_host.hpp"

namespace qv::network_proxy {

RequestTargetParts split_request_target(std::string_view target) {
    RequestTargetParts parts;
    std::string_view rest = target;
    // A scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by "://".
    if (std::size_t colon = rest.find("://"); colon != std::string_view::npos && colon > 0 &&
                                              std::isalpha(static_cast<unsigned char>(rest[0])) &&
                                              std::ranges::all_of(rest.substr(0, colon), [](char c) {
                                                  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                                         c == '-' || c == '.';
                                              })) {
        parts.has_scheme = true;
        rest.remove_prefix(colon + 3);
        std::size_t end = rest.find_first_of("/?#");
        parts.authority = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // The fragment is dropped before the query is looked for, so a '?' inside a fragment never
    // starts a query.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::size_t question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    // The query is set only when a '?' is present; "/a?" gives an empty one.
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

// Empty pairs from "a=1&&b" or a trailing '&' are skipped, and a pair without '=' gets an empty
// value, so "a&b=2" yields ("a","") and ("b","2"). '+' becomes a space before percent decoding, so
// a plus sent as "%2B" is not turned into a space.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view text) {
        std::string plus_replaced(text);
        std::ranges::replace(plus_replaced, '+', ' ');
        return utf8::to_lossy(url_host::percent_decode(plus_replaced));
    };
    while (!input.empty()) {
        std::size_t amp = input.find('&');
        std::string_view sequence = input.substr(0, amp);
        input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
        if (sequence.empty()) continue;
        std::size_t eq = sequence.find('=');
        std::string_view name = sequence.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
        out.emplace_back(decode(name), decode(value));
    }
    return out;
}

// No Content-Length means no length, whatever Transfer-Encoding says, while both together fail.
// Every listed value must agree: fields "5" and "5, 5" give 5, while "5, 6" fails as conflicting.
Result<std::optional<std::uint64_t>> body_length_from_fields(const std::vector<std::string_view>& content_lengths,
                                                             bool has_transfer_encoding) {
    if (content_lengths.empty()) return std::optional<std::uint64_t>{};
    if (has_transfer_encoding) return fail("both Transfer-Encoding and Content-Length");
    std::optional<std::uint64_t> length;
    for (std::string_view text : content_lengths) {
        // A list such as "5, 5" in one field counts as its members.
        do {
            std::size_t comma = text.find(',');
            std::string_view item = text.substr(0, comma);
            text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
            // The first-character check rejects an empty item (an empty field, or one starting
            // with a comma) and a sign such as "+5". The error code catches a value past the
            // 64-bit range, and the end check catches trailing text such as "5x".
            if (item.empty() || item.front() < '0' || item.front() > '9' || ec != std::errc() ||
                ptr != item.data() + item.size()) {
                return fail("invalid Content-Length");
            }
            if (length && *length != value) return fail("conflicting Content-Length values");
            length = value;
        } while (!text.empty());
    }
    return length;
}

}  // namespace qv::network_proxy
