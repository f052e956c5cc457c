// The proxy URL reader on any text: no crash; the scheme is lower case; a
// special URL's host and port, written back as scheme://host:port/, read back
// the same.

#include <array>
#include <string>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "sandboxing/proxy_url.hpp"

// Runs on each fuzz input; only a URL that parses is checked, and only one of the five special
// schemes with a non-empty host is written back and read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qv::sandboxing::parse_proxy_url;
    const std::string_view text = qv::fuzz::as_text(data, size);

    (void)qv::sandboxing::loopback_proxy_port(text);

    const auto url = parse_proxy_url(text);
    if (!url) return 0;
    qv::fuzz::check(!url->scheme.empty(), "scheme present", text);
    for (char c : url->scheme) {
        qv::fuzz::check(!(c >= 'A' && c <= 'Z'), "scheme in lower case", url->scheme);
    }

    static constexpr std::array<std::string_view, 5> ROUND_TRIP_SCHEMES = {"http", "https", "ws", "wss", "ftp"};
    bool round_trips = false;
    for (auto scheme : ROUND_TRIP_SCHEMES) round_trips = round_trips || url->scheme == scheme;
    // A missing or empty host ends the run, because the written form needs a host between "//" and
    // the port or "/".
    if (!round_trips || !url->host || url->host->empty()) return 0;

    const std::string written = url->port ? fmt::format("{}://{}:{}/", url->scheme, *url->host, *url->port)
                                          : fmt::format("{}://{}/", url->scheme, *url->host);
    const auto again = parse_proxy_url(written);
    qv::fuzz::check(again.has_value(), "written URL parses", written);
    // Host and port are optionals, so their presence must match as well as their values.
    qv::fuzz::check(again->scheme == url->scheme && again->host == url->host && again->port == url->port,
                    "written URL reads back the same", written);
    return 0;
}
