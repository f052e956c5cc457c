/*
 * Turns a source text into the token list the parser reads, refusing with a Syntax error at its
 * position anything outside the supported subset: indented statements, lone carriage returns,
 * refused keywords, string prefixes other than r, floats and malformed ints, bad escapes and
 * unknown characters. Line ends produce Newline tokens only outside brackets, which lets a call
 * span lines; brackets_ holds the offsets of open brackets so each closer is matched with the
 * innermost one and an unclosed one is reported. On success the list ends with an End token,
 * preceded by a Newline whenever any other token came before.
 */
#include "lexer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qv::starlark::detail {

namespace {

// Keywords of the full language (and those it reserves) that policy files
// have no use for.
constexpr std::array<std::string_view, 33> REFUSED_KEYWORDS = {
    "and",    "as",     "assert", "async",    "await",  "break",  "class", "continue", "def",
    "del",    "elif",   "else",   "except",   "finally", "for",   "from",  "global",   "if",
    "import", "in",     "is",     "lambda",   "load",   "nonlocal", "not", "or",       "pass",
    "raise",  "return", "try",    "while",    "with",   "yield",
};

// ASCII only: a letter outside ASCII reaches lex_punct and is refused as an unexpected character.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// C0, DEL and C1.
bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

// Also reads digits for bases 2, 8 and 10, whose callers reject values at or above the base; -1
// for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each Lexer scans one text once; pos_ only moves forward through src_.
class Lexer {
public:
    // src_ views the CodeMap's source, which file_ keeps alive for as long as the Lexer.
    explicit Lexer(const std::shared_ptr<const CodeMap>& file) : file_(file), src_(file->source()) {}

    Result<std::vector<Token>> run() {
        // Every token but the last two takes a byte of the text at least, so
        // this is room for all of them and the vector never grows by copying.
        // The pages of a reserve this large are only backed once written, so
        // a text of fewer tokens costs address space, not memory.
        tokens_.reserve(src_.size() + 2);
        // Starting at a line start checks the first line's indentation like any other's.
        bool line_start = true;
        while (pos_ < src_.size()) {
            // Inside brackets leading blanks are skipped as ordinary blanks, so continuation lines
            // may be indented freely.
            if (line_start && brackets_.empty()) {
                const std::size_t indent_start = pos_;
                while (pos_ < src_.size() && is_blank(pos_)) ++pos_;
                // Blanks at the very end of the text are dropped without complaint.
                if (pos_ == src_.size()) break;
                if (src_[pos_] == '\r') return refuse_lone_cr();
                // Only a line holding a statement must start at column 0; blank and comment-only
                // lines may be indented. `  x = 1` fails at the `x`.
                if (src_[pos_] != '\n' && src_[pos_] != '#' && pos_ != indent_start) {
                    return fail(pos_, pos_ + 1, "unexpected indentation");
                }
                line_start = false;
                continue;
            }
            const char c = src_[pos_];
            if (is_blank(pos_)) {
                ++pos_;
            } else if (c == '\r') {
                return refuse_lone_cr();
            } else if (c == '#') {
                // The comment ends at the line end; a CR there is looked at
                // like any other.
                pos_ = std::min(src_.find_first_of("\r\n", pos_), src_.size());
            } else if (c == '\n') {
                // A line end inside brackets yields no token.
                if (brackets_.empty()) {
                    push_newline(pos_);
                    line_start = true;
                }
                ++pos_;
            } else if (is_name_start(c)) {
                if (auto r = lex_name(); !r) return std::unexpected(std::move(r.error()));
            } else if (is_digit(c)) {
                if (auto r = lex_int(); !r) return std::unexpected(std::move(r.error()));
            } else if (c == '\'' || c == '"') {
                if (auto r = lex_string(pos_, pos_, false); !r) return std::unexpected(std::move(r.error()));
            } else {
                if (auto r = lex_punct(); !r) return std::unexpected(std::move(r.error()));
            }
        }
        if (!brackets_.empty()) {
            const std::size_t open = brackets_.back();
            // The innermost open bracket is the one reported: in `f([1,` it is the `[`.
            return fail(open, open + 1, fmt::format("unclosed `{}`", src_[open]));
        }
        // A last line without a line end still gets its Newline.
        push_newline(pos_);
        tokens_.push_back(Token{TokenKind::End, span(pos_, pos_), {}, 0});
        return std::move(tokens_);
    }

private:
    // Space, tab, form feed, and a CR that belongs to a CRLF line end. A CR
    // alone is no line end here, yet editors and terminals show it as one: a
    // comment before it would swallow, unseen, whatever follows on the same
    // LF-ended line. So outside string literals a lone CR is refused.
    bool is_blank(std::size_t at) const {
        const char c = src_[at];
        if (c == '\r') return at + 1 < src_.size() && src_[at + 1] == '\n';
        return c == ' ' || c == '\t' || c == '\f';
    }

