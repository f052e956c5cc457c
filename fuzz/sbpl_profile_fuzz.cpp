// The profile checker of the sandbox-exec stand-in on any text: no crash;
// every tree it reads, written back out, reads as the same tree; forms come in
// line order. The text, split at NUL bytes, is also read as an argument list.

#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "seatbelt_checker/seatbelt_checker.hpp"

namespace {

using qv::platform::SbplNode;

void write_node(const SbplNode& node, std::string& out) {
    switch (node.kind) {
        case SbplNode::Kind::List:
            out += '(';
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                if (i > 0) out += ' ';
                write_node(node.children[i], out);
            }
            out += ')';
            return;
        case SbplNode::Kind::Symbol:
            out += node.text;
            return;
        case SbplNode::Kind::String:
            out += '"';
            for (char c : node.text) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
            return;
        case SbplNode::Kind::Regex:
            out += "#\"" + node.text + "\"";
            return;
    }
}

// Trees equal apart from line numbers.
bool same_tree(const SbplNode& a, const SbplNode& b) {
    if (a.kind != b.kind || a.text != b.text || a.children.size() != b.children.size()) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!same_tree(a.children[i], b.children[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qv::fuzz::as_text(data, size);
    // The C library's regcomp copies the operand of every "+" and "{m,n}", so
    // nested repetitions cost exponential time and memory there; that is the
    // library's cost, not the checker's, so such texts are only parsed.
    const bool may_compile = text.find('{') == std::string_view::npos && std::count(text.begin(), text.end(), '+') <= 8;

    const std::vector<std::string> args = qv::fuzz::split_at_nul(text);
    if (may_compile) {
        (void)qv::platform::check_sandbox_exec_args(args);
    } else {
        (void)qv::platform::parse_sandbox_exec_args(args);
    }

    const auto forms = qv::platform::parse_sbpl(text);
    if (!forms) {
        qv::fuzz::check(!forms.error().message().empty(), "parse error has a text");
        return 0;
    }
    if (may_compile) (void)qv::platform::check_seatbelt_profile(text, {});

    std::string written;
    std::size_t line = 1;
    for (const SbplNode& form : *forms) {
        qv::fuzz::check(form.kind == SbplNode::Kind::List, "top-level items are forms");
        qv::fuzz::check(form.line >= line, "forms in line order");
        line = form.line;
        write_node(form, written);
        written += '\n';
    }
    const auto again = qv::platform::parse_sbpl(written);
    qv::fuzz::check(again.has_value(), "written profile parses", written);
    qv::fuzz::check(again->size() == forms->size(), "written profile has the same forms", written);
    for (std::size_t i = 0; i < forms->size(); ++i) {
        qv::fuzz::check(same_tree((*forms)[i], (*again)[i]), "written profile reads as the same tree", written);
    }
    return 0;
}
