// Interim home of the dialable-host check until the dialer's own module lands;
// the same rule as the dialer's.
#include "network_proxy/connect_policy.hpp"

namespace qv::network_proxy {

bool is_dialable_host(std::string_view host) {
    if (is_ip_literal(host)) return true;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    for (char c : host) {
        bool label_byte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (!label_byte || ++label > 63) {
            return false;
        }
    }
    return label != 0;
}

}  // namespace qv::network_proxy
