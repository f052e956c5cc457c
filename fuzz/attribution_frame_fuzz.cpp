// The attribution frame decoder on any byte stream, fed in exact reads as the
// connection reader feeds it. Checked: it never asks for more than the longest
// frame's next step, a token it accepts is 1 to 128 bytes of valid UTF-8 and
// equals the bytes after the length field, and a complete frame consumed
// exactly 10 bytes plus the token.

#include <span>
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "network_proxy/attribution_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy;
    AttributionFrameDecoder decoder;
    std::size_t consumed = 0;
    while (const std::size_t wanted = decoder.wanted()) {
        qv::fuzz::check(wanted <= ATTRIBUTION_TOKEN_MAX, "a step never asks for more than the longest token");
        if (size - consumed < wanted) {
            (void)decoder.early_end();
            return 0;
        }
        if (!decoder.feed(std::span<const std::uint8_t>(data + consumed, wanted))) return 0;
        consumed += wanted;
    }
    const std::string token = decoder.take_token();
    qv::fuzz::check(!token.empty() && token.size() <= ATTRIBUTION_TOKEN_MAX, "token length in range");
    qv::fuzz::check(qv::utf8::is_valid(token), "token is UTF-8");
    qv::fuzz::check(consumed == 10 + token.size(), "exactly the frame was consumed");
    qv::fuzz::check(token == qv::fuzz::as_text(data + 10, token.size()), "token is the bytes after the length");
    return 0;
}
