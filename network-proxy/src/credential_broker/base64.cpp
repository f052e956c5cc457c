/*
 * Standard Base64 with "=" padding. `encode` turns each 3 input bytes into 4 alphabet characters
 * and pads a 1- or 2-byte tail. `decode` runs a constexpr reverse table in the other direction and
 * rejects anything but the single canonical form.
 */
#include "credential_broker/base64.hpp"

#include <array>
#include <cstdint>

namespace qv::network_proxy::base64 {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its alphabet index. Bytes outside the alphabet, including "=", map to -1.
constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto REVERSE = make_reverse();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Four characters per started group of three bytes. For example, 5 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                              static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[group >> 18 & 63];
        out += ALPHABET[group >> 12 & 63];
        out += ALPHABET[group >> 6 & 63];
        out += ALPHABET[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and "==". For example, "M" (0x4D) gives indices 19
    // and 16, so the output is "TQ==".
    if (rest == 1) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        out += ALPHABET[group >> 18 & 63];
        out += ALPHABET[group >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += ALPHABET[group >> 18 & 63];
        out += ALPHABET[group >> 12 & 63];
        out += ALPHABET[group >> 6 & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    // An empty input passes this check and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            // Padding is recognised only in the last group. A "=" anywhere else hits -1 in the
            // reverse table and fails, and so does a "=" in the third position without one in the
            // fourth.
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::int8_t value = 0;
            // Padded positions contribute zero bits, so the group stays 24 bits wide.
            if (j < 4 - pad) {
                value = REVERSE[static_cast<unsigned char>(text[i + j])];
                if (value < 0) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // A non-canonical encoding sets bits that the padding says are unused.
        if (pad == 1 && (group & 0xFF) != 0) return std::nullopt;
        // Two pads leave one data byte. For example, "TQ==" gives group 0x4D0000, whose low 16
        // bits are zero, so it yields "M".
        if (pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
        out += static_cast<char>(group >> 16 & 0xFF);
        if (pad < 2) out += static_cast<char>(group >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

}  // namespace qv::network_proxy::base64
