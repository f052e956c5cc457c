#pragma once
// Byte-level steps on a raw HTTP/1.1 request head, before the parser sees
// it. Pure: no I/O.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>

namespace qv::network_proxy::http1 {

// How many empty lines a client may send before a request line. Some send
// one after a request body; a server is asked to skip at least one.
inline constexpr std::size_t EMPTY_LINES_BEFORE_REQUEST_LIMIT = 8;

// The number of empty lines (CRLF) at the start of `bytes`.
inline std::size_t leading_empty_lines(std::string_view bytes) {
    std::size_t lines = 0;
    while (bytes.substr(2 * lines).starts_with("\r\n")) ++lines;
    return lines;
}

// Follows a request head as it arrives, read by read, and finds its end (past
// its blank line) or a bare line end in it: an LF without its CR, or a CR
// that another byte follows. RFC 9112 lets a recipient take a bare LF for a
// line end; the parser does not, so such a head is refused instead. Each byte
// is looked at once, however small the reads: a head sent a byte at a time
// costs no more than one sent whole.
//
// The head's size is bounded here, from its first byte to its blank line, so
// that the bound holds however the head is split: the parser, given a head
// in pieces, takes its complete fields as they come and counts its own
// limit only over what it has not taken yet.
class HeadScanner {
public:
    enum class State {
        Incomplete,   // no end yet: more bytes are needed
        Complete,     // the head ends at end()
        BareLineEnd,  // refused
        TooLarge,     // the head goes on past the limit: refused
    };

    // A head may be `limit` bytes long, its blank line included.
    explicit HeadScanner(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}

    // `bytes` is the head as received so far, from its request line on (the
    // empty lines before it are the caller's to drop): what the last call was
    // given, then whatever came since. Bytes past the head's end are not
    // looked at; neither are bytes past the limit, once the head has not
    // ended within it.
    State scan(std::string_view bytes) {
        for (; scanned_ < bytes.size(); ++scanned_) {
            const std::size_t i = scanned_;
            // Byte `i` belongs to the head, which has not ended yet.
            if (i >= limit_) return State::TooLarge;
            if (bytes[i] == '\r') {
                // A CR last may yet be followed by its LF.
                if (i + 1 == bytes.size()) return State::Incomplete;
                if (bytes[i + 1] != '\n') return State::BareLineEnd;
            } else if (bytes[i] == '\n') {
                if (i == 0 || bytes[i - 1] != '\r') return State::BareLineEnd;
                if (i >= 3 && bytes.substr(i - 3, 4) == "\r\n\r\n") {
                    end_ = i + 1;
                    return State::Complete;
                }
            }
        }
        return State::Incomplete;
    }

    // Past the head's blank line, once scan() has answered Complete.
    std::size_t end() const { return end_; }
    // How much of the head has been looked at; 0 until one of its bytes
    // other than a last CR has come.
    std::size_t scanned() const { return scanned_; }

private:
    std::size_t limit_;
    std::size_t scanned_ = 0;
    std::size_t end_ = 0;
};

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
