/*
 * Parses a sandbox policy from JSON text in two phases. The first walks the document with the
 * streaming reader, finds the `type` tag and keeps every other field as an unconverted value. The
 * second converts those values into the chosen variant's struct. The tag may sit anywhere among an
 * object's members, or first in an array, in which case the remaining elements are taken by
 * position. Phase one errors carry the reader's position, while phase two errors are plain texts.
 * Each variant has a table that binds JSON names to reading functions, and one generic routine
 * applies any such table to the held fields.
 */
#include "protocol/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "protocol/json_reader.hpp"

namespace qv::protocol {

namespace {

using json::ReadError;
using json::Reader;
using json::Value;

// The enumerator order must match VARIANT_NAMES, because read_tag turns the index of a matched
// name straight into a Variant.
enum class Variant { DangerFullAccess, ReadOnly, ExternalSandbox, WorkspaceWrite };

// Tag values in variant order; error texts list them in this order too.
constexpr std::array<std::string_view, 4> VARIANT_NAMES = {
    "danger-full-access",
    "read-only",
    "external-sandbox",
    "workspace-write",
};

// Builds the common type error text from the reader's description of the value; for example, a
// boolean true read where "a boolean" was wanted by a sequence field gives "invalid type: boolean
// `true`, expected a sequence".
std::string invalid_type(const Value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(value), expected);
}

// Reads the tag value where the reader stands. Strings are checked right away,
// so an unknown variant is refused before the rest of the document is read.
// Containers are refused at their first byte, unread.
json::ReadResult<Variant> read_tag(Reader& reader) {
    std::optional<char> next = reader.peek();
    if (!next) return std::unexpected(reader.error_here("EOF while parsing a value"));
    if (*next == '{') return std::unexpected(reader.error_here("invalid type: map, expected variant identifier"));
    if (*next == '[') return std::unexpected(reader.error_here("invalid type: sequence, expected variant identifier"));
    if (*next == '"') {
        json::ReadResult<std::string> name = reader.read_string();
        if (!name) return std::unexpected(std::move(name).error());
        for (std::size_t i = 0; i < VARIANT_NAMES.size(); ++i) {
            if (*name == VARIANT_NAMES[i]) return static_cast<Variant>(i);
        }
        // The message lists all four names in VARIANT_NAMES order, joined so that every name sits
        // in its own backticks.
        return std::unexpected(reader.error_here(
            fmt::format("unknown variant `{}`, expected one of `{}`", *name, fmt::join(VARIANT_NAMES, "`, `"))));
    }
    // Any other scalar is read in full so that the message can describe it, and a malformed one
    // reports the reader's own syntax error instead.
    json::ReadResult<Value> value = reader.read_value();
    if (!value) return std::unexpected(std::move(value).error());
    return std::unexpected(reader.error_here(invalid_type(*value, "variant identifier")));
}

// What phase one hands to phase two: the variant and its not yet converted
// fields, either as members (object form) or as positional elements.
struct TaggedDocument {
    // Only meaningful once a tag was read; a document without a tag never reaches phase two, so
    // this default is never used as a real choice.
    Variant variant = Variant::DangerFullAccess;
    // True for the array form, where only elements is filled; otherwise only members is filled.
    bool positional = false;
    // Non-tag members in document order, with repeats kept; read_fields later refuses repeats of
    // the fields it knows.
    std::vector<Value::Member> members;
    std::vector<Value> elements;
};

// Runs phase one over the whole text and ends with finish, so anything after the value is an
// error. For example, {"network_access":true,"type":"read-only"} yields ReadOnly with one held
// member, and ["workspace-write",[],true] yields WorkspaceWrite with two positional elements.
json::ReadResult<TaggedDocument> read_tagged_document(std::string_view text) {
    Reader reader(text);
    TaggedDocument document;
    std::optional<char> first = reader.peek();
    if (!first) return std::unexpected(reader.error_here("EOF while parsing a value"));

    if (*first == '{') {
        if (auto opened = reader.begin_object(); !opened) return std::unexpected(std::move(opened).error());
        // Stays empty until a `type` member is seen, which may come at any place among the
        // members.
        std::optional<Variant> tag;
        while (true) {
            json::ReadResult<std::optional<std::string>> key = reader.next_key();
            if (!key) return std::unexpected(std::move(key).error());
            if (!*key) break;
            if (**key == "type") {
                // A second `type` is refused before its value is read, so a bad second value
                // cannot hide the duplicate error.
                if (tag) {
                    reader.peek();  // the position stands after the blanks behind the key
                    return std::unexpected(reader.error_here("duplicate field `type`"));
                }
                if (auto colon = reader.read_colon(); !colon) return std::unexpected(std::move(colon).error());
                json::ReadResult<Variant> variant = read_tag(reader);
                if (!variant) return std::unexpected(std::move(variant).error());
                tag = *variant;
                continue;
            }
            // Every other member is read as a tree and kept unconverted, including keys that no
            // variant knows.
            if (auto colon = reader.read_colon(); !colon) return std::unexpected(std::move(colon).error());
            json::ReadResult<Value> value = reader.read_value();
            if (!value) return std::unexpected(std::move(value).error());
            document.members.emplace_back(std::move(**key), std::move(*value));
        }
        // Checked only after the whole object was read, so a syntax error later in the object is
        // reported first.
        if (!tag) return std::unexpected(reader.error_here("missing field `type`"));
        document.variant = *tag;
    } else if (*first == '[') {
        if (auto opened = reader.begin_array(); !opened) return std::unexpected(std::move(opened).error());
        // The first element must exist and is the tag, so an empty array is reported as missing
        // its `type`.
        json::ReadResult<bool> has_tag = reader.next_element();
        if (!has_tag) return std::unexpected(std::move(has_tag).error());
        if (!*has_tag) return std::unexpected(reader.error_here("missing field `type`"));
        json::ReadResult<Variant> variant = read_tag(reader);
        if (!variant) return std::unexpected(std::move(variant).error());
        document.variant = *variant;
        document.positional = true;
        while (true) {
            json::ReadResult<bool> more = reader.next_element();
            if (!more) return std::unexpected(std::move(more).error());
            if (!*more) break;
            json::ReadResult<Value> value = reader.read_value();
            if (!value) return std::unexpected(std::move(value).error());
            document.elements.push_back(std::move(*value));
        }
    } else {
        // The value is neither an object nor an array; it is read only so that the error can
        // describe it.
        json::ReadResult<Value> value = reader.read_value();
        if (!value) return std::unexpected(std::move(value).error());
        return std::unexpected(reader.error_here(invalid_type(*value, "internally tagged enum SandboxPolicy")));
    }

    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end).error());
    return document;
}

