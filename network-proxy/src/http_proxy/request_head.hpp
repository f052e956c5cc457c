#pragma once
// Byte-level steps on a raw HTTP/1.1 request head, before the parser sees
// it. Pure: no I/O.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

namespace qv::network_proxy::http1 {

// Where a request head ends in `bytes` (past its blank line), after the empty
// lines a client may send before it; npos while it is incomplete.
inline std::size_t request_head_end(std::string_view bytes) {
    std::size_t start = 0;
    while (bytes.substr(start).starts_with("\r\n")) start += 2;
    const auto end = bytes.find("\r\n\r\n", start);
    return end == std::string_view::npos ? end : end + 4;
}

// True when a line of the head in `bytes` (complete or not) ends in a bare LF,
// or holds a CR that no LF follows. RFC 9112 lets a recipient take a bare LF
// for a line end; the parser does not, so such a head is refused instead.
inline bool has_bare_line_end(std::string_view bytes) {
    const std::size_t end = request_head_end(bytes);
    const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
        // A CR last in an incomplete head may yet be followed by its LF.
        if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return true;
    }
    return false;
}

// Blanks out the pieces of Connection and Proxy-Connection fields that are not
// tokens ("x y"): such a piece names no field, and the parser would refuse
// the whole request for it. `head` is a complete request head.
inline void blank_unnamed_connection_pieces(std::span<char> head) {
    auto iequals = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
            if (x != b[i]) return false;
        }
        return true;
    };
    auto is_tchar = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    const std::string_view text(head.data(), head.size());
    std::size_t skip = 0;
    while (text.substr(skip).starts_with("\r\n")) skip += 2;
    std::size_t line = text.find("\r\n", skip);
    while (line != std::string_view::npos && line + 2 < text.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos || end == start) break;
        const std::string_view field = text.substr(start, end - start);
        const auto colon = field.find(':');
        if (colon != std::string_view::npos && (iequals(field.substr(0, colon), "connection") ||
                                                iequals(field.substr(0, colon), "proxy-connection"))) {
            std::size_t piece = start + colon + 1;
            while (piece <= end) {
                std::size_t piece_end = text.find(',', piece);
                if (piece_end == std::string_view::npos || piece_end > end) piece_end = end;
                std::size_t first = piece, last = piece_end;
                while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
                while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
                bool token = true;
                for (std::size_t i = first; i < last; ++i) token = token && is_tchar(text[i]);
                if (!token) std::fill(head.begin() + static_cast<std::ptrdiff_t>(first),
                                      head.begin() + static_cast<std::ptrdiff_t>(last), ' ');
                piece = piece_end + 1;
            }
        }
        line = end;
    }
}

}  // namespace qv::network_proxy::http1
