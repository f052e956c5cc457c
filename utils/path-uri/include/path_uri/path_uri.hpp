#pragma once
// `PathUri`: the `file:` URL form of one absolute path, the form in which the
// file-system policy stores and compares locations. A URI records the path
// convention it was written in (inferred from its text), and nesting, joins
// and parents work segment by segment under that convention. Paths that a
// plain URL cannot hold (a NUL byte), or whose URL would read as the other
// convention (a first component such as "c:"), take an opaque form that
// carries the path's bytes in unpadded URL-safe Base64.
//
// URIs read as Windows when they have a host (a UNC share) or their first
// segment is a drive letter; whatever the platform, since a policy written on
// one system may name locations of the other. Windows URIs compare ASCII
// letters without regard to case, never climb above their drive or share,
// and never convert back to a path here. Windows texts that a plain URL
// cannot hold (device and verbatim names, a NUL byte) take an opaque form
// carrying their UTF-16LE code units.
//
// Values are immutable; every operation returns a new value. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "absolute_path/absolute_path.hpp"
#include "base/error.hpp"
#include "path_uri/file_url.hpp"

namespace qv {

// The path syntax a URI names.
enum class PathConvention : std::uint8_t {
    Posix,    // "/"-separated, case-sensitive
    Windows,  // drive letters and UNC shares
};

std::string_view path_convention_name(PathConvention convention);

// The operating system named in "'{}' is invalid on '{}'".
#if defined(__APPLE__)
inline constexpr std::string_view PATH_URI_TARGET_OS = "macos";
#elif defined(__linux__)
inline constexpr std::string_view PATH_URI_TARGET_OS = "linux";
#elif defined(_WIN32)
inline constexpr std::string_view PATH_URI_TARGET_OS = "windows";
#else
inline constexpr std::string_view PATH_URI_TARGET_OS = "unknown";
#endif

// The text before the Base64 of an opaque URI. The "%00" segment can appear in
// no other valid URI, since validation refuses a decoded NUL byte elsewhere.
inline constexpr std::string_view BAD_PATH_URI_PREFIX = "file:///%00/bad/path/";

// Why a text or URL is not a path URI, or why a join was refused.
class PathUriParseError {
public:
    enum class Kind {
        InvalidUri,                // not a URL at all; carries the parser's error
        UnsupportedScheme,         // a scheme other than "file"
        InvalidFileUriPath,        // a path this platform cannot take, or a URI that cannot be joined
        CredentialsNotAllowed,     // user name or password present
        PortNotAllowed,            // port present
        QueryNotAllowed,           // query present, even an empty one
        FragmentNotAllowed,        // fragment present, even an empty one
        JoinPathMustBeDescendant,  // join_descendant left its base
    };

    static PathUriParseError invalid_uri(file_url::UrlParseError source);
    static PathUriParseError unsupported_scheme(std::string scheme);
    static PathUriParseError invalid_file_uri_path(std::string path);
    static PathUriParseError credentials_not_allowed();
    static PathUriParseError port_not_allowed();
    static PathUriParseError query_not_allowed();
    static PathUriParseError fragment_not_allowed();
    static PathUriParseError join_path_must_be_descendant(std::string path);

    Kind kind() const { return kind_; }
    // The scheme (UnsupportedScheme) or the path text (InvalidFileUriPath,
    // JoinPathMustBeDescendant); empty for the other kinds.
    const std::string& value() const { return value_; }
    // The underlying cause; only InvalidUri has one.
    std::optional<file_url::UrlParseError> source() const { return source_; }

    // The display text, e.g. "unsupported path URI scheme `urn`".
    std::string message() const;
    // The variant and its payload, e.g. InvalidFileUriPath { path: "/x" }.
    std::string debug() const;

    bool operator==(const PathUriParseError&) const = default;

private:
    PathUriParseError(Kind kind, std::string value, std::optional<file_url::UrlParseError> source)
        : kind_(kind), value_(std::move(value)), source_(source) {}

    Kind kind_;
    std::string value_;
    std::optional<file_url::UrlParseError> source_;
};

class PathUri;
using PathUriResult = std::expected<PathUri, PathUriParseError>;

class PathUri {
public:
    // Parses `text` as a URL and validates it (try_from).
    static PathUriResult parse(std::string_view text);

    // Validation of a parsed URL, checks in this order: scheme "file", no
    // credentials, no port, no query, no fragment, no decoded NUL byte outside
    // the opaque form; then a `localhost` host is removed and a lower-case
    // drive letter at the start of a host-less path is upper-cased.
    static PathUriResult try_from(const file_url::Url& url);

    // Never fails: whatever a plain URL cannot hold goes to the opaque form.
    // Equal paths give equal URIs, and to_abs_path gives the path back unless
    // it holds a NUL byte, which no system call can name.
    static PathUri from_abs_path(const AbsolutePathBuf& path);

    // The opaque form of `bytes`, which must not be empty.
    static PathUri from_opaque_path_bytes(std::string_view bytes);

    // A URI for an absolute path text of `convention`; none when the text is
    // not absolute there. POSIX: none for a text with a NUL byte as well; a
    // text is read in its normal form (as AbsolutePathBuf has it), and one
    // that would read as Windows gives the opaque form of that normal form, so
    // to_abs_path gives the normal form back.
    // Windows: drive-absolute and UNC texts with either separator, also behind
    // a "\\?\" or "\\.\" prefix; other device texts, texts that name no
    // complete drive or share, and UNC texts whose URI would not name their
    // server and share as written (a share "." or ".."), give the Windows
    // opaque form.
    static std::optional<PathUri> from_absolute_native_path(std::string_view path, PathConvention convention);

