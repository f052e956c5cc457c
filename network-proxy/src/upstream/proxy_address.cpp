// The upstream-proxy address reader. Its input comes from the environment and
// may carry a password, so no error text repeats any of it.

#include "network_proxy/proxy_address.hpp"

#include <fmt/format.h>

#include "network_proxy/ip_address.hpp"
#include "network_proxy/target_host.hpp"

namespace qv::network_proxy {
namespace {

// The first character must be an ASCII letter; later ones may also be digits, '+', '-' or '.', so
// "svn+ssh" passes and "1http" fails.
bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Folds only ASCII letters, whatever the locale; every other byte, UTF-8 ones included, passes
// through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns 0 to 15 for a hex digit in either case ('B' gives 11), and -1 otherwise.
int url_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "%41" decodes to "A", and a decoded '%' is not decoded again; "%4" at the end, or "%zz", gives
// nullopt. '+' stays '+'.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        int high = url_hex_value(text[i + 1]);
        int low = url_hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return out;
}

// Only http and https have a default, so a scheme-less or other-scheme address needs an explicit
// port.
std::optional<std::uint16_t> default_port(const std::optional<std::string>& scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

}  // namespace

// A host holding ':' is an IPv6 literal, stored without brackets, so they are added back: "::1"
// and 8080 give "[::1]:8080".
std::string ProxyAddress::host_port() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<ProxyAddress> parse_proxy_address(std::string_view text) {
    ProxyAddress address;
    std::string_view rest = text;
    // With no "://", there is no scheme, so "proxy:3128" is read as host and port.
    if (auto separator = rest.find("://"); separator != std::string_view::npos) {
        std::string_view scheme = rest.substr(0, separator);
        if (scheme.empty()) return fail("empty scheme");
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            if (!is_scheme_char(scheme[i], i == 0)) return fail("invalid scheme");
        }
        std::string lowered;
        for (char c : scheme) lowered += ascii_lower(c);
        address.scheme = std::move(lowered);
        rest.remove_prefix(separator + 3);
    }
    // A single trailing "/" is how URLs of proxies are often written; any
    // other path, query or fragment means the text is not a proxy address.
    if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos) {
        // Only a lone trailing "/" is allowed: "h:80/" passes, while "h:80/x" and "h:80?" fail.
        if (rest.substr(end) != "/") return fail("unexpected path, query or fragment");
        rest = rest.substr(0, end);
    }
    // The last '@' ends the userinfo, and its first ':' ends the user, so "a:b:c@h" gives user "a"
    // and password "b:c".
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        auto colon = userinfo.find(':');
        auto user = percent_decode(userinfo.substr(0, colon));
        // No colon means an empty password; even "@h" sets credentials, with an empty user and
        // password.
        auto password = percent_decode(colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1));
        if (!user || !password) return fail("invalid percent-encoding in credentials");
        address.credentials = ProxyCredentials{std::move(*user), std::move(*password)};
    }
    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return fail("unterminated IPv6 address");
        host = rest.substr(1, close - 1);
        auto literal = parse_ip_literal(host);
        if (!literal || literal->is_v4()) return fail("invalid IPv6 address");
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid character after IPv6 address");
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        // Splitting at the last colon, then refusing any colon left in the host, rejects an
        // unbracketed IPv6 address such as "::1".
        auto colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port_text = rest.substr(colon + 1);
            has_port = true;
        } else {
            host = rest;
        }
        if (host.find(':') != std::string_view::npos) return fail("invalid host");
    }
    if (host.empty()) return fail("empty host");
    std::string lowered_host;
    for (char c : host) lowered_host += ascii_lower(c);
    if (!is_dialable_host(lowered_host)) return fail("invalid host");
    address.host = std::move(lowered_host);
    if (has_port) {
        // At most five digits keep the sum far below unsigned overflow; "", "0" and "99999" all
        // fail.
        if (port_text.empty() || port_text.size() > 5) return fail("invalid port number");
        unsigned value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return fail("invalid port number");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return fail("invalid port number");
        address.port = static_cast<std::uint16_t>(value);
    } else if (auto port = default_port(address.scheme)) {
        address.port = *port;
    } else {
        return fail("missing port");
    }
    return address;
}

}  // namespace qv::network_proxy
