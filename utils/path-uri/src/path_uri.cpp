/*
 * Maps file URIs to and from absolute paths. Text is read by file_url::parse and checked by
 * try_from, which refuses any other scheme and any credentials, port, query or fragment; it is
 * stored as one string plus the host length, so host() and path() are views into it. A path that
 * has no plain URI, such as a POSIX path whose first segment looks like a drive, is carried as
 * base64url bytes after BAD_PATH_URI_PREFIX, and opaque_path_bytes and to_abs_path read them back.
 * infer_path_convention picks Windows or POSIX from the host, the first segment or those bytes,
 * and equality, starts_with, parent and join all follow that choice.
 */
#include "path_uri/path_uri.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "ascii.hpp"
#include "split.hpp"
#include "windows_path.hpp"

namespace qv {
namespace {

// Prints the reason to stderr and aborts; from_opaque_path_bytes calls it when parsing its own
// base64url text fails, as it has no error value to return.
[[noreturn]] void unreachable(std::string_view what) {
    std::fprintf(stderr, "internal error: entered unreachable code: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

// URL-safe alphabet: the last two symbols are '-' and '_', so encoded text holds no '/' and stays
// one path segment. base64_value is its inverse.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the 6-bit value of c in kBase64Alphabet, or -1 for any other byte, including '='
// padding, which this codec never writes.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

using path_uri_detail::ascii_lower;
using path_uri_detail::equals_ignore_ascii_case;
using path_uri_detail::is_ascii_alpha;

// Lower-case letters only: try_from uses it to find drive letters that still need upper-casing.
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// A drive segment as written in a URI path: "c:", or "c%3a" / "c%3A".
bool is_drive_segment(std::string_view segment, bool (*letter)(char)) {
    // Two spellings: a letter plus ':' ("c:"), or a letter plus the encoded colon. The letter test
    // is passed in, so a caller can accept either case or only lower case.
    if (segment.size() == 2) return letter(segment[0]) && segment[1] == ':';
    if (segment.size() == 4) {
        return letter(segment[0]) && segment[1] == '%' && segment[2] == '3' &&
               (segment[3] == 'a' || segment[3] == 'A');
    }
    return false;
}

using path_uri_detail::is_windows_separator;
using path_uri_detail::split;

// The segments after the path's first "/", empty ones included.
std::vector<std::string_view> raw_segments(std::string_view path) { return split(path.substr(1), '/'); }

// Counts real segments, so "/a//b/" gives 2. parent and join compare this count with
// minimum_segments so that ".." cannot climb past a root.
std::size_t count_non_empty(std::string_view path) {
    std::size_t count = 0;
    for (auto segment : raw_segments(path)) count += segment.empty() ? 0 : 1;
    return count;
}

// A Windows path keeps its first segment, the drive or share, so it never goes below one segment;
// a POSIX path can climb all the way to "/".
std::size_t minimum_segments(PathConvention convention) { return convention == PathConvention::Windows ? 1 : 0; }

// Drops one trailing empty segment: "/a/" becomes "/a"; "/" stays.
void remove_trailing_slash(std::string& path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
}

// Removes the last non-empty segment and the "/" before it, with the empty
// segments around it: "/a//b/" becomes "/a", not "/a/", from which a further
// ".." would remove only the empty segment. The root keeps its "/".
void pop_segment(std::string& path) {
    auto drop_empty = [&] {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
    };
    drop_empty();
    // For "/a", rfind finds 0 and erase leaves "", and the root is then put back as "/".
    auto pos = path.rfind('/');
    path.erase(pos == std::string::npos ? 0 : pos);
    drop_empty();
    if (path.empty()) path = "/";
}

// The root already ends in '/', so no second slash is added there. Percent-encoding keeps a '/' or
// '%' inside the piece from splitting it or changing its bytes.
void push_segment(std::string& path, std::string_view piece) {
    if (path != "/") path += '/';
    path += percent_encode_path_segment(piece);
}

// Quoted form that debug() uses for the string payloads of errors.
std::string debug_string(std::string_view text) {
    return json_text::quote(text, json_text::Style::DebugAllBraced);
}

}  // namespace

// Any value other than Windows reads as "Posix".
std::string_view path_convention_name(PathConvention convention) {
    return convention == PathConvention::Windows ? "Windows" : "Posix";
}

// ---- errors ----

PathUriParseError PathUriParseError::invalid_uri(file_url::UrlParseError source) {
    // Only InvalidUri keeps the URL reader's error as source_, which message() and debug()
    // dereference; every other factory leaves it empty.
    return {Kind::InvalidUri, {}, source};
}
PathUriParseError PathUriParseError::unsupported_scheme(std::string scheme) {
    return {Kind::UnsupportedScheme, std::move(scheme), std::nullopt};
}
PathUriParseError PathUriParseError::invalid_file_uri_path(std::string path) {
    return {Kind::InvalidFileUriPath, std::move(path), std::nullopt};
}
PathUriParseError PathUriParseError::credentials_not_allowed() { return {Kind::CredentialsNotAllowed, {}, std::nullopt}; }
PathUriParseError PathUriParseError::port_not_allowed() { return {Kind::PortNotAllowed, {}, std::nullopt}; }
PathUriParseError PathUriParseError::query_not_allowed() { return {Kind::QueryNotAllowed, {}, std::nullopt}; }
PathUriParseError PathUriParseError::fragment_not_allowed() { return {Kind::FragmentNotAllowed, {}, std::nullopt}; }
PathUriParseError PathUriParseError::join_path_must_be_descendant(std::string path) {
    return {Kind::JoinPathMustBeDescendant, std::move(path), std::nullopt};
}

// Only the InvalidUri case reads source_. Payloads go through utf8::to_lossy, so bytes that are
// not valid UTF-8 still print.
std::string PathUriParseError::message() const {
    switch (kind_) {
        case Kind::InvalidUri:
            return fmt::format("invalid URI: {}", file_url::url_parse_error_text(*source_));
        case Kind::UnsupportedScheme:
            return fmt::format("unsupported path URI scheme `{}`", utf8::to_lossy(value_));
        case Kind::InvalidFileUriPath:
            return fmt::format("'{}' is invalid on '{}'", utf8::to_lossy(value_), PATH_URI_TARGET_OS);
        case Kind::CredentialsNotAllowed:
            return "credentials are not allowed in path URIs";
        case Kind::PortNotAllowed:
            return "ports are not allowed in path URIs";
        case Kind::QueryNotAllowed:
            return "query parameters are not allowed in path URIs";
        case Kind::FragmentNotAllowed:
            return "fragments are not allowed in path URIs";
        case Kind::JoinPathMustBeDescendant:
            return fmt::format("path `{}` must resolve to a relative descendant when joining a path URI",
                               utf8::to_lossy(value_));
    }
    // Reached only for a kind value outside the listed enumerators.
    return {};
}

// Structured form that names the kind, with string payloads quoted by debug_string.
std::string PathUriParseError::debug() const {
    switch (kind_) {
        case Kind::InvalidUri:
            return fmt::format("InvalidUri({})", file_url::url_parse_error_name(*source_));
        case Kind::UnsupportedScheme:
            return fmt::format("UnsupportedScheme({})", debug_string(value_));
        case Kind::InvalidFileUriPath:
            return fmt::format("InvalidFileUriPath {{ path: {} }}", debug_string(value_));
        case Kind::CredentialsNotAllowed:
            return "CredentialsNotAllowed";
        case Kind::PortNotAllowed:
            return "PortNotAllowed";
        case Kind::QueryNotAllowed:
            return "QueryNotAllowed";
        case Kind::FragmentNotAllowed:
            return "FragmentNotAllowed";
        case Kind::JoinPathMustBeDescendant:
            return fmt::format("JoinPathMustBeDescendant({})", debug_string(value_));
    }
    return {};
}

// ---- encodings ----

std::string base64_url_encode(std::string_view bytes) {
    std::string out;
    // Unpadded length is 4 characters per 3 bytes, rounded up: 5 bytes give (20+2)/3 = 7.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits, then reads them out as four 6-bit indices from the top.
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One or two leftover bytes give two or three symbols, with no '=' padding and zero bits
    // filling the unused low part. One byte 0xFF gives indices 63 and 48, which is "_w".
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64_url_decode(std::string_view text) {
    // A length of 1 mod 4 leaves at most 6 bits, too few for a byte, so no encoder output has it.
    // Lengths of 2 or 3 mod 4 are the unpadded tails.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned accumulator = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Bits arrive six at a time; once 8 are ready the top byte is emitted and the lower bits
        // wait for the next symbol. For "_w", 63 then 48 give 12 bits, byte 0xFF comes out, and
        // the 4 bits left (48 & 15 = 0) pass the check below.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Control bytes, space, DEL, every non-ASCII byte and the listed delimiters are encoded. As a
// result the segment cannot end early or start a query or fragment. '%' is encoded too, so
// decoding gives back the original bytes.
std::string percent_encode_path_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (char c : segment) {
        auto b = static_cast<unsigned char>(c);
        bool encode = b <= 0x20 || b >= 0x7F;
        switch (c) {
            case '"': case '#': case '%': case '/': case '<': case '>': case '?': case '\\': case '`':
            case '{': case '}':
                encode = true;
                break;
            default:
                break;
        }
        if (encode) {
            // Upper-case hex: a space becomes "%20" and '/' becomes "%2F".
            out += fmt::format("%{:02X}", b);
        } else {
            out += c;
        }
    }
    return out;
}

// Reads the opaque form, which is the prefix followed by a non-empty base64url body. The body may
// hold no further '/' and must re-encode to exactly itself, so each byte string has one URI. A
// body with a 1-mod-4 length or with nonzero leftover bits is refused.
std::optional<std::string> decode_bad_path_uri(std::string_view text) {
    if (text.size() <= BAD_PATH_URI_PREFIX.size() || !text.starts_with(BAD_PATH_URI_PREFIX)) return std::nullopt;
    std::string_view rest = text.substr(BAD_PATH_URI_PREFIX.size());
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    auto bytes = base64_url_decode(rest);
    if (!bytes || base64_url_encode(*bytes) != rest) return std::nullopt;
    return bytes;
}

// ---- construction ----

PathUriResult PathUri::parse(std::string_view text) {
    // Reads the text with file_url::parse, then applies the same checks as try_from.
    auto url = file_url::parse(text);
    if (!url) return std::unexpected(PathUriParseError::invalid_uri(url.error()));
    return try_from(*url);
}

PathUriResult PathUri::try_from(const file_url::Url& url) {
    // Refusals come in a fixed order (scheme, credentials, port, query, fragment), so a URI with
    // several faults reports the first one.
    if (url.scheme != "file") return std::unexpected(PathUriParseError::unsupported_scheme(url.scheme));
    if (!url.username.empty() || url.password) return std::unexpected(PathUriParseError::credentials_not_allowed());
    if (url.port) return std::unexpected(PathUriParseError::port_not_allowed());
    if (url.query) return std::unexpected(PathUriParseError::query_not_allowed());
    if (url.fragment) return std::unexpected(PathUriParseError::fragment_not_allowed());

    std::string path = url.path_text();
    // An empty path means the root.
    if (path.empty()) path = "/";
    // If the decoded path holds a NUL, even written as "%00", the URI is refused unless its
    // serialized text reads as the opaque form.
    if (file_url::percent_decode(path).find('\0') != std::string::npos) {
        std::string text = url.serialize();
        if (!decode_bad_path_uri(text)) return std::unexpected(PathUriParseError::invalid_file_uri_path(text));
    }

    std::string host = url.host.value_or("");
    // "localhost" is stored as the empty host, so it and no host give the same text and compare
    // equal.
    if (host == "localhost") host.clear();

    if (host.empty()) {
        // A drive letter is kept upper-case so that one drive has one spelling.
        std::size_t start = path.find_first_not_of('/');
        if (start != std::string::npos) {
            std::size_t end = path.find('/', start);
            std::string_view first = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
            if (is_drive_segment(first, is_ascii_lower)) {
                path[start] = static_cast<char>(path[start] - 'a' + 'A');
            }
        }
    }
    std::size_t host_len = host.size();
    return PathUri("file://" + host + path, host_len);
}

// Encodes each component as one segment. If that text parses and still reads as POSIX, it is the
// URI. Otherwise, when the first component looks like a drive or parsing fails, the path's raw
// bytes go to the opaque form.
PathUri PathUri::from_abs_path(const AbsolutePathBuf& path) {
    std::string text = "file://";
    auto components = path.components();
    if (components.empty()) text += '/';
    for (auto component : components) {
        text += '/';
        text += percent_encode_path_segment(component);
    }
    // Parsing the text (rather than trusting it) applies the URL reader's own
    // rewrites, such as "c|" as a drive letter, so the result is exactly the
    // URI that reading its text back gives.
    if (auto uri = parse(text); uri && uri->infer_path_convention() == PathConvention::Posix) {
        return std::move(*uri);
    }
    return from_opaque_path_bytes(path.as_bytes());
}

PathUri PathUri::from_opaque_path_bytes(std::string_view bytes) {
    // The body uses only letters, digits, '-' and '_', none of which percent_encode_path_segment
    // would change.
    auto uri = parse(std::string(BAD_PATH_URI_PREFIX) + base64_url_encode(bytes));
    if (!uri) unreachable("URL-safe base64 always produces a valid fallback path URI");
    return std::move(*uri);
}

// Windows text is handed to windows_absolute_path_uri. POSIX text must start with '/' and hold no
// NUL; its segments are then normalized lexically by path_uri_from_segments before encoding.
std::optional<PathUri> PathUri::from_absolute_native_path(std::string_view path, PathConvention convention) {
    if (convention == PathConvention::Windows) return path_uri_detail::windows_absolute_path_uri(path);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    auto uri = absolute_path_normalization::path_uri_from_segments(PathConvention::Posix, std::nullopt,
                                                                   split(path.substr(1), '/'));
    if (uri && uri->infer_path_convention() == PathConvention::Posix) return uri;
    // The normal form, as the plain URI above has it: to_abs_path gives back
    // only a path whose own URI this is, and /C:/x/ and /C:/x are one path.
    return from_opaque_path_bytes(absolutize::normalize_path(path));
}

namespace absolute_path_normalization {

// Host text goes through file_url::parse_host. Empty and "." pieces are dropped, and ".." removes
// the last kept piece unless only the convention's minimum is left. For Windows, ["C:","..","x"]
// keeps ["C:","x"]; for POSIX, ["a","..",".."] keeps nothing, which is "/".
std::optional<PathUri> path_uri_from_segments(PathConvention convention, std::optional<std::string_view> host,
                                              const std::vector<std::string_view>& pieces) {
    std::string host_text;
    if (host) {
        auto parsed = file_url::parse_host(*host);
        if (!parsed) return std::nullopt;
        host_text = std::move(*parsed);
    }
    std::vector<std::string_view> kept;
    const std::size_t minimum = minimum_segments(convention);
    for (auto piece : pieces) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (kept.size() > minimum) kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    // A drive root keeps its trailing "/" (file:///C:/).
    if (convention == PathConvention::Windows && host_text.empty() && kept.size() == 1) kept.emplace_back();

    std::string text = "file://" + host_text;
    if (kept.empty()) text += '/';
    for (auto piece : kept) {
        text += '/';
        text += percent_encode_path_segment(piece);
    }
    // Parsing the built text applies the reader's rewrites and try_from's checks; any failure
    // yields no URI.
    auto uri = PathUri::parse(text);
    if (!uri) return std::nullopt;
    return std::move(*uri);
}

}  // namespace absolute_path_normalization

// ---- queries ----

std::optional<std::string_view> PathUri::host() const {
    // The empty host stands for both no host and "localhost", so both report none.
    if (host_len_ == 0) return std::nullopt;
    return std::string_view(text_).substr(kSchemePrefix, host_len_);
}

// Non-empty only when the whole stored text is the opaque form.
std::optional<std::string> PathUri::opaque_path_bytes() const { return decode_bad_path_uri(text_); }

// Skips leading slashes and returns the text up to the next '/', still percent-encoded. "/C:/x"
// gives "C:", and "/" gives an empty view.
std::string_view PathUri::first_segment() const {
    std::string_view rest = path();
    const std::size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    return rest.substr(0, rest.find('/'));
}

bool PathUri::is_plain_windows() const {
    // Any host, as in a UNC server, marks Windows. So does a first segment that is a drive letter
    // of either case with ':' or "%3a".
    return host_len_ > 0 || is_drive_segment(first_segment(), is_ascii_alpha);
}

std::optional<PathConvention> PathUri::infer_path_convention() const {
    if (auto bytes = opaque_path_bytes()) {
        // The Windows test first: "//?/C:/x" in UTF-16LE also begins with "/".
        if (path_uri_detail::is_windows_opaque_bytes(*bytes)) return PathConvention::Windows;
        // decode_bad_path_uri needs a body of at least two symbols, so bytes holds at least one
        // byte here. Bytes that are neither Windows nor absolute give no convention.
        if (bytes->front() == '/') return PathConvention::Posix;
        return std::nullopt;
    }
    return is_plain_windows() ? PathConvention::Windows : PathConvention::Posix;
}

// Only POSIX URIs convert. Opaque bytes are accepted only if they form an absolute path whose own
// URI is this one, so an opaque URI that from_abs_path would not produce is refused. Plain URIs
// are decoded segment by segment.
Result<AbsolutePathBuf> PathUri::to_abs_path() const {
    auto invalid = [&] {
        return std::unexpected(
            Error::io(IoErrorKind::InvalidInput, PathUriParseError::invalid_file_uri_path(text_).message()));
    };
    if (infer_path_convention() != PathConvention::Posix) return invalid();
    if (auto bytes = opaque_path_bytes()) {
        // A NUL byte is in no real path: every C call would stop at it and
        // name a shorter one. Validation keeps it out of every other URI.
        if (bytes->find('\0') != std::string::npos) return invalid();
        auto path = AbsolutePathBuf::from_absolute_path_checked(*bytes);
        if (!path || from_abs_path(*path) != *this) return invalid();
        return path;
    }
    std::string built;
    // Each segment is decoded separately and rejoined with '/', so "/a%20b/" gives "/a b/". Empty
    // segments are kept as written.
    for (auto segment : raw_segments(path())) {
        built += '/';
        built += file_url::percent_decode(segment);
    }
    auto path = AbsolutePathBuf::from_absolute_path_checked(built);
    if (!path) return invalid();
    return path;
}

// Returns the non-empty segments still encoded. It returns none if any segment decodes to a '/',
// or for Windows a '\', because that segment would not be one native segment.
std::optional<std::vector<std::string_view>> containment_path_segments(const PathUri& uri,
                                                                       PathConvention convention) {
    std::vector<std::string_view> segments;
    for (auto segment : raw_segments(uri.path())) {
        if (segment.empty()) continue;
        std::string decoded = file_url::percent_decode(segment);
        if (decoded.find('/') != std::string::npos) return std::nullopt;
        if (convention == PathConvention::Windows && decoded.find('\\') != std::string::npos) return std::nullopt;
        segments.push_back(segment);
    }
    return segments;
}

// Decodes only when the result is valid UTF-8; otherwise the encoded text comes back, and
// comparisons use the bytes as written.
std::string decode_uri_path(std::string_view text) {
    std::string decoded = file_url::percent_decode(text);
    if (!utf8::is_valid(decoded)) return std::string(text);
    return decoded;
}

// Compares the first prefix.size() segments. Each pair may match as written or once decoded, and
// for Windows with ASCII case ignored, so "%41" matches "a" on Windows.
bool native_path_segments_start_with(const std::vector<std::string_view>& segments,
                                     const std::vector<std::string_view>& prefix, PathConvention convention) {
    if (segments.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (convention == PathConvention::Windows) {
            if (!equals_ignore_ascii_case(segments[i], prefix[i]) &&
                !equals_ignore_ascii_case(decode_uri_path(segments[i]), decode_uri_path(prefix[i]))) {
                return false;
            }
        } else if (segments[i] != prefix[i] &&
                   file_url::percent_decode(segments[i]) != file_url::percent_decode(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Decoded path that serves as the case-insensitive identity of a plain Windows URI. Opaque URIs,
// and URIs with a segment holding an encoded separator, have none.
std::optional<std::string> PathUri::windows_identity_path_bytes() const {
    if (!is_plain_windows() || is_opaque()) return std::nullopt;
    if (!containment_path_segments(*this, PathConvention::Windows)) return std::nullopt;
    return file_url::percent_decode(path());
}

bool PathUri::operator==(const PathUri& other) const {
    if (text_ == other.text_) return true;
    // Cheap refusals first: most comparisons are of POSIX URIs.
    if (host() != other.host() || !is_plain_windows() || !other.is_plain_windows()) return false;
    auto mine = windows_identity_path_bytes();
    if (!mine) return false;
    auto theirs = other.windows_identity_path_bytes();
    return theirs && equals_ignore_ascii_case(*mine, *theirs);
}

// Equal URIs count as prefixes of each other. Otherwise both must be plain, share a host and a
// convention, and have comparable segments. Empty segments are skipped, so "/a//b" starts with
// "/a/".
bool PathUri::starts_with(const PathUri& prefix) const {
    if (*this == prefix) return true;
    if (is_opaque() || prefix.is_opaque()) return false;
    if (host() != prefix.host()) return false;
    auto convention = infer_path_convention();
    if (!convention || convention != prefix.infer_path_convention()) return false;
    auto mine = containment_path_segments(*this, *convention);
    auto theirs = containment_path_segments(prefix, *convention);
    if (!mine || !theirs) return false;
    return native_path_segments_start_with(*mine, *theirs, *convention);
}

std::optional<std::size_t> PathUri::lexical_depth() const {
    if (is_opaque()) return std::nullopt;
    auto convention = infer_path_convention();
    if (!convention) return std::nullopt;
    auto segments = containment_path_segments(*this, *convention);
    if (!segments) return std::nullopt;
    return segments->size();
}

std::optional<PathUri> PathUri::parent() const {
    if (is_opaque()) return std::nullopt;
    auto convention = infer_path_convention();
    if (!convention) return std::nullopt;
    // Refuses at a root: a POSIX "/", or a Windows drive or share on its own.
    if (count_non_empty(path()) <= minimum_segments(*convention)) return std::nullopt;
    std::string edited(path());
    remove_trailing_slash(edited);
    // Drops the trailing slash, then the last segment, keeping the stored scheme and host text.
    // "/C:/a/" becomes "/C:".
    pop_segment(edited);
    std::string text = text_.substr(0, kSchemePrefix + host_len_) + edited;
    return PathUri(std::move(text), host_len_);
}

// Order of cases: a NUL is refused, empty text returns the base, and absolute text replaces the
// base. That means a POSIX "/..." or anything windows_absolute_path_uri accepts. Any other text is
// applied piece by piece, with "." and ".." obeying the same root limits as parent.
PathUriResult PathUri::join(std::string_view path_text) const {
    if (path_text.find('\0') != std::string_view::npos) {
        return std::unexpected(PathUriParseError::invalid_file_uri_path(std::string(path_text)));
    }
    if (path_text.empty()) return *this;
    auto convention = infer_path_convention();
    // Opaque bytes that are neither Windows nor POSIX give no convention to resolve in.
    if (!convention) return std::unexpected(PathUriParseError::invalid_file_uri_path(text_));
    const bool windows = convention == PathConvention::Windows;
    if (!windows && path_text.front() == '/') {
        auto absolute = from_absolute_native_path(path_text, PathConvention::Posix);
        if (!absolute) return std::unexpected(PathUriParseError::invalid_file_uri_path(std::string(path_text)));
        return std::move(*absolute);
    }
    if (windows) {
        if (auto absolute = from_absolute_native_path(path_text, PathConvention::Windows)) return std::move(*absolute);
    }
    std::string_view relative = path_text;
    if (windows && relative.size() >= 2 && relative[1] == ':' && is_ascii_alpha(relative[0])) {
        // "C:x" is relative to the current directory of drive C, which only a
        // base on that drive knows.
        const std::string_view drive = first_segment();
        // On a base on drive C, "D:x" is refused, while "c:x" passes and only "x" is resolved.
        if (!is_drive_segment(drive, is_ascii_alpha) || ascii_lower(drive[0]) != ascii_lower(relative[0])) {
            return std::unexpected(PathUriParseError::invalid_file_uri_path(std::string(path_text)));
        }
        relative.remove_prefix(2);
    }
    // Checked only after the absolute cases, so an opaque base can still take an absolute path but
    // not a relative one.
    if (is_opaque()) return std::unexpected(PathUriParseError::invalid_file_uri_path(text_));

    // count tracks the non-empty segments of edited, so ".." can stop at minimum_segments without
    // recounting.
    std::size_t count = count_non_empty(path());
    std::string edited(path());
    if (windows && !relative.empty() && is_windows_separator(relative[0]) &&
        (relative.size() == 1 || !is_windows_separator(relative[1]))) {
        // Root-relative: back to the drive or share.
        const std::string_view first = first_segment();
        if (first.empty()) {
            edited = "/";
            count = 0;
        } else {
            // Cuts right after the first segment: "/C:/a/b" becomes "/C:" with count 1.
            edited.erase(static_cast<std::size_t>(first.data() + first.size() - path().data()));
            count = 1;
        }
    }
    remove_trailing_slash(edited);
    // A backslash is an ordinary byte of a POSIX segment (written "%5C"), and
    // a separator in Windows text.
    std::string windows_text;
    // For Windows, "a\b" splits into "a" and "b"; for POSIX it stays one segment, encoded as
    // "a%5Cb".
    if (windows) {
        windows_text = relative;
        std::replace(windows_text.begin(), windows_text.end(), '\\', '/');
        relative = windows_text;
    }
    // A server without a share takes the first piece as its share, which
    // the URL reader may rename ("c|" becomes the share "c:"): the join then
    // gives what the UNC text of the result gives.
    const bool names_share = windows && host_len_ > 0 && count == 0;
    // kept records pieces only while a share is being named, and follows every push and pop in
    // that case.
    std::vector<std::string_view> kept;
    for (auto piece : split(relative, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (count > minimum_segments(*convention)) {
                pop_segment(edited);
                --count;
                if (names_share) kept.pop_back();
            }
            continue;
        }
        // Pieces are encoded here, so a POSIX "a?b" becomes the segment "a%3Fb".
        push_segment(edited, piece);
        ++count;
        if (names_share) kept.push_back(piece);
    }
    // Parsed again so the URL reader's rewrites and checks apply to the result.
    auto joined = parse(text_.substr(0, kSchemePrefix + host_len_) + edited);
    if (joined && !kept.empty() && joined->first_segment() != percent_encode_path_segment(kept.front())) {
        // The result is rebuilt from "\\host\piece...", so it equals what that UNC text gives.
        std::string unc = "\\\\" + text_.substr(kSchemePrefix, host_len_);
        for (auto piece : kept) {
            unc += '\\';
            unc += piece;
        }
        auto native = from_absolute_native_path(unc, PathConvention::Windows);
        if (!native) return std::unexpected(PathUriParseError::invalid_file_uri_path(std::string(path_text)));
        return std::move(*native);
    }
    // Windows results, parse failures and results that still read as POSIX are returned unchanged.
    if (windows || !joined || joined->infer_path_convention() == PathConvention::Posix) return joined;
    // The text put a drive-like name ("C:", or "c|", which the URL reader
    // makes "C:") first: that URL reads as Windows, so the POSIX path it
    // stands for takes its own URI, the opaque form.
    auto path = AbsolutePathBuf::from_absolute_path_checked(file_url::percent_decode(edited));
    if (!path) return std::unexpected(PathUriParseError::invalid_file_uri_path(std::string(path_text)));
    return from_abs_path(*path);
}

PathUriResult PathUri::join_descendant(std::string_view path_text) const {
    auto joined = join(path_text);
    if (!joined) return joined;
    // Drive-relative text never counts as below the base: it names a drive's
    // current directory, whatever the base is.
    const bool windows = infer_path_convention() == PathConvention::Windows;
    const bool leaves = !path_text.empty() &&
                        (path_text.front() == '/' ||
                         (windows && (path_text.front() == '\\' || path_text.find(':') != std::string_view::npos)));
    if (leaves) return std::unexpected(PathUriParseError::join_path_must_be_descendant(std::string(path_text)));
    if (!joined->starts_with(*this)) {
        return std::unexpected(PathUriParseError::join_path_must_be_descendant(std::string(path_text)));
    }
    return joined;
}

}  // namespace qv
