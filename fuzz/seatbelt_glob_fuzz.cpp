// Glob-to-regex translation on any pattern: each translation, quoted, stays
// exactly one regex literal in a profile (no pattern may end the #"..." early
// or add forms), and the deny rules built for a list of absolute globs parse
// as (deny OPERATION FILTER) forms only.

#include <string>

#include "fuzz_check.hpp"
#include "sandboxing/seatbelt_glob.hpp"
#include "seatbelt_checker/seatbelt_checker.hpp"

namespace {

using qv::platform::SbplNode;

// Checks one pattern under one subpath setting: the regex must be anchored, and once its quotes
// are escaped and it is placed inside a deny form, the parsed tree must hold exactly that form
// with the escaped text as one regex literal.
void check_single_literal(const std::string& pattern, bool subpath) {
    const auto regex = qv::sandboxing::seatbelt_regex_for_glob(pattern, subpath);
    // An empty pattern must give no regex at all.
    if (pattern.empty()) {
        qv::fuzz::check(!regex.has_value(), "empty pattern has no regex");
        return;
    }
    qv::fuzz::check(regex.has_value(), "non-empty pattern translates", pattern);
    // Requiring a size of at least two keeps the "^" and the "$" distinct characters.
    qv::fuzz::check(regex->size() >= 2 && regex->front() == '^' && regex->back() == '$', "regex is anchored", *regex);
    const std::string quoted = qv::sandboxing::escape_regex_quotes(*regex);
    const auto forms = qv::platform::parse_sbpl("(deny file-read* (regex #\"" + quoted + "\"))");
    qv::fuzz::check(forms.has_value(), "profile with the regex parses", quoted);
    // The three items are the "deny" symbol, the operation and the filter list; a quote that
    // closed the literal early would change this count.
    qv::fuzz::check(forms->size() == 1 && (*forms)[0].children.size() == 3, "one form of three items", quoted);
    const SbplNode& filter = (*forms)[0].children[2];
    // The literal's text must equal the escaped text byte for byte, so nothing in the pattern was
    // read as part of the surrounding form.
    qv::fuzz::check(filter.kind == SbplNode::Kind::List && filter.children.size() == 2 &&
                        filter.children[1].kind == SbplNode::Kind::Regex && filter.children[1].text == quoted,
                    "the regex stays one literal", quoted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each NUL-separated piece of the input is one pattern.
    const std::vector<std::string> patterns = qv::fuzz::split_at_nul(qv::fuzz::as_text(data, size));
    std::vector<std::string> absolute;
    for (const std::string& pattern : patterns) {
        check_single_literal(pattern, true);
        check_single_literal(pattern, false);
        // Only patterns starting with "/" count as absolute, and at most four are kept, so the
        // deny piece stays short.
        if (!pattern.empty() && pattern.front() == '/' && absolute.size() < 4) absolute.push_back(pattern);
    }

    const std::string piece = qv::sandboxing::build_glob_deny_piece(absolute);
    // An empty list of globs must build an empty piece.
    if (absolute.empty()) {
        qv::fuzz::check(piece.empty(), "no globs, no rules", piece);
        return 0;
    }
    const auto forms = qv::platform::parse_sbpl(piece);
    qv::fuzz::check(forms.has_value(), "deny rules parse", piece);
    for (const SbplNode& form : *forms) {
        qv::fuzz::check(form.kind == SbplNode::Kind::List && form.children.size() == 3 &&
                            form.children[0].kind == SbplNode::Kind::Symbol && form.children[0].text == "deny" &&
                            form.children[2].kind == SbplNode::Kind::List,
                        "every rule is a (deny OPERATION FILTER) form", piece);
    }
    return 0;
}
