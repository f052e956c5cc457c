// The model, its constructors, the metadata carve-outs and the helpers that
// every query shares; also the file-system seam.
#include "protocol/permissions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "permissions_internal.hpp"

namespace qv::protocol {

// ---- the file-system seam ----

namespace permissions_fs {
namespace {

// A path with an embedded NUL would be cut short by c_str() and name a different, shorter path, so
// every filesystem call below rejects it as if the path did not exist.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Anything that is not a directory, regular file or symlink (device, FIFO, socket) maps to Other;
// Symlink can only come from lstat, since stat follows links.
std::optional<FileType> type_of(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return FileType::Directory;
    if (S_ISREG(info.st_mode)) return FileType::Regular;
    if (S_ISLNK(info.st_mode)) return FileType::Symlink;
    return FileType::Other;
}

// The implementation that current() hands out whenever no ScopedFileSystem override is installed
// on the calling thread.
class RealFileSystem final : public FileSystem {
public:
    // Does not follow a final symlink, so this is the only query that can report Symlink; nullopt
    // covers a missing entry, a denied lookup and a NUL in the path alike.
    std::optional<FileType> lstat(const std::string& path) const override {
        struct stat info {};
        if (has_nul(path) || ::lstat(path.c_str(), &info) != 0) return std::nullopt;
        return type_of(info);
    }
    // Follows symlinks, so a dangling link yields nullopt just like a missing file.
    std::optional<FileType> stat(const std::string& path) const override {
        struct stat info {};
        if (has_nul(path) || ::stat(path.c_str(), &info) != 0) return std::nullopt;
        return type_of(info);
    }
    std::optional<std::string> realpath(const std::string& path) const override {
        if (has_nul(path)) return std::nullopt;
        // Passing nullptr makes realpath allocate the result with malloc; the unique_ptr frees it
        // on every return path.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        if (!resolved) return std::nullopt;
        return std::string(resolved.get());
    }
    Result<std::string> read_file(const std::string& path) const override {
        if (has_nul(path)) return std::unexpected(Error::io(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
        // O_CLOEXEC keeps the descriptor from leaking into any child process started while the
        // file is open.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(Error::from_errno(errno));
        std::string content;
        char buffer[4096];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                // An interrupted read is retried; errno is copied before close because close may
                // overwrite it.
                if (errno == EINTR) continue;
                int code = errno;
                ::close(fd);
                return std::unexpected(Error::from_errno(code));
            }
            if (n == 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // Reads until read returns 0, so an empty file yields an empty string rather than an
        // error.
        return content;
    }
};

// Thread-local so an override installed by one thread never redirects another thread's queries;
// nullptr means the real file system.
thread_local const FileSystem* override_fs = nullptr;

}  // namespace

const FileSystem& real() {
    // A function-local static is built once on first use, and its initialisation is thread-safe.
    static const RealFileSystem fs;
    return fs;
}

// Every filesystem probe in this file goes through here, which is what lets a ScopedFileSystem
// redirect them.
const FileSystem& current() { return override_fs ? *override_fs : real(); }

// Saves the previous override and installs fs, and the destructor restores it, so scopes must nest
// in LIFO order; only a pointer is kept, so fs must outlive the scope.
ScopedFileSystem::ScopedFileSystem(const FileSystem& fs) : previous_(std::exchange(override_fs, &fs)) {}
ScopedFileSystem::~ScopedFileSystem() { override_fs = previous_; }

// Returns realpath's answer unless a symlink sits deeper than the top level and resolving actually
// changed the text; in that case the input text is kept.
std::string canonicalize_preserving_symlinks(const AbsolutePathBuf& path) {
    const FileSystem& fs = current();
    // A link directly below the root (/tmp, /var on macOS) is harmless to
    // resolve; one deeper down may be the very thing a policy names.
    bool nested = false;
    // Walks from the path up through its ancestors while at least two components remain, stopping
    // at the first symlink found.
    for (std::optional<AbsolutePathBuf> candidate = path; candidate && candidate->components().size() >= 2;
         candidate = candidate->parent()) {
        if (fs.lstat(candidate->as_path()) == FileType::Symlink) {
            nested = true;
            break;
        }
    }
    auto canonical = fs.realpath(path.as_path());
    // If realpath fails (for example the path does not exist), the input is returned unchanged.
    if (!canonical) return path.as_path();
    // With a nested link, the canonical form is kept only when normalising it gives back the input
    // text, so a policy that names the link itself still matches.
    if (nested && absolutize::normalize_path(*canonical) != path.as_path()) return path.as_path();
    return std::move(*canonical);
}

}  // namespace permissions_fs

namespace {

using permissions_fs::FileType;

void log_error(std::string message) { log::emit(log::Level::Error, PERMISSIONS_LOG_TARGET, std::move(message)); }

// Different variants never share a target. CurrentWorkingDirectory compares subpaths and Unknown
// compares name and subpath; every other variant carries nothing to compare, so two of the same
// variant always match.
bool special_paths_share_target(const FileSystemSpecialPath& a, const FileSystemSpecialPath& b) {
    using S = FileSystemSpecialPath;
    if (a.value.index() != b.value.index()) return false;
    if (auto* cwd_a = std::get_if<S::CurrentWorkingDirectory>(&a.value)) {
        return cwd_a->subpath == std::get<S::CurrentWorkingDirectory>(b.value).subpath;
    }
    if (auto* unknown_a = std::get_if<S::Unknown>(&a.value)) {
        const auto& unknown_b = std::get<S::Unknown>(b.value);
        return unknown_a->name == unknown_b.name && unknown_a->subpath == unknown_b.subpath;
    }
    return true;
}

bool path_shares_target_with_special(const PathUri& uri, const FileSystemSpecialPath& special) {
    // Only two specials name a fixed path; the conversion is wasted on the rest.
    const bool root = std::holds_alternative<FileSystemSpecialPath::Root>(special.value);
    if (!root && !std::holds_alternative<FileSystemSpecialPath::SlashTmp>(special.value)) return false;
    // A URI that cannot be turned into an absolute path shares nothing.
    auto path = uri.to_abs_path();
    if (!path) return false;
    // Root matches only a path with no parent, and SlashTmp only the exact text "/tmp", so
    // "/private/tmp" or "/tmp/x" do not match.
    return root ? !path->parent().has_value() : path->as_path() == "/tmp";
}

}  // namespace

std::string_view access_mode_name(FileSystemAccessMode access) {
    switch (access) {
        case FileSystemAccessMode::Read: return "read";
        case FileSystemAccessMode::Write: return "write";
        case FileSystemAccessMode::None: return "none";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to the enum.
    return "none";
}

namespace permissions_detail {

std::optional<std::string> tmpdir_value() {
    const char* value = std::getenv("TMPDIR");
    // Unset and empty TMPDIR are treated alike, so an empty variable never becomes a location.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace permissions_detail

// ---- constructors ----

FileSystemSandboxPolicy FileSystemSandboxPolicy::from(const SandboxPolicy& policy) {
    using P = SandboxPolicy;
    return std::visit(
        [](const auto& variant) -> FileSystemSandboxPolicy {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, P::DangerFullAccess>) {
                return {FileSystemSandboxKind::Unrestricted, {}};
            } else if constexpr (std::is_same_v<T, P::ReadOnly>) {
                return {FileSystemSandboxKind::Restricted,
                        {{FileSystemPath::special(FileSystemSpecialPath::root()), false, FileSystemAccessMode::Read}}};
            } else if constexpr (std::is_same_v<T, P::ExternalSandbox>) {
                return {FileSystemSandboxKind::ExternalSandbox, {}};
            } else {
                // Every remaining alternative is built as workspace-write, which requires it to
                // carry writable_roots, exclude_tmpdir_env_var and exclude_slash_tmp.
                return workspace_write(variant.writable_roots, variant.exclude_tmpdir_env_var,
                                       variant.exclude_slash_tmp);
            }
        },
        policy.variant);
}

FileSystemSandboxPolicy FileSystemSandboxPolicy::workspace_write(const std::vector<AbsolutePathBuf>& writable_roots,
                                                                 bool exclude_tmpdir_env_var,
                                                                 bool exclude_slash_tmp) {
    using Mode = FileSystemAccessMode;
    // Entries go in a fixed order: root read, working directory write, optional /tmp and TMPDIR
    // write, each writable root, then read-only carve-outs; access resolution records entry
    // positions, so the order matters.
    std::vector<FileSystemSandboxEntry> entries;
    entries.push_back({FileSystemPath::special(FileSystemSpecialPath::root()), false, Mode::Read});
    entries.push_back({FileSystemPath::special(FileSystemSpecialPath::current_working_directory()), false, Mode::Write});
    if (!exclude_slash_tmp) {
        entries.push_back({FileSystemPath::special(FileSystemSpecialPath::slash_tmp()), false, Mode::Write});
    }
    if (!exclude_tmpdir_env_var) {
        entries.push_back({FileSystemPath::special(FileSystemSpecialPath::tmpdir()), false, Mode::Write});
    }
    for (const auto& root : writable_roots) {
        entries.push_back({FileSystemPath::path(root), false, Mode::Write});
    }
    // Metadata names under the working directory become CurrentWorkingDirectory subpaths and are
    // skipped when an entry already names the same target.
    for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) {
        append_default_read_only_project_root_subpath_if_no_explicit_rule(entries, name);
    }
    // The candidates are paths, which share a target only with a path of the
    // same text or with a Root or SlashTmp special present by now (none is
    // added below); so the check need not compare every entry.
    std::unordered_set<std::string> present_paths;
    // Holds at most one copy each of the Root and SlashTmp entries, deduplicated with find, so the
    // any_of below stays short.
    std::vector<FileSystemPath> present_specials;
    for (const auto& entry : entries) {
        if (auto* uri = entry.path.as_path()) {
            present_paths.insert(uri->as_str());
            continue;
        }
        auto* special = entry.path.as_special();
        if (special == nullptr || !(std::holds_alternative<FileSystemSpecialPath::Root>(special->value) ||
                                    std::holds_alternative<FileSystemSpecialPath::SlashTmp>(special->value))) {
            continue;
        }
        if (std::find(present_specials.begin(), present_specials.end(), entry.path) == present_specials.end()) {
            present_specials.push_back(entry.path);
        }
    }
    for (const auto& root : writable_roots) {
        // false means .lumex is listed only if it already exists as a directory.
        for (const auto& subpath : default_read_only_subpaths_for_writable_root(root, false)) {
            auto candidate = FileSystemPath::path(subpath);
            const std::string& text = candidate.as_path()->as_str();
            bool present = present_paths.contains(text) ||
                           std::any_of(present_specials.begin(), present_specials.end(), [&](const FileSystemPath& s) {
                               return file_system_paths_share_target(candidate, s);
                           });
            if (present) continue;
            // Recording the text also stops the same sub-path from being added twice; for example,
            // listing writable root /w twice adds /w/.git once.
            present_paths.insert(text);
            // The middle field is true only for these generated read-only carve-outs; entries
            // built from the caller's roots carry false.
            entries.push_back({std::move(candidate), true, Mode::Read});
        }
    }
    return {FileSystemSandboxKind::Restricted, std::move(entries)};
}

void append_default_read_only_project_root_subpath_if_no_explicit_rule(std::vector<FileSystemSandboxEntry>& entries,
                                                                      std::string_view name) {
    auto candidate =
        FileSystemPath::special(FileSystemSpecialPath::current_working_directory(std::string(name)));
    for (const auto& entry : entries) {
        // Any existing entry with the same target, such as an explicit rule for the
        // working-directory subpath ".git", suppresses the default.
        if (file_system_paths_share_target(candidate, entry.path)) return;
    }
    entries.push_back({std::move(candidate), true, FileSystemAccessMode::Read});
}

std::vector<AbsolutePathBuf> default_read_only_subpaths_for_writable_root(const AbsolutePathBuf& root,
                                                                          bool always_include_lumex) {
    const auto& fs = permissions_fs::current();
    std::vector<AbsolutePathBuf> subpaths;
    auto dot_git = root.join(".git");
    // stat follows links, so a .git that is a symlink to a directory or file is also protected.
    auto git_type = fs.stat(dot_git.as_path());
    if (git_type == FileType::Directory || git_type == FileType::Regular) {
        // A linked work tree or submodule keeps its real git directory
        // elsewhere; it must stay read-only too, and comes first.
        if (git_type == FileType::Regular && dot_git.file_name() == ".git") {
            if (auto target = resolve_gitdir_from_file(dot_git)) subpaths.push_back(std::move(*target));
        }
        // When .git is a file, its resolved gitdir target (if any) is pushed ahead of .git itself.
        subpaths.push_back(dot_git);
    }
    auto agents = root.join(".agents");
    if (fs.stat(agents.as_path()) == FileType::Directory) subpaths.push_back(std::move(agents));
    auto lumex = root.join(".lumex");
    if (always_include_lumex || fs.stat(lumex.as_path()) == FileType::Directory) subpaths.push_back(std::move(lumex));
    // Deduplication drops a gitdir target that turns out to equal another listed sub-path.
    return dedup_absolute_paths(subpaths, false);
}

// Every failure is logged and yields nullopt, so the caller simply leaves the pointer target out.
std::optional<AbsolutePathBuf> resolve_gitdir_from_file(const AbsolutePathBuf& dot_git) {
    const auto& fs = permissions_fs::current();
    auto content = fs.read_file(dot_git.as_path());
    if (!content) {
        log_error(fmt::format("Failed to read {} for gitdir pointer: {}", dot_git, content.error().message()));
        return std::nullopt;
    }
    if (!utf8::is_valid(*content)) {
        log_error(fmt::format("Failed to read {} for gitdir pointer: {}", dot_git,
                              "stream did not contain valid UTF-8"));
        return std::nullopt;
    }
    auto not_matched = [&] {
        log_error(fmt::format("Expected {} to contain a gitdir pointer, but it did not match `gitdir: <path>`.",
                              dot_git));
        return std::nullopt;
    };
    // The trimmed content is split at its first colon, and the key must trim to "gitdir". For
    // example, "gitdir: ../.git/worktrees/x\n" yields the value "../.git/worktrees/x".
    std::string_view text = utf8::trim(*content);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return not_matched();
    if (utf8::trim(text.substr(0, colon)) != "gitdir") return not_matched();
    std::string_view value = utf8::trim(text.substr(colon + 1));
    if (value.empty()) {
        log_error(fmt::format("Expected {} to contain a gitdir pointer, but it was empty.", dot_git));
        return std::nullopt;
    }
    auto base = dot_git.parent();
    if (!base) {
        log_error(fmt::format("Unable to resolve parent directory for {}.", dot_git));
        return std::nullopt;
    }
    // A relative value resolves against the directory that holds the .git file, not the process's
    // working directory.
    auto target = AbsolutePathBuf::resolve_path_against_base(value, *base);
    // The target only has to exist; any file type is accepted.
    if (!fs.stat(target.as_path())) {
        log_error(fmt::format("Resolved gitdir path {} does not exist.", target));
        return std::nullopt;
    }
    return target;
}

// A glob matches only another glob with identical pattern text. Paths compare by equality, mixed
// pairs go through the Root/SlashTmp check, and two specials go through
// special_paths_share_target; anything neither glob nor path is dereferenced as a special.
bool file_system_paths_share_target(const FileSystemPath& a, const FileSystemPath& b) {
    if (auto* glob_a = a.as_glob()) {
        auto* glob_b = b.as_glob();
        return glob_b != nullptr && glob_a->pattern == glob_b->pattern;
    }
    if (b.as_glob()) return false;
    if (auto* path_a = a.as_path()) {
        if (auto* path_b = b.as_path()) return *path_a == *path_b;
        return path_shares_target_with_special(*path_a, *b.as_special());
    }
    if (auto* path_b = b.as_path()) return path_shares_target_with_special(*path_b, *a.as_special());
    return special_paths_share_target(*a.as_special(), *b.as_special());
}

std::vector<AbsolutePathBuf> dedup_absolute_paths(const std::vector<AbsolutePathBuf>& paths,
                                                  bool normalize_effective_paths) {
    // In every branch the first occurrence of each path is kept, in input order.
    std::vector<AbsolutePathBuf> kept;
    kept.reserve(paths.size());
    // A root's few sub-paths are compared directly; a set pays off only for
    // longer lists.
    if (paths.size() <= 8) {
        for (const auto& path : paths) {
            AbsolutePathBuf candidate = normalize_effective_paths ? normalize_effective_absolute_path(path) : path;
            if (std::find(kept.begin(), kept.end(), candidate) == kept.end()) kept.push_back(std::move(candidate));
        }
        return kept;
    }
    if (!normalize_effective_paths) {
        // Equal paths have equal bytes: the set borrows the input's texts
        // rather than holding a second copy of every path.
        std::unordered_set<std::string_view> seen;
        seen.reserve(paths.size());
        for (const auto& path : paths) {
            // The string_views borrow from paths, which outlives the set.
            if (seen.insert(path.as_bytes()).second) kept.push_back(path);
        }
        return kept;
    }
    // Normalised candidates are new values, so this set must own copies instead of borrowing.
    std::unordered_set<AbsolutePathBuf> seen;
    for (const auto& path : paths) {
        AbsolutePathBuf candidate = normalize_effective_absolute_path(path);
        if (seen.insert(candidate).second) kept.push_back(std::move(candidate));
    }
    return kept;
}

// Finds the deepest ancestor that exists, canonicalises it and re-appends the rest. For example,
// /repo/sub/new.txt with only /repo/sub present becomes canonical(/repo/sub) joined with
// "new.txt".
AbsolutePathBuf normalize_effective_absolute_path(const AbsolutePathBuf& path) {
    const auto& fs = permissions_fs::current();
    AbsolutePathBuf candidate = path;
    while (true) {
        // lstat makes a dangling symlink count as existing, so it is canonicalised rather than
        // skipped.
        if (fs.lstat(candidate.as_path())) {
            std::string canonical = permissions_fs::canonicalize_preserving_symlinks(candidate);
            // On the first pass candidate is the path itself, so the tail is empty when the whole
            // path exists.
            if (auto tail = path.strip_prefix(candidate)) {
                // absolutize_from, not resolve_path_against_base: a tail that
                // begins with "~" is a file name here, not the home directory.
                if (auto joined = AbsolutePathBuf::from_absolute_path(absolutize::absolutize_from(*tail, canonical))) {
                    return std::move(*joined);
                }
            }
        }
        auto parent = candidate.parent();
        // If no ancestor up to the root can be examined, the path comes back unchanged.
        if (!parent) return path;
        candidate = std::move(*parent);
    }
}

}  // namespace qv::protocol
