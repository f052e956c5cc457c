// How the dialer judges a target host text, on any text: the numeric-form
// reader and `is_dialable_host`.
// Checked: glibc's inet_aton reads exactly the same texts as the same
// addresses; a numeric form's address writes back as a strict literal naming
// the same address; a text that names an address matches that address as a
// target; a dialable text holds only label bytes and dots (and colons for an
// IPv6 literal), never an empty label, and within the length limits.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "network_proxy/ip_address.hpp"
#include "network_proxy/target_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy;
    const std::string_view text = qv::fuzz::as_text(data, size);

    const auto numeric = parse_numeric_ipv4_host(text);
    // The C library's reader agrees, apart from the trailing white space it
    // tolerates and its resolver does not.
    if (text.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) == std::string_view::npos) {
        const std::string terminated(text);
        in_addr system{};
        const bool system_reads = ::inet_aton(terminated.c_str(), &system) != 0;
        qv::fuzz::check(system_reads == numeric.has_value(), "the C library reads the same texts", text);
        if (numeric) {
            std::array<std::uint8_t, 4> octets{};
            std::memcpy(octets.data(), &system, 4);
            qv::fuzz::check(IpAddress::v4(octets) == *numeric, "the C library reads the same address", text);
        }
    }
    if (numeric) {
        qv::fuzz::check(numeric->is_v4(), "a numeric form is IPv4");
        const auto again = parse_ip_literal(numeric->to_string());
        qv::fuzz::check(again && *again == *numeric, "a numeric form's address is a literal", numeric->to_string());
        // Leading zeros can make a label longer than a name's label may be.
        std::size_t longest = 0;
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t dot = text.find('.', start);
            if (dot == std::string_view::npos) dot = text.size();
            longest = std::max(longest, dot - start);
            start = dot + 1;
        }
        qv::fuzz::check(is_dialable_host(text) || text.size() > MAX_DIALABLE_NAME_LENGTH ||
                            longest > MAX_DIALABLE_LABEL_LENGTH,
                        "a numeric form is dialable", text);
    }
    const auto address = host_ip_address(text);
    if (const auto literal = parse_ip_literal(text)) {
        qv::fuzz::check(address && *address == *literal, "a literal is its own address", text);
    }
    if (address) {
        qv::fuzz::check(target_matches_non_public_addr(text, *address), "a text matches the address it names", text);
    }
    (void)is_non_public_target(text);

    if (is_dialable_host(text) && !is_ip_literal(text)) {
        std::string_view name = text;
        if (name.ends_with('.')) name.remove_suffix(1);
        qv::fuzz::check(!name.empty() && name.size() <= MAX_DIALABLE_NAME_LENGTH, "dialable name length", text);
        qv::fuzz::check(!name.starts_with('.') && !name.ends_with('.') && name.find("..") == std::string_view::npos,
                        "dialable name has no empty label", text);
        for (const char c : name) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.';
            qv::fuzz::check(ok, "dialable name holds only label bytes", text);
        }
    }
    return 0;
}
