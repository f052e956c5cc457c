/*
 * Reads Seatbelt profile text into a tree of lists, symbols, strings and regex literals, and
 * checks an argument list together with its profile. parse_sbpl hands the text to a one-pass
 * Reader that keeps a stack of open lists. check_seatbelt_profile then inspects the top-level
 * forms and walks every node with a UseCollector, which compiles each regex literal and records
 * each param name. check_sandbox_exec_args parses the arguments first and passes the profile and
 * definitions it found to the profile check. Every failure comes back as an error value whose
 * message carries a line number where one applies.
 */
#include "seatbelt_checker/seatbelt_checker.hpp"

#include <regex.h>

#include <algorithm>
#include <optional>
#include <set>

namespace qv::platform {

namespace {

// Tests the six ASCII white-space characters directly, the same set isspace gives in the C locale,
// so the result never depends on the current locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A symbol runs until white space, a parenthesis, a quote or a comment start: `a;b` reads as
// symbol a followed by a comment, and `x"y"` as symbol x followed by the string y.
bool ends_symbol(char c) {
    return is_space(c) || c == '(' || c == ')' || c == '"' || c == ';';
}

// Makes a single pass over the text. pos_ is the next unread character and line_ the line it sits
// on, counted from 1 by every newline consumed, including those inside literals, so each node can
// record where it began.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    qv::Result<std::vector<SbplNode>> read() {
        if (auto nul = text_.find('\0'); nul != std::string_view::npos) {
            return qv::fail("profile contains a NUL byte at line {}", line_at(nul));
        }
        // The stack holds every open list; the bottom entry collects the top-level forms.
        std::vector<SbplNode> stack(1);
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Newlines are counted only here and inside quoted bodies. A comment stops before its
            // newline, so this branch still counts that newline on the next pass.
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (is_space(c)) {
                ++pos_;
            } else if (c == ';') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (c == '(') {
                // An opening parenthesis pushes an empty list stamped with its line; its children
                // gather on the stack top until the matching ')' moves it into its parent.
                SbplNode list;
                list.kind = SbplNode::Kind::List;
                list.line = line_;
                stack.push_back(std::move(list));
                ++pos_;
            } else if (c == ')') {
                // A stack of size 1 holds only the top-level collector, so there is no open list
                // for this ')' to close.
                if (stack.size() == 1) return qv::fail("unbalanced ')' at line {}", line_);
                // The finished list is appended to the new top, which keeps source order. At depth
                // one that top is the collector, so the list becomes a top-level form.
                SbplNode done = std::move(stack.back());
                stack.pop_back();
                stack.back().children.push_back(std::move(done));
                ++pos_;
            } else {
                // The start offset is kept so the message can quote the raw token, quotes
                // included, instead of its resolved text.
                const std::size_t start = pos_;
                auto token = read_atom();
                if (!token) return std::unexpected(std::move(token.error()));
                // Atoms are allowed only inside a list. A bare word or string at depth zero is
                // refused even when it follows complete forms.
                if (stack.size() == 1) {
                    return qv::fail("token `{}` outside a form at line {}", text_.substr(start, pos_ - start),
                                    token->line);
                }
                stack.back().children.push_back(std::move(*token));
            }
        }
        // Any list still open at the end is reported by the line of the innermost one, since
        // stack.back() is the list opened last.
        if (stack.size() > 1) return qv::fail("unbalanced '(' opened at line {}", stack.back().line);
        return std::move(stack.front().children);
    }

