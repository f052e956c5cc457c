/*
 * Turns a source text into a Module of statements. parse_module checks the size limit and UTF-8,
 * builds the shared CodeMap that every error span points into, tokenizes, and hands the tokens to
 * Parser. Parser is a recursive-descent reader with one cursor, i_: each parse method starts at
 * peek() and leaves i_ on the first token it did not use. A statement is an optional `name =`
 * followed by one expression, and depth_ counts the brackets and calls open on the current path so
 * that nesting past MAX_NESTING_DEPTH fails with a Limit error.
 */
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "lexer.hpp"
#include "starlark/syntax.hpp"

namespace qv::starlark {

namespace {

using detail::Token;
using detail::TokenKind;

// Only names show their text in messages; literals are named by kind, and the return after the
// switch covers a value outside the enumerators.
std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::Name: return fmt::format("name `{}`", token.text);
        case TokenKind::Int: return "int literal";
        case TokenKind::String: return "string literal";
        case TokenKind::LParen: return "`(`";
        case TokenKind::RParen: return "`)`";
        case TokenKind::LBracket: return "`[`";
        case TokenKind::RBracket: return "`]`";
        case TokenKind::LBrace: return "`{`";
        case TokenKind::RBrace: return "`}`";
        case TokenKind::Comma: return "`,`";
        case TokenKind::Colon: return "`:`";
        case TokenKind::Assign: return "`=`";
        case TokenKind::Semicolon: return "`;`";
        case TokenKind::Newline: return "end of line";
        case TokenKind::End: return "end of file";
    }
    return "token";
}

class Parser {
public:
    Parser(std::shared_ptr<const CodeMap> file, std::vector<Token> tokens)
        : file_(std::move(file)), tokens_(std::move(tokens)) {}

    // After each statement the next token must be `;`, a newline or End, and a `;` may be followed
    // by one newline. So `a; b` and a trailing `a;` both pass, `a b` fails at `b`, and `a;;` fails
    // when the second `;` is read as the start of a statement.
    Result<Module> run() {
        Module module{file_, {}};
        while (peek().kind != TokenKind::End) {
            auto statement = parse_statement();
            if (!statement) return std::unexpected(std::move(statement.error()));
            module.statements.push_back(std::move(*statement));
            const TokenKind next = peek().kind;
            if (next == TokenKind::Semicolon) {
                ++i_;
                if (peek().kind == TokenKind::Newline) ++i_;
            } else if (next == TokenKind::Newline) {
                ++i_;
            } else if (next != TokenKind::End) {
                return unexpected(peek());
            }
        }
        return module;
    }

private:
    // The index is clamped to the last token, which the lexer makes End, so looking past the text
    // keeps yielding End instead of reading out of range.
    const Token& peek(std::size_t ahead = 0) const {
        return tokens_[std::min(i_ + ahead, tokens_.size() - 1)];
    }

    std::unexpected<StarlarkError> error_at(const Token& token, std::string message,
                                            StarlarkError::Kind kind = StarlarkError::Kind::Syntax) const {
        return std::unexpected(StarlarkError(kind, std::move(message), FileSpan{file_, token.span}));
    }
    std::unexpected<StarlarkError> unexpected(const Token& token) const {
        return error_at(token, fmt::format("unexpected {}", describe(token)));
    }

    // The two-token look-ahead decides on assignment before any expression is read. `None = 1` is
    // refused by name, and any other target, such as `f(x) = 1` or `(a) = 1`, is parsed as an
    // expression first and then rejected at the `=`.
    Result<Statement> parse_statement() {
        const Token& first = peek();
        if (first.kind == TokenKind::Name && peek(1).kind == TokenKind::Assign) {
            if (first.text == "None" || first.text == "True" || first.text == "False") {
                return error_at(first, fmt::format("cannot assign to `{}`", first.text));
            }
            std::string target = first.text;
            i_ += 2;
            auto value = parse_expr();
            if (!value) return std::unexpected(std::move(value.error()));
            const Span span{first.span.begin, (*value)->span.end};
            return Statement{std::move(target), std::move(*value), span};
        }
        auto value = parse_expr();
        if (!value) return std::unexpected(std::move(value.error()));
        if (peek().kind == TokenKind::Assign) return error_at(peek(), "only a plain name can be assigned to");
        const Span span = (*value)->span;
        return Statement{std::nullopt, std::move(*value), span};
    }

