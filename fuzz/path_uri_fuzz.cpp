// `file:` URL reading and path URIs on any text. The input is a URL, then
// optionally a NUL and a path to join onto it. Checked: a serialised file URL
// reads back to itself; a path URI's text parses back to the same URI; paths
// survive the trip through a URI; joins and POSIX parents stay related to
// their base; the opaque form's Base64 round-trips.

#include <string>

#include "fuzz_check.hpp"
#include "path_uri/file_url.hpp"
#include "path_uri/path_uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qv::PathUri;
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
    const auto convention = uri->infer_path_convention();
    (void)uri->lexical_depth();

    if (auto path = uri->to_abs_path()) {
        auto back = PathUri::from_abs_path(*path).to_abs_path();
        qv::fuzz::check(back && *back == *path, "path survives a URI", path->as_path());
    }
    // Windows URIs contain nothing but themselves, their parents included, and
    // a segment that decodes to a "/" makes a URI relate to no other.
    const bool comparable = convention == qv::PathConvention::Posix &&
                            qv::containment_path_segments(*uri, qv::PathConvention::Posix).has_value();
    if (auto parent = uri->parent(); parent && comparable) {
        qv::fuzz::check(uri->starts_with(*parent), "URI lies below its parent", uri->as_str());
        qv::fuzz::check(!(*parent == *uri), "parent differs from the URI", uri->as_str());
    }
    if (auto joined = uri->join(join_path)) {
        auto again = PathUri::parse(joined->as_str());
        qv::fuzz::check(again && *again == *joined, "joined URI text parses to the same URI", joined->as_str());
    }
    if (auto below = uri->join_descendant(join_path)) {
        qv::fuzz::check(below->starts_with(*uri), "descendant join stays below its base", below->as_str());
    }
    return 0;
}
