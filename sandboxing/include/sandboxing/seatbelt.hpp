#pragma once
// The Seatbelt profile and the sandbox-exec argument list: "-p", the profile,
// one "-DNAME=VALUE" per path parameter, "--", the command. Paths of roots,
// exclusions, protected ancestors and sockets never appear in the profile
// text; only regexes built from globs and protected metadata names do.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "sandboxing/seatbelt_access.hpp"
#include "sandboxing/seatbelt_params.hpp"

namespace qv::protocol {
struct WritableRoot;
}

namespace qv::sandboxing {

// The fixed texts, each ending with a line feed.
extern const std::string_view SEATBELT_BASE_POLICY;
extern const std::string_view SEATBELT_PREFERENCES_POLICY;
extern const std::string_view SEATBELT_PLATFORM_DEFAULTS_POLICY;
// Begins with a line feed.
extern const std::string_view SEATBELT_APPLICATIONS_AND_TMP_POLICY;

// A writable root as the profile renders it.
struct SeatbeltWritableRoot {
    AbsolutePathBuf root;
    std::vector<AbsolutePathBuf> read_only_subpaths;
    std::vector<std::string> protected_metadata_names;  // already completed for the profile
};

// What the builder learns from a file-system policy for one working directory.
struct SeatbeltPolicyView {
    bool reads_unrestricted = false;         // whole-disk reads
    bool full_disk_write_access = false;     // whole-disk writes
    bool platform_defaults = false;          // the minimal runtime environment is asked for
    std::vector<AbsolutePathBuf> unreadable_roots;
    std::vector<SeatbeltWritableRoot> writable_roots;
    std::vector<AbsolutePathBuf> readable_roots;  // consulted only when reads are restricted
    std::vector<std::string> unreadable_globs;
};

// Builds the argument list from an already queried policy. The policy pointer
// of `params` is not used.
std::expected<std::vector<std::string>, std::string> assemble_seatbelt_command_args(
    const SeatbeltPolicyView& view, CreateSeatbeltCommandArgsParams params, bool omit_applications_and_tmp);
// The same, giving up the view: its memory is released as soon as the profile
// no longer needs it.
std::expected<std::vector<std::string>, std::string> assemble_seatbelt_command_args(
    SeatbeltPolicyView&& view, CreateSeatbeltCommandArgsParams params, bool omit_applications_and_tmp);

// The whole profile text alone and its parameters, as assembled above.
struct SeatbeltProfile {
    std::string text;
    std::vector<SeatbeltParam> params;
};
std::expected<SeatbeltProfile, std::string> assemble_seatbelt_profile(const SeatbeltPolicyView& view,
                                                                      const CreateSeatbeltCommandArgsParams& params,
                                                                      bool omit_applications_and_tmp);

// Asks the policy what it allows for the working directory `cwd`.
SeatbeltPolicyView seatbelt_policy_view(const protocol::FileSystemSandboxPolicy& policy, std::string_view cwd);

// The metadata names kept read-only under one writable root: the root's own,
// then ".git", ".agents" and ".lumex" when the policy would not let the child
// write them there.
std::vector<std::string> protected_metadata_names_for_writable_root(const protocol::FileSystemSandboxPolicy& policy,
                                                                    const protocol::WritableRoot& writable_root,
                                                                    std::string_view cwd);

std::expected<std::vector<std::string>, std::string> create_seatbelt_command_args(
    CreateSeatbeltCommandArgsParams params);

// With `omit_applications_and_tmp` the applications and temporary directories
// are not granted alongside the platform defaults.
std::expected<std::vector<std::string>, std::string> create_seatbelt_command_args_with_profile(
    CreateSeatbeltCommandArgsParams params, bool omit_applications_and_tmp);

}  // namespace qv::sandboxing
