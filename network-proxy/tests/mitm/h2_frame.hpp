#pragma once
// One HTTP/2 frame as bytes, for test clients that write frames by hand.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::network_proxy::testing {

inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    for (int shift : {16, 8, 0}) out += static_cast<char>(payload.size() >> shift);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
    out.append(payload);
    return out;
}

}  // namespace qv::network_proxy::testing
