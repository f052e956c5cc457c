/*
 * Parses `file:` URLs the way the WHATWG URL Standard reads them. The input must be valid UTF-8;
 * surrounding controls and spaces are trimmed and tabs and line breaks removed, then the scheme is
 * read, and any scheme but "file" returns at once with only `scheme` set. For `file:` an optional
 * host after two slashes goes through `parse_host`. The path loop then splits segments on either
 * slash, folds dot segments and normalises a leading drive letter, and the query and fragment
 * follow, each percent-encoded with its own byte set. `Url::serialize` rebuilds the text from
 * these members.
 */
#include "path_uri/file_url.hpp"

#include <fmt/format.h>

#include "ascii.hpp"
#include "base/utf8.hpp"
#include "path_uri/url_host.hpp"

namespace qv::file_url {
namespace {

using path_uri_detail::ascii_lower;
using path_uri_detail::equals_ignore_ascii_case;
using path_uri_detail::is_ascii_alpha;
using path_uri_detail::is_ascii_digit;

// Every byte from 0x7F up is encoded too: the input is UTF-8, so encoding its
// bytes one by one is the UTF-8 percent-encoding of its code points.
bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }

// The bytes escaped inside a path segment. "/" and "\\" never reach this test because they end the
// segment, and "%" is kept so escapes already written stay as they are.
bool in_path_set(unsigned char b) {
    if (in_c0_control_set(b)) return true;
    switch (b) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
            return true;
        default:
            return false;
    }
}

// Unlike the path set, this one escapes an apostrophe and keeps "?", "`", "{" and "}".
bool in_special_query_set(unsigned char b) {
    if (in_c0_control_set(b)) return true;
    switch (b) {
        case ' ': case '"': case '#': case '<': case '>': case '\'':
            return true;
        default:
            return false;
    }
}

// "#" and "?" are kept because the fragment runs to the end of the input.
bool in_fragment_set(unsigned char b) {
    if (in_c0_control_set(b)) return true;
    switch (b) {
        case ' ': case '"': case '<': case '>': case '`':
            return true;
        default:
            return false;
    }
}

// An escaped byte is written as upper-case hex with two digits: a space (0x20) becomes "%20".
void append_encoded(std::string& out, char c, bool (*in_set)(unsigned char)) {
    auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
        out += fmt::format("%{:02X}", b);
    } else {
        out += c;
    }
}

// Accepts "c|" as well as "c:"; the normalised form allows only ":".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// Dot segments are also recognised when escaped, in either case, so "%2E" counts as ".".
bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignore_ascii_case(s, "%2e");
}
// ".%2e", "%2E." and "%2e%2E" all count as "..".
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
           equals_ignore_ascii_case(s, "%2e%2e");
}

// Maps each host error to its same-named URL error; the final return is reached only for a value
// outside the enum.
UrlParseError from_host_error(url_host::HostError error) {
    switch (error) {
        case url_host::HostError::InvalidDomainCharacter: return UrlParseError::InvalidDomainCharacter;
        case url_host::HostError::InvalidDomainName: return UrlParseError::InvalidDomainName;
        case url_host::HostError::InvalidIpv4Address: return UrlParseError::InvalidIpv4Address;
        case url_host::HostError::InvalidIpv6Address: return UrlParseError::InvalidIpv6Address;
    }
    return UrlParseError::InvalidDomainName;
}

}  // namespace

std::string_view url_parse_error_text(UrlParseError error) {
    switch (error) {
        case UrlParseError::RelativeUrlWithoutBase: return "relative URL without a base";
        case UrlParseError::InvalidDomainCharacter: return "invalid domain character";
        case UrlParseError::InvalidDomainName: return "invalid international domain name";
        case UrlParseError::InvalidIpv4Address: return "invalid IPv4 address";
        case UrlParseError::InvalidIpv6Address: return "invalid IPv6 address";
        case UrlParseError::InvalidUtf8: return "URL is not valid UTF-8";
    }
    return "invalid URL";
}

std::string_view url_parse_error_name(UrlParseError error) {
    switch (error) {
        case UrlParseError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
        case UrlParseError::InvalidDomainCharacter: return "InvalidDomainCharacter";
        case UrlParseError::InvalidDomainName: return "InvalidDomainName";
        case UrlParseError::InvalidIpv4Address: return "InvalidIpv4Address";
        case UrlParseError::InvalidIpv6Address: return "InvalidIpv6Address";
        case UrlParseError::InvalidUtf8: return "InvalidUtf8";
    }
    return "Unknown";
}

