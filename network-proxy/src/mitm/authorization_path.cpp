/*
 * Decides whether a path's segments are free of dot-segment tricks. The path is split on '/', and
 * each non-empty segment is checked on its own. A segment is refused if it holds a backslash, a
 * malformed percent escape, or an escape decoding to '%', '/' or '\\'. It is also refused if it
 * consists of only one or two dots, literal or percent-encoded. For example, "/a/%2e%2E/b" fails,
 * while "/a/.../b" passes.
 */
#include "network_proxy/authorization_path.hpp"

namespace qv::network_proxy {

namespace {

int path_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool segment_is_safe(std::string_view segment) {
    int dots = 0;
    bool other = false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (c == '\\') return false;
        if (c == '%') {
            // An escape needs two more characters. For "%2e" at i=0 the size is 3, so the check
            // 2>=3 does not fire, but a trailing "%2" is refused.
            if (i + 2 >= segment.size()) return false;
            int high = path_hex_value(segment[i + 1]);
            int low = path_hex_value(segment[i + 2]);
            if (high < 0 || low < 0) return false;
            char decoded = static_cast<char>(high * 16 + low);
            if (decoded == '%' || decoded == '/' || decoded == '\\') return false;
            if (decoded == '.') {
                ++dots;
            } else {
                other = true;
            }
            i += 2;
        } else if (c == '.') {
            ++dots;
        } else {
            other = true;
        }
    }
    // For example, ".." gives dots=2 and other=false, so it is unsafe, while "a.." is safe because
    // other is true.
    return other || dots == 0 || dots > 2;
}

}  // namespace

bool is_safe_for_authorization(std::string_view path) {
    std::size_t start = 0;
    // Looping while start <= size makes the text after the last '/' a segment. An empty path, a
    // trailing '/' or "//" gives empty segments, which are skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (!segment.empty() && !segment_is_safe(segment)) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace qv::network_proxy
