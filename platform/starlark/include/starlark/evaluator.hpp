#pragma once
// One evaluation: the frozen globals it reads, the module's own variables, an
// extra slot for the embedder, and the call stack of native calls in progress.
//
// Thread-safety: an Evaluator belongs to the thread that runs the evaluation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "starlark/codemap.hpp"
#include "starlark/error.hpp"
#include "starlark/function.hpp"
#include "starlark/globals.hpp"
#include "starlark/hash.hpp"
#include "starlark/value.hpp"

namespace qv::starlark {

// Calls deeper than this fail; native functions of this layer never call back,
// so only a faulty embedder could come near it.
inline constexpr std::size_t MAX_CALL_DEPTH = 64;

// The most work one evaluation may do, in value weights (see Measure): every
// value the evaluator builds and every argument passed to a call is charged
// its weight, since a native function may copy all of it. A text written out
// in literals costs at most 1.5 units a byte, so up to MAX_SOURCE_BYTES it
// stays below it unless a native function charges for a result larger than
// its arguments; what else goes beyond comes from reusing values through
// variables, and is refused.
inline constexpr std::uint64_t MAX_EVAL_WEIGHT = std::uint64_t{1} << 21;

// One native call in progress; the span is the call expression when the call
// came from source text.
struct Frame {
    std::string function;
    std::optional<FileSpan> span;
};

class Evaluator {
public:
    explicit Evaluator(std::shared_ptr<const Globals> globals);

    const Globals& globals() const { return *globals_; }

    // The extra slot: an optional reference to an object of the embedder,
    // remembered with its dynamic type. The evaluator never owns it.
    template <class T>
    void set_extra(T& object) {
        extra_ = &object;
        extra_type_ = &typeid(T);
    }
    void clear_extra() {
        extra_ = nullptr;
        extra_type_ = nullptr;
    }
    bool has_extra() const { return extra_ != nullptr; }
    // The object in the slot when it is exactly a T, else nullptr.
    template <class T>
    T* extra_as() const {
        return extra_type_ != nullptr && *extra_type_ == typeid(T) ? static_cast<T*>(extra_) : nullptr;
    }

    // Innermost call last.
    const std::vector<Frame>& call_stack() const { return call_stack_; }

    // A variable of the module being evaluated (not a global).
    const Value* module_variable(std::string_view name) const;
    void set_module_variable(std::string name, Value value);
    // The module variable, else the global, else nullptr.
    const Value* lookup(std::string_view name) const;

    // Calls `callee` with `args`, with a frame for `span` on the stack while
    // it runs, after charging the arguments' weight. A failure without a span
    // of its own gets `span`.
    Result<Value> call(const Value& callee, Arguments args, std::optional<FileSpan> span = std::nullopt);

    // Counts `weight` against MAX_EVAL_WEIGHT; fails with a Limit error (no
    // span) once the evaluation has used more. Native functions whose result
    // is larger than their arguments charge the difference themselves.
    Result<void> charge(std::uint64_t weight);
    // What the evaluation has been charged so far.
    std::uint64_t charged() const { return charged_; }

    // Slots of the key indexes of dict literals looked at (see KeyIndex):
    // about three per key, whichever keys a file writes. A measure of work for
    // tests and benchmarks; nothing is charged for it.
    std::uint64_t key_probes() const { return key_probes_; }
    void count_key_probes(std::uint64_t probes) { key_probes_ += probes; }

private:
    std::shared_ptr<const Globals> globals_;
    // Keyed: a file picks its variable names.
    std::unordered_map<std::string, Value, TextHash, std::equal_to<>> module_;
    std::uint64_t charged_ = 0;
    std::uint64_t key_probes_ = 0;
    void* extra_ = nullptr;
    const std::type_info* extra_type_ = nullptr;
    std::vector<Frame> call_stack_;
};

}  // namespace qv::starlark
