// The tree-walking evaluator of parsed modules.

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "starlark/key_index.hpp"
#include "starlark/syntax.hpp"

namespace qv::starlark {

namespace {

// Walks a module's statement trees with one Evaluator, charging its budget for every value built,
// read or passed so that total work stays bounded; it holds references only and lives for one
// eval_module call.
class ModuleEvaluator {
public:
    ModuleEvaluator(const Module& module, Evaluator& eval) : module_(module), eval_(eval) {}

    // Statements run in source order; when one fails, later statements never run and variables
    // assigned by earlier ones stay set in the evaluator.
    Result<void> run() {
        for (const Statement& statement : module_.statements) {
            auto value = eval_expr(*statement.value);
            if (!value) return std::unexpected(std::move(value.error()));
            // The target is assigned only after its value evaluated without error, so a failed
            // statement leaves the variable's previous value in place; an expression statement's
            // value is dropped.
            if (statement.target) eval_.set_module_variable(*statement.target, std::move(*value));
        }
        return {};
    }

private:
    // Pairs a node's span with the module's code map, so error locations resolve against the
    // source this module was parsed from.
    FileSpan at(const Expr& expr) const { return FileSpan{module_.code_map, expr.span}; }

    std::unexpected<StarlarkError> fail(const Expr& expr, StarlarkError::Kind kind, std::string message) const {
        return std::unexpected(StarlarkError(kind, std::move(message), at(expr)));
    }

    Result<std::vector<Value>> eval_all(const std::vector<ExprPtr>& exprs) {
        std::vector<Value> values;
        values.reserve(exprs.size());
        for (const ExprPtr& expr : exprs) {
            auto value = eval_expr(*expr);
            if (!value) return std::unexpected(std::move(value.error()));
            values.push_back(std::move(*value));
        }
        return values;
    }

    // Dispatches on the node's alternative to the matching eval_node overload below; each returns
    // the value or the first error from its subtree.
    Result<Value> eval_expr(const Expr& expr) {
        return std::visit([&](const auto& node) { return eval_node(expr, node); }, expr.node);
    }

    // Counts work against the evaluation's budget, failing at `expr`.
    Result<void> charge(const Expr& expr, std::uint64_t weight) {
        auto charged = eval_.charge(weight);
        // located keeps an existing location, so an error already placed elsewhere is not moved to
        // this expression.
        if (!charged) return std::unexpected(std::move(charged.error()).located(at(expr)));
        return {};
    }

    // Values are only nested through variables beyond what the parser lets
    // one expression nest; the same limit keeps every value shallow enough
    // to destroy, compare and freeze by recursion.
    Result<Value> shallow(const Expr& expr, Value value) {
        if (value.depth() > MAX_NESTING_DEPTH) {
            return fail(expr, StarlarkError::Kind::Limit,
                        fmt::format("value nested more than {} levels deep", MAX_NESTING_DEPTH));
        }
        return value;
    }

    Result<Value> eval_node(const Expr& expr, const Expr::Literal& node) {
        // A literal costs its weight each time it is evaluated: a 32-byte string literal costs 3,
        // that is 1 plus one per 16 bytes.
        if (auto r = charge(expr, node.value.weight()); !r) return std::unexpected(std::move(r.error()));
        return node.value;
    }

    Result<Value> eval_node(const Expr& expr, const Expr::Name& node) {
        const Value* value = eval_.lookup(node.name);
        if (value == nullptr) {
            return fail(expr, StarlarkError::Kind::Name, fmt::format("variable `{}` not found", node.name));
        }
        // A string is copied; a container is shared.
        if (auto r = charge(expr, value->kind() == Kind::String ? value->weight() : 1); !r) {
            return std::unexpected(std::move(r.error()));
        }
        return *value;
    }

    Result<Value> eval_node(const Expr& expr, const Expr::List& node) {
        auto items = eval_all(node.items);
        if (!items) return std::unexpected(std::move(items.error()));
        // Items were charged as they were evaluated; the list itself then costs 1 plus one per
        // item, so `[1, 2]` costs 2 for its literals and 3 here.
        if (auto r = charge(expr, 1 + items->size()); !r) return std::unexpected(std::move(r.error()));
        return shallow(expr, Value::list(std::move(*items)));
    }

