#pragma once
// Native functions: a name, a parameter specification with signature types,
// and an invoke routine that receives the bound arguments.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "starlark/error.hpp"
#include "starlark/value.hpp"

namespace qv::starlark {

class Evaluator;

// The type a parameter accepts, and how the signature shows it.
enum class ParamType {
    Any,     // any value
    String,  // a string only (None is not a string)
    List,    // a list, mutable or frozen, of any element type; not a tuple
};

std::string_view param_type_name(ParamType type);

// One positional-or-keyword parameter. Optional parameters have no default:
// when not passed they are absent and the function decides.
struct Param {
    std::string_view name;  // static storage
    ParamType type = ParamType::Any;
    bool required = true;
};

// The arguments of a call as written: positional ones in order, then named ones.
struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
};

// One slot per parameter, in declared order; empty when not passed.
using BoundArguments = std::vector<std::optional<Value>>;

class NativeFunction {
public:
    using Invoke = std::function<Result<Value>(Evaluator&, const BoundArguments&)>;

    NativeFunction(std::string name, std::vector<Param> params, Invoke invoke)
        : name_(std::move(name)), params_(std::move(params)), invoke_(std::move(invoke)) {}

    const std::string& name() const { return name_; }
    const std::vector<Param>& params() const { return params_; }

    // E.g. "f(a: string, b?: list) -> None"; optional parameters carry "?".
    std::string signature() const;

    // Binds `args` to the parameters: surplus positional arguments, unknown
    // keywords and a parameter given twice fail first; then, parameter by
    // parameter in declared order, a missing required one or a passed one of
    // the wrong type fails, naming the parameter.
    Result<BoundArguments> bind(Arguments args) const;

    // Binds and invokes. The evaluator is passed on to the invoke routine.
    Result<Value> call(Evaluator& eval, Arguments args) const;

private:
    std::string name_;
    std::vector<Param> params_;
    Invoke invoke_;
};

}  // namespace qv::starlark