    // Back to a path (POSIX convention only, never one with a NUL byte). Every
    // failure is an InvalidInput I/O error whose text is that of
    // InvalidFileUriPath for this URI.
    Result<AbsolutePathBuf> to_abs_path() const;

    // None only for an opaque URI whose bytes fit no convention.
    std::optional<PathConvention> infer_path_convention() const;

    // Resolves `path` against this URI: an absolute path replaces it, a
    // relative one is appended segment by segment, "." and empty pieces are
    // skipped and ".." never climbs above the root (Windows: the drive or
    // share). On a Windows URI both separators count, a text such as \x
    // restarts from the drive or share, and "C:x" continues the base only
    // when the base is on drive C. On a POSIX URI a relative text gives the
    // URI of the joined POSIX path: the opaque form where that path's first
    // component reads as a drive ("C:", "c|").
    PathUriResult join(std::string_view path) const;

    // join, refused unless the result is this URI or lies below it. A text
    // beginning with "/" (Windows: also a backslash, or holding any ":") is
    // never a descendant.
    PathUriResult join_descendant(std::string_view path) const;

    // The parent directory; none at the root and for opaque URIs.
    std::optional<PathUri> parent() const;

    // Segment-wise: this URI is `prefix` or lies below it. Segments compare
    // by their percent-decoded bytes (Windows: ignoring ASCII case). An
    // opaque URI relates only to itself.
    bool starts_with(const PathUri& prefix) const;

    // Number of non-empty path segments; none for opaque URIs.
    std::optional<std::size_t> lexical_depth() const;

    // The opaque form's path bytes, when this URI is in that form.
    std::optional<std::string> opaque_path_bytes() const;
    bool is_opaque() const { return opaque_path_bytes().has_value(); }

    // The URI's text, its identity.
    const std::string& as_str() const { return text_; }
    // The host; none when the URI has none.
    std::optional<std::string_view> host() const;
    // The serialised path, always beginning with "/".
    std::string_view path() const { return std::string_view(text_).substr(kSchemePrefix + host_len_); }

    // For a Windows URI that is not opaque and none of whose segments decodes
    // to "/" or a backslash: its percent-decoded path, such as "/C:/Users/x".
    std::optional<std::string> windows_identity_path_bytes() const;

    // Texts equal byte for byte; two Windows URIs are also equal when their
    // hosts are the same and their identity bytes match ignoring ASCII case.
    bool operator==(const PathUri& other) const;

private:
    static constexpr std::size_t kSchemePrefix = 7;  // "file://"

    PathUri(std::string text, std::size_t host_len) : text_(std::move(text)), host_len_(host_len) {}

    // The first non-empty segment as written; empty when there is none.
    std::string_view first_segment() const;
    // A host or a drive first segment: Windows, and never the opaque form.
    bool is_plain_windows() const;

    std::string text_;
    std::size_t host_len_;
};

// Recognises the opaque form: the prefix, then a remainder without "/" that
// decodes as unpadded URL-safe Base64 and encodes back to itself exactly.
// Answers the decoded bytes.
std::optional<std::string> decode_bad_path_uri(std::string_view text);

// The unpadded URL-safe Base64 of `bytes`.
std::string base64_url_encode(std::string_view bytes);
// Strict decoding: alphabet only, no padding, no stray trailing bits.
std::optional<std::string> base64_url_decode(std::string_view text);

// Writes one path segment into a URL: the bytes 0x00-0x20, '"', '#', '%', '/',
// '<', '>', '?', '\\', '`', '{', '}', 0x7F and 0x80 and up become "%XX".
std::string percent_encode_path_segment(std::string_view segment);

// The non-empty segments of the URI's path as written; none when one of them
// decodes to bytes holding "/" (Windows: also a backslash).
std::optional<std::vector<std::string_view>> containment_path_segments(const PathUri& uri,
                                                                       PathConvention convention);

// Segment-wise prefix test over containment segments. POSIX segments match
// when their percent-decoded bytes are equal; Windows segments when their
// texts, or else their decode_uri_path forms, are equal ignoring ASCII case.
bool native_path_segments_start_with(const std::vector<std::string_view>& segments,
                                     const std::vector<std::string_view>& prefix, PathConvention convention);

// A drive-absolute (C:\x, c:/x) or UNC (\\server\share\x) text, either
// separator anywhere; the Windows opaque form for device and verbatim texts
// (\\?\ and \\.\ in front, either separator) and texts holding a NUL byte,
// for a UNC server that is no URL host, and for a share that the URI would
// not name as written ("." and "..", which fold away, and "c|", which the URL
// reader makes a drive); none for anything else.
std::optional<PathUri> parse_unnormalized_windows_path(std::string_view text);

// The opaque form of a Windows path text: its UTF-16 code units, low byte
// first.
PathUri windows_opaque_path_uri(std::string_view text);

// The percent-decoded text when that is valid UTF-8; else the text as it is.
std::string decode_uri_path(std::string_view text);

namespace absolute_path_normalization {

// A URI from path pieces: empty pieces and "." skipped, ".." removing the last
// kept piece above the convention's minimum (0 for Posix, 1 for Windows).
// None when the host is refused or the result does not validate.
std::optional<PathUri> path_uri_from_segments(PathConvention convention, std::optional<std::string_view> host,
                                              const std::vector<std::string_view>& pieces);

}  // namespace absolute_path_normalization

}  // namespace qv

template <>
struct fmt::formatter<qv::PathUri> : fmt::formatter<std::string_view> {
    auto format(const qv::PathUri& uri, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(uri.as_str(), ctx);
    }
};

template <>
struct fmt::formatter<qv::PathUriParseError> : fmt::formatter<std::string_view> {
    auto format(const qv::PathUriParseError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