private:
    // Returns one plus the newlines before offset, so any offset on the first line gives 1.
    std::size_t line_at(std::size_t offset) const {
        return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + offset, '\n'));
    }

    // A quoted body after its opening quote, up to the closing quote. A backslash
    // escapes the next character, a quote included; `resolve` drops the backslashes.
    std::optional<std::string> read_quoted(bool resolve) {
        std::string body;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') return body;
            if (c == '\n') ++line_;
            if (c == '\\') {
                // A backslash that is the last character of the text leaves the literal
                // unterminated, so input ending in `"/x\` fails instead of escaping nothing.
                if (pos_ == text_.size()) break;
                // Regex bodies keep the backslash, so `\"` reaches regcomp exactly as written.
                // String bodies drop the backslash and keep only the escaped character.
                if (!resolve) body.push_back(c);
                c = text_[pos_++];
                if (c == '\n') ++line_;
            }
            body.push_back(c);
        }
        // Running off the end without a closing quote gives nullopt; the caller turns that into an
        // error naming the line where the literal began.
        return std::nullopt;
    }

    qv::Result<SbplNode> read_atom() {
        SbplNode node;
        // The line is taken before the body is read, so a literal that spans several lines reports
        // its first line.
        node.line = line_;
        if (text_[pos_] == '"') {
            ++pos_;
            auto body = read_quoted(true);
            if (!body) return qv::fail("unterminated string starting at line {}", node.line);
            node.kind = SbplNode::Kind::String;
            node.text = std::move(*body);
        } else if (text_.substr(pos_, 2) == "#\"") {
            pos_ += 2;
            // Regex literals keep their backslashes: the regex engine reads them.
            auto body = read_quoted(false);
            if (!body) return qv::fail("unterminated regex literal starting at line {}", node.line);
            node.kind = SbplNode::Kind::Regex;
            node.text = std::move(*body);
        } else {
            // read() calls this only on a character that is not space, a parenthesis or ';', and
            // quotes are handled above, so every symbol is at least one character long and pos_
            // always advances.
            const std::size_t start = pos_;
            while (pos_ < text_.size() && !ends_symbol(text_[pos_])) ++pos_;
            node.kind = SbplNode::Kind::Symbol;
            node.text = std::string(text_.substr(start, pos_ - start));
        }
        return node;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

bool is_symbol(const SbplNode& node, std::string_view text) {
    return node.kind == SbplNode::Kind::Symbol && node.text == text;
}

// Matches only a list of exactly two symbols: (version 1) matches, while (version "1") and
// (version 1 x) do not.
bool is_pair_form(const SbplNode& node, std::string_view head, std::string_view arg) {
    return node.kind == SbplNode::Kind::List && node.children.size() == 2 && is_symbol(node.children[0], head) &&
           is_symbol(node.children[1], arg);
}

// REG_NOSUB is set because only whether the pattern compiles matters. On success the compiled
// pattern is freed; on failure regerror writes into a 256-byte buffer and truncates longer
// messages.
std::optional<std::string> regex_compile_error(const std::string& pattern) {
    regex_t compiled;
    const int rc = ::regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        ::regfree(&compiled);
        return std::nullopt;
    }
    char buffer[256];
    ::regerror(rc, &compiled, buffer, sizeof buffer);
    return std::string(buffer);
}

// used keeps names in first-use order, so an undefined-parameter error names the earliest missing
// one. seen backs both that dedup and the later unused-definition check.
struct UseCollector {
    std::vector<std::string> used;  // parameter names in order of first use
    std::set<std::string> seen;

    qv::Result<void> walk(const SbplNode& node) {
        switch (node.kind) {
            case SbplNode::Kind::Regex:
                if (auto error = regex_compile_error(node.text)) {
                    return qv::fail("regex #\"{}\" at line {} does not compile: {}", node.text, node.line, *error);
                }
                return {};
            case SbplNode::Kind::List:
                // Any list headed by the symbol param must be exactly (param "NAME"), and it is
                // not descended into further.
                if (!node.children.empty() && is_symbol(node.children[0], "param")) {
                    if (node.children.size() != 2 || node.children[1].kind != SbplNode::Kind::String) {
                        return qv::fail("malformed param form at line {}: expected (param \"NAME\")", node.line);
                    }
                    const std::string& name = node.children[1].text;
                    // A name used again is recorded only once, so one definition serves any number
                    // of uses.
                    if (seen.insert(name).second) used.push_back(name);
                    return {};
                }
                for (const SbplNode& child : node.children) {
                    // Walks depth-first in source order and stops at the first failure.
                    if (auto r = walk(child); !r) return r;
                }
                return {};
            case SbplNode::Kind::Symbol:
            case SbplNode::Kind::String:
                return {};
        }
        return {};
    }
};

}  // namespace

qv::Result<std::vector<SbplNode>> parse_sbpl(std::string_view profile) {
    return Reader(profile).read();
}

