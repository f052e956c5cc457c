#pragma once
// The interpreter's values: None, bool, int, string, list, tuple, dict and
// native function. Values are cheap to copy: containers and functions are
// shared, strings are copied.
//
// A container's elements are fixed when it is made (freezing only sets a
// flag), so each container keeps figures about its contents computed then from
// its elements' own: its depth, its weight and, for a tuple, whether it is
// hashable and its hash. Values that share sub-values (`t = (t, t)` repeated)
// therefore cost nothing extra to measure or hash.
//
// Thread-safety: a frozen value (see freeze) is immutable and may be read from
// any thread; an unfrozen list or dict belongs to the evaluation that made it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::starlark {

class NativeFunction;
class Value;

// The kinds of value, one per Starlark type.
enum class Kind {
    None,      // the None value, type "NoneType"
    Bool,      // True or False, type "bool"
    Int,       // a signed 64-bit integer, type "int"
    String,    // a UTF-8 text, type "string"
    List,      // a mutable (until frozen) sequence, type "list"
    Tuple,     // an immutable sequence, type "tuple"
    Dict,      // an insertion-ordered map with hashable keys, type "dict"
    Function,  // a native function, type "function"
};

// The Starlark type name of a kind, e.g. "NoneType" or "string".
std::string_view kind_type_name(Kind kind);

// What a container knows about its contents, fixed when it is made.
struct Measure {
    // Containers nested in each other: 0 for a scalar, 1 for a container of
    // scalars (or an empty one).
    std::uint32_t depth = 0;
    // The size of the value written out as a tree, shared parts counted each
    // time they appear: 1 per value, plus one per 16 bytes of a string;
    // saturates at the maximum. It bounds the work of anything that walks the
    // value, and what a native function can copy out of it.
    std::uint64_t weight = 1;
};

struct ListData {
    std::vector<Value> items;
    bool frozen = false;
    Measure measure;
};

struct TupleData {
    std::vector<Value> items;
    Measure measure;
    bool hashable = true;
    std::uint64_t hash = 0;  // meaningful when hashable
    bool frozen = false;     // the lists inside have been frozen
};

struct DictData {
    std::vector<std::pair<Value, Value>> entries;  // in insertion order, keys distinct
    bool frozen = false;
    Measure measure;
};

class Value {
public:
    // None.
    Value() = default;

    static Value none() { return Value(); }
    static Value boolean(bool value) { return Value(Repr(std::in_place_index<1>, value)); }
    static Value integer(std::int64_t value) { return Value(Repr(std::in_place_index<2>, value)); }
    static Value string(std::string text) { return Value(Repr(std::in_place_index<3>, std::move(text))); }
    static Value list(std::vector<Value> items);
    static Value tuple(std::vector<Value> items);
    // Fails (returns none) only when a key is unhashable or repeated: callers
    // that build dicts from outside input check with is_hashable and equals.
    static Value dict(std::vector<std::pair<Value, Value>> entries);
    static Value function(std::shared_ptr<const NativeFunction> function);

    Kind kind() const { return static_cast<Kind>(repr_.index()); }
    std::string_view type_name() const { return kind_type_name(kind()); }

    bool is_none() const { return kind() == Kind::None; }
    // The payload when the value is of that kind, else nullptr.
    const bool* as_bool() const { return std::get_if<1>(&repr_); }
    const std::int64_t* as_int() const { return std::get_if<2>(&repr_); }
    const std::string* as_string() const { return std::get_if<3>(&repr_); }
    // The elements of a list (mutable or frozen); not of a tuple.
    const std::vector<Value>* as_list() const;
    const std::vector<Value>* as_tuple() const;
    const std::vector<std::pair<Value, Value>>* as_dict() const;
    const NativeFunction* as_function() const;

    // True for None, bool, int, string and tuples of hashable values.
    bool is_hashable() const;
    // For a hashable value: a hash that equal values share. 0 otherwise.
    std::uint64_t hash() const;
    // Starlark equality: by content; functions by identity. Each pair of
    // shared sub-values is compared once, so the time is linear in the
    // values as built, not in their size written out.
    bool equals(const Value& other) const;
    // equals, giving up after `steps` values compared (nullopt then);
    // `steps` is left with what the comparison did not use.
    std::optional<bool> equals_within(const Value& other, std::uint64_t& steps) const;

    // See Measure; a scalar has depth 0 and weight 1 (a string more).
    std::uint32_t depth() const;
    std::uint64_t weight() const;

    // Makes this value and everything reachable from it immutable.
    void freeze();
    bool is_frozen() const;

private:
    using Repr = std::variant<std::monostate, bool, std::int64_t, std::string, std::shared_ptr<ListData>,
                              std::shared_ptr<TupleData>, std::shared_ptr<DictData>,
                              std::shared_ptr<const NativeFunction>>;
    explicit Value(Repr repr) : repr_(std::move(repr)) {}

    // A tuple's items are never changed after construction, except that
    // freezing reaches the lists inside them.
    Repr repr_;
};

}  // namespace qv::starlark