    // Used inside string literals, where a lone CR is kept as text rather than refused.
    bool is_crlf(std::size_t at) const { return src_[at] == '\r' && at + 1 < src_.size() && src_[at + 1] == '\n'; }

    std::unexpected<StarlarkError> refuse_lone_cr() const {
        return fail(pos_, pos_ + 1, "carriage return without a line feed: lines must end in LF or CRLF");
    }

    // Offsets are narrowed to 32 bits, which holds them for any text within MAX_SOURCE_BYTES.
    Span span(std::size_t begin, std::size_t end) const {
        return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
    }

    std::unexpected<StarlarkError> fail(std::size_t begin, std::size_t end, std::string message,
                                        StarlarkError::Kind kind = StarlarkError::Kind::Syntax) const {
        return std::unexpected(StarlarkError(kind, std::move(message), FileSpan{file_, span(begin, end)}));
    }

    void push_newline(std::size_t at) {
        // No Newline before the first token and never two in a row, so blank and comment-only
        // lines leave no trace.
        if (!tokens_.empty() && tokens_.back().kind != TokenKind::Newline) {
            tokens_.push_back(Token{TokenKind::Newline, span(at, at), {}, 0});
        }
    }

    void push(TokenKind kind, std::size_t begin, std::string text = {}, std::int64_t number = 0) {
        // The span ends at pos_, so a token is pushed only after its text is consumed.
        tokens_.push_back(Token{kind, span(begin, pos_), std::move(text), number});
    }

    Result<void> lex_name() {
        const std::size_t begin = pos_;
        while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
        const std::string_view name = src_.substr(begin, pos_ - begin);
        // A name touching a quote is read as a string prefix: r or R begins a raw string, any
        // other, such as b in b'x', is refused.
        if (pos_ < src_.size() && (src_[pos_] == '\'' || src_[pos_] == '"')) {
            if (name == "r" || name == "R") return lex_string(begin, pos_, true);
            return fail(begin, pos_, fmt::format("string prefix `{}` is not supported", name));
        }
        // None, True and False are not in the list and come out as names.
        for (std::string_view keyword : REFUSED_KEYWORDS) {
            if (name == keyword) return fail(begin, pos_, fmt::format("`{}` is not supported in policy files", name));
        }
        push(TokenKind::Name, begin, std::string(name));
        return {};
    }

