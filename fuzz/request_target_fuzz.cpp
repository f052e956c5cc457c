// Request targets and form-urlencoded queries from an intercepted request.
// Checked: splitting never loses bytes before a fragment, the decoded query
// is valid UTF-8, a query without escapes, "+" or "&" decodes to itself, and
// an accepted Content-Length reads back as itself.

#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "network_proxy/request_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy;
    const std::string input(qv::fuzz::as_text(data, size));

    RequestTargetParts parts = split_request_target(input);
    std::string rebuilt = parts.path + (parts.query ? "?" + *parts.query : "");
    std::string before_fragment = input.substr(0, input.find('#'));
    qv::fuzz::check(before_fragment.ends_with(rebuilt), "path and query are the tail of the target", input);
    if (!parts.has_scheme) qv::fuzz::check(rebuilt == before_fragment, "origin form keeps every byte", input);

    auto pairs = parse_form_urlencoded(input);
    for (const auto& [name, value] : pairs) {
        qv::fuzz::check(qv::utf8::is_valid(name) && qv::utf8::is_valid(value), "decoded text is UTF-8", input);
    }
    if (input.find_first_of("%+&") == std::string::npos && !input.empty() && qv::utf8::is_valid(input)) {
        std::string joined = pairs.empty() ? "" : pairs[0].first;
        if (!pairs.empty() && input.find('=') != std::string::npos) joined += "=" + pairs[0].second;
        qv::fuzz::check(joined == input, "plain text decodes to itself", input);
    }

    // Content-Length values: the input split at NUL bytes, one field each.
    std::vector<std::string> values = qv::fuzz::split_at_nul(input);
    std::vector<std::string_view> views(values.begin(), values.end());
    auto length = body_length_from_fields(views, false);
    if (length && *length) {
        auto again = body_length_from_fields({std::to_string(**length)}, false);
        qv::fuzz::check(again && *again == *length, "an accepted length reads back as itself", input);
    }
    qv::fuzz::check(!body_length_from_fields({"1"}, true), "Transfer-Encoding with a length is refused");
    return 0;
}
