// The tree-walking evaluator of parsed modules.

#include <fmt/format.h>

#include "starlark/syntax.hpp"

namespace qv::starlark {

namespace {

class ModuleEvaluator {
public:
    ModuleEvaluator(const Module& module, Evaluator& eval) : module_(module), eval_(eval) {}

    Result<void> run() {
        for (const Statement& statement : module_.statements) {
            auto value = eval_expr(*statement.value);
            if (!value) return std::unexpected(std::move(value.error()));
            if (statement.target) eval_.set_module_variable(*statement.target, std::move(*value));
        }
        return {};
    }

private:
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

    Result<Value> eval_expr(const Expr& expr) {
        return std::visit([&](const auto& node) { return eval_node(expr, node); }, expr.node);
    }

    Result<Value> eval_node(const Expr&, const Expr::Literal& node) { return node.value; }

    Result<Value> eval_node(const Expr& expr, const Expr::Name& node) {
        if (const Value* value = eval_.lookup(node.name)) return *value;
        return fail(expr, StarlarkError::Kind::Name, fmt::format("variable `{}` not found", node.name));
    }

    Result<Value> eval_node(const Expr&, const Expr::List& node) {
        auto items = eval_all(node.items);
        if (!items) return std::unexpected(std::move(items.error()));
        return Value::list(std::move(*items));
    }

    Result<Value> eval_node(const Expr&, const Expr::Tuple& node) {
        auto items = eval_all(node.items);
        if (!items) return std::unexpected(std::move(items.error()));
        return Value::tuple(std::move(*items));
    }

    Result<Value> eval_node(const Expr&, const Expr::Dict& node) {
        std::vector<std::pair<Value, Value>> entries;
        for (const auto& [key_expr, value_expr] : node.entries) {
            auto key = eval_expr(*key_expr);
            if (!key) return key;
            if (!key->is_hashable()) {
                return fail(*key_expr, StarlarkError::Kind::Type,
                            fmt::format("value of type `{}` cannot be a dict key", key->type_name()));
            }
            for (const auto& entry : entries) {
                if (entry.first.equals(*key)) return fail(*key_expr, StarlarkError::Kind::Syntax, "duplicate dict key");
            }
            auto value = eval_expr(*value_expr);
            if (!value) return value;
            entries.emplace_back(std::move(*key), std::move(*value));
        }
        return Value::dict(std::move(entries));
    }

    Result<Value> eval_node(const Expr& expr, const Expr::Call& node) {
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
        return eval_.call(*callee, std::move(args), at(expr));
    }

    const Module& module_;
    Evaluator& eval_;
};

}  // namespace

Result<void> eval_module(const Module& module, Evaluator& eval) { return ModuleEvaluator(module, eval).run(); }

}  // namespace qv::starlark