    template <class Node>
    static ExprPtr make(Node node, Span span) {
        return std::make_unique<const Expr>(Expr{std::move(node), span});
    }

    // Every bracket (list, tuple, dict or parentheses) and every call counts
    // one level; names and literals inside do not.
    Result<void> enter(const Token& at) {
        // depth_ is given back by parse_expr, not here. In `[[1]]` the outer `[` takes depth_ to
        // 1, the inner one to 2, and the `1` adds nothing.
        if (++depth_ > MAX_NESTING_DEPTH) {
            return error_at(at, fmt::format("expression nested more than {} levels deep", MAX_NESTING_DEPTH),
                            StarlarkError::Kind::Limit);
        }
        return {};
    }

    Result<ExprPtr> parse_expr() {
        const std::size_t saved_depth = depth_;
        // A call's span starts where its callee does, parentheses around the
        // callee included.
        const std::uint32_t begin = peek().span.begin;
        auto expr = parse_primary();
        depth_ = saved_depth;  // a bracket is closed once its primary is read
        // Each `(` after a primary calls what came before, so `f(a)(b)` has the callee `f(a)`. The
        // level taken by each call stays until the loop ends, so `f()()()` counts three.
        while (expr && peek().kind == TokenKind::LParen) {
            if (auto r = enter(peek()); !r) return std::unexpected(std::move(r.error()));
            expr = parse_call(std::move(*expr), begin);
        }
        // Restoring here lets sibling items, such as the elements of `[f(), g()]`, each start at
        // the caller's depth.
        depth_ = saved_depth;
        return expr;
    }

    // Entered with i_ on `(`. Once a keyword argument appears, a bare one is an error, and a
    // trailing comma is accepted. A missing `)` shows up as an unexpected token after the last
    // argument, for instance end of file.
    Result<ExprPtr> parse_call(ExprPtr callee, std::uint32_t begin) {
        ++i_;  // (
        Expr::Call call{std::move(callee), {}};
        bool keyword_seen = false;
        while (peek().kind != TokenKind::RParen) {
            Argument argument;
            if (peek().kind == TokenKind::Name && peek(1).kind == TokenKind::Assign) {
                argument.name = peek().text;
                keyword_seen = true;
                i_ += 2;
            } else if (keyword_seen) {
                return error_at(peek(), "positional argument after keyword argument");
            }
            auto value = parse_expr();
            if (!value) return std::unexpected(std::move(value.error()));
            argument.value = std::move(*value);
            call.arguments.push_back(std::move(argument));
            if (peek().kind == TokenKind::Comma) {
                ++i_;
            } else if (peek().kind != TokenKind::RParen) {
                return unexpected(peek());
            }
        }
        // The span starts at `begin` from parse_expr, so `(f)(x)` spans from the first `(` even
        // though the callee node covers only `f`.
        const Span span{begin, peek().span.end};
        ++i_;  // )
        return make(std::move(call), span);
    }

    // Items up to `close`, separated by commas, a trailing comma allowed.
    Result<std::vector<ExprPtr>> parse_items(TokenKind close) {
        // Leaves i_ on `close`; callers take that token's end for their span and then step past
        // it.
        std::vector<ExprPtr> items;
        while (peek().kind != close) {
            auto item = parse_expr();
            if (!item) return std::unexpected(std::move(item.error()));
            items.push_back(std::move(*item));
            if (peek().kind == TokenKind::Comma) {
                ++i_;
            } else if (peek().kind != close) {
                return unexpected(peek());
            }
        }
        return items;
    }

