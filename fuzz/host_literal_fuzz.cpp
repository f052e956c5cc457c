// The proxy's strict IP-literal parser and host normaliser on any text.
// Checked: an address's text parses back to the same address, its canonical
// spelling parses too, an embedded IPv4 address is its canonical spelling,
// an address written bare or in brackets with a port normalises to its
// lower-case text, and normalising a plain normalised name (no colon, no
// percent sign, no surrounding white space) changes nothing. Normalisation is
// one pass by design: "[a:b]" gives "a:b", which would give "a" again.

#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "network_proxy/ip_address.hpp"
#include "network_proxy/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy;
    const std::string_view text = qv::fuzz::as_text(data, size);

    if (const auto address = parse_ip_literal(text)) {
        const std::string written = address->to_string();
        const auto again = parse_ip_literal(written);
        qv::fuzz::check(again && *again == *address, "address text parses to the same address", written);
        const std::string canonical = canonical_ip_text(*address);
        qv::fuzz::check(is_ip_literal(canonical), "canonical spelling is a literal", canonical);
        if (const auto embedded = address->embedded_v4()) {
            qv::fuzz::check(embedded->is_v4() && canonical == embedded->to_string(),
                            "embedded IPv4 address is the canonical spelling", canonical);
        } else {
            qv::fuzz::check(canonical == written, "canonical spelling of a plain address is its text", canonical);
        }
        std::string lowered(text);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        qv::fuzz::check(normalize_host(text) == lowered, "a bare address normalises to its text", lowered);
        qv::fuzz::check(normalize_host("[" + std::string(text) + "]:443") == lowered,
                        "a bracketed address with a port normalises to its text", lowered);
    }

    const std::string host = normalize_host(text);
    const bool plain_name = host.find_first_of(":%") == std::string::npos && qv::utf8::trim(host) == host;
    if (plain_name) qv::fuzz::check(normalize_host(host) == host, "a normalised plain name stays as it is", host);
    (void)unscoped_ip_literal(host);
    return 0;
}
