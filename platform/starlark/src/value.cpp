/*
 * Builds and compares values whose lists, tuples, dicts and functions live behind shared pointers
 * in repr_ (variant indices 4 to 7), so copies of a Value share one payload. Each container
 * records a Measure of depth and saturating weight at construction, and tuples also cache their
 * hash and hashability; equality uses these as cheap pre-checks. Dict construction rejects
 * unhashable or repeated keys. Comparison carries out equality under an optional step budget, and
 * freeze sets flags in the shared payloads.
 */
#include "starlark/value.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>

#include "starlark/hash.hpp"
#include "starlark/key_index.hpp"

namespace qv::starlark {

namespace {

constexpr std::uint64_t MAX_WEIGHT = std::numeric_limits<std::uint64_t>::max();

// A sum that would pass the maximum sticks at it, so MAX-5 plus 10 gives MAX and a huge shared
// structure cannot wrap to a small weight.
std::uint64_t add_weight(std::uint64_t a, std::uint64_t b) { return a > MAX_WEIGHT - b ? MAX_WEIGHT : a + b; }

// Scrambles the bits of PairHash's combined pointer value.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The container's measure from those of its elements.
void add_element(Measure& measure, const Value& element) {
    // A container is one deeper than its deepest element and weighs 1 plus its elements' weights;
    // scalars have depth 0. For [1, [2]] the inner list gets depth 1 and weight 2, and the outer
    // gets depth 2 and weight 1 + 1 + 2 = 4.
    measure.depth = std::max(measure.depth, element.depth() + 1);
    measure.weight = add_weight(measure.weight, element.weight());
}

Measure container_measure(const std::vector<Value>& items) {
    Measure measure{1, 1};
    for (const Value& item : items) add_element(measure, item);
    return measure;
}

}  // namespace

std::string_view kind_type_name(Kind kind) {
    switch (kind) {
        case Kind::None: return "NoneType";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::String: return "string";
        case Kind::List: return "list";
        case Kind::Tuple: return "tuple";
        case Kind::Dict: return "dict";
        case Kind::Function: return "function";
    }
    return "unknown";
}

Value Value::list(std::vector<Value> items) {
    const Measure measure = container_measure(items);
    return Value(Repr(std::in_place_index<4>, std::make_shared<ListData>(ListData{std::move(items), false, measure})));
}

// The hash covers the kind, the size and each item's hash in order. A single unhashable item makes
// the tuple unhashable, and its stored hash is then 0.
Value Value::tuple(std::vector<Value> items) {
    auto data = std::make_shared<TupleData>();
    data->measure = container_measure(items);
    SipHasher hash(process_hash_key());
    hash.write_u64(static_cast<std::uint64_t>(Kind::Tuple)).write_u64(items.size());
    for (const Value& item : items) {
        if (!item.is_hashable()) data->hashable = false;
        hash.write_u64(item.hash());
    }
    data->hash = data->hashable ? hash.finish() : 0;
    data->items = std::move(items);
    return Value(Repr(std::in_place_index<5>, std::move(data)));
}

// On an unhashable or repeated key the result is a default Value, not a dict. Entries keep their
// given order, and values need not be hashable.
Value Value::dict(std::vector<std::pair<Value, Value>> entries) {
    // Keys sorted by hash: only neighbours with one hash can be equal.
    std::vector<std::pair<std::uint64_t, std::size_t>> hashes;
    hashes.reserve(entries.size());
    Measure measure{1, 1};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value& key = entries[i].first;
        if (!key.is_hashable()) return Value();
        hashes.emplace_back(key.hash(), i);
        add_element(measure, key);
        add_element(measure, entries[i].second);
    }
    std::sort(hashes.begin(), hashes.end());
    // Each key is compared only with later keys of equal hash. Sorted hashes 5, 7, 7, 9 cost a
    // single equals() call, between the two 7s.
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        for (std::size_t j = i + 1; j < hashes.size() && hashes[j].first == hashes[i].first; ++j) {
            if (entries[hashes[i].second].first.equals(entries[hashes[j].second].first)) return Value();
        }
    }
    return Value(
        Repr(std::in_place_index<6>, std::make_shared<DictData>(DictData{std::move(entries), false, measure})));
}