    // Brackets take a nesting level before their contents are read. None, True and False arrive as
    // names and become literals here.
    Result<ExprPtr> parse_primary() {
        const Token& token = peek();
        const Span open = token.span;
        if (token.kind == TokenKind::LBracket || token.kind == TokenKind::LParen || token.kind == TokenKind::LBrace) {
            if (auto r = enter(token); !r) return std::unexpected(std::move(r.error()));
        }
        switch (token.kind) {
            case TokenKind::Int: ++i_; return make(Expr::Literal{Value::integer(token.number)}, open);
            case TokenKind::String: ++i_; return make(Expr::Literal{Value::string(token.text)}, open);
            case TokenKind::Name:
                ++i_;
                if (token.text == "None") return make(Expr::Literal{Value::none()}, open);
                if (token.text == "True") return make(Expr::Literal{Value::boolean(true)}, open);
                if (token.text == "False") return make(Expr::Literal{Value::boolean(false)}, open);
                return make(Expr::Name{token.text}, open);
            case TokenKind::LBracket: {
                ++i_;
                auto items = parse_items(TokenKind::RBracket);
                if (!items) return std::unexpected(std::move(items.error()));
                const Span span{open.begin, peek().span.end};
                ++i_;
                return make(Expr::List{std::move(*items)}, span);
            }
            // `()` is an empty tuple, `(x)` is x itself with x's own span, and a tuple needs a
            // comma after its first item, as in `(x,)`.
            case TokenKind::LParen: {
                ++i_;
                if (peek().kind == TokenKind::RParen) {
                    const Span span{open.begin, peek().span.end};
                    ++i_;
                    return make(Expr::Tuple{}, span);
                }
                auto first = parse_expr();
                if (!first) return first;
                if (peek().kind == TokenKind::RParen) {
                    ++i_;
                    return first;
                }
                if (peek().kind != TokenKind::Comma) return unexpected(peek());
                ++i_;
                auto rest = parse_items(TokenKind::RParen);
                if (!rest) return std::unexpected(std::move(rest.error()));
                std::vector<ExprPtr> items;
                items.push_back(std::move(*first));
                for (auto& item : *rest) items.push_back(std::move(item));
                const Span span{open.begin, peek().span.end};
                ++i_;
                return make(Expr::Tuple{std::move(items)}, span);
            }
            case TokenKind::LBrace: {
                ++i_;
                Expr::Dict dict;
                while (peek().kind != TokenKind::RBrace) {
                    auto key = parse_expr();
                    if (!key) return key;
                    if (peek().kind != TokenKind::Colon) return unexpected(peek());
                    ++i_;
                    auto value = parse_expr();
                    if (!value) return value;
                    dict.entries.emplace_back(std::move(*key), std::move(*value));
                    if (peek().kind == TokenKind::Comma) {
                        ++i_;
                    } else if (peek().kind != TokenKind::RBrace) {
                        return unexpected(peek());
                    }
                }
                const Span span{open.begin, peek().span.end};
                ++i_;
                return make(std::move(dict), span);
            }
            // Any other token where an expression should begin, such as `)`, `,` or end of file,
            // is reported as unexpected.
            default: return unexpected(token);
        }
    }

    std::shared_ptr<const CodeMap> file_;
    std::vector<Token> tokens_;
    // The index of the next unread token; it only moves forward.
    std::size_t i_ = 0;
    // The brackets and calls open on the current parse path, checked against MAX_NESTING_DEPTH by
    // enter().
    std::size_t depth_ = 0;
};

}  // namespace

StarlarkError source_too_long(std::string_view filename, std::uintmax_t size) {
    return StarlarkError(StarlarkError::Kind::Limit, fmt::format("{}: source is {} bytes long, more than the {} accepted",
                                                                 filename, size, MAX_SOURCE_BYTES));
}

// Words the same Limit error when the exact size is not at hand.
StarlarkError source_too_long(std::string_view filename) {
    return StarlarkError(StarlarkError::Kind::Limit,
                         fmt::format("{}: source is more than the {} bytes accepted", filename, MAX_SOURCE_BYTES));
}

// The size check comes before any copy or scan. The CodeMap is built before the UTF-8 check so
// that the error can point into it: ten valid bytes followed by a bad one give the span [10, 11).
Result<Module> parse_module(std::string filename, std::string source) {
    if (source.size() > MAX_SOURCE_BYTES) return std::unexpected(source_too_long(filename, source.size()));
    const std::size_t valid = utf8::valid_prefix_length(source);
    auto file = std::make_shared<const CodeMap>(std::move(filename), std::move(source));
    if (valid != file->source().size()) {
        const auto at = static_cast<std::uint32_t>(valid);
        return std::unexpected(
            StarlarkError(StarlarkError::Kind::Syntax, "source is not valid UTF-8", FileSpan{file, {at, at + 1}}));
    }
    auto tokens = detail::tokenize(file);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return Parser(file, std::move(*tokens)).run();
}

}  // namespace qv::starlark