std::expected<std::string, UrlParseError> parse_host(std::string_view input) {
    // Mapping non-ASCII names needs the full IDNA tables; refusing them
    // keeps every accepted host exactly what a conforming parser gives.
    auto host = url_host::parse_host(input, url_host::NonAsciiDomain::Refuse);
    if (!host) return std::unexpected(from_host_error(host.error()));
    // A label in the "xn--" form is valid only when it decodes to a valid
    // name, which takes the same tables: "xn--a" is refused by conforming
    // parsers, "xn--hst-bma" is not, and neither can be told apart here.
    if (url_host::has_ace_label(*host)) return std::unexpected(UrlParseError::InvalidDomainName);
    return std::move(*host);
}

// Each segment is preceded by "/": ["C:", "x"] gives "/C:/x", and an empty path gives "".
std::string Url::path_text() const {
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        out += *host;
    }
    out += path_text();
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::expected<Url, UrlParseError> parse(std::string_view raw) {
    // Validity is checked on the raw text, before any trimming.
    if (!utf8::is_valid(raw)) return std::unexpected(UrlParseError::InvalidUtf8);

    // Leading and trailing C0 controls and spaces go; tabs and newlines go
    // wherever they stand.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    const std::size_t n = input.size();
    std::size_t p = 0;
    // A scheme must begin with an ASCII letter, so empty input or "/x" is a relative reference.
    if (n == 0 || !is_ascii_alpha(input[0])) return std::unexpected(UrlParseError::RelativeUrlWithoutBase);
    Url url;
    while (p < n && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                     input[p] == '-' || input[p] == '.')) {
        url.scheme += ascii_lower(input[p]);
        ++p;
    }
    // A run of scheme characters with no ":" after it, such as "file" alone, is also relative.
    if (p == n || input[p] != ':') return std::unexpected(UrlParseError::RelativeUrlWithoutBase);
    ++p;
    // Any other scheme, including a one-letter one such as "c" in "c:/x", returns with only
    // `scheme` set.
    if (url.scheme != "file") return url;

    auto is_slash = [&](std::size_t i) { return i < n && (input[i] == '/' || input[i] == '\\'); };
    // `file:` URLs always get a host, empty when none is written, which is why `serialize` gives
    // them "//".
    url.host = std::string();
    std::string buffer;

    // One slash starts the path at once; a second slash starts the host.
    if (is_slash(p)) {
        ++p;
        if (is_slash(p)) {
            ++p;
            // File host: up to the next slash, "?" or "#".
            std::size_t end = p;
            while (end < n && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') {
                ++end;
            }
            std::string_view host_text = std::string_view(input).substr(p, end - p);
            p = end;
            // The host is left empty and the drive becomes the first path segment. The slash that
            // follows is not skipped, so it ends that segment in the path loop.
            if (is_windows_drive_letter(host_text)) {
                // "file://c:/x" names a drive, not a host: the letter starts the path.
                buffer = std::string(host_text);
            } else {
                if (!host_text.empty()) {
                    auto host = parse_host(host_text);
                    if (!host) return std::unexpected(host.error());
                    url.host = *host == "localhost" ? std::string() : std::move(*host);
                }
                if (is_slash(p)) ++p;  // path start
            }
        }
    }

    // Path state, run to the end of the input or to "?" or "#".
    for (;; ++p) {
        // The '\0' stands for the end of input only; a NUL byte in the text has at_end false and
        // is percent-encoded like any other byte.
        const bool at_end = p >= n;
        const char c = at_end ? '\0' : input[p];
        if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
            const bool slash = !at_end && (c == '/' || c == '\\');
            if (is_double_dot_segment(buffer)) {
                if (!(url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) &&
                    !url.path.empty()) {
                    url.path.pop_back();
                }
                if (!slash) url.path.emplace_back();
            } else if (is_single_dot_segment(buffer)) {
                // "." adds nothing between slashes; at the end it leaves the trailing empty
                // segment, as ".." does.
                if (!slash) url.path.emplace_back();
            } else {
                // Only a first segment is normalised: "c|" becomes "c:", and the letter keeps its
                // case.
                if (url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                url.path.push_back(buffer);
            }
            buffer.clear();
            // The loop leaves p on the "?" or "#" that ended the path, or at n.
            if (at_end || c == '?' || c == '#') break;
        } else {
            append_encoded(buffer, c, in_path_set);
        }
    }

    if (p < n && input[p] == '?') {
        ++p;
        std::string query;
        while (p < n && input[p] != '#') append_encoded(query, input[p++], in_special_query_set);
        url.query = std::move(query);
    }
    if (p < n && input[p] == '#') {
        ++p;
        std::string fragment;
        while (p < n) append_encoded(fragment, input[p++], in_fragment_set);
        url.fragment = std::move(fragment);
    }
    return url;
}

}  // namespace qv::file_url