using FieldResult = std::expected<void, std::string>;

// Accepts only a JSON boolean; numbers such as 0 or 1 are type errors.
FieldResult read_bool(const Value& value, bool& out) {
    if (value.kind != Value::Kind::Boolean) return std::unexpected(invalid_type(value, "a boolean"));
    out = value.boolean;
    return {};
}

// Matching is exact and case-sensitive, and out is left unchanged when the name is unknown.
FieldResult read_network_access_name(std::string_view name, NetworkAccess& out) {
    if (name == "restricted") out = NetworkAccess::Restricted;
    else if (name == "enabled") out = NetworkAccess::Enabled;
    else return std::unexpected(fmt::format("unknown variant `{}`, expected `restricted` or `enabled`", name));
    return {};
}

// A plain word, or a map of one member whose key is the word and whose value
// is null or an empty object.
FieldResult read_network_access(const Value& value, NetworkAccess& out) {
    if (value.kind == Value::Kind::String) return read_network_access_name(value.string, out);
    if (value.kind == Value::Kind::Object) {
        // A map with no members, or with two or more, is refused whatever its keys are.
        if (value.members.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
        const auto& [name, payload] = value.members.front();
        // The key is checked before the payload, so {"other":1} reports an unknown variant rather
        // than a bad payload.
        if (auto named = read_network_access_name(name, out); !named) return named;
        // Both null and {} count as the unit payload, so {"enabled":null} and {"enabled":{}} each
        // read as Enabled.
        const bool unit = payload.kind == Value::Kind::Null ||
                          (payload.kind == Value::Kind::Object && payload.members.empty());
        if (!unit) return std::unexpected(invalid_type(payload, "unit"));
        return {};
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

// Collects the roots in a local vector and assigns out only after every item has converted. Each
// item must be a string that absolute_path_from_json_string accepts.
FieldResult read_writable_roots(const Value& value, std::vector<AbsolutePathBuf>& out) {
    if (value.kind != Value::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<AbsolutePathBuf> roots;
    roots.reserve(value.items.size());
    for (const Value& item : value.items) {
        if (item.kind != Value::Kind::String) return std::unexpected(invalid_type(item, ABSOLUTE_PATH_JSON_EXPECTED));
        std::expected<AbsolutePathBuf, std::string> root = absolute_path_from_json_string(item.string);
        if (!root) return std::unexpected(std::move(root).error());
        // No file has a name with a NUL in it. Such a root would be no path
        // at all (the text before the NUL is another one), and the profile
        // would leave it out without a word to the caller who asked for it.
        if (item.string.find('\0') != std::string::npos) {
            // This test runs after the path conversion, so an item that fails both reports the
            // conversion error.
            return std::unexpected(fmt::format("invalid value: {}, expected a `writable_roots` path without NUL bytes",
                                               json::describe(item)));
        }
        roots.push_back(std::move(*root));
    }
    out = std::move(roots);
    return {};
}

// One field of a variant: its JSON name and how its value is read into the
// variant's struct.
template <class T>
struct Field {
    // Compared exactly against member keys in the object form; the positional form ignores it and
    // picks the field by array index.
    std::string_view name;
    // A plain function pointer, so the tables below must use lambdas without captures.
    FieldResult (*read)(const Value&, T&);
};

// Chooses singular or plural wording for the length error: 1 gives "1 element in sequence" and 4
// gives "4 elements in sequence".
std::string elements_expectation(std::size_t count) {
    return count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", count);
}

// Converts the held fields of one variant. Members are taken in document order
// and the first fault ends the conversion; a repeated field is refused at its
// second occurrence. Unknown members are ignored.
template <class T, std::size_t N>
std::expected<T, std::string> read_fields(const TaggedDocument& document, const std::array<Field<T>, N>& fields) {
    // In both forms, fields that are absent from the document keep T's value-initialized defaults.
    T out{};
    if (document.positional) {
        // Elements map to fields by index, so table order is the positional order; a short array
        // leaves the later fields at their defaults.
        const std::size_t used = std::min(N, document.elements.size());
        for (std::size_t i = 0; i < used; ++i) {
            if (auto read = fields[i].read(document.elements[i], out); !read) return std::unexpected(read.error());
        }
        // Checked after the fields are read, so a bad element among the first N is reported ahead
        // of the length. For example, five elements for WorkspaceWrite give "invalid length 5,
        // expected 4 elements in sequence".
        if (document.elements.size() > N) {
            return std::unexpected(
                fmt::format("invalid length {}, expected {}", document.elements.size(), elements_expectation(N)));
        }
        return out;
    }
    // One flag per table entry records which fields were already read, for the duplicate check.
    std::array<bool, N> seen{};
    for (const auto& [key, value] : document.members) {
        // A linear search over the table; a key that matches no name falls through and is ignored.
        for (std::size_t i = 0; i < N; ++i) {
            if (key != fields[i].name) continue;
            if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
            seen[i] = true;
            if (auto read = fields[i].read(value, out); !read) return std::unexpected(read.error());
            break;
        }
    }
    return out;
}

// Lifts a variant struct into SandboxPolicy and passes an error text through unchanged.
template <class T>
std::expected<SandboxPolicy, std::string> wrap(std::expected<T, std::string> variant) {
    if (!variant) return std::unexpected(std::move(variant).error());
    return SandboxPolicy{std::move(*variant)};
}

std::expected<SandboxPolicy, std::string> read_variant(const TaggedDocument& document) {
    using P = SandboxPolicy;
    switch (document.variant) {
        case Variant::DangerFullAccess:
            // This variant has no fields, so object members are all ignored, while any positional
            // element fails with "invalid length 1, expected 0 elements in sequence".
            return wrap(read_fields<P::DangerFullAccess, 0>(document, {}));
        case Variant::ReadOnly:
            return wrap(read_fields<P::ReadOnly, 1>(document, {{
                {"network_access", [](const Value& v, P::ReadOnly& o) { return read_bool(v, o.network_access); }},
            }}));
        // Unlike ReadOnly and WorkspaceWrite, which take a boolean network_access, this variant
        // takes the NetworkAccess word or the one-member map form.
        case Variant::ExternalSandbox:
            return wrap(read_fields<P::ExternalSandbox, 1>(document, {{
                {"network_access",
                 [](const Value& v, P::ExternalSandbox& o) { return read_network_access(v, o.network_access); }},
            }}));
        case Variant::WorkspaceWrite:
            // The table order fixes the positional order: writable_roots, network_access,
            // exclude_tmpdir_env_var, exclude_slash_tmp.
            return wrap(read_fields<P::WorkspaceWrite, 4>(document, {{
                {"writable_roots",
                 [](const Value& v, P::WorkspaceWrite& o) { return read_writable_roots(v, o.writable_roots); }},
                {"network_access",
                 [](const Value& v, P::WorkspaceWrite& o) { return read_bool(v, o.network_access); }},
                {"exclude_tmpdir_env_var",
                 [](const Value& v, P::WorkspaceWrite& o) { return read_bool(v, o.exclude_tmpdir_env_var); }},
                {"exclude_slash_tmp",
                 [](const Value& v, P::WorkspaceWrite& o) { return read_bool(v, o.exclude_slash_tmp); }},
            }}));
    }
    return std::unexpected("unknown sandbox policy variant");
}

}  // namespace

// Phase one errors are turned into text, including the reader's position, before phase two
// converts the held fields.
std::expected<SandboxPolicy, std::string> sandbox_policy_from_json(std::string_view text) {
    json::ReadResult<TaggedDocument> document = read_tagged_document(text);
    if (!document) return std::unexpected(document.error().to_string());
    return read_variant(*document);
}

}  // namespace qv::protocol
