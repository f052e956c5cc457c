// The HTTP proxy's request-target and Host parsers on any text. The input is
// split at its first NUL into a request target and a Host value. Checked: a
// parsed target's host is printable, an authority written back from a parse
// parses to the same authority, and a target's own host and port as Host value
// always pass the Host check; a unix-socket target is an origin form that
// maps to itself.

#include <string>

#include "fuzz_check.hpp"
#include "network_proxy/request_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy::http_proxy;
    const auto parts = qv::fuzz::split_at_nul(qv::fuzz::as_text(data, size));
    const std::string& target_text = parts[0];
    const std::string host_value = parts.size() > 1 ? parts[1] : std::string();

    for (const auto& target : {parse_absolute_form(target_text), parse_connect_target(target_text)}) {
        if (!target) continue;
        for (unsigned char c : target->authority.host) {
            qv::fuzz::check(c > 0x20 && c < 0x7f, "host is visible ASCII", target->authority.host);
        }
        const std::string written = target->host_port();
        const auto again = parse_authority(written);
        qv::fuzz::check(again.has_value() && again->host == target->authority.host &&
                            again->kind == target->authority.kind && again->port == target->port,
                        "an authority written back parses to the same authority", written);
        if (target->scheme) {
            qv::fuzz::check(!validate_absolute_form_host_header(written, *target).has_value(),
                            "a target's own authority passes the Host check", written);
        }
        (void)validate_absolute_form_host_header(host_value, *target);
    }
    (void)parse_authority(host_value);

    if (const auto origin = unix_socket_request_target(target_text)) {
        qv::fuzz::check(origin->starts_with('/') && origin->find('#') == std::string::npos,
                        "a socket target is in origin form without a fragment", *origin);
        for (unsigned char c : *origin) qv::fuzz::check(c > 0x20 && c < 0x7f, "socket target is visible ASCII", *origin);
        const auto again = unix_socket_request_target(*origin);
        qv::fuzz::check(again.has_value() && *again == *origin, "an origin-form socket target is kept as it is",
                        *origin);
    }
    return 0;
}
