/*
 * Validates, repairs, decodes, encodes and trims UTF-8 byte strings. Every reader goes through
 * scan, which looks at the sequence at the front. scan reports either that sequence's length and
 * code point, or how many bytes form the ill-formed subpart to replace. The trim functions step
 * over decoded code points and stop at the first one that is invalid or not White_Space.
 */
#include "base/utf8.hpp"

namespace qv::utf8 {
namespace {

// Length of the valid sequence at the front of `text` (0 if none), and on
// failure the length of the maximal ill-formed subpart to replace.
struct Scan {
    std::size_t valid = 0;    // bytes of a valid sequence, 0 if invalid
    std::size_t invalid = 0;  // bytes to replace with one U+FFFD, when invalid
    char32_t code_point = 0;
};

// Needs a non-empty `text`, since it reads s[0]; every caller checks that bytes remain before
// calling.
Scan scan(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b0 = s[0];
    if (b0 < 0x80) return {1, 0, b0};
    std::size_t need;
    // The UTF-8 standard narrows the second-byte bounds. After E0 the byte must be at least A0 (no
    // overlongs); after ED, at most 9F (no surrogates). After F0 it must be at least 90; after F4,
    // at most 8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // 0x80 to 0xC1 and 0xF5 up cannot start a sequence, so each is a one-byte subpart.
        return {0, 1, 0};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // On truncation, the bytes read so far form one subpart; "\xE2\x82" stops at i = 2 and
        // yields {0, 2, 0}, one U+FFFD.
        if (i >= n) return {0, i, 0};
        const unsigned char b = s[i];
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        // The offending byte is not consumed, so it is rescanned as a possible start. ED A0 80
        // fails at A0 against the 9F bound, then A0 and 80 fail alone, giving three replacements.
        if (b < l || b > h) return {0, i, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {need + 1, 0, cp};
}

}  // namespace

std::size_t valid_prefix_length(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Scan s = scan(text.substr(i));
        if (s.valid == 0) break;
        i += s.valid;
    }
    return i;
}

bool is_valid(std::string_view text) { return valid_prefix_length(text) == text.size(); }

std::string to_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Scan s = scan(text.substr(i));
        if (s.valid) {
            out.append(text.substr(i, s.valid));
            i += s.valid;
        } else {
            out.append("\xEF\xBF\xBD");
            i += s.invalid;
        }
    }
    return out;
}

std::optional<char32_t> decode_front(std::string_view text, std::size_t& length) {
    // Cleared first, so a failed decode leaves length at 0.
    length = 0;
    if (text.empty()) return std::nullopt;
    const Scan s = scan(text);
    if (!s.valid) return std::nullopt;
    length = s.valid;
    return s.code_point;
}

// For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
        case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty()) {
        std::size_t len = 0;
        auto cp = decode_front(text, len);
        if (!cp || !is_white_space(*cp)) break;
        text.remove_prefix(len);
    }
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        // Step back to the start of the last sequence (at most 4 bytes).
        std::size_t start = text.size() - 1;
        // Walks back over at most three continuation bytes from the end, never past byte 0.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t len = 0;
        auto cp = decode_front(text.substr(start), len);
        // A decode that fails, or ends before the text does, means the tail is not one valid
        // sequence, so trimming stops there. "\xFF " loses the space, then stops at 0xFF.
        if (!cp || start + len != text.size() || !is_white_space(*cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace qv::utf8