Value Value::function(std::shared_ptr<const NativeFunction> function) {
    return Value(Repr(std::in_place_index<7>, std::move(function)));
}

const std::vector<Value>* Value::as_list() const {
    const auto* list = std::get_if<4>(&repr_);
    return list ? &(*list)->items : nullptr;
}

const std::vector<Value>* Value::as_tuple() const {
    const auto* tuple = std::get_if<5>(&repr_);
    return tuple ? &(*tuple)->items : nullptr;
}

const std::vector<std::pair<Value, Value>>* Value::as_dict() const {
    const auto* dict = std::get_if<6>(&repr_);
    return dict ? &(*dict)->entries : nullptr;
}

const NativeFunction* Value::as_function() const {
    const auto* function = std::get_if<7>(&repr_);
    return function ? function->get() : nullptr;
}

// A hashable value is a scalar or a tuple of hashable items, so it never contains a list, dict or
// function.
bool Value::is_hashable() const {
    switch (kind()) {
        case Kind::None:
        case Kind::Bool:
        case Kind::Int:
        case Kind::String: return true;
        case Kind::Tuple: return std::get<5>(repr_)->hashable;
        default: return false;
    }
}

std::uint64_t Value::hash() const {
    // The kind first, so that values of different kinds (never equal) do not
    // hash alike by their payloads.
    SipHasher hash(process_hash_key());
    hash.write_u64(static_cast<std::uint64_t>(kind()));
    switch (kind()) {
        case Kind::None: return hash.finish();
        case Kind::Bool: return hash.write_u64(*as_bool() ? 1 : 0).finish();
        case Kind::Int: return hash.write_u64(static_cast<std::uint64_t>(*as_int())).finish();
        case Kind::String: return hash.write(*as_string()).finish();
        case Kind::Tuple: return std::get<5>(repr_)->hash;
        // Lists, dicts and functions are never hashable and all hash to 0.
        default: return 0;
    }
}

std::uint32_t Value::depth() const {
    if (const auto* list = std::get_if<4>(&repr_)) return (*list)->measure.depth;
    if (const auto* tuple = std::get_if<5>(&repr_)) return (*tuple)->measure.depth;
    if (const auto* dict = std::get_if<6>(&repr_)) return (*dict)->measure.depth;
    return 0;
}

std::uint64_t Value::weight() const {
    if (const auto* list = std::get_if<4>(&repr_)) return (*list)->measure.weight;
    if (const auto* tuple = std::get_if<5>(&repr_)) return (*tuple)->measure.weight;
    if (const auto* dict = std::get_if<6>(&repr_)) return (*dict)->measure.weight;
    // 15 bytes weigh 1, 16 weigh 2 and 40 weigh 3.
    if (const auto* text = as_string()) return 1 + text->size() / 16;
    return 1;
}

namespace {

// Compares two values by content. Containers already found equal are
// remembered by identity, so a sub-value shared many times on both sides is
// compared once.
class Comparison {
public:
    explicit Comparison(std::uint64_t steps) : steps_(steps) {}

    // Whether the step limit ended the comparison; its answer is then false.
    bool exhausted() const { return exhausted_; }
    std::uint64_t steps_left() const { return steps_; }

