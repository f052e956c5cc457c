// Root queries: every entry resolved to an absolute path for one working
// directory, filtered through the access decisions, as the profile builder
// renders them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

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

// `base` joined with one file name, as text. Path questions resolve their
// text the way join would, so asking about this text is asking about the join.
std::string child_text(const AbsolutePathBuf& base, std::string_view name) {
    std::string text = base.as_path();
    if (text.back() != '/') text += '/';
    text += name;
    return text;
}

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

    const FileSystemAccessIndex access(*this, cwd);
    std::vector<AbsolutePathBuf> paths;
    for (auto& entry : resolved_entries_with_cwd(entries, cwd)) {
        if (entry.access == Mode::None) continue;
        if (access.resolve_access_for_path(entry.path.as_path()) == Mode::None) continue;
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
    // Only denials can be listed; most policies have none.
    if (std::none_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.access == Mode::None; })) {
        return {};
    }
    const FileSystemAccessIndex access(*this, cwd);
    std::vector<AbsolutePathBuf> paths;
    for (auto& entry : resolved_entries_with_cwd(entries, cwd)) {
        if (entry.access != Mode::None) continue;
        if (access.resolve_access_for_path(entry.path.as_path()) != Mode::None) continue;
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

namespace {

// WritableRootPathResolution::resolve within one query. TopLevelAlias takes
// the same steps, but asks the file system about each top-level directory
// once, however many roots and protected paths lie below it.
class Rewriter {
public:
    explicit Rewriter(WritableRootPathResolution resolution) : resolution_(resolution) {}

    AbsolutePathBuf operator()(AbsolutePathBuf path) {
        if (resolution_ != WritableRootPathResolution::TopLevelAlias) return resolve(resolution_, std::move(path));
        // The first component of a normal absolute path: up to the next "/".
        std::string_view first = path.as_bytes().substr(1);
        first = first.substr(0, first.find('/'));
        if (first.empty()) return path;
        auto it = tops_.find(first);
        if (it == tops_.end()) it = tops_.emplace(std::string(first), look_up(first)).first;
        const Top& top = it->second;
        if (!top.real) return path;
        auto rest = path.strip_prefix(top.path);
        if (!rest) return path;
        auto joined = join_tail(*top.real, *rest);
        return joined ? std::move(*joined) : path;
    }

private:
    struct Top {
        AbsolutePathBuf path;
        // Its real path when it is a symbolic link that resolves; none otherwise.
        std::optional<AbsolutePathBuf> real;
    };

    static Top look_up(std::string_view name) {
        const auto& fs = permissions_fs::current();
        Top top{AbsolutePathBuf::resolve_path_against_base(fmt::format("/{}", name), "/"), std::nullopt};
        if (fs.lstat(top.path.as_path()) != FileType::Symlink) return top;
        auto real = fs.realpath(top.path.as_path());
        if (!real) return top;
        if (auto real_path = AbsolutePathBuf::from_absolute_path(*real)) top.real = std::move(*real_path);
        return top;
    }

    WritableRootPathResolution resolution_;
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, Top, NameHash, std::equal_to<>> tops_;
};

// dedup_absolute_paths without normalisation, keeping the paths themselves
// rather than copies: nested roots each hold the read-only paths of every
// root below them, so these lists add up to the square of the roots.
std::vector<AbsolutePathBuf> dedup_moved(std::vector<AbsolutePathBuf> paths) {
    // Equal paths have equal bytes. The texts are borrowed while the kept
    // ones are chosen, and moved only afterwards.
    std::unordered_set<std::string_view> seen;
    seen.reserve(paths.size());
    std::vector<bool> keep(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) keep[i] = seen.insert(paths[i].as_bytes()).second;
    seen.clear();
    std::vector<AbsolutePathBuf> kept;
    kept.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (keep[i]) kept.push_back(std::move(paths[i]));
    }
    return kept;
}

// Every root that is `path` or one of its ancestors, in no particular order.
template <class Map, class Visit>
void for_each_at_or_above(const Map& map, const AbsolutePathBuf& path, Visit visit) {
    for (std::optional<AbsolutePathBuf> at = path; at; at = at->parent()) {
        if (auto it = map.find(*at); it != map.end()) visit(it->second);
    }
}

}  // namespace

