#pragma once
// The file-system half of a sandbox: a kind and an ordered list of entries,
// each a location with an access mode, and the queries that the profile
// builder asks of it (access of one path, writability with the metadata
// carve-outs, whole-disk write, and the readable, unreadable and writable
// roots and unreadable globs for one working directory).
//
// The model fails closed: a path or working directory that cannot be resolved
// gets no access, and no query returns an error. Queries read the file system
// (through the seam at the bottom of this header), the process's current
// directory for relative input, and TMPDIR; nothing is cached between calls.
//
// Plain values and functions without shared state: safe from any thread as
// long as each thread's file-system seam is its own.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "base/error.hpp"
#include "path_uri/path_uri.hpp"
#include "protocol/protocol.hpp"

namespace qv::protocol {

inline constexpr std::string_view PERMISSIONS_LOG_TARGET = "lumex_protocol::permissions";

// Directory names under a writable location that stay read-only, in the order
// every carve-out and protected-name list uses.
inline constexpr std::array<std::string_view, 3> DEFAULT_METADATA_DIRECTORY_NAMES = {".git", ".agents", ".lumex"};

enum class FileSystemSandboxKind : std::uint8_t {
    Restricted = 0,       // the entries decide every access
    Unrestricted = 1,     // everything readable and writable; entries ignored
    ExternalSandbox = 2,  // an outer sandbox confines the process; treated like Unrestricted
};

// Ordered by value: at equal depth None beats Write and Write beats Read.
enum class FileSystemAccessMode : std::uint8_t {
    Read = 0,   // readable
    Write = 1,  // readable and writable
    None = 2,   // no access
};

std::string_view access_mode_name(FileSystemAccessMode access);

// A location named by role rather than by path.
struct FileSystemSpecialPath {
    struct Root {  // the file-system root of the working directory
        bool operator==(const Root&) const = default;
    };
    struct Minimal {  // the platform's minimal default locations (the profile builder's business)
        bool operator==(const Minimal&) const = default;
    };
    struct CurrentWorkingDirectory {  // the working directory, or a relative sub-path below it
        std::optional<std::string> subpath;
        bool operator==(const CurrentWorkingDirectory&) const = default;
    };
    struct Tmpdir {  // the directory that TMPDIR names
        bool operator==(const Tmpdir&) const = default;
    };
    struct SlashTmp {  // /tmp
        bool operator==(const SlashTmp&) const = default;
    };
    struct Unknown {  // an unrecognised location: carried along, resolved to nothing
        std::string name;
        std::optional<std::string> subpath;
        bool operator==(const Unknown&) const = default;
    };

    std::variant<Root, Minimal, CurrentWorkingDirectory, Tmpdir, SlashTmp, Unknown> value;

    static FileSystemSpecialPath root() { return {Root{}}; }
    static FileSystemSpecialPath minimal() { return {Minimal{}}; }
    static FileSystemSpecialPath current_working_directory() { return {CurrentWorkingDirectory{}}; }
    static FileSystemSpecialPath current_working_directory(std::string subpath) {
        return {CurrentWorkingDirectory{std::move(subpath)}};
    }
    static FileSystemSpecialPath tmpdir() { return {Tmpdir{}}; }
    static FileSystemSpecialPath slash_tmp() { return {SlashTmp{}}; }
    static FileSystemSpecialPath unknown(std::string name, std::optional<std::string> subpath = std::nullopt) {
        return {Unknown{std::move(name), std::move(subpath)}};
    }

    bool operator==(const FileSystemSpecialPath&) const = default;
};

// A concrete location, a glob pattern, or a special location.
struct FileSystemPath {
    struct GlobPattern {
        std::string pattern;
        bool operator==(const GlobPattern&) const = default;
    };

    std::variant<PathUri, GlobPattern, FileSystemSpecialPath> value;

    static FileSystemPath path(PathUri uri) { return {std::move(uri)}; }
    static FileSystemPath path(const AbsolutePathBuf& path) { return {PathUri::from_abs_path(path)}; }
    static FileSystemPath glob(std::string pattern) { return {GlobPattern{std::move(pattern)}}; }
    static FileSystemPath special(FileSystemSpecialPath special) { return {std::move(special)}; }

    const PathUri* as_path() const { return std::get_if<PathUri>(&value); }
    const GlobPattern* as_glob() const { return std::get_if<GlobPattern>(&value); }
    const FileSystemSpecialPath* as_special() const { return std::get_if<FileSystemSpecialPath>(&value); }

    bool operator==(const FileSystemPath&) const = default;
};

struct FileSystemSandboxEntry {
    FileSystemPath path;
    // True only on the read-only entries that workspace_write adds on its own.
    bool default_carve_out = false;
    FileSystemAccessMode access = FileSystemAccessMode::Read;

