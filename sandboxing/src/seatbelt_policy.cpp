// The questions the builder asks of a file-system policy.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "protocol/permissions.hpp"
#include "sandboxing/seatbelt.hpp"

namespace qv::sandboxing {
namespace {

using protocol::FileSystemAccessMode;
using protocol::FileSystemSandboxKind;
using protocol::FileSystemSandboxPolicy;
using protocol::FileSystemSpecialPath;

// True when some entry names the special path whose variant is Special and grants it any access
// other than None; an entry that names it with None does not count.
template <class Special>
bool has_special_entry_with_access(const FileSystemSandboxPolicy& policy) {
    return std::ranges::any_of(policy.entries, [](const protocol::FileSystemSandboxEntry& entry) {
        const FileSystemSpecialPath* special = entry.path.as_special();
        return special && std::holds_alternative<Special>(special->value) &&
               entry.access != FileSystemAccessMode::None;
    });
}

// Any kind other than Restricted counts as unrestricted. A Restricted policy counts only when no
// entry anywhere has access None and the root special path is granted. For example, a Restricted
// policy that reads the root but denies one directory gives false, so the caller must list
// readable roots explicitly.
bool reads_unrestricted(const FileSystemSandboxPolicy& policy) {
    if (policy.kind != FileSystemSandboxKind::Restricted) return true;
    const bool any_denial = std::ranges::any_of(policy.entries, [](const protocol::FileSystemSandboxEntry& entry) {
        return entry.access == FileSystemAccessMode::None;
    });
    return !any_denial && has_special_entry_with_access<FileSystemSpecialPath::Root>(policy);
}

}  // namespace

namespace {

// `access` is built on first use, for the policy and `cwd`: usually every
// name is protected already and no question is asked.
std::vector<std::string> protected_metadata_names(const FileSystemSandboxPolicy& policy, std::string_view cwd,
                                                  std::optional<protocol::FileSystemAccessIndex>& access,
                                                  const protocol::WritableRoot& writable_root) {
    // Starts from the names the writable root already protects. A default name is added only when
    // it is missing and the policy does not let the path root/name be written, so the root's own
    // names keep their order and the defaults follow in list order.
    std::vector<std::string> names = writable_root.protected_metadata_names;
    for (std::string_view name : protocol::DEFAULT_METADATA_DIRECTORY_NAMES) {
        if (std::ranges::find(names, name) != names.end()) continue;
        // The index is built only when a default name actually needs checking, and because it is
        // passed by reference it is reused by later calls in the same loop.
        if (!access) access.emplace(policy, cwd);
        const AbsolutePathBuf path = writable_root.root.join(name);
        // An explicit write grant covering root/name leaves that name unprotected.
        if (!access->can_write_path(path.as_bytes())) names.emplace_back(name);
    }
    return names;
}

}  // namespace

// Builds a fresh index on each call; seatbelt_policy_view instead shares one index across all of
// its roots.
std::vector<std::string> protected_metadata_names_for_writable_root(const FileSystemSandboxPolicy& policy,
                                                                    const protocol::WritableRoot& writable_root,
                                                                    std::string_view cwd) {
    std::optional<protocol::FileSystemAccessIndex> access;
    return protected_metadata_names(policy, cwd, access, writable_root);
}

// Gathers everything the profile assembly reads from the policy, with every relative entry
// resolved against cwd.
SeatbeltPolicyView seatbelt_policy_view(const FileSystemSandboxPolicy& policy, std::string_view cwd) {
    SeatbeltPolicyView view;
    view.unreadable_roots = policy.get_unreadable_roots_with_cwd(cwd);
    std::vector<protocol::WritableRoot> writable =
        policy.get_writable_roots_with_cwd_impl(cwd, protocol::WritableRootPathResolution::TopLevelAlias);
    view.full_disk_write_access = policy.has_full_disk_write_access();
    view.reads_unrestricted = reads_unrestricted(policy);
    // readable_roots stays empty when reads are unrestricted, since no per-root rules are needed
    // then.
    if (!view.reads_unrestricted) view.readable_roots = policy.get_readable_roots_with_cwd(cwd);
    view.unreadable_globs = policy.get_unreadable_globs_with_cwd(cwd);
    // Platform defaults are enabled only for restricted reads that grant the Minimal special path
    // some access.
    view.platform_defaults = policy.kind == FileSystemSandboxKind::Restricted && !view.reads_unrestricted &&
                             has_special_entry_with_access<FileSystemSpecialPath::Minimal>(policy);
    view.writable_roots.reserve(writable.size());
    // One index for every root: each lookup then costs a walk over the path's
    // ancestors instead of resolving the whole policy again.
    std::optional<protocol::FileSystemAccessIndex> access;
    for (protocol::WritableRoot& root : writable) {
        std::vector<std::string> names = protected_metadata_names(policy, cwd, access, root);
        // The names must be computed before root.root is moved out, because
        // protected_metadata_names joins names onto that path.
        view.writable_roots.push_back({std::move(root.root), std::move(root.read_only_subpaths), std::move(names)});
    }
    return view;
}

std::expected<std::vector<std::string>, std::string> create_seatbelt_command_args_with_profile(
    CreateSeatbeltCommandArgsParams params, bool omit_applications_and_tmp) {
    // A null policy is treated as a programming error and ends the process instead of becoming an
    // error result.
    if (params.file_system_sandbox_policy == nullptr) {
        std::fputs("create_seatbelt_command_args: no file-system policy given\n", stderr);
        std::abort();
    }
    // The view is built before params is moved, because it reads both the policy pointer and cwd
    // from params.
    SeatbeltPolicyView view = seatbelt_policy_view(*params.file_system_sandbox_policy, params.cwd);
    return assemble_seatbelt_command_args(std::move(view), std::move(params), omit_applications_and_tmp);
}

std::expected<std::vector<std::string>, std::string> create_seatbelt_command_args(
    CreateSeatbeltCommandArgsParams params) {
    // Passing false keeps the Applications and temporary-directory part in the profile.
    return create_seatbelt_command_args_with_profile(std::move(params), false);
}

}  // namespace qv::sandboxing
