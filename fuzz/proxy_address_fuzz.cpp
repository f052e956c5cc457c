// The upstream-proxy address reader on any text: no crash; an accepted
// address has a dialable host and a port, and written back without its
// credentials it reads back the same; a refusal is one of the fixed defect
// texts, so it can never repeat a password from the input.

#include <array>
#include <string>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "network_proxy/proxy_address.hpp"
#include "network_proxy/target_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy;
    const std::string_view text = qv::fuzz::as_text(data, size);
    auto parsed = parse_proxy_address(text);
    if (!parsed) {
        static constexpr std::array<std::string_view, 11> DEFECTS = {
            "empty scheme", "invalid scheme", "unexpected path, query or fragment",
            "invalid percent-encoding in credentials", "unterminated IPv6 address", "invalid IPv6 address",
            "invalid character after IPv6 address", "invalid host", "empty host", "invalid port number", "missing port"};
        bool known = false;
        for (auto defect : DEFECTS) known = known || parsed.error().message() == defect;
        qv::fuzz::check(known, "refusal is a fixed defect text", parsed.error().message());
        return 0;
    }
    qv::fuzz::check(parsed->port != 0, "port present", text);
    qv::fuzz::check(is_dialable_host(parsed->host), "host dialable", parsed->host);
    std::string written = parsed->scheme ? *parsed->scheme + "://" + parsed->host_port() : parsed->host_port();
    auto again = parse_proxy_address(written);
    qv::fuzz::check(again.has_value(), "written form reads back", written);
    ProxyAddress expected = *parsed;
    expected.credentials.reset();
    qv::fuzz::check(*again == expected, "written form reads back the same", written);
    return 0;
}