    bool operator==(const FileSystemSandboxEntry&) const = default;
};

// A writable root as the profile builder renders it.
struct WritableRoot {
    AbsolutePathBuf root;
    // Paths under the root that stay read-only, without repeats.
    std::vector<AbsolutePathBuf> read_only_subpaths;
    // A subset of ".git", ".agents", ".lumex", in that order: names that are
    // not writable directly under this root.
    std::vector<std::string> protected_metadata_names;

    bool operator==(const WritableRoot&) const = default;
};

// How a writable root is rewritten before it is reported.
enum class WritableRootPathResolution : std::uint8_t {
    Effective = 0,      // the deepest existing ancestor canonicalised, the missing tail re-attached
    TopLevelAlias = 1,  // only a symbolic link directly below the root (/tmp, /var) is resolved
};

AbsolutePathBuf resolve(WritableRootPathResolution resolution, AbsolutePathBuf path);

// One entry resolved to an absolute path, for the root queries.
struct ResolvedFileSystemEntry {
    AbsolutePathBuf path;
    FileSystemAccessMode access;

    bool operator==(const ResolvedFileSystemEntry&) const = default;
};

// What location-based access resolution resolves special entries against.
struct FileSystemResolutionContext {
    PathUri cwd;                                 // the working directory's location
    std::vector<PathUri> temporary_directories;  // zero or one, from TMPDIR
};

// A location paired with its entry's access.
struct ResolvedFileSystemLocation {
    PathUri location;
    FileSystemAccessMode access;

    bool operator==(const ResolvedFileSystemLocation&) const = default;
};

class FileSystemSandboxPolicy {
public:
    FileSystemSandboxKind kind = FileSystemSandboxKind::Restricted;
    // Order matters: constructors append in a fixed order and the queries walk
    // the entries in it.
    std::vector<FileSystemSandboxEntry> entries;

    // Never fails. DangerFullAccess: Unrestricted; ReadOnly: the root readable;
    // ExternalSandbox: ExternalSandbox; WorkspaceWrite: workspace_write.
    static FileSystemSandboxPolicy from(const SandboxPolicy& policy);

    // Root readable; working directory, /tmp and TMPDIR (unless excluded) and
    // each writable root writable; then the metadata carve-outs of the working
    // directory and of each root. Reads the file system under each root.
    static FileSystemSandboxPolicy workspace_write(const std::vector<AbsolutePathBuf>& writable_roots,
                                                   bool exclude_tmpdir_env_var, bool exclude_slash_tmp);

    // ---- access of one location ----

    // Locations of the entries, in entry order; entries of another convention
    // than the working directory's drop out.
    static std::vector<ResolvedFileSystemLocation> resolved_entries(const std::vector<FileSystemSandboxEntry>& entries,
                                                                    const FileSystemResolutionContext& context);

    // The most specific covering location wins (deepest; at equal depth
    // None > Write > Read; then the later entry). Uncovered: None.
    FileSystemAccessMode resolve_access(const PathUri& target, const FileSystemResolutionContext& context) const;

    // resolve_access for a path relative to (or independent of) `cwd`.
    FileSystemAccessMode resolve_access_with_cwd(std::string_view path, std::string_view cwd) const;

    // Write access, except that ".git", ".agents" and ".lumex" directly under
    // a writable location stay read-only unless a writable entry at or inside
    // that directory covers the path.
    bool can_write_path_with_cwd(std::string_view path, std::string_view cwd) const;

    // The root is writable and no other entry narrows anything.
    bool has_full_disk_write_access() const;

    // ---- roots for one working directory ----

    static std::vector<ResolvedFileSystemEntry> resolved_entries_with_cwd(
        const std::vector<FileSystemSandboxEntry>& entries, std::string_view cwd);

    // Empty for full read access too; the entries tell that case apart.
    std::vector<AbsolutePathBuf> get_readable_roots_with_cwd(std::string_view cwd) const;
    std::vector<AbsolutePathBuf> get_unreadable_roots_with_cwd(std::string_view cwd) const;
    // Absolute patterns, sorted by bytes, without repeats.
    std::vector<std::string> get_unreadable_globs_with_cwd(std::string_view cwd) const;
    std::vector<WritableRoot> get_writable_roots_with_cwd_impl(std::string_view cwd,
                                                               WritableRootPathResolution resolution) const;

