// Access resolution over locations: which entry covers a path, whether it may
// be written, and whether the policy amounts to writing the whole disk.
#include <tuple>

#include "permissions_internal.hpp"
#include "protocol/permissions.hpp"

namespace qv::protocol {

using Mode = FileSystemAccessMode;

std::optional<AbsolutePathBuf> resolve_candidate_path(std::string_view path, std::string_view cwd) {
    if (!path.empty() && path.front() == '/') {
        auto absolute = AbsolutePathBuf::from_absolute_path(path);
        if (!absolute) return std::nullopt;
        return std::move(*absolute);
    }
    auto base = AbsolutePathBuf::from_absolute_path(cwd);
    if (!base) return std::nullopt;
    return AbsolutePathBuf::resolve_path_against_base(path, *base);
}

std::vector<PathUri> local_temporary_directories() {
    auto value = permissions_detail::tmpdir_value();
    if (!value) return {};
    auto path = AbsolutePathBuf::from_absolute_path(*value);
    if (!path) return {};
    return {PathUri::from_abs_path(*path)};
}

namespace permissions_detail {

std::optional<PreparedQuery> prepare_query(std::string_view path, std::string_view cwd) {
    auto working_directory = AbsolutePathBuf::from_absolute_path(cwd);
    if (!working_directory) return std::nullopt;
    auto target = resolve_candidate_path(path, working_directory->as_path());
    if (!target) return std::nullopt;
    return PreparedQuery{PathUri::from_abs_path(*target),
                         {PathUri::from_abs_path(*working_directory), local_temporary_directories()}};
}

}  // namespace permissions_detail

std::vector<ResolvedFileSystemLocation> FileSystemSandboxPolicy::resolved_entries(
    const std::vector<FileSystemSandboxEntry>& entries, const FileSystemResolutionContext& context) {
    using S = FileSystemSpecialPath;
    const PathUri& cwd = context.cwd;
    const auto convention = cwd.infer_path_convention();
    std::vector<ResolvedFileSystemLocation> resolved;
    for (const auto& entry : entries) {
        std::vector<PathUri> locations;
        if (auto* uri = entry.path.as_path()) {
            locations.push_back(*uri);
        } else if (auto* special = entry.path.as_special()) {
            if (std::holds_alternative<S::Root>(special->value)) {
                if (cwd.lexical_depth()) {
                    PathUri outermost = cwd;
                    while (auto parent = outermost.parent()) outermost = std::move(*parent);
                    locations.push_back(std::move(outermost));
                }
            } else if (auto* working = std::get_if<S::CurrentWorkingDirectory>(&special->value)) {
                if (!working->subpath) {
                    locations.push_back(cwd);
                } else if (auto joined = cwd.join(*working->subpath)) {
                    locations.push_back(std::move(*joined));
                }
            } else if (std::holds_alternative<S::Tmpdir>(special->value)) {
                locations = context.temporary_directories;
            } else if (std::holds_alternative<S::SlashTmp>(special->value)) {
                if (convention == PathConvention::Posix) {
                    if (auto joined = cwd.join("/tmp")) locations.push_back(std::move(*joined));
                }
            }
            // Minimal and Unknown name no location.
        }
        for (auto& location : locations) {
            if (location.infer_path_convention() != convention) continue;
            resolved.push_back({std::move(location), entry.access});
        }
    }
    return resolved;
}

FileSystemAccessMode FileSystemSandboxPolicy::resolve_access(const PathUri& target,
                                                             const FileSystemResolutionContext& context) const {
    if (kind != FileSystemSandboxKind::Restricted) return Mode::Write;
    const auto convention = context.cwd.infer_path_convention();
    if (!convention) return Mode::None;
    if (target.infer_path_convention() != convention) return Mode::None;
    if (!target.lexical_depth() || !context.cwd.lexical_depth()) return Mode::None;

    struct Ranked {
        std::size_t depth;
        Mode access;
        bool covers;
    };
    std::vector<Ranked> ranked;
    for (const auto& pair : resolved_entries(entries, context)) {
        auto depth = pair.location.lexical_depth();
        if (!depth) {
            // An opaque location names one odd path and covers nothing else;
            // any other location without a depth makes the ranking unsound.
            if (pair.location.is_opaque()) continue;
            return Mode::None;
        }
        ranked.push_back({*depth, pair.access, target.starts_with(pair.location)});
    }
    std::optional<Ranked> best;
    for (const auto& candidate : ranked) {
        if (!candidate.covers) continue;
        // ">=": among equals the later entry wins.
        if (!best || std::tie(candidate.depth, candidate.access) >= std::tie(best->depth, best->access)) {
            best = candidate;
        }
    }
    return best ? best->access : Mode::None;
}

FileSystemAccessMode FileSystemSandboxPolicy::resolve_access_with_cwd(std::string_view path,
                                                                      std::string_view cwd) const {
    auto query = permissions_detail::prepare_query(path, cwd);
    if (!query) return Mode::None;
    return resolve_access(query->target, query->context);
}

bool FileSystemSandboxPolicy::can_write_path_with_cwd(std::string_view path, std::string_view cwd) const {
    auto query = permissions_detail::prepare_query(path, cwd);
    if (!query) return false;
    if (resolve_access(query->target, query->context) != Mode::Write) return false;
    if (has_full_disk_write_access() || kind != FileSystemSandboxKind::Restricted) return true;

    std::vector<PathUri> writable;
    for (auto& pair : resolved_entries(entries, query->context)) {
        if (pair.access == Mode::Write) writable.push_back(std::move(pair.location));
    }
    // A metadata directory directly under any writable location stays
    // read-only, whether or not it existed when the policy was built.
    std::optional<PathUri> protected_directory;
    for (const auto& location : writable) {
        for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) {
            auto metadata = location.join_descendant(name);
            if (metadata && query->target.starts_with(*metadata)) {
                protected_directory = std::move(*metadata);
                break;
            }
        }
        if (protected_directory) break;
    }
    if (!protected_directory) return true;
    for (const auto& location : writable) {
        if (query->target.starts_with(location) && location.starts_with(*protected_directory)) return true;
    }
    return false;
}

bool FileSystemSandboxPolicy::has_full_disk_write_access() const {
    using S = FileSystemSpecialPath;
    if (kind != FileSystemSandboxKind::Restricted) return true;
    if (entries.empty()) return false;
    auto is_root = [](const FileSystemPath& path) {
        auto* special = path.as_special();
        return special != nullptr && std::holds_alternative<S::Root>(special->value);
    };
    bool root_writable = false;
    for (const auto& entry : entries) {
        root_writable = root_writable || (is_root(entry.path) && entry.access == Mode::Write);
    }
    if (!root_writable) return false;

    for (const auto& entry : entries) {
        if (entry.access == Mode::Write) continue;
        const bool read = entry.access == Mode::Read;
        bool harmless = false;
        if (entry.path.as_glob()) {
            harmless = false;
        } else if (is_root(entry.path)) {
            harmless = read;
        } else if (auto* special = entry.path.as_special();
                   special != nullptr && (std::holds_alternative<S::Minimal>(special->value) ||
                                          std::holds_alternative<S::Unknown>(special->value))) {
            harmless = true;
        } else if (read) {
            for (const auto& other : entries) {
                if (other.access == Mode::Write && file_system_paths_share_target(entry.path, other.path)) {
                    harmless = true;
                    break;
                }
            }
        }
        if (!harmless) return false;
    }
    return true;
}

}  // namespace qv::protocol
