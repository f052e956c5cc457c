#pragma once
// The policy-file builtins prefix_rule, network_rule and host_executable, and
// the PolicyBuilder they add to.
//
// The builtins are registered with the Starlark layer's registry of static
// values under POLICY_BUILTINS_STATICS_NAME by a static initialiser; the
// library must be linked whole (see CMakeLists.txt) for that to survive.
//
// An embedder creates a PolicyBuilderCell, puts it into the evaluator's extra
// slot (`eval.set_extra(cell)`), evaluates the policy text with the builtins
// as globals, and reads the builder afterwards. The builtins stop the process
// when the slot is empty, holds anything else, or the cell is borrowed: that
// is a faulty embedder, never a faulty policy.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "execpolicy/error.hpp"
#include "execpolicy/rule.hpp"
#include "starlark/evaluator.hpp"
#include "starlark/globals.hpp"
#include "starlark/hash.hpp"
#include "starlark/value.hpp"

namespace qv::execpolicy {

inline constexpr std::string_view POLICY_BUILTINS_STATICS_NAME = "lumex_execpolicy::parser::POLICY_BUILTINS_STATICS";

// One example command: its words in order, never empty. Immutable and
// shared: an example text given to many calls is split once.
using Example = std::shared_ptr<const std::vector<std::string>>;

// A `prefix_rule` call's examples and location, kept for a later check of
// the call's rules against them.
struct PendingExampleValidation {
    std::vector<RuleRef> rules;  // in alternative order
    std::vector<Example> match_examples;
    std::vector<Example> not_match_examples;
    std::optional<ErrorLocation> location;  // lines and columns from 1
};

// The example texts that the calls of one evaluation have split, each with
// its words, so that a text given to many calls is split once and its words
// are held once. An ordered map, not a hash table: no set of crafted texts
// makes a lookup slow. Distinct texts come from distinct string literals, so
// for a policy text it holds no more text than the source.
class ExampleTexts {
public:
    // The words of `text` from an earlier split, or null.
    Example find(std::string_view text) const;
    void add(std::string_view text, Example words);

private:
    std::map<std::string, Example, std::less<>> words_;
};

struct PolicyBuilder {
    std::vector<NetworkRule> network_rules;  // in call order
    std::vector<PendingExampleValidation> pending_example_validations;  // one per prefix_rule call
    // Keyed by names that the policy file chose, so hashed with a random key.
    std::unordered_map<std::string, std::vector<RuleRef>, starlark::TextHash, std::equal_to<>> rules_by_program;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<AbsolutePathBuf>>, starlark::TextHash,
                       std::equal_to<>>
        host_executables_by_name;
};

// Owns a PolicyBuilder and lends it out once at a time. Not thread-safe: one
// evaluation, one thread.
class PolicyBuilderCell {
public:
    class Borrow {
    public:
        explicit Borrow(PolicyBuilderCell& cell) : cell_(&cell) {}
        Borrow(Borrow&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        Borrow& operator=(Borrow&&) = delete;
        ~Borrow() {
            if (cell_) cell_->borrowed_ = false;
        }
        PolicyBuilder& operator*() const { return cell_->builder_; }
        PolicyBuilder* operator->() const { return &cell_->builder_; }

    private:
        PolicyBuilderCell* cell_;
    };

    PolicyBuilderCell() = default;
    explicit PolicyBuilderCell(PolicyBuilder builder) : builder_(std::move(builder)) {}
    PolicyBuilderCell(const PolicyBuilderCell&) = delete;
    PolicyBuilderCell& operator=(const PolicyBuilderCell&) = delete;

    // The exclusive borrow; a second one while the first lives stops the process.
    Borrow borrow_mut();
    bool is_borrowed() const { return borrowed_; }
    // What the builtins declared, for the embedder once the evaluation is over.
    const PolicyBuilder& builder() const { return builder_; }
    // The builtins' memory of example texts across the calls of the
    // evaluation; beside the builder, as it declares nothing.
    ExampleTexts& example_texts() { return example_texts_; }

private:
    PolicyBuilder builder_;
    bool borrowed_ = false;
    ExampleTexts example_texts_;
};

// The one frozen set of the three builtins, built on first request.
const std::shared_ptr<const starlark::Globals>& policy_builtins();

// The builder in the evaluator's extra slot, borrowed for the rest of the call.
PolicyBuilderCell::Borrow policy_builder(starlark::Evaluator& eval);

// The examples of a `match` or `not_match` list, or the first InvalidExample.
// A text found in `texts` takes the words split before; one split now is
// added to it.
Result<std::vector<Example>> parse_examples(const std::vector<starlark::Value>& values, ExampleTexts* texts = nullptr);

}  // namespace qv::execpolicy
