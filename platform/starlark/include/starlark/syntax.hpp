#pragma once
// The front end for the subset of Starlark that policy files use: top-level
// call statements with positional and keyword arguments, simple assignments
// `name = expression`, and the literals None, True, False, ints, strings
// (escapes, raw and triple-quoted forms), lists, tuples and dicts, with
// comments and calls spread over several lines. Everything else (def, if,
// for, load, lambda, comprehensions, operators, indexing, attribute access,
// float literals) is refused with an error at its position.
//
// Thread-safety: parse_module is a pure function; a Module is immutable and
// may be evaluated by several evaluators at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "starlark/codemap.hpp"
#include "starlark/error.hpp"
#include "starlark/evaluator.hpp"
#include "starlark/value.hpp"

namespace qv::starlark {

// Longer source texts are refused before they are read.
inline constexpr std::size_t MAX_SOURCE_BYTES = 1 << 20;
// Brackets and calls nested deeper than this are refused.
inline constexpr std::size_t MAX_NESTING_DEPTH = 64;

struct Expr;
using ExprPtr = std::unique_ptr<const Expr>;

struct Argument {
    std::optional<std::string> name;  // set for a keyword argument
    ExprPtr value;
};

struct Expr {
    struct Literal {
        Value value;  // None, bool, int or string
    };
    struct Name {
        std::string name;
    };
    struct List {
        std::vector<ExprPtr> items;
    };
    struct Tuple {
        std::vector<ExprPtr> items;
    };
    struct Dict {
        std::vector<std::pair<ExprPtr, ExprPtr>> entries;
    };
    struct Call {
        ExprPtr callee;
        std::vector<Argument> arguments;  // positional ones first
    };

    std::variant<Literal, Name, List, Tuple, Dict, Call> node;
    Span span;
};

struct Statement {
    std::optional<std::string> target;  // `target = value`; none for an expression statement
    ExprPtr value;
    Span span;
};

struct Module {
    std::shared_ptr<const CodeMap> code_map;
    std::vector<Statement> statements;
};

// The refusal of a source named `filename` that is `size` bytes long, more
// than MAX_SOURCE_BYTES; for embedders that stop reading at the limit.
StarlarkError source_too_long(std::string_view filename, std::uintmax_t size);
// The same for a source whose size is not known (read from a pipe or a
// device), refused once more than MAX_SOURCE_BYTES have been read.
StarlarkError source_too_long(std::string_view filename);

// Reads `source` (valid UTF-8, at most MAX_SOURCE_BYTES) named `filename`.
Result<Module> parse_module(std::string filename, std::string source);

// Runs the statements in order; the first failure ends the evaluation.
// Assignments go to the evaluator's module variables.
Result<void> eval_module(const Module& module, Evaluator& eval);

}  // namespace qv::starlark