// Options are read until "--", which is consumed, or until the first word without a leading '-'.
// Every later word belongs to the command verbatim. For example {-p, P, sh, -c, x} stops at sh and
// gives the command {sh, -c, x}.
qv::Result<SandboxExecInvocation> parse_sandbox_exec_args(std::span<const std::string> args) {
    SandboxExecInvocation invocation;
    bool have_profile = false;
    std::size_t i = 0;

    // Splits at the first '=', so B=x=y gives name B and value x=y. An empty value is accepted,
    // but an empty name or a missing '=' is refused. Duplicate names are kept here and refused
    // later by the profile check.
    auto add_definition = [&](const std::string& text) -> qv::Result<void> {
        const auto eq = text.find('=');
        if (eq == std::string::npos || eq == 0) {
            return qv::fail("malformed definition `{}`: expected NAME=VALUE", text);
        }
        invocation.params.push_back({text.substr(0, eq), text.substr(eq + 1)});
        return {};
    };

    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // An empty word, or one without a leading '-', ends the options and becomes the first
        // command word.
        if (arg.empty() || arg[0] != '-') break;
        if (arg == "-p") {
            if (have_profile) return qv::fail("-p given more than once");
            // A -p that is the last word has no value to take. The -D branch below guards the same
            // way.
            if (i + 1 == args.size()) return qv::fail("missing profile after -p");
            invocation.profile = args[++i];
            have_profile = true;
        } else if (arg == "-D") {
            if (i + 1 == args.size()) return qv::fail("missing definition after -D");
            if (auto r = add_definition(args[++i]); !r) return std::unexpected(std::move(r.error()));
        } else if (arg.starts_with("-D")) {
            if (auto r = add_definition(arg.substr(2)); !r) return std::unexpected(std::move(r.error()));
        } else {
            return qv::fail("unknown option `{}`", arg);
        }
    }
    if (!have_profile) return qv::fail("no profile given: -p PROFILE is required");
    // i equals the size both when the words ran out and when "--" came last, so both cases report
    // a missing command.
    if (i == args.size()) return qv::fail("no command given");
    invocation.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return invocation;
}

// The checks run in a fixed order: parse, (version 1) first, (deny default) at top level, regex
// and param forms, then definitions. The first check that fails decides the message.
qv::Result<void> check_seatbelt_profile(std::string_view profile, std::span<const SeatbeltParam> params) {
    auto forms = parse_sbpl(profile);
    if (!forms) return std::unexpected(std::move(forms.error()));
    if (forms->empty()) return qv::fail("profile has no forms");
    if (!is_pair_form(forms->front(), "version", "1")) {
        return qv::fail("first form is not (version 1) (line {})", forms->front().line);
    }
    // Only top-level forms count here; a (deny default) nested inside another form does not
    // satisfy this check.
    if (std::none_of(forms->begin(), forms->end(),
                     [](const SbplNode& form) { return is_pair_form(form, "deny", "default"); })) {
        return qv::fail("(deny default) is missing");
    }

    // Every form is walked before definitions are compared, so a bad regex or a malformed param
    // form is reported ahead of any definition mismatch.
    UseCollector uses;
    for (const SbplNode& form : *forms) {
        if (auto r = uses.walk(form); !r) return r;
    }

    std::set<std::string> defined;
    for (const SeatbeltParam& param : params) {
        // A repeated name is refused before any use is compared with the definitions.
        if (!defined.insert(param.name).second) return qv::fail("parameter {} is defined twice", param.name);
    }
    for (const std::string& name : uses.used) {
        if (!defined.contains(name)) return qv::fail("parameter {} is used but not defined", name);
    }
    for (const SeatbeltParam& param : params) {
        if (!uses.seen.contains(param.name)) return qv::fail("parameter {} is defined but never used", param.name);
    }
    return {};
}

// A parse error returns before the profile is read, so a malformed argument list never yields a
// profile error.
qv::Result<SandboxExecInvocation> check_sandbox_exec_args(std::span<const std::string> args) {
    auto invocation = parse_sandbox_exec_args(args);
    if (!invocation) return invocation;
    if (auto r = check_seatbelt_profile(invocation->profile, invocation->params); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return invocation;
}

}  // namespace qv::platform
