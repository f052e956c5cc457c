// Root queries: every entry resolved to an absolute path for one working
// directory, filtered through the access decisions, as the profile builder
// renders them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"
#include "permissions_internal.hpp"
#include "protocol/permissions.hpp"

namespace qv::protocol {

using Mode = FileSystemAccessMode;
using permissions_fs::FileType;

namespace {

[[noreturn]] void panic(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

// `rest` (relative) below `base`, without "~" expansion: here it is a file name.
std::optional<AbsolutePathBuf> join_tail(const AbsolutePathBuf& base, std::string_view rest) {
    auto joined = AbsolutePathBuf::from_absolute_path(absolutize::absolutize_from(rest, base.as_path()));
    if (!joined) return std::nullopt;
    return std::move(*joined);
}

bool is_filesystem_root(const AbsolutePathBuf& path) { return !path.parent().has_value(); }

}  // namespace

AbsolutePathBuf resolve(WritableRootPathResolution resolution, AbsolutePathBuf path) {
    if (resolution == WritableRootPathResolution::Effective) return normalize_effective_absolute_path(path);

    auto components = path.components();
    if (components.empty()) return path;
    const auto& fs = permissions_fs::current();
    auto top = AbsolutePathBuf::resolve_path_against_base(fmt::format("/{}", components.front()), "/");
    if (fs.lstat(top.as_path()) != FileType::Symlink) return path;
    auto real = fs.realpath(top.as_path());
    if (!real) return path;
    auto rest = path.strip_prefix(top);
    if (!rest) return path;
    auto real_path = AbsolutePathBuf::from_absolute_path(*real);
    if (!real_path) return path;
    auto joined = join_tail(*real_path, *rest);
    return joined ? std::move(*joined) : path;
}

AbsolutePathBuf absolute_root_path_for_cwd(const AbsolutePathBuf& cwd) {
    AbsolutePathBuf outermost = cwd;
    while (auto parent = outermost.parent()) outermost = std::move(*parent);
    auto root = AbsolutePathBuf::from_absolute_path(outermost.as_path());
    if (!root) panic(fmt::format("cwd root must be an absolute path: {}", outermost));
    return std::move(*root);
}

std::optional<AbsolutePathBuf> resolve_file_system_special_path(const FileSystemSpecialPath& special,
                                                                const std::optional<AbsolutePathBuf>& cwd) {
    using S = FileSystemSpecialPath;
    if (auto* working = std::get_if<S::CurrentWorkingDirectory>(&special.value)) {
        if (!cwd) return std::nullopt;
        if (!working->subpath) return *cwd;
        return AbsolutePathBuf::resolve_path_against_base(*working->subpath, *cwd);
    }
    if (std::holds_alternative<S::Tmpdir>(special.value)) {
        auto value = permissions_detail::tmpdir_value();
        if (!value) return std::nullopt;
        auto path = AbsolutePathBuf::from_absolute_path(*value);
        if (!path) return std::nullopt;
        return std::move(*path);
    }
    if (std::holds_alternative<S::SlashTmp>(special.value)) {
        // Unlike the location-based resolution, /tmp counts only when it is
        // there: the profile builder renders real directories.
        if (permissions_fs::current().stat("/tmp") != FileType::Directory) return std::nullopt;
        auto tmp = AbsolutePathBuf::from_absolute_path("/tmp");
        if (!tmp) panic("/tmp is absolute");
        return std::move(*tmp);
    }
    return std::nullopt;
}

std::vector<ResolvedFileSystemEntry> FileSystemSandboxPolicy::resolved_entries_with_cwd(
    const std::vector<FileSystemSandboxEntry>& entries, std::string_view cwd) {
    std::optional<AbsolutePathBuf> working_directory;
    if (auto absolute = AbsolutePathBuf::from_absolute_path(cwd)) working_directory = std::move(*absolute);

    std::vector<ResolvedFileSystemEntry> resolved;
    for (const auto& entry : entries) {
        std::optional<AbsolutePathBuf> path;
        if (auto* uri = entry.path.as_path()) {
            if (auto converted = uri->to_abs_path()) path = std::move(*converted);
        } else if (auto* special = entry.path.as_special()) {
            if (std::holds_alternative<FileSystemSpecialPath::Root>(special->value)) {
                if (working_directory) path = absolute_root_path_for_cwd(*working_directory);
            } else {
                path = resolve_file_system_special_path(*special, working_directory);
            }
        }
        if (path) resolved.push_back({std::move(*path), entry.access});
    }
    return resolved;
}

std::vector<AbsolutePathBuf> FileSystemSandboxPolicy::get_readable_roots_with_cwd(std::string_view cwd) const {
    if (kind != FileSystemSandboxKind::Restricted) return {};
    bool root_readable = false;
    bool any_denied = false;
    for (const auto& entry : entries) {
        auto* special = entry.path.as_special();
        if (special != nullptr && std::holds_alternative<FileSystemSpecialPath::Root>(special->value) &&
            entry.access != Mode::None) {
            root_readable = true;
        }
        any_denied = any_denied || entry.access == Mode::None;
    }
    if (root_readable && !any_denied) return {};

    std::vector<AbsolutePathBuf> paths;
    for (auto& entry : resolved_entries_with_cwd(entries, cwd)) {
        if (entry.access == Mode::None) continue;
        if (resolve_access_with_cwd(entry.path.as_path(), cwd) == Mode::None) continue;
        paths.push_back(std::move(entry.path));
    }
    return dedup_absolute_paths(paths, true);
}

std::vector<AbsolutePathBuf> FileSystemSandboxPolicy::get_unreadable_roots_with_cwd(std::string_view cwd) const {
    if (kind != FileSystemSandboxKind::Restricted) return {};
    std::optional<AbsolutePathBuf> root;
    if (auto working_directory = AbsolutePathBuf::from_absolute_path(cwd)) {
        root = absolute_root_path_for_cwd(*working_directory);
    }
    std::vector<AbsolutePathBuf> paths;
    for (auto& entry : resolved_entries_with_cwd(entries, cwd)) {
        if (entry.access != Mode::None) continue;
        if (resolve_access_with_cwd(entry.path.as_path(), cwd) != Mode::None) continue;
        // Denying the whole root is the profile's default, not a root to list.
        if (root && entry.path == *root) continue;
        paths.push_back(std::move(entry.path));
    }
    return dedup_absolute_paths(paths, true);
}

std::vector<std::string> FileSystemSandboxPolicy::get_unreadable_globs_with_cwd(std::string_view cwd) const {
    if (kind != FileSystemSandboxKind::Restricted) return {};
    std::vector<std::string> patterns;
    for (const auto& entry : entries) {
        auto* glob = entry.path.as_glob();
        if (glob == nullptr || entry.access != Mode::None) continue;
        auto expanded = AbsolutePathBuf::maybe_expand_home_directory(glob->pattern);
        patterns.push_back(utf8::to_lossy(absolutize::absolutize_from(expanded, cwd)));
    }
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return patterns;
}

std::vector<WritableRoot> FileSystemSandboxPolicy::get_writable_roots_with_cwd_impl(
    std::string_view cwd, WritableRootPathResolution resolution) const {
    if (has_full_disk_write_access()) return {};
    const auto resolved = resolved_entries_with_cwd(entries, cwd);

    // Raw roots as the entries give them, each with its rewritten form.
    std::vector<std::pair<AbsolutePathBuf, AbsolutePathBuf>> raw_roots;
    for (const auto& entry : resolved) {
        if (entry.access != Mode::Write || !can_write_path_with_cwd(entry.path.as_path(), cwd)) continue;
        raw_roots.emplace_back(entry.path, resolve(resolution, entry.path));
    }
    std::vector<AbsolutePathBuf> rewritten;
    for (const auto& raw : raw_roots) rewritten.push_back(raw.second);
    const auto roots = dedup_absolute_paths(rewritten, false);

    std::optional<AbsolutePathBuf> cwd_root;
    if (auto working_directory = AbsolutePathBuf::from_absolute_path(cwd)) {
        cwd_root = resolve(resolution, std::move(*working_directory));
    }

    // Paths that must not become writable through a root: Read and None
    // entries that no writable entry of their own opens up.
    std::vector<AbsolutePathBuf> protected_paths;
    for (const auto& entry : resolved) {
        if (entry.access == Mode::Write) continue;
        if (can_write_path_with_cwd(entry.path.as_path(), cwd)) continue;
        protected_paths.push_back(entry.path);
    }

    std::vector<WritableRoot> result;
    for (const auto& root : roots) {
        std::vector<AbsolutePathBuf> own_raw_roots;
        for (const auto& raw : raw_roots) {
            if (raw.second == root) own_raw_roots.push_back(raw.first);
        }

        std::vector<std::string> protected_names;
        for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) {
            bool writable = can_write_path_with_cwd(root.join(name).as_path(), cwd);
            for (const auto& raw : own_raw_roots) {
                writable = writable || can_write_path_with_cwd(raw.join(name).as_path(), cwd);
            }
            if (!writable) protected_names.emplace_back(name);
        }

        const bool is_cwd = cwd_root && *cwd_root == root;
        std::vector<AbsolutePathBuf> subpaths;
        for (auto& subpath : default_read_only_subpaths_for_writable_root(root, is_cwd)) {
            // An explicit entry for the same path governs it instead.
            bool explicit_entry = std::any_of(resolved.begin(), resolved.end(),
                                              [&](const auto& entry) { return entry.path == subpath; });
            if (!explicit_entry) subpaths.push_back(std::move(subpath));
        }

        for (const auto& path : protected_paths) {
            if (!is_filesystem_root(root) && path != root) {
                if (path.starts_with(root)) {
                    subpaths.push_back(path);
                    continue;
                }
                bool found = false;
                for (const auto& raw : own_raw_roots) {
                    if (raw == path || !path.starts_with(raw)) continue;
                    if (auto rest = path.strip_prefix(raw)) {
                        if (auto mapped = join_tail(root, *rest)) {
                            subpaths.push_back(std::move(*mapped));
                            found = true;
                        }
                    }
                    break;
                }
                if (found) continue;
            }
            auto rewritten_path = resolve(resolution, path);
            if (rewritten_path != root && rewritten_path.starts_with(root)) subpaths.push_back(std::move(rewritten_path));
        }

        result.push_back({root, dedup_absolute_paths(subpaths, false), std::move(protected_names)});
    }
    return result;
}

}  // namespace qv::protocol
