#pragma once
// The file-access sections of a Seatbelt profile: readable and writable roots
// rendered as allow rules over "-D" parameters, with their exclusions, the
// metadata names kept read-only under writable roots, and the path
// normalisation that makes a rule match what the kernel sees (real paths, top-
// level aliases such as /var and /tmp replaced by their targets).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"

namespace qv::sandboxing {

// One "-D" parameter: the profile names it in a (param "NAME") term; the path
// travels on the command line.
struct SeatbeltParam {
    std::string name;
    AbsolutePathBuf path;

    bool operator==(const SeatbeltParam&) const = default;
};

// "-DNAME=VALUE" with the path's bytes as UTF-8, invalid sequences replaced.
std::string seatbelt_param_arg(const SeatbeltParam& param);

// A parameter whose path the profile uses to deny something must reach
// sandbox-exec byte for byte: a lossy conversion would deny a different path
// and leave the real one open. Fails for paths that are not valid UTF-8 or
// hold a NUL byte.
std::expected<void, std::string> require_exact_param_value(const SeatbeltParam& param);

// One allowance of a section.
struct SeatbeltAccessRoot {
    AbsolutePathBuf root;
    std::vector<AbsolutePathBuf> excluded_subpaths;
    std::vector<std::string> protected_metadata_names;
};

enum class SeatbeltAccess {
    Read,   // file-read*, parameters READABLE_ROOT_*
    Write,  // file-write*, parameters WRITABLE_ROOT_*
};

struct SeatbeltSection {
    std::string text;
    std::vector<SeatbeltParam> params;
};

// The real path of an absolute path, or its lexical form when it cannot be
// resolved. None for empty and relative paths.
std::optional<AbsolutePathBuf> normalize_path_for_sandbox(std::string_view path);

// Replaces a symlinked top-level directory (/var -> /private/var) by its real
// path; any other path comes back unchanged.
std::expected<AbsolutePathBuf, std::string> normalize_top_level_alias_for_sandbox(AbsolutePathBuf path);

// One allowance borrowed from its owner for the length of one call.
struct SeatbeltAccessRootView {
    const AbsolutePathBuf* root = nullptr;
    std::span<const AbsolutePathBuf> excluded_subpaths;
    std::span<const std::string> protected_metadata_names;
};

// Renders one section. Writable roots that pass through a symlink below the
// top level are refused, since Seatbelt matches resolved paths and the rule
// would silently grant nothing (or something else).
std::expected<SeatbeltSection, std::string> build_seatbelt_access_policy(SeatbeltAccess access,
                                                                         std::vector<SeatbeltAccessRoot> roots);

// The same over borrowed allowances.
std::expected<SeatbeltSection, std::string> build_seatbelt_access_section(
    SeatbeltAccess access, std::span<const SeatbeltAccessRootView> roots);

// What one protected_ancestors call looked at.
struct ProtectedAncestorsWork {
    // Ancestors looked up while walking up from the read-only sub-paths. At
    // most one more than the ancestors each walk adds or moves to a higher
    // root: the walks stop where an earlier one already went.
    std::size_t lookups = 0;
};

// The directories that lead from a writable root down to one of its read-only
// sub-paths (the root included), in path order: unlinking any of them would
// move the read-only path aside. `work`, when given, counts the walk.
std::vector<AbsolutePathBuf> protected_ancestors(
    const std::vector<std::pair<AbsolutePathBuf, std::vector<AbsolutePathBuf>>>& writable_roots,
    ProtectedAncestorsWork* work = nullptr);

// The same for writable roots borrowed with their read-only sub-paths as
// exclusions.
std::vector<AbsolutePathBuf> protected_ancestors(std::span<const SeatbeltAccessRootView> writable_roots,
                                                 ProtectedAncestorsWork* work = nullptr);

// PROTECTED_ANCESTOR_i parameters for the ancestors, in order.
std::expected<std::vector<SeatbeltParam>, std::string> protected_ancestor_params(
    const std::vector<AbsolutePathBuf>& ancestors);

// The directory-unlink denial of one protected ancestor parameter.
std::string protected_ancestor_rule(std::string_view param_name);

}  // namespace qv::sandboxing
