#include "network_proxy/policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.hpp"

namespace qv::network_proxy {

std::string normalize_host(std::string_view host) {
    std::string_view trimmed = qv::utf8::trim(host);
    std::string_view chosen = trimmed;
    // A bracketed host keeps only the text inside the brackets, so "[::1]:8080" becomes "::1".
    if (!trimmed.empty() && trimmed.front() == '[' && trimmed.find(']') != std::string_view::npos) {
        std::size_t close = trimmed.find(']');
        chosen = trimmed.substr(1, close - 1);
    } else if (std::count(trimmed.begin(), trimmed.end(), ':') == 1) {
        chosen = trimmed.substr(0, trimmed.find(':'));
    }
    return normalize_dns_host_or_ip_literal(chosen);
}

// Lowercases only ASCII letters and drops every trailing dot, so "Example.COM." becomes
// "example.com".
std::string normalize_dns_host_or_ip_literal(std::string_view host) {
    std::string lowered(host);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
    if (is_ip_literal(lowered)) return lowered;
    // A URI-escaped zone separator is unescaped only when the text before it is an IP literal. For
    // example, "fe80::1%25eth0" becomes "fe80::1%eth0".
    std::size_t escaped = lowered.find("%25");
    if (escaped != std::string::npos && is_ip_literal(std::string_view(lowered).substr(0, escaped))) {
        return lowered.substr(0, escaped) + "%" + lowered.substr(escaped + 3);
    }
    return lowered;
}

std::optional<std::string_view> unscoped_ip_literal(std::string_view host) {
    std::size_t percent = host.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    std::string_view before = host.substr(0, percent);
    if (!is_ip_literal(before)) return std::nullopt;
    return before;
}

bool is_loopback_host(std::string_view host) {
    // When the text before a '%' is an IP literal, only that part is checked, so the zone suffix
    // is ignored.
    std::string_view text = unscoped_ip_literal(host).value_or(host);
    if (text == "localhost") return true;
    auto ip = parse_ip_literal(text);
    if (!ip) return false;
    if (ip->is_v4()) return ip->octets()[0] == 127;
    return *ip == IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

namespace {

bool in_v4_prefix(const std::array<std::uint8_t, 4>& o, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                  int bits) {
    std::uint32_t addr = (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
    std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8);
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (addr & mask) == (net & mask);
}

bool is_non_public_v4(const std::array<std::uint8_t, 4>& o) {
    struct Range {
        std::uint8_t a, b, c;
        int bits;
    };
    // Each row is a prefix given as its first three octets plus a bit length, with the fourth
    // octet taken as zero.
    static constexpr Range ranges[] = {
        {0, 0, 0, 8},       {10, 0, 0, 8},     {100, 64, 0, 10},   {127, 0, 0, 8},   {169, 254, 0, 16},
        {172, 16, 0, 12},   {192, 0, 0, 24},   {192, 0, 2, 24},    {192, 168, 0, 16}, {198, 18, 0, 15},
        {198, 51, 100, 24}, {203, 0, 113, 24}, {224, 0, 0, 4},     {240, 0, 0, 4},
    };
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [&](const Range& r) { return in_v4_prefix(o, r.a, r.b, r.c, r.bits); });
}

}  // namespace

bool is_non_public_ip(const IpAddress& ip) {
    if (ip.is_v4()) return is_non_public_v4(ip.v4_octets());
    const auto& o = ip.octets();
    bool all_zero_but_last = std::all_of(o.begin(), o.begin() + 15, [](std::uint8_t b) { return b == 0; });
    if (all_zero_but_last && (o[15] == 0 || o[15] == 1)) return true;  // :: and ::1
    if ((o[0] & 0xfe) == 0xfc) return true;                             // fc00::/7
    if (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) return true;             // fe80::/10
    if (o[0] == 0xff) return true;                                      // ff00::/8
    // IPv4-mapped and IPv4-compatible addresses are judged by the IPv4 address they embed.
    if (auto v4 = ip.embedded_v4()) return is_non_public_v4(v4->v4_octets());
    return false;
}

bool is_unspecified_ip(const IpAddress& ip) {
    if (ip.is_v4()) return ip.v4_octets() == std::array<std::uint8_t, 4>{};
    if (auto v4 = ip.embedded_v4()) return is_unspecified_ip(*v4);
    return ip.octets() == std::array<std::uint8_t, 16>{};
}

}  // namespace qv::network_proxy
