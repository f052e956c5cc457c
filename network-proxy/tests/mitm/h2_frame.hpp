#pragma once
// HTTP/2 frames as bytes, for test clients (and benchmark clients) that write
// frames by hand and read answer heads.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A request head of literal header fields without indexing (every name and
// value is shorter than 127 bytes) in one HEADERS frame, with no body.
inline std::string h2_literal_head(std::uint32_t stream,
                                   std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string block;
    for (auto [name, value] : fields) {
        block += '\0';
        block += static_cast<char>(name.size());
        block.append(name);
        block += static_cast<char>(value.size());
        block.append(value);
    }
    return h2_frame(1, 0x1 | 0x4, stream, block);  // END_STREAM | END_HEADERS
}

// The header block fragment of a HEADERS frame: its payload without the
// padding and the priority that its flags announce.
inline std::string_view h2_headers_fragment(std::string_view payload, std::uint8_t flags) {
    std::size_t padding = 0;
    if ((flags & 0x8) && !payload.empty()) {  // PADDED
        padding = static_cast<std::uint8_t>(payload.front());
        payload.remove_prefix(1);
    }
    if (flags & 0x20) payload.remove_prefix(std::min<std::size_t>(5, payload.size()));  // PRIORITY
    return payload.substr(0, payload.size() - std::min(padding, payload.size()));
}

// The :status of a whole header block (empty for a block without one, such
// as trailers), or nothing when the block does not decode. `inflater` is the
// connection's decoder: it must see every header block, in order.
inline std::optional<std::string> status_of_header_block(nghttp2_hd_inflater* inflater, std::string_view block) {
    std::string status;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
        nghttp2_nv field;
        int flags = 0;
        const auto used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
        if (used < 0) return std::nullopt;
        in += used;
        left -= static_cast<std::size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
            const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
            if (name == ":status") status.assign(reinterpret_cast<const char*>(field.value), field.valuelen);
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater);
            return status;
        }
        if (used == 0 && left == 0) return status;
    }
}

}  // namespace qv::network_proxy::testing
