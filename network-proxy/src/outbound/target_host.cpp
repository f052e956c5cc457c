/*
 * Classifies proxy targets by their text: whether a host is a non-public IP literal or a localhost
 * name, whether a resolved address is that same target, and whether a name has the shape of a
 * dialable DNS name.
 */
#include "network_proxy/target_host.hpp"

#include "network_proxy/policy.hpp"

namespace qv::network_proxy {

namespace {

bool is_localhost_name(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.size() != 9) return false;
    constexpr std::string_view LOCALHOST = "localhost";
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != LOCALHOST[i]) return false;
    }
    return true;
}

bool is_loopback_address(const IpAddress& ip) {
    if (ip.is_v4()) return ip.octets()[0] == 127;
    // For IPv6 only ::1 counts, while all of 127/8 counts for IPv4.
    return ip == IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

bool is_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_non_public_target(std::string_view host) {
    if (auto ip = host_ip_address(host)) return is_non_public_ip(*ip);
    return is_localhost_name(host);
}

bool target_matches_non_public_addr(std::string_view host, const IpAddress& ip) {
    if (auto target = host_ip_address(host)) return *target == ip;
    // A literal target must equal the address itself; a localhost name accepts any loopback
    // address.
    return is_localhost_name(host) && is_loopback_address(ip);
}

bool is_dialable_host(std::string_view host) {
    if (is_ip_literal(host)) return true;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > MAX_DIALABLE_NAME_LENGTH) return false;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            // A leading dot or two dots in a row make an empty label; e.g. "a..b" fails at its
            // second dot.
            if (label == 0) return false;
            label = 0;
        } else if (is_label_byte(c) && ++label <= MAX_DIALABLE_LABEL_LENGTH) {
            continue;
        } else {
            return false;
        }
    }
    // Rejects a name that ends in an empty label, such as "a.." whose one stripped dot still
    // leaves "a.".
    return label != 0;
}

}  // namespace qv::network_proxy
