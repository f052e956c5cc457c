// `file:` URL reading and path URIs on any text. The input is a URL, then
// optionally a NUL and a path to join onto it (and to read as a Windows
// path and as a POSIX path). Checked: a serialised file URL reads back to
// itself; a path URI's text parses back to the same URI; paths survive the
// trip through a URI, and none that comes back holds a NUL byte; a POSIX path
// text comes back from its URI in its normal form;
// joins and parents stay related to their base, also on fixed Windows bases;
// equality is symmetric and equal URIs contain each other; Windows path text
// gives a Windows URI or its own opaque form, and never a POSIX path when it
// begins with a separator; the opaque form's Base64 round-trips.

#include <string>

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

    static const PathUri kWindowsBases[] = {*PathUri::parse("file:///C:/w/x"), *PathUri::parse("file://server/share/w")};
    for (const auto& base : kWindowsBases) {
        check_join(base, join_path);
        check_equality(*uri, base);
    }
    check_windows_text(join_path);
    check_posix_text(join_path);
    return 0;
}