    Result<void> lex_int() {
        const std::size_t begin = pos_;
        int base = 10;
        // A base prefix is taken only after a leading 0; `0x` with nothing after leaves the body
        // empty and is refused as invalid.
        if (src_[pos_] == '0' && pos_ + 1 < src_.size()) {
            const char p = src_[pos_ + 1];
            if (p == 'x' || p == 'X') base = 16;
            else if (p == 'o' || p == 'O') base = 8;
            else if (p == 'b' || p == 'B') base = 2;
            if (base != 10) pos_ += 2;
        }
        const std::size_t digits = pos_;
        while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
        const std::string_view literal = src_.substr(begin, pos_ - begin);
        // Both `1.5` and `1.` are refused here, the span including the dot.
        if (pos_ < src_.size() && src_[pos_] == '.') return fail(begin, pos_ + 1, "float literals are not supported");
        const std::string_view body = src_.substr(digits, pos_ - digits);
        if (base == 10) {
            for (char d : body) {
                // Only in base 10: in hex, e is a digit.
                if (d == 'e' || d == 'E') return fail(begin, pos_, "float literals are not supported");
            }
        }
        // A decimal literal may start with 0 only when it is just `0`: `007` is invalid.
        bool valid = !body.empty() && !(base == 10 && body.size() > 1 && body[0] == '0');
        std::uint64_t value = 0;
        bool overflow = false;
        for (char d : body) {
            const int v = hex_value(d);
            if (v < 0 || v >= base) {
                valid = false;
                break;
            }
            // Checks value * base + v <= INT64_MAX before computing it, so 9223372036854775807 is
            // accepted and 9223372036854775808 is out of range; the loop goes on checking digits,
            // so a bad digit is reported ahead of an overflow.
            if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - v) / base) {
                overflow = true;
            } else {
                value = value * base + v;
            }
        }
        if (!valid) return fail(begin, pos_, fmt::format("invalid int literal `{}`", literal));
        if (overflow) return fail(begin, pos_, fmt::format("int literal `{}` is out of range", literal));
        // A minus sign is an unexpected character here, so the value is never negative.
        push(TokenKind::Int, begin, {}, static_cast<std::int64_t>(value));
        return {};
    }

    // `begin` is where the token starts (a prefix included), `quote` the
    // opening quote.
    Result<void> lex_string(std::size_t begin, std::size_t quote, bool raw) {
        const char q = src_[quote];
        // Three equal quotes open a triple-quoted literal; `''` followed by anything else is an
        // empty string.
        const bool triple = quote + 2 < src_.size() && src_[quote + 1] == q && src_[quote + 2] == q;
        pos_ = quote + (triple ? 3 : 1);
        std::string value;
        while (true) {
            // The end of the text leaves any literal unterminated; an LF does so only outside
            // triple quotes.
            if (pos_ >= src_.size() || (!triple && src_[pos_] == '\n')) {
                return fail(begin, pos_, "unterminated string literal");
            }
            const char c = src_[pos_];
            if (c == q) {
                if (!triple) {
                    ++pos_;
                    break;
                }
                // In a triple-quoted literal one or two quotes in a row are kept as text.
                if (pos_ + 2 < src_.size() && src_[pos_ + 1] == q && src_[pos_ + 2] == q) {
                    pos_ += 3;
                    break;
                }
                value.push_back(c);
                ++pos_;
                continue;
            }
            if (c != '\\') {
                // A CRLF line end inside a triple-quoted literal is read as
                // LF, so that a text saved with CRLF means what it means with
                // LF. (In another literal the LF ends it, unterminated.)
                if (triple && is_crlf(pos_)) {
                    value.push_back('\n');
                    pos_ += 2;
                    continue;
                }
                value.push_back(c);
                ++pos_;
                continue;
            }
            // A backslash as the last byte leaves nothing to escape.
            if (pos_ + 1 >= src_.size()) return fail(begin, pos_ + 1, "unterminated string literal");
            if (raw) {
                // A raw string keeps the backslash and the character after it,
                // so an escaped quote does not end it; an escaped CRLF is kept
                // as an escaped LF.
                value.push_back('\\');
                ++pos_;
                if (is_crlf(pos_)) {
                    value.push_back('\n');
                    pos_ += 2;
                } else {
                    value.push_back(src_[pos_++]);
                }
                continue;
            }
            // Checked before lex_escape, which knows only LF after a backslash.
            if (is_crlf(pos_ + 1)) {
                pos_ += 3;  // continues the string, as a backslash before LF does
                continue;
            }
            if (auto r = lex_escape(value); !r) return r;
        }
        push(TokenKind::String, begin, std::move(value));
        return {};
    }

    // Called with pos_ on a backslash that has at least one byte after it; reads the escape and
    // appends its UTF-8 to value.
    Result<void> lex_escape(std::string& value) {
        const std::size_t backslash = pos_;
        const char e = src_[pos_ + 1];
        pos_ += 2;
        switch (e) {
            // Backslash-LF continues the string and adds nothing.
            case '\n': return {};
            case '\\': value.push_back('\\'); return {};
            case '\'': value.push_back('\''); return {};
            case '"': value.push_back('"'); return {};
            case 'n': value.push_back('\n'); return {};
            case 'r': value.push_back('\r'); return {};
            case 't': value.push_back('\t'); return {};
            case 'a': value.push_back('\a'); return {};
            case 'b': value.push_back('\b'); return {};
            case 'f': value.push_back('\f'); return {};
            case 'v': value.push_back('\v'); return {};
            default: break;
        }
        char32_t code = 0;
        if (e >= '0' && e <= '7') {
            code = static_cast<char32_t>(e - '0');
            // At most three octal digits in all, so the largest is `\777` = 511, always a valid
            // code point; `\0` gives a NUL byte.
            for (int i = 0; i < 2 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7'; ++i) {
                code = code * 8 + static_cast<char32_t>(src_[pos_++] - '0');
            }
        } else if (e == 'x' || e == 'u' || e == 'U') {
            // Exactly 2, 4 or 8 hex digits: `\x4g` is refused at the `g`.
            const int count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            for (int i = 0; i < count; ++i) {
                const int v = pos_ < src_.size() ? hex_value(src_[pos_]) : -1;
                if (v < 0) {
                    return fail(backslash, pos_, fmt::format("escape `\\{}` needs {} hex digits", e, count));
                }
                code = code * 16 + static_cast<char32_t>(v);
                ++pos_;
            }
            // Surrogates and values past U+10FFFF have no UTF-8 form.
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                return fail(backslash, pos_, "escape names no Unicode scalar value");
            }
        } else {
            std::size_t length = 1;
            // The byte after the backslash, at pos_ - 1, is decoded as UTF-8 so pos_ lands after
            // the whole character and the message quotes all of it.
            const auto named = utf8::decode_front(src_.substr(pos_ - 1), length);
            pos_ = pos_ - 1 + length;
            // A control character would act on the terminal or log that shows
            // the message: it is named instead.
            if (named && is_control(*named)) {
                return fail(backslash, pos_,
                            fmt::format("invalid escape sequence: `\\` followed by U+{:04X}",
                                        static_cast<std::uint32_t>(*named)));
            }
            return fail(backslash, pos_,
                        fmt::format("invalid escape sequence `\\{}`", src_.substr(backslash + 1, pos_ - backslash - 1)));
        }
        utf8::append(value, code);
        return {};
    }

    Result<void> lex_punct() {
        const std::size_t begin = pos_;
        const char c = src_[pos_++];
        switch (c) {
            // Each opener's offset is pushed so its closer can be matched and an unclosed one
            // reported.
            case '(': brackets_.push_back(begin); push(TokenKind::LParen, begin); return {};
            case '[': brackets_.push_back(begin); push(TokenKind::LBracket, begin); return {};
            case '{': brackets_.push_back(begin); push(TokenKind::LBrace, begin); return {};
            case ')':
            case ']':
            case '}': {
                const char open = c == ')' ? '(' : c == ']' ? '[' : '{';
                // A closer must match the innermost opener: in `(]` the `]` is refused.
                if (brackets_.empty() || src_[brackets_.back()] != open) {
                    return fail(begin, pos_, fmt::format("unexpected `{}`", c));
                }
                brackets_.pop_back();
                push(c == ')' ? TokenKind::RParen : c == ']' ? TokenKind::RBracket : TokenKind::RBrace, begin);
                return {};
            }
            case ',': push(TokenKind::Comma, begin); return {};
            case ':': push(TokenKind::Colon, begin); return {};
            case ';': push(TokenKind::Semicolon, begin); return {};
            case '=':
                // Refused by name, since `==` would otherwise lex as two assignments.
                if (pos_ < src_.size() && src_[pos_] == '=') return fail(begin, pos_ + 1, "operator `==` is not supported");
                push(TokenKind::Assign, begin);
                return {};
            default: break;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        // Printable ASCII is quoted as itself; other bytes are named by code point.
        if (u >= 0x21 && u < 0x7F) return fail(begin, pos_, fmt::format("unexpected character `{}`", c));
        std::size_t length = 1;
        const auto code = utf8::decode_front(src_.substr(begin), length);
        pos_ = begin + length;
        // If the bytes are not valid UTF-8, the lead byte's value is shown instead.
        return fail(begin, pos_, fmt::format("unexpected character U+{:04X}", code ? static_cast<std::uint32_t>(*code) : u));
    }

    std::shared_ptr<const CodeMap> file_;
    std::string_view src_;
    std::size_t pos_ = 0;
    std::vector<std::size_t> brackets_;  // offsets of the open brackets
    std::vector<Token> tokens_;
};

}  // namespace

// A fresh Lexer per call; none of its state is reused.
Result<std::vector<Token>> tokenize(const std::shared_ptr<const CodeMap>& file) { return Lexer(file).run(); }

}  // namespace qv::starlark::detail