    Result<Value> eval_node(const Expr& expr, const Expr::Tuple& node) {
        auto items = eval_all(node.items);
        if (!items) return std::unexpected(std::move(items.error()));
        if (auto r = charge(expr, 1 + items->size()); !r) return std::unexpected(std::move(r.error()));
        return shallow(expr, Value::tuple(std::move(*items)));
    }

    Result<Value> eval_node(const Expr& expr, const Expr::Dict& node) {
        std::vector<std::pair<Value, Value>> entries;
        entries.reserve(node.entries.size());
        // Indexes entry positions by key hash, so each new key is compared only against earlier
        // keys with the same hash.
        KeyIndex keys(node.entries.size());
        // Whatever happens below, the slots looked at are counted.
        struct CountProbes {
            Evaluator& eval;
            const KeyIndex& keys;
            // The destructor runs on every return from this function, error paths included, so
            // probes made before a failure are still counted.
            ~CountProbes() { eval.count_key_probes(keys.probes()); }
        } count_probes{eval_, keys};
        for (const auto& [key_expr, value_expr] : node.entries) {
            auto key = eval_expr(*key_expr);
            if (!key) return key;
            if (!key->is_hashable()) {
                return fail(*key_expr, StarlarkError::Kind::Type,
                            fmt::format("value of type `{}` cannot be a dict key", key->type_name()));
            }
            const std::uint64_t hash = key->hash();
            // Keys with one hash are compared in full, each value compared
            // charged to the budget. Distinct keys share a 64-bit keyed hash
            // by chance only, so in practice only a repeated key is compared.
            std::optional<StarlarkError> failure;
            bool repeated = false;
            keys.for_each_with_hash(hash, [&](std::size_t position) {
                // The remaining budget is the most this comparison may use; min keeps the
                // subtraction from wrapping when charged() is at the maximum.
                std::uint64_t steps = MAX_EVAL_WEIGHT - std::min(eval_.charged(), MAX_EVAL_WEIGHT);
                const std::uint64_t before = steps;
                const std::optional<bool> same = entries[position].first.equals_within(*key, steps);
                // When equals_within gives up it has used all `before` steps; charging before + 1
                // exceeds what remains, so the budget error is raised instead of treating the keys
                // as different.
                if (auto r = charge(*key_expr, same ? before - steps : before + 1); !r) {
                    failure = std::move(r.error());
                    return false;
                }
                // Reached only when the comparison finished, since a nullopt result always fails
                // the charge above.
                repeated = *same;
                // Returning false stops the scan at the first equal key or at a failure.
                return !repeated;
            });
            if (failure) return std::unexpected(std::move(*failure));
            if (repeated) return fail(*key_expr, StarlarkError::Kind::Syntax, "duplicate dict key");
            // The value is evaluated only after its key is accepted, so a duplicate key's value
            // expression never runs.
            auto value = eval_expr(*value_expr);
            if (!value) return value;
            // entries.size() is the position the entry is about to take, which the equality scan
            // above indexes into.
            keys.insert(hash, entries.size());
            entries.emplace_back(std::move(*key), std::move(*value));
        }
        // Each entry counts twice, key and value, plus 1 for the dict: three entries cost 7.
        if (auto r = charge(expr, 1 + 2 * entries.size()); !r) return std::unexpected(std::move(r.error()));
        return shallow(expr, Value::dict(std::move(entries)));
    }

    Result<Value> eval_node(const Expr& expr, const Expr::Call& node) {
        // The callee is evaluated first, then arguments left to right; an error returns before
        // later arguments run.
        auto callee = eval_expr(*node.callee);
        if (!callee) return callee;
        Arguments args;
        for (const Argument& argument : node.arguments) {
            auto value = eval_expr(*argument.value);
            if (!value) return value;
            if (argument.name) {
                args.named.emplace_back(*argument.name, std::move(*value));
            } else {
                args.positional.push_back(std::move(*value));
            }
        }
        // Evaluator::call checks callability and call depth, charges the argument weights and
        // locates any error at this call expression.
        return eval_.call(*callee, std::move(args), at(expr));
    }

    const Module& module_;
    Evaluator& eval_;
};

}  // namespace

// A fresh walker per call; all state that outlives it is in `eval`.
Result<void> eval_module(const Module& module, Evaluator& eval) { return ModuleEvaluator(module, eval).run(); }

}  // namespace qv::starlark
