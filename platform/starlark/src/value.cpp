#include "starlark/value.hpp"

namespace qv::starlark {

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
    return Value(Repr(std::in_place_index<4>, std::make_shared<ListData>(ListData{std::move(items)})));
}

Value Value::tuple(std::vector<Value> items) {
    return Value(Repr(std::in_place_index<5>, std::make_shared<std::vector<Value>>(std::move(items))));
}

Value Value::dict(std::vector<std::pair<Value, Value>> entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].first.is_hashable()) return Value();
        for (std::size_t j = 0; j < i; ++j) {
            if (entries[j].first.equals(entries[i].first)) return Value();
        }
    }
    return Value(Repr(std::in_place_index<6>, std::make_shared<DictData>(DictData{std::move(entries)})));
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
    return tuple ? tuple->get() : nullptr;
}

const std::vector<std::pair<Value, Value>>* Value::as_dict() const {
    const auto* dict = std::get_if<6>(&repr_);
    return dict ? &(*dict)->entries : nullptr;
}

const NativeFunction* Value::as_function() const {
    const auto* function = std::get_if<7>(&repr_);
    return function ? function->get() : nullptr;
}

bool Value::is_hashable() const {
    switch (kind()) {
        case Kind::None:
        case Kind::Bool:
        case Kind::Int:
        case Kind::String: return true;
        case Kind::Tuple:
            for (const Value& item : *as_tuple()) {
                if (!item.is_hashable()) return false;
            }
            return true;
        default: return false;
    }
}

namespace {

bool items_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].equals(b[i])) return false;
    }
    return true;
}

}  // namespace

bool Value::equals(const Value& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::None: return true;
        case Kind::Bool: return *as_bool() == *other.as_bool();
        case Kind::Int: return *as_int() == *other.as_int();
        case Kind::String: return *as_string() == *other.as_string();
        case Kind::List: return items_equal(*as_list(), *other.as_list());
        case Kind::Tuple: return items_equal(*as_tuple(), *other.as_tuple());
        case Kind::Dict: {
            const auto& a = *as_dict();
            const auto& b = *other.as_dict();
            if (a.size() != b.size()) return false;
            for (const auto& [key, value] : a) {
                bool found = false;
                for (const auto& [other_key, other_value] : b) {
                    if (key.equals(other_key)) {
                        found = value.equals(other_value);
                        break;
                    }
                }
                if (!found) return false;
            }
            return true;
        }
        case Kind::Function: return as_function() == other.as_function();
    }
    return false;
}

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
        for (Value& item : **tuple) item.freeze();
    }
}

bool Value::is_frozen() const {
    if (const auto* list = std::get_if<4>(&repr_)) return (*list)->frozen;
    if (const auto* dict = std::get_if<6>(&repr_)) return (*dict)->frozen;
    return true;
}

}  // namespace qv::starlark
