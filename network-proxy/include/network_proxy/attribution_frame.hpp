#pragma once
// The wire format of the attribution frame, decoded without any I/O.
//
//   8 bytes  0x00 "LMXPXY1"
//   2 bytes  token length, big-endian, 1 to 128
//   N bytes  the token, UTF-8, taken exactly as sent
// No HTTP request (a method name) and no SOCKS5 greeting (0x05) begins with
// 0x00, so the first byte alone tells whether a frame follows.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace qv::network_proxy {

inline constexpr std::array<std::uint8_t, 8> ATTRIBUTION_MAGIC = {0x00, 'L', 'M', 'X', 'P', 'X', 'Y', '1'};
inline constexpr std::size_t ATTRIBUTION_TOKEN_MAX = 128;
// Everything after the first byte must arrive within this time.
inline constexpr std::chrono::seconds ATTRIBUTION_FRAME_TIMEOUT{3};

// The frame as a sequence of exact reads: the reader asks how many bytes come
// next, reads exactly that many and feeds them. Nothing is ever read ahead, so
// after the last step the connection stands at the first byte after the token.
// Pure; one decoder per frame.
class AttributionFrameDecoder {
public:
    // The size of the next read; 0 once the token is complete.
    std::size_t wanted() const;
    // Takes exactly `wanted()` bytes. Errors: invalid data with
    // "invalid network proxy attribution frame" (magic),
    // "invalid network proxy attribution token length" (0 or above 128) or
    // "network proxy attribution token is not UTF-8".
    Result<void> feed(std::span<const std::uint8_t> bytes);
    // The error for a stream that ended inside the current step.
    Error early_end() const;
    // The token, once wanted() is 0.
    std::string take_token() { return std::move(token_); }

private:
    enum class Step : std::uint8_t { Magic, Length, Token, Done };
    Step step_ = Step::Magic;
    std::size_t length_ = 0;
    std::string token_;
};

}  // namespace qv::network_proxy
