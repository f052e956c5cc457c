#pragma once
// A narrow URL parser for the one kind of URL that path URIs are made of:
// `file:` URLs, read the way the WHATWG URL Standard reads them (backslashes
// as slashes, dot segments folded, the Windows drive-letter quirks, the
// `localhost` host dropped, IPv4 and IPv6 hosts in their standard form).
//
// Any other scheme is recognised by its name only; the rest of such a URL is
// not examined. Hosts must be ASCII after percent-decoding: internationalised
// domain names are refused rather than mapped.
//
// Pure functions; safe from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "path_uri/url_host.hpp"

namespace qv::file_url {

// Why a text is not a URL.
enum class UrlParseError {
    RelativeUrlWithoutBase,  // no scheme: a relative reference, and there is no base
    InvalidDomainCharacter,  // the host holds a character no domain may hold
    InvalidDomainName,       // the host is not ASCII, or not valid UTF-8 once decoded
    InvalidIpv4Address,      // the host ends in a number but is no IPv4 address
    InvalidIpv6Address,      // a bracketed host that is no IPv6 address
    InvalidUtf8,             // the input text itself is not valid UTF-8
};

// The error's display text.
std::string_view url_parse_error_text(UrlParseError error);
// The error's variant name, for debug output.
std::string_view url_parse_error_name(UrlParseError error);

// One parsed URL. For `file:` URLs every member is filled as the standard's
// URL record would be; for other schemes only `scheme` is.
struct Url {
    std::string scheme;                 // ASCII lower case, without ":"
    std::string username;               // always empty for file URLs
    std::optional<std::string> password;
    std::optional<std::string> host;    // serialised host; "" for none in file URLs
    std::optional<unsigned> port;       // never set for file URLs
    std::vector<std::string> path;      // segments, percent-encoded; never empty for file URLs
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The path as serialised: "/" before each segment.
    std::string path_text() const;
    // The whole URL as serialised (file URLs only).
    std::string serialize() const;
};

std::expected<Url, UrlParseError> parse(std::string_view input);

// Host parsing as a special URL's host is parsed: percent-decoding, ASCII
// lower case, the forbidden characters, IPv4 in its numeric forms, IPv6 in
// brackets. Answers the serialised host.
std::expected<std::string, UrlParseError> parse_host(std::string_view input);

// "%" followed by two hexadecimal digits becomes that byte; anything else,
// a lone "%" included, stays as it is.
using url_host::percent_decode;

}  // namespace qv::file_url
