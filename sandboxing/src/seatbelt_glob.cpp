/*
 * Turns shell-style globs into anchored Seatbelt regexes and builds deny rules from them.
 * seatbelt_regex_for_glob does the translation, and escape_regex_quotes then fits its output
 * inside a #"..." literal, a step build_glob_deny_piece takes for every regex it emits. For each
 * glob, build_glob_deny_piece adds a symlink-resolved variant through normalize_path_for_sandbox.
 * It then denies reads and writes of each text and what lies under it, and forbids unlinking any
 * directory on the way up, walking parents with text_parent.
 */
#include "sandboxing/seatbelt_glob.hpp"

#include <set>

#include "sandboxing/seatbelt_access.hpp"

namespace qv::sandboxing {
namespace {

// Copied characters in this set get a backslash; '"' is not in it and is left to
// escape_regex_quotes.
constexpr std::string_view GLOB_REGEX_METACHARACTERS = "#$&()*+-.?[\\]^{|}~";

void append_escaped(std::string& out, char c) {
    if (GLOB_REGEX_METACHARACTERS.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
}

// The parent of a slash-separated text: the part before the last separator,
// trailing separators ignored; "/" for a top-level entry; none for "/" and for
// a single relative component's parent's parent.
std::optional<std::string> text_parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    // A single relative component has the empty text as parent. seatbelt_regex_for_glob returns
    // none for it, so build_glob_deny_piece skips it.
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

}  // namespace

std::string escape_regex_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) append_escaped(out, c);
    return out;
}

std::string escape_regex_quotes(std::string_view regex) {
    std::string out;
    out.reserve(regex.size());
    // Only double quotes gain a backslash; backslashes already in the regex pass through
    // unchanged.
    for (char c : regex) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> seatbelt_regex_for_glob(std::string_view pattern, bool subpath) {
    if (pattern.empty()) return std::nullopt;
    std::string out = "^";
    out.reserve(pattern.size() * 2 + 8);
    // depth counts open brace groups; wildcard records whether any glob syntax was seen, which
    // decides the subpath suffix at the end.
    std::size_t depth = 0;
    bool wildcard = false;
    std::size_t i = 0;
    const std::size_t n = pattern.size();
    while (i < n) {
        const char c = pattern[i++];
        switch (c) {
            case '*':
                wildcard = true;
                if (i < n && pattern[i] == '*') {
                    ++i;
                    if (i < n && pattern[i] == '/') {
                        ++i;
                        out += "(.*/)?";
                    } else {
                        out += ".*";
                    }
                } else {
                    out += "[^/]*";
                }
                break;
            case '?':
                wildcard = true;
                out += "[^/]";
                break;
            case '[': {
                wildcard = true;
                const auto close = pattern.find(']', i);
                if (close == std::string_view::npos) {
                    // Unclosed: the bracket is literal and what follows is read again.
                    out += "\\[";
                    break;
                }
                const std::string_view cls = pattern.substr(i, close - i);
                out.push_back('[');
                for (std::size_t k = 0; k < cls.size(); ++k) {
                    const char m = cls[k];
                    // A leading '!' negates the class as in shell globs; a leading '^' is kept
                    // literal.
                    if (k == 0 && m == '!') {
                        out.push_back('^');
                    } else if (k == 0 && m == '^') {
                        out += "\\^";
                    } else if (m == '\\') {
                        // Doubled in every position, the first included: a lone
                        // backslash before a quote would otherwise pair with the
                        // quote's own escape and end the #"..." literal.
                        out += "\\\\";
                    } else {
                        out.push_back(m);
                    }
                }
                out.push_back(']');
                i = close + 1;
                break;
            }
            case ']':
                wildcard = true;
                out += "\\]";
                break;
            case '{':
                wildcard = true;
                // Braces become a group and commas inside it become alternation: "{a,b}" turns
                // into (a|b).
                out.push_back('(');
                ++depth;
                break;
            case '}':
                if (depth > 0) {
                    out.push_back(')');
                    --depth;
                } else {
                    append_escaped(out, c);
                }
                break;
            case ',':
                if (depth > 0) {
                    out.push_back('|');
                } else {
                    append_escaped(out, c);
                }
                break;
            case '\\':
                // A trailing backslash stands for itself; otherwise the next character is copied
                // literally and does not count as a wildcard.
                if (i >= n) {
                    out += "\\\\";
                } else {
                    append_escaped(out, pattern[i++]);
                }
                break;
            default:
                append_escaped(out, c);
                break;
        }
    }
    // Groups left open are closed so the regex stays balanced: "{a,b" ends as (a|b).
    out.append(depth, ')');
    // A plain path also covers what lies under it: "/a/b" gives ^/a/b(/.*)?$.
    if (subpath && !wildcard) out += "(/.*)?";
    out.push_back('$');
    return out;
}

std::string build_glob_deny_piece(const std::vector<std::string>& globs) {
    std::string piece;
    auto add_rule = [&piece](std::string_view rule) {
        if (!piece.empty()) piece.push_back('\n');
        piece += rule;
    };
    for (const std::string& glob : globs) {
        std::set<std::string> texts{glob};
        const auto first_special = glob.find_first_of("*?[\\]{");
        if (first_special == std::string::npos) {
            // A plain path also gets its resolved form, so the deny holds for both spellings;
            // relative paths get none.
            if (auto normalized = normalize_path_for_sandbox(glob)) texts.insert(normalized->to_string_lossy());
        } else {
            const auto slash = first_special == 0 ? std::string::npos : glob.rfind('/', first_special - 1);
            if (slash != std::string::npos && slash != 0) {
                if (auto dir = normalize_path_for_sandbox(std::string_view(glob).substr(0, slash))) {
                    std::string variant = dir->to_string_lossy();
                    variant.append(glob, slash, std::string::npos);
                    if (variant != glob) texts.insert(std::move(variant));
                }
            }
        }
        for (const std::string& text : texts) {
            const auto regex = seatbelt_regex_for_glob(text, true);
            if (!regex) continue;
            const std::string quoted = escape_regex_quotes(*regex);
            add_rule("(deny file-read* (regex #\"" + quoted + "\"))");
            add_rule("(deny file-write* (regex #\"" + quoted + "\"))");
            // Every ancestor up to "/", wildcards and all, is kept from being unlinked as a
            // directory, so the denied entry cannot go with a parent. Ancestor regexes take no
            // subpath suffix and match the directory alone.
            for (auto ancestor = text_parent(text); ancestor; ancestor = text_parent(*ancestor)) {
                const auto ancestor_regex = seatbelt_regex_for_glob(*ancestor, false);
                if (!ancestor_regex) continue;
                add_rule("(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"" +
                         escape_regex_quotes(*ancestor_regex) + "\")))");
            }
        }
    }
    return piece;
}

}  // namespace qv::sandboxing