    // Every call, on a container or an item alike, costs one step. With no steps left it flags
    // exhaustion and answers false, and that answer makes each enclosing container unequal.
    bool equal(const Value& a, const Value& b) {
        if (steps_ == 0) {
            exhausted_ = true;
            return false;
        }
        --steps_;
        if (a.kind() != b.kind()) return false;
        switch (a.kind()) {
            case Kind::None: return true;
            case Kind::Bool: return *a.as_bool() == *b.as_bool();
            case Kind::Int: return *a.as_int() == *b.as_int();
            case Kind::String: return *a.as_string() == *b.as_string();
            case Kind::Function: return a.as_function() == b.as_function();
            case Kind::List:
            case Kind::Tuple:
            case Kind::Dict: break;
        }
        // The same payload is equal without a walk. Otherwise, differing weight or depth, or
        // differing hashes on two hashable sides, prove inequality, because equal containers
        // measure and hash alike whatever their entry order.
        const void* left = identity(a);
        const void* right = identity(b);
        if (left == right) return true;
        if (a.weight() != b.weight() || a.depth() != b.depth()) return false;
        if (a.is_hashable() && b.is_hashable() && a.hash() != b.hash()) return false;
        // Only pairs found equal are stored, keyed by ordered payload pointers; a walk that ran
        // out of steps returns false and is never stored.
        if (proven_.contains({left, right})) return true;
        bool same = false;
        switch (a.kind()) {
            case Kind::List: same = items_equal(*a.as_list(), *b.as_list()); break;
            case Kind::Tuple: same = items_equal(*a.as_tuple(), *b.as_tuple()); break;
            case Kind::Dict: same = dicts_equal(*a.as_dict(), *b.as_dict()); break;
            default: break;
        }
        if (same) proven_.insert({left, right});
        return same;
    }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<const void*, const void*>& p) const {
            return mix(reinterpret_cast<std::uintptr_t>(p.first) * 31 + reinterpret_cast<std::uintptr_t>(p.second));
        }
    };

    // The shared payload of a container: what two copies of one value share.
    static const void* identity(const Value& value) {
        if (const auto* items = value.as_list()) return items;
        if (const auto* items = value.as_tuple()) return items;
        return value.as_dict();
    }

    bool items_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!equal(a[i], b[i])) return false;
        }
        return true;
    }

    // Same keys (in any order) with equal values; keys are distinct on each side.
    bool dicts_equal(const std::vector<std::pair<Value, Value>>& a, const std::vector<std::pair<Value, Value>>& b) {
        // Equal sizes and distinct keys on each side mean that finding every key of a in b covers
        // all of b. Only b's keys with the same hash are tried, and the callback returns true
        // until a match is set.
        if (a.size() != b.size()) return false;
        KeyIndex keys_of_b(b.size());
        for (std::size_t i = 0; i < b.size(); ++i) keys_of_b.insert(b[i].first.hash(), i);
        for (const auto& [key, value] : a) {
            std::optional<std::size_t> found;
            keys_of_b.for_each_with_hash(key.hash(), [&](std::size_t i) {
                if (equal(key, b[i].first)) found = i;
                return !found;
            });
            if (!found || !equal(value, b[*found].second)) return false;
        }
        return true;
    }

    std::uint64_t steps_;
    bool exhausted_ = false;
    std::unordered_set<std::pair<const void*, const void*>, PairHash> proven_;
};

}  // namespace

bool Value::equals(const Value& other) const {
    return Comparison(std::numeric_limits<std::uint64_t>::max()).equal(*this, other);
}

// steps is read and written back. With 3 steps, two separate lists [1, 2] compare equal using all
// 3 and steps becomes 0; with 2 steps the second item finds none left, so the result is nullopt.
std::optional<bool> Value::equals_within(const Value& other, std::uint64_t& steps) const {
    Comparison comparison(steps);
    const bool same = comparison.equal(*this, other);
    steps = comparison.steps_left();
    if (comparison.exhausted()) return std::nullopt;
    return same;
}

// The flag lives in the shared payload, so every copy sees it, and setting it before the walk
// keeps a payload reached twice from being walked again. Dict keys are hashable and hold no list
// or dict, so only the values are walked.
void Value::freeze() {
    if (auto* list = std::get_if<4>(&repr_)) {
        if ((*list)->frozen) return;
        (*list)->frozen = true;
        for (Value& item : (*list)->items) item.freeze();
    } else if (auto* dict = std::get_if<6>(&repr_)) {
        if ((*dict)->frozen) return;
        (*dict)->frozen = true;
        for (auto& [key, value] : (*dict)->entries) value.freeze();
    } else if (auto* tuple = std::get_if<5>(&repr_)) {
        // The flag only keeps a tuple shared many times from being walked again.
        if ((*tuple)->frozen) return;
        (*tuple)->frozen = true;
        for (Value& item : (*tuple)->items) item.freeze();
    }
}

// Tuples report frozen whatever their flag, as do scalars and functions.
bool Value::is_frozen() const {
    if (const auto* list = std::get_if<4>(&repr_)) return (*list)->frozen;
    if (const auto* dict = std::get_if<6>(&repr_)) return (*dict)->frozen;
    return true;
}

}  // namespace qv::starlark
