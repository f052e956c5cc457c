#include "windows_path.hpp"

#include "absolute_path/absolute_path.hpp"
#include "ascii.hpp"
#include "base/utf8.hpp"

namespace qv {
namespace {

using path_uri_detail::is_ascii_alpha;
using path_uri_detail::is_windows_separator;

void append_utf16le(std::string& out, char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

// The text's UTF-16 code units, low byte first. A byte that starts no valid
// UTF-8 sequence becomes the lone surrogate U+DC00 plus the byte (as Windows
// names may hold lone surrogates, nothing valid maps there): two texts never
// share an opaque form.
std::string utf16le_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    while (!text.empty()) {
        std::size_t length = 0;
        auto code_point = utf8::decode_front(text, length);
        if (!code_point) {
            append_utf16le(out, 0xDC00 | static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(length);
        if (*code_point >= 0x10000) {
            const char32_t rest = *code_point - 0x10000;
            append_utf16le(out, 0xD800 | (rest >> 10));
            append_utf16le(out, 0xDC00 | (rest & 0x3FF));
        } else {
            append_utf16le(out, *code_point);
        }
    }
    return out;
}

// Pieces of Windows path text, split at both separators.
std::vector<std::string_view> split_windows(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_windows_separator(text[i])) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::size_t find_separator(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (is_windows_separator(text[i])) return i;
    }
    return std::string_view::npos;
}

bool is_dot_name(std::string_view name) { return name.empty() || name == "." || name == ".."; }

bool is_unc_text(std::string_view text) {
    return text.size() >= 2 && is_windows_separator(text[0]) && is_windows_separator(text[1]);
}

// The first segment of a URI's path as written: the share of a UNC URI.
std::string_view first_path_segment(const PathUri& uri) {
    const std::string_view path = uri.path().substr(1);
    return path.substr(0, path.find('/'));
}

// A UNC text that a device prefix left: server and share must be real names.
bool is_complete_unc(std::string_view text) {
    const std::size_t server_end = find_separator(text, 2);
    if (server_end == std::string_view::npos || is_dot_name(text.substr(2, server_end - 2))) return false;
    const std::size_t share_end = find_separator(text, server_end + 1);
    return !is_dot_name(text.substr(server_end + 1, share_end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : share_end - server_end - 1));
}

}  // namespace

namespace path_uri_detail {

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool is_windows_opaque_bytes(std::string_view bytes) {
    if (bytes.size() < 4 || bytes.size() % 2 != 0) return false;
    auto unit = [&](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * i])) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    };
    const unsigned first = unit(0);
    const unsigned second = unit(1);
    if (first < 0x80 && is_ascii_alpha(static_cast<char>(first)) && second == ':') return true;
    return first < 0x80 && is_windows_separator(static_cast<char>(first));
}

std::optional<PathUri> windows_absolute_path_uri(std::string_view path) {
    auto stripped = normalize_windows_device_path(path);
    if (!stripped) {
        auto candidate = parse_unnormalized_windows_path(path);
        if (!candidate) return std::nullopt;
        // A UNC text must keep its server: "\\localhost\C:\x" is no drive.
        if (candidate->infer_path_convention() != PathConvention::Windows ||
            (is_unc_text(path) && !candidate->is_opaque() && !candidate->host())) {
            return windows_opaque_path_uri(path);
        }
        return candidate;
    }
    // What follows a device prefix must itself be a drive or a complete share;
    // anything else (a volume name, a "." server) stays opaque, prefix and all.
    const bool unc = stripped->starts_with("\\\\");
    if (unc && !is_complete_unc(*stripped)) return windows_opaque_path_uri(path);
    auto candidate = parse_unnormalized_windows_path(*stripped);
    if (!candidate || candidate->infer_path_convention() != PathConvention::Windows || candidate->is_opaque() ||
        (unc && !candidate->host())) {
        return windows_opaque_path_uri(path);
    }
    return candidate;
}

}  // namespace path_uri_detail

PathUri windows_opaque_path_uri(std::string_view text) { return PathUri::from_opaque_path_bytes(utf16le_bytes(text)); }

std::optional<PathUri> parse_unnormalized_windows_path(std::string_view text) {
    using absolute_path_normalization::path_uri_from_segments;
    if (text.empty()) return std::nullopt;
    // Device and verbatim texts ("\\?\", "\\.\") name things no plain URI can.
    if (text.size() >= 4 && (text[2] == '?' || text[2] == '.') && is_windows_separator(text[0]) &&
        is_windows_separator(text[1]) && is_windows_separator(text[3])) {
        return windows_opaque_path_uri(text);
    }
    if (text.find('\0') != std::string_view::npos) return windows_opaque_path_uri(text);

    if (text.size() >= 3 && is_ascii_alpha(text[0]) && text[1] == ':' && is_windows_separator(text[2])) {
        std::vector<std::string_view> pieces{text.substr(0, 2)};
        for (auto piece : split_windows(text.substr(3))) pieces.push_back(piece);
        return path_uri_from_segments(PathConvention::Windows, std::nullopt, pieces);
    }

    if (is_unc_text(text)) {
        const std::size_t server_end = find_separator(text, 2);
        if (server_end == std::string_view::npos || server_end == 2) return std::nullopt;
        const std::string_view server = text.substr(2, server_end - 2);
        const std::string_view rest = text.substr(server_end + 1);
        auto pieces = split_windows(rest);
        const std::string_view share = pieces.front();
        if (share.empty()) return std::nullopt;
        // A server that is no URL host (a forbidden code point, a name that
        // needs IDNA mapping) keeps the whole text, opaque. So does a share
        // that the URI would not name as written: "." and ".." fold away and
        // leave the next piece (or nothing) as the share, and the URL reader
        // turns "c|" into the drive "c:".
        auto uri = path_uri_from_segments(PathConvention::Windows, server, pieces);
        if (!uri || first_path_segment(*uri) != percent_encode_path_segment(share)) {
            return windows_opaque_path_uri(text);
        }
        return uri;
    }
    return std::nullopt;
}

}  // namespace qv
