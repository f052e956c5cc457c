// The authority of http, https, ws, wss and ftp URLs on any text. Checked: a
// read host is never empty and holds no forbidden code point, and the URL
// written back from its parts reads to the same scheme, host and port.

#include <string>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "path_uri/url_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::url_host;
    const std::string_view text = qv::fuzz::as_text(data, size);
    const auto authority = parse_special_url_authority(text);
    if (!authority) return 0;
    qv::fuzz::check(!authority->host.empty(), "a read host is not empty", text);
    if (authority->host.front() != '[') {
        for (char c : authority->host) {
            qv::fuzz::check(!is_forbidden_domain_code_point(static_cast<unsigned char>(c)),
                            "a read domain has no forbidden code point", authority->host);
        }
    }
    std::string written = authority->scheme + "://" + authority->host;
    if (authority->port) written += fmt::format(":{}", *authority->port);
    written += "/";
    const auto again = parse_special_url_authority(written);
    qv::fuzz::check(again.has_value(), "the written URL reads again", written);
    qv::fuzz::check(again->scheme == authority->scheme && again->host == authority->host &&
                        again->port == authority->port && again->username.empty() && again->password.empty(),
                    "the written URL reads to the same parts", written);
    return 0;
}