std::vector<WritableRoot> FileSystemSandboxPolicy::get_writable_roots_with_cwd_impl(
    std::string_view cwd, WritableRootPathResolution resolution) const {
    if (has_full_disk_write_access()) return {};
    const auto resolved = resolved_entries_with_cwd(entries, cwd);
    // Each root asks several writability questions; resolving the policy once
    // keeps the whole query close to linear in the number of entries.
    const FileSystemAccessIndex access(*this, cwd);
    Rewriter rewrite(resolution);

    // Raw roots as the entries give them, each with its rewritten form.
    std::vector<std::pair<AbsolutePathBuf, AbsolutePathBuf>> raw_roots;
    for (const auto& entry : resolved) {
        if (entry.access != Mode::Write || !access.can_write_path(entry.path.as_path())) continue;
        raw_roots.emplace_back(entry.path, rewrite(entry.path));
    }
    std::vector<AbsolutePathBuf> rewritten;
    for (const auto& raw : raw_roots) rewritten.push_back(raw.second);
    const auto roots = dedup_absolute_paths(rewritten, false);

    std::unordered_map<AbsolutePathBuf, std::size_t> root_index;
    for (std::size_t i = 0; i < roots.size(); ++i) root_index.emplace(roots[i], i);
    // Each root's own raw roots, in order; and where each raw path sits in
    // those lists.
    std::vector<std::vector<AbsolutePathBuf>> own_raw_roots(roots.size());
    std::unordered_map<AbsolutePathBuf, std::vector<std::size_t>> raw_owners;
    for (const auto& [raw, root] : raw_roots) {
        const std::size_t owner = root_index.at(root);
        auto& owners = raw_owners[raw];
        if (owners.empty() || owners.back() != owner) owners.push_back(owner);
        own_raw_roots[owner].push_back(raw);
    }

    std::optional<AbsolutePathBuf> cwd_root;
    if (auto working_directory = AbsolutePathBuf::from_absolute_path(cwd)) {
        cwd_root = rewrite(std::move(*working_directory));
    }

    std::unordered_set<AbsolutePathBuf> resolved_paths;
    for (const auto& entry : resolved) resolved_paths.insert(entry.path);

    // Paths that must not become writable through a root: Read and None
    // entries that no writable entry of their own opens up.
    std::vector<AbsolutePathBuf> protected_paths;
    for (const auto& entry : resolved) {
        if (entry.access == Mode::Write) continue;
        if (access.can_write_path(entry.path.as_path())) continue;
        protected_paths.push_back(entry.path);
    }

    // The read-only sub-path that a protected path gives each root, in the
    // order of the protected paths. Only roots at or above the path, roots
    // with a raw root above it, and roots above its rewritten form can get
    // one, so those are the only ones asked.
    std::vector<std::vector<AbsolutePathBuf>> entry_subpaths(roots.size());
    std::vector<std::size_t> candidates;
    std::vector<std::optional<AbsolutePathBuf>> found(roots.size());
    for (const auto& path : protected_paths) {
        candidates.clear();
        for_each_at_or_above(root_index, path, [&](std::size_t r) { candidates.push_back(r); });
        for (std::optional<AbsolutePathBuf> at = path.parent(); at; at = at->parent()) {
            if (auto it = raw_owners.find(*at); it != raw_owners.end()) {
                candidates.insert(candidates.end(), it->second.begin(), it->second.end());
            }
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

        // A path under the root, or under one of its raw roots, maps directly.
        std::size_t mapped = 0;
        for (std::size_t r : candidates) {
            const AbsolutePathBuf& root = roots[r];
            if (is_filesystem_root(root) || path == root) continue;
            if (path.starts_with(root)) {
                found[r] = path;
            } else {
                for (const auto& raw : own_raw_roots[r]) {
                    if (raw == path || !path.starts_with(raw)) continue;
                    if (auto rest = path.strip_prefix(raw)) found[r] = join_tail(root, *rest);
                    break;
                }
            }
            if (found[r]) ++mapped;
        }

        // Every other root may still hold the path's rewritten form; the
        // rewriting is asked for once per path, and only when some root needs it.
        if (mapped < roots.size()) {
            const auto rewritten_path = rewrite(path);
            std::vector<std::size_t> above;
            for_each_at_or_above(root_index, rewritten_path, [&](std::size_t r) { above.push_back(r); });
            for (std::size_t r : above) {
                if (found[r] || rewritten_path == roots[r]) continue;
                found[r] = rewritten_path;
                candidates.push_back(r);
            }
        }

        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        for (std::size_t r : candidates) {
            if (found[r]) entry_subpaths[r].push_back(std::move(*found[r]));
            found[r].reset();
        }
    }

    std::vector<WritableRoot> result;
    result.reserve(roots.size());
    for (std::size_t r = 0; r < roots.size(); ++r) {
        const AbsolutePathBuf& root = roots[r];
        std::vector<std::string> protected_names;
        for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) {
            // A raw root that the rewriting left as it was asks the same
            // question as the root itself.
            bool writable = access.can_write_path(child_text(root, name));
            for (const auto& raw : own_raw_roots[r]) {
                if (writable) break;
                if (raw != root) writable = access.can_write_path(child_text(raw, name));
            }
            if (!writable) protected_names.emplace_back(name);
        }

        const bool is_cwd = cwd_root && *cwd_root == root;
        std::vector<AbsolutePathBuf> subpaths;
        for (auto& subpath : default_read_only_subpaths_for_writable_root(root, is_cwd)) {
            // An explicit entry for the same path governs it instead.
            if (!resolved_paths.contains(subpath)) subpaths.push_back(std::move(subpath));
        }
        for (auto& subpath : entry_subpaths[r]) subpaths.push_back(std::move(subpath));

        result.push_back({root, dedup_moved(std::move(subpaths)), std::move(protected_names)});
    }
    return result;
}

}  // namespace qv::protocol
