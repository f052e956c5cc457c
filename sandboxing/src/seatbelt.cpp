/*
 * Assembles a Seatbelt profile from an already queried policy view and turns it into the
 * sandbox-exec argument list. assemble_seatbelt_profile computes the protected ancestors, the
 * read, write and network sections and the glob denials, joins them with the fixed texts by line
 * feeds in a set order, and gathers the parameters of read, write, ancestor and socket rules in
 * that order. assemble_command_args then emits "-p" and the profile, one "-D" argument per
 * parameter, "--" and the command. The rvalue overload lets it empty the view and each parameter
 * as soon as they are no longer needed.
 */
#include "sandboxing/seatbelt.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "sandboxing/seatbelt_glob.hpp"
#include "sandboxing/seatbelt_network.hpp"
#include "sys_paths.hpp"

namespace qv::sandboxing {
namespace {

constexpr std::string_view READ_SECTION_COMMENT = "; allow read-only file operations\n";

// The single root of whole-disk rules that carry exclusions; if "/" cannot be formed, the error
// goes to stderr and the process aborts.
AbsolutePathBuf filesystem_root() {
    Result<AbsolutePathBuf> root = AbsolutePathBuf::from_absolute_path("/");
    if (!root) {
        std::fprintf(stderr, "root path must be absolute: %s\n", root.error().message().c_str());
        std::abort();
    }
    return std::move(*root);
}

// The writable roots with their read-only sub-paths as exclusions, borrowed
// from the view: with many roots the sub-path lists are the bulk of a build.
std::vector<SeatbeltAccessRootView> writable_root_views(const SeatbeltPolicyView& view) {
    // The views point into `view`'s vectors, so they are valid only while `view` lives unchanged.
    std::vector<SeatbeltAccessRootView> roots;
    roots.reserve(view.writable_roots.size());
    for (const SeatbeltWritableRoot& root : view.writable_roots) {
        roots.push_back({&root.root, root.read_only_subpaths, root.protected_metadata_names});
    }
    return roots;
}

std::expected<SeatbeltSection, std::string> write_section(const SeatbeltPolicyView& view) {
    if (view.full_disk_write_access) {
        // Whole-disk writes without unreadable roots need no parameter: one regex rule matching
        // every absolute path.
        if (view.unreadable_roots.empty()) return SeatbeltSection{"(allow file-write* (regex #\"^/\"))", {}};
        std::vector<SeatbeltAccessRoot> roots;
        // With unreadable roots, "/" becomes one writable root that excludes each of them.
        roots.push_back({filesystem_root(), view.unreadable_roots, {}});
        return build_seatbelt_access_policy(SeatbeltAccess::Write, std::move(roots));
    }
    return build_seatbelt_access_section(SeatbeltAccess::Write, writable_root_views(view));
}

std::expected<SeatbeltSection, std::string> read_section(const SeatbeltPolicyView& view) {
    if (view.reads_unrestricted) {
        if (view.unreadable_roots.empty()) {
            return SeatbeltSection{std::string(READ_SECTION_COMMENT) + "(allow file-read*)", {}};
        }
        std::vector<SeatbeltAccessRoot> roots;
        roots.push_back({filesystem_root(), view.unreadable_roots, {}});
        auto section = build_seatbelt_access_policy(SeatbeltAccess::Read, std::move(roots));
        if (!section) return section;
        // The comment line is prepended only after a successful build.
        section->text.insert(0, READ_SECTION_COMMENT);
        return section;
    }
    std::vector<SeatbeltAccessRoot> roots;
    roots.reserve(view.readable_roots.size());
    for (const AbsolutePathBuf& readable : view.readable_roots) {
        SeatbeltAccessRoot root{readable, {}, {}};
        for (const AbsolutePathBuf& unreadable : view.unreadable_roots) {
            // Each unreadable root is excluded from every readable root it starts with; an
            // unreadable root under no readable root needs no exclusion, since nothing grants it.
            if (unreadable.starts_with(readable)) root.excluded_subpaths.push_back(unreadable);
        }
        roots.push_back(std::move(root));
    }
    auto section = build_seatbelt_access_policy(SeatbeltAccess::Read, std::move(roots));
    if (!section) return section;
    // A section that renders to nothing gets no comment line.
    if (!section->text.empty()) section->text.insert(0, READ_SECTION_COMMENT);
    return section;
}

}  // namespace

std::expected<SeatbeltProfile, std::string> assemble_seatbelt_profile(const SeatbeltPolicyView& view,
                                                                      const CreateSeatbeltCommandArgsParams& params,
                                                                      bool omit_applications_and_tmp) {
    const sys::ScopedLookupCache lookups;
    const std::vector<AbsolutePathBuf> ancestors = protected_ancestors(writable_root_views(view));
    std::expected<std::vector<SeatbeltParam>, std::string> ancestor_params = protected_ancestor_params(ancestors);

    std::expected<SeatbeltSection, std::string> write = write_section(view);
    if (!write) return std::unexpected(std::move(write).error());
    std::expected<SeatbeltSection, std::string> read = read_section(view);
    if (!read) return std::unexpected(std::move(read).error());
    // The ancestor error is reported only after the write and read sections, so their errors take
    // precedence.
    if (!ancestor_params) return std::unexpected(std::move(ancestor_params).error());

    std::expected<ProxyPolicyInputs, std::string> network_inputs = proxy_policy_inputs(params);
    if (!network_inputs) return std::unexpected(std::move(network_inputs).error());
    const std::string network = network_section(*network_inputs, params.network_enabled, params.proxy_routing_required);

    const std::string glob_piece = build_glob_deny_piece(view.unreadable_globs);

    // This order is the profile's order: base, read, write, network, preferences only with
    // unrestricted reads, platform defaults with optional applications and tmp, glob denials, then
    // one unlink denial per protected ancestor.
    std::vector<std::string_view> pieces = {SEATBELT_BASE_POLICY, read->text, write->text, network};
    if (view.reads_unrestricted) pieces.push_back(SEATBELT_PREFERENCES_POLICY);
    if (view.platform_defaults) {
        pieces.push_back(SEATBELT_PLATFORM_DEFAULTS_POLICY);
        if (!omit_applications_and_tmp) pieces.push_back(SEATBELT_APPLICATIONS_AND_TMP_POLICY);
    }
    pieces.push_back(glob_piece);
    // The rules live in their own vector because `pieces` holds string_views; views of temporaries
    // would dangle.
    std::vector<std::string> ancestor_rules;
    ancestor_rules.reserve(ancestor_params->size());
    for (const SeatbeltParam& param : *ancestor_params) ancestor_rules.push_back(protected_ancestor_rule(param.name));
    for (const std::string& rule : ancestor_rules) pieces.push_back(rule);

    SeatbeltProfile profile;
    // Starting at the piece count covers one line feed per piece, one more than needed, so the
    // reserve is never short; empty pieces still get their separator.
    std::size_t size = pieces.size();
    for (std::string_view piece : pieces) size += piece.size();
    profile.text.reserve(size);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) profile.text.push_back('\n');
        profile.text += pieces[i];
    }

    std::vector<SeatbeltParam> socket_params = unix_socket_seatbelt_params(*network_inputs);
    // A lossy socket path can name another, existing socket.
    for (const SeatbeltParam& param : socket_params) {
        // The first socket path that is not byte-exact fails the whole build; the other parameters
        // are not checked here.
        if (auto exact = require_exact_param_value(param); !exact) return std::unexpected(exact.error());
    }
    profile.params.reserve(read->params.size() + write->params.size() + ancestor_params->size() +
                           socket_params.size());
    // Parameters are moved out in read, write, ancestor, socket order, which becomes the order of
    // the "-D" arguments.
    for (auto* list : {&read->params, &write->params, &*ancestor_params, &socket_params}) {
        for (SeatbeltParam& param : *list) profile.params.push_back(std::move(param));
    }
    return profile;
}