    bool operator==(const FileSystemSandboxPolicy&) const = default;
};

// The access decisions of one policy for one working directory, prepared once
// for callers that ask about many paths (the root queries and the profile
// builder ask several questions per writable root). The entries are resolved
// and indexed by location when the index is built, so one answer costs a walk
// over the target's own ancestors rather than a pass over every entry.
//
// The answers are exactly those of the policy's resolve_access,
// resolve_access_with_cwd and can_write_path_with_cwd, which are built on it;
// TMPDIR is read once, when the index is built. The index copies what it
// needs and does not refer to the policy afterwards. Immutable once built:
// safe to share between threads.
class FileSystemAccessIndex {
public:
    // For paths resolved against `cwd`. A working directory that cannot be
    // made absolute gives an index that answers None and false everywhere.
    FileSystemAccessIndex(const FileSystemSandboxPolicy& policy, std::string_view cwd);
    // For targets given as locations, resolved in `context`.
    FileSystemAccessIndex(const FileSystemSandboxPolicy& policy, FileSystemResolutionContext context);
    ~FileSystemAccessIndex();
    FileSystemAccessIndex(FileSystemAccessIndex&&) noexcept;
    FileSystemAccessIndex& operator=(FileSystemAccessIndex&&) noexcept;

    FileSystemAccessMode resolve_access(const PathUri& target) const;
    bool can_write(const PathUri& target) const;

    // A path relative to (or independent of) the working directory; None and
    // false when the index was built from a context rather than a path.
    FileSystemAccessMode resolve_access_for_path(std::string_view path) const;
    bool can_write_path(std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- helpers shared by the constructors and the queries ----

// An absolute path stands; a relative one (or "~") resolves against `cwd`
// made absolute. Nothing when `cwd` cannot be made absolute.
std::optional<AbsolutePathBuf> resolve_candidate_path(std::string_view path, std::string_view cwd);

// TMPDIR as a location; empty when unset, empty or not absolutisable.
std::vector<PathUri> local_temporary_directories();

// ".git" (and its pointer target first, for a `gitdir:` file), ".agents" and
// ".lumex" under `root` when present (".lumex" always with the switch).
std::vector<AbsolutePathBuf> default_read_only_subpaths_for_writable_root(const AbsolutePathBuf& root,
                                                                          bool always_include_lumex);

// The directory that a `.git` file of a linked work tree or submodule points
// to, when it names one that exists. Logs why it does not.
std::optional<AbsolutePathBuf> resolve_gitdir_from_file(const AbsolutePathBuf& dot_git);

void append_default_read_only_project_root_subpath_if_no_explicit_rule(std::vector<FileSystemSandboxEntry>& entries,
                                                                      std::string_view name);

bool file_system_paths_share_target(const FileSystemPath& a, const FileSystemPath& b);

// First occurrence wins; with the switch each path is first normalised
// (normalize_effective_absolute_path).
std::vector<AbsolutePathBuf> dedup_absolute_paths(const std::vector<AbsolutePathBuf>& paths,
                                                  bool normalize_effective_paths);

// The deepest existing ancestor canonicalised (links at depth two or more
// kept), the part that does not exist yet re-attached.
AbsolutePathBuf normalize_effective_absolute_path(const AbsolutePathBuf& path);

// Root, Minimal and Unknown give nothing (the caller resolves Root).
std::optional<AbsolutePathBuf> resolve_file_system_special_path(const FileSystemSpecialPath& special,
                                                                const std::optional<AbsolutePathBuf>& cwd);

// The outermost ancestor of `cwd`.
AbsolutePathBuf absolute_root_path_for_cwd(const AbsolutePathBuf& cwd);

// ---- the file-system seam ----
//
// Every file-system look-up of this module goes through here, so tests can
// stand up a layout this machine does not have (links directly below the root
// such as /tmp -> private/tmp).
namespace permissions_fs {

enum class FileType {
    Directory,
    Regular,
    Symlink,  // only from lstat
    Other,
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    // The entry itself (a final link is not followed); none when it cannot be examined.
    virtual std::optional<FileType> lstat(const std::string& path) const = 0;
    // Links followed; none when missing, dangling or unreadable.
    virtual std::optional<FileType> stat(const std::string& path) const = 0;
    // Every link resolved; none on failure.
    virtual std::optional<std::string> realpath(const std::string& path) const = 0;
    virtual Result<std::string> read_file(const std::string& path) const = 0;
};

// The operating system's file system.
const FileSystem& real();
// The seam in force on this thread: an override, else real().
const FileSystem& current();

// Makes `fs` the calling thread's file system for the guard's lifetime.
class ScopedFileSystem {
public:
    explicit ScopedFileSystem(const FileSystem& fs);
    ~ScopedFileSystem();
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

private:
    const FileSystem* previous_;
};

// canonicalize_preserving_symlinks over the seam, for absolute normalised paths.
std::string canonicalize_preserving_symlinks(const AbsolutePathBuf& path);

}  // namespace permissions_fs

}  // namespace qv::protocol
