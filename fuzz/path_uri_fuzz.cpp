// `file:` URL reading and path URIs on any text. The input is a URL, then
// optionally a NUL and a path to join onto it (and to read as a Windows
// path and as a POSIX path). Checked: a serialised file URL reads back to
// itself; a path URI's text parses back to the same URI; paths survive the
// trip through a URI, and none that comes back holds a NUL byte; a POSIX path
// text comes back from its URI in its normal form;
// joins and parents stay related to their base, also on fixed Windows bases;
// a relative join onto a POSIX URI gives a POSIX URI of the lexically joined
// path; equality is symmetric and equal URIs contain each other; Windows path
// text gives a Windows URI or its own opaque form, and never a POSIX path when
// it begins with a separator; a UNC text's URI names the text's server and
// share, or the text keeps its opaque form; the opaque form's Base64
// round-trips.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "absolute_path/absolute_path.hpp"
#include "fuzz_check.hpp"
#include "path_uri/file_url.hpp"
#include "path_uri/path_uri.hpp"

namespace {

using qv::PathUri;

void check_reparses(const PathUri& uri, const char* what) {
    auto again = PathUri::parse(uri.as_str());
    qv::fuzz::check(again && again->as_str() == uri.as_str(), what, uri.as_str());
}

void check_equality(const PathUri& a, const PathUri& b) {
    qv::fuzz::check((a == b) == (b == a), "equality is symmetric", a.as_str());
    if (a == b) {
        qv::fuzz::check(a.starts_with(b) && b.starts_with(a), "equal URIs contain each other", a.as_str());
    }
}

void check_join(const PathUri& base, std::string_view path) {
    if (auto joined = base.join(path)) {
        check_reparses(*joined, "joined URI text parses to the same URI");
        check_equality(*joined, base);
    }
    if (auto below = base.join_descendant(path)) {
        qv::fuzz::check(below->starts_with(base), "descendant join stays below its base", below->as_str());
    }
}

// A relative text joined onto a POSIX URI names the path that joining the
// text to the base's path gives (opaque where that path's first component
// reads as a drive). Only bases whose segments are whole path components
// have such a path.
void check_posix_join(const PathUri& base, std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return;
    if (base.is_opaque() || base.infer_path_convention() != qv::PathConvention::Posix ||
        !qv::containment_path_segments(base, qv::PathConvention::Posix)) {
        return;
    }
    auto base_path = base.to_abs_path();
    qv::fuzz::check(base_path.has_value(), "POSIX URI gives a path", base.as_str());
    auto joined = base.join(path);
    qv::fuzz::check(joined.has_value(), "relative join onto a POSIX URI succeeds", base.as_str());
    qv::fuzz::check(joined->infer_path_convention() == qv::PathConvention::Posix,
                    "relative join onto a POSIX URI stays POSIX", joined->as_str());
    auto back = joined->to_abs_path();
    qv::fuzz::check(back && back->as_path() == qv::absolutize::absolutize_from(path, base_path->as_path()),
                    "relative join onto a POSIX URI names the joined path", joined->as_str());
}

// The server and share of a UNC text, also behind a device prefix; none
// for other texts.
std::optional<std::pair<std::string, std::string>> unc_server_and_share(std::string_view text) {
    const std::string stripped = qv::normalize_windows_device_path(text).value_or(std::string(text));
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (stripped.size() < 2 || !separator(stripped[0]) || !separator(stripped[1])) return std::nullopt;
    const std::string_view rest = std::string_view(stripped).substr(2);
    const auto server_end = std::find_if(rest.begin(), rest.end(), separator);
    if (server_end == rest.end()) return std::nullopt;
    const auto share_end = std::find_if(server_end + 1, rest.end(), separator);
    return std::pair{std::string(rest.begin(), server_end), std::string(server_end + 1, share_end)};
}

// Windows path text: an opaque result carries the text itself, and an
// absolute Windows path gives a Windows URI.
void check_windows_text(std::string_view text) {
    auto parsed = qv::parse_unnormalized_windows_path(text);
    auto native = PathUri::from_absolute_native_path(text, qv::PathConvention::Windows);
    qv::fuzz::check(parsed.has_value() == native.has_value(), "device prefixes change no absoluteness", text);
    for (const auto& result : {parsed, native}) {
        if (!result) continue;
        check_reparses(*result, "Windows path URI text parses to the same URI");
        if (result->is_opaque() && *result != qv::windows_opaque_path_uri(text)) {
            qv::fuzz::property_failed("Windows opaque form carries the text", result->as_str());
        }
    }
    if (native && !native->is_opaque()) {
        qv::fuzz::check(native->infer_path_convention() == qv::PathConvention::Windows,
                        "Windows path gives a Windows URI", native->as_str());
        // A UNC text names a share on a server; "\\.\C:\x" is a device path.
        if (auto unc = unc_server_and_share(text); unc && unc->first != ".") {
            qv::fuzz::check(native->host().has_value(), "UNC text keeps its server", native->as_str());
            const std::string_view path = native->path().substr(1);
            qv::fuzz::check(qv::file_url::percent_decode(path.substr(0, path.find('/'))) == unc->second,
                            "UNC text's URI names the text's share", native->as_str());
        }
    }
    // Device, verbatim and UNC texts begin with a separator: their opaque
    // forms too read back as Windows, never as a POSIX path.
    if (native && !text.empty() && (text.front() == '/' || text.front() == '\\')) {
        qv::fuzz::check(native->infer_path_convention() == qv::PathConvention::Windows,
                        "Windows text that begins with a separator stays Windows", native->as_str());
        qv::fuzz::check(!native->to_abs_path().has_value(), "Windows text gives no POSIX path", native->as_str());
    }
}

// An absolute POSIX path text comes back from its URI in its normal form;
// one with a NUL byte gets no URI.
void check_posix_text(std::string_view text) {
    if (text.empty() || text.front() != '/') return;
    auto uri = PathUri::from_absolute_native_path(text, qv::PathConvention::Posix);
    if (text.find('\0') != std::string_view::npos) {
        qv::fuzz::check(!uri.has_value(), "POSIX text with a NUL byte gets no URI", text);
        return;
    }
    qv::fuzz::check(uri.has_value(), "absolute POSIX text gets a URI", text);
    auto back = uri->to_abs_path();
    qv::fuzz::check(back && back->as_bytes() == qv::absolutize::normalize_path(text),
                    "POSIX text comes back in its normal form", uri->as_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = qv::fuzz::as_text(data, size);
    const std::size_t nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    const std::string_view join_path = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

    const std::string bytes(input);
    const auto decoded = qv::base64_url_decode(qv::base64_url_encode(bytes));
    qv::fuzz::check(decoded && *decoded == bytes, "Base64 round trip");
    if (auto opaque = qv::decode_bad_path_uri(text)) {
        qv::fuzz::check(std::string(qv::BAD_PATH_URI_PREFIX) + qv::base64_url_encode(*opaque) == text,
                        "opaque URI encodes back to its text", text);
    }

    if (auto url = qv::file_url::parse(text); url && url->scheme == "file") {
        const std::string serialized = url->serialize();
        auto again = qv::file_url::parse(serialized);
        qv::fuzz::check(again.has_value(), "serialised file URL parses", serialized);
        qv::fuzz::check(again->serialize() == serialized, "serialised file URL is stable", serialized);
    }

    auto uri = PathUri::parse(text);
    if (!uri) {
        (void)uri.error().message();
        (void)uri.error().debug();
        return 0;
    }
    auto reparsed = PathUri::parse(uri->as_str());
    qv::fuzz::check(reparsed.has_value(), "URI text parses", uri->as_str());
    qv::fuzz::check(*reparsed == *uri, "URI text parses to the same URI", uri->as_str());
    check_equality(*uri, *reparsed);
    const auto convention = uri->infer_path_convention();
    (void)uri->lexical_depth();

    if (auto path = uri->to_abs_path()) {
        qv::fuzz::check(path->as_bytes().find('\0') == std::string_view::npos, "no path with a NUL byte comes back",
                        uri->as_str());
        auto back = PathUri::from_abs_path(*path).to_abs_path();
        qv::fuzz::check(back && *back == *path, "path survives a URI", path->as_path());
    }
    // A segment that decodes to a separator makes a URI relate to no other.
    const bool comparable = convention && qv::containment_path_segments(*uri, *convention).has_value();
    if (auto parent = uri->parent(); parent && comparable) {
        qv::fuzz::check(uri->starts_with(*parent), "URI lies below its parent", uri->as_str());
        qv::fuzz::check(!(*parent == *uri), "parent differs from the URI", uri->as_str());
    }
    check_join(*uri, join_path);

    check_posix_join(*uri, join_path);

    static const PathUri kWindowsBases[] = {*PathUri::parse("file:///C:/w/x"), *PathUri::parse("file://server/share/w")};
    for (const auto& base : kWindowsBases) {
        check_join(base, join_path);
        check_equality(*uri, base);
    }
    static const PathUri kPosixBases[] = {*PathUri::parse("file:///"), *PathUri::parse("file:///w/x"),
                                          *PathUri::parse("file:///a//b/")};
    for (const auto& base : kPosixBases) check_posix_join(base, join_path);
    check_windows_text(join_path);
    check_posix_text(join_path);
    return 0;
}
