#pragma once
// The caller-facing sandbox policy and its JSON form.
//
// A document is an object tagged by its "type" member, or an array whose first
// element is the tag and whose further elements are the variant's fields in
// declaration order. Decoding is strict about the tag (refused as soon as it is
// seen, with its position) and lenient about members that belong to no field
// of the chosen variant (ignored whatever their value).

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absolute_path/absolute_path.hpp"

namespace qv::protocol {

// Network access of an external sandbox.
enum class NetworkAccess {
    Restricted,  // "restricted": no network (the default)
    Enabled,     // "enabled": network allowed
};

struct SandboxPolicy {
    // "danger-full-access": no confinement at all.
    struct DangerFullAccess {
        bool operator==(const DangerFullAccess&) const = default;
    };
    // "read-only": the whole disk readable, nothing writable.
    struct ReadOnly {
        bool network_access = false;
        bool operator==(const ReadOnly&) const = default;
    };
    // "external-sandbox": an outer sandbox of the caller confines the process.
    struct ExternalSandbox {
        NetworkAccess network_access = NetworkAccess::Restricted;
        bool operator==(const ExternalSandbox&) const = default;
    };
    // "workspace-write": readable disk, writable working directory and roots.
    // The field order is that of the array form.
    struct WorkspaceWrite {
        std::vector<AbsolutePathBuf> writable_roots;
        bool network_access = false;
        bool exclude_tmpdir_env_var = false;
        bool exclude_slash_tmp = false;
        bool operator==(const WorkspaceWrite&) const = default;
    };

    std::variant<DangerFullAccess, ReadOnly, ExternalSandbox, WorkspaceWrite> variant;

    bool operator==(const SandboxPolicy&) const = default;
};

// Reads a SandboxPolicy from JSON text. The error is the text shown to users:
// faults found while the document is read end with " at line {} column {}";
// faults in the chosen variant's fields have no position. Relative
// `writable_roots` resolve against the per-thread base directory when one is
// set (ScopedAbsolutePathBase), else they are refused.
std::expected<SandboxPolicy, std::string> sandbox_policy_from_json(std::string_view text);

}  // namespace qv::protocol
