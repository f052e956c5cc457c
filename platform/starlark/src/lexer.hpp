#pragma once
// Tokens of the accepted subset. Internal to the front end.

#include <cstdint>
#include <string>
#include <vector>

#include "starlark/codemap.hpp"
#include "starlark/error.hpp"

namespace qv::starlark::detail {

enum class TokenKind {
    Name,       // an identifier, None, True and False included
    Int,        // an int literal; `number` holds it
    String,     // a string literal; `text` holds its value
    LParen,     // (
    RParen,     // )
    LBracket,   // [
    RBracket,   // ]
    LBrace,     // {
    RBrace,     // }
    Comma,      // ,
    Colon,      // :
    Assign,     // =
    Semicolon,  // ;
    Newline,    // the end of a logical line (outside brackets)
    End,        // the end of the text
};

struct Token {
    TokenKind kind;
    Span span;
    std::string text;  // the name, or the string's value
    std::int64_t number = 0;
};

// The whole text as tokens, ending in Newline (unless empty) and End.
// `file` serves the positions of errors.
Result<std::vector<Token>> tokenize(const std::shared_ptr<const CodeMap>& file);

}  // namespace qv::starlark::detail
