// The byte steps on a raw request head before the HTTP/1.1 parser sees it.
// Checked: the head's end is found only at a blank line; a bare line end is
// reported exactly when the head holds an LF without its CR or a CR with
// another byte after it; blanking keeps the size, turns bytes into spaces
// only, touches only Connection and Proxy-Connection lines, and a second pass
// finds nothing left to blank.

#include <string>

#include "fuzz_check.hpp"
#include "http_proxy/request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy::http1;
    const std::string input(qv::fuzz::as_text(data, size));

    const std::size_t end = request_head_end(input);
    if (end != std::string_view::npos) {
        qv::fuzz::check(end >= 4 && end <= input.size() && input.compare(end - 4, 4, "\r\n\r\n") == 0,
                        "a head ends with a blank line", input);
    }

    const std::string_view in_head = std::string_view(input).substr(0, end);
    bool bare = false;
    for (std::size_t i = 0; i < in_head.size(); ++i) {
        if (in_head[i] == '\n') bare = bare || i == 0 || in_head[i - 1] != '\r';
        if (in_head[i] == '\r') bare = bare || (i + 1 < in_head.size() && in_head[i + 1] != '\n');
    }
    qv::fuzz::check(has_bare_line_end(input) == bare, "a bare line end is found in the head alone", input);

    std::string head = input;
    blank_unnamed_connection_pieces(std::span<char>(head.data(), head.size()));
    qv::fuzz::check(head.size() == input.size(), "blanking keeps the size", input);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == input[i]) continue;
        qv::fuzz::check(head[i] == ' ', "only spaces are written", input);
        const std::size_t line_start = input.rfind("\r\n", i);
        qv::fuzz::check(line_start != std::string::npos, "the request line is never touched", input);
        std::string name = input.substr(line_start + 2, input.find(':', line_start + 2) - line_start - 2);
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        qv::fuzz::check(name == "connection" || name == "proxy-connection", "only Connection lines change", input);
    }
    std::string again = head;
    blank_unnamed_connection_pieces(std::span<char>(again.data(), again.size()));
    qv::fuzz::check(again == head, "a second pass changes nothing", input);
    return 0;
}