namespace {

// With `owned`, the view is the caller's to give up: it is released once the
// profile is built, and each parameter once its argument is written, so the
// sub-path lists, the parameters and the argument list of a large policy are
// not all held at once.
std::expected<std::vector<std::string>, std::string> assemble_command_args(
    const SeatbeltPolicyView& view, SeatbeltPolicyView* owned, CreateSeatbeltCommandArgsParams params,
    bool omit_applications_and_tmp) {
    std::expected<SeatbeltProfile, std::string> profile =
        assemble_seatbelt_profile(view, params, omit_applications_and_tmp);
    if (!profile) return std::unexpected(std::move(profile).error());
    // The view is cleared only after the profile is built; on error the caller's view is
    // untouched.
    if (owned != nullptr) *owned = SeatbeltPolicyView{};
    std::vector<std::string> args;
    // Three extra slots hold "-p", the profile text and "--".
    args.reserve(profile->params.size() + params.command.size() + 3);
    args.emplace_back("-p");
    args.push_back(std::move(profile->text));
    for (SeatbeltParam& param : profile->params) {
        args.push_back(seatbelt_param_arg(param));
        if (owned != nullptr) {
            const SeatbeltParam released = std::move(param);  // frees its path here, not at the end
        }
    }
    args.emplace_back("--");
    // `params` is held by value, so the command words are moved rather than copied.
    for (std::string& word : params.command) args.push_back(std::move(word));
    return args;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> assemble_seatbelt_command_args(
    const SeatbeltPolicyView& view, CreateSeatbeltCommandArgsParams params, bool omit_applications_and_tmp) {
    return assemble_command_args(view, nullptr, std::move(params), omit_applications_and_tmp);
}

std::expected<std::vector<std::string>, std::string> assemble_seatbelt_command_args(
    SeatbeltPolicyView&& view, CreateSeatbeltCommandArgsParams params, bool omit_applications_and_tmp) {
    // The same object is read through `view` and cleared through `owned`; the clearing comes only
    // once the profile no longer reads it.
    return assemble_command_args(view, &view, std::move(params), omit_applications_and_tmp);
}

}  // namespace qv::sandboxing
