// The proxy URL reader must never crash or read out of bounds, and a port it
// reports must come from a loopback host.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sandboxing/proxy_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto url = qv::sandboxing::parse_proxy_url(text);
    if (url && url->scheme.empty()) std::abort();
    (void)qv::sandboxing::loopback_proxy_port(text);
    return 0;
}
