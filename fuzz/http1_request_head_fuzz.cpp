// The byte steps on a raw request head before the HTTP/1.1 parser sees it.
// Checked: the empty lines dropped before a head are whole CRLFs and all of
// them; the head scanner, fed the rest whole or a byte at a time as the
// slowest client sends it, ends exactly where a whole-buffer reading does (the
// first blank line), reports a bare line end exactly when the head holds an
// LF without its CR or a CR with another byte after it, and a head too large
// exactly when it goes on past the limit, under no limit, a limit about half
// the heads pass and a small one; blanking keeps the size, turns
// bytes into spaces only, touches only Connection and Proxy-Connection lines,
// and a second pass finds nothing left to blank.

#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http_proxy/request_head.hpp"

namespace {

// What a reading of the whole buffer finds, under `limit`, against the
// scanner fed the bytes whole and then a byte at a time.
void check_scanner(const std::string& input, std::string_view rest, std::size_t limit) {
    using qv::network_proxy::http1::HeadScanner;
    const std::size_t found = rest.find("\r\n\r\n");
    const std::size_t end = found == std::string_view::npos ? found : found + 4;
    const std::string_view in_head = rest.substr(0, end);
    std::size_t bare_at = std::string_view::npos;
    for (std::size_t i = 0; i < in_head.size() && bare_at == std::string_view::npos; ++i) {
        if (in_head[i] == '\n' && (i == 0 || in_head[i - 1] != '\r')) bare_at = i;
        if (in_head[i] == '\r' && i + 1 < in_head.size() && in_head[i + 1] != '\n') bare_at = i;
    }
    // The scanner looks at the head's bytes in order and stops at the first
    // one past the limit.
    HeadScanner::State expected = HeadScanner::State::Incomplete;
    if (bare_at != std::string_view::npos && bare_at < limit) {
        expected = HeadScanner::State::BareLineEnd;
    } else if (end != std::string_view::npos && end <= limit) {
        expected = HeadScanner::State::Complete;
    } else if (rest.size() > limit) {
        expected = HeadScanner::State::TooLarge;
    }

    HeadScanner whole(limit);
    qv::fuzz::check(whole.scan(rest) == expected, "the scanner reads the whole buffer as the reference does", input);

    HeadScanner scanner(limit);
    HeadScanner::State state = HeadScanner::State::Incomplete;
    for (std::size_t have = 1; have <= rest.size() && state == HeadScanner::State::Incomplete; ++have) {
        state = scanner.scan(rest.substr(0, have));
        if (state == HeadScanner::State::Incomplete) {
            qv::fuzz::check((scanner.scanned() == 0) == (have == 1 && rest[0] == '\r'),
                            "nothing counts as scanned but a first CR", input);
        }
    }
    qv::fuzz::check(state == expected, "the scanner fed a byte at a time reads the head as a whole reading", input);
    if (state == HeadScanner::State::Complete) {
        qv::fuzz::check(scanner.end() == end, "the head ends at its first blank line", input);
        qv::fuzz::check(scanner.end() <= limit, "a complete head is within the limit", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::network_proxy::http1;
    const std::string input(qv::fuzz::as_text(data, size));

    const std::size_t lines = leading_empty_lines(input);
    for (std::size_t i = 0; i < lines; ++i) {
        qv::fuzz::check(input.compare(2 * i, 2, "\r\n") == 0, "only empty lines are dropped", input);
    }
    const std::string_view rest = std::string_view(input).substr(2 * lines);
    qv::fuzz::check(!rest.starts_with("\r\n"), "every empty line before the head is dropped", input);

    // The head scanner under no limit, under a limit that about half the
    // heads pass, and under a small one.
    const std::size_t limits[] = {std::numeric_limits<std::size_t>::max(), 1 + rest.size() / 2, 64};
    for (const std::size_t limit : limits) check_scanner(input, rest, limit);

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
