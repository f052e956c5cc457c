// The indexed access decisions and the root queries built on them, checked
// against the plain pass-over-every-entry algorithm on many small generated
// policies, working directories and targets, plus the ordering rules that
// the index has to keep (first protected metadata directory, ties).

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "permissions_test_fs.hpp"
#include "protocol/permissions.hpp"

namespace qv::protocol {
namespace {

using namespace permissions_testing;
using Mode = FileSystemAccessMode;
using S = FileSystemSpecialPath;
using Resolution = WritableRootPathResolution;

// ---- the straightforward algorithm: every question resolves every entry ----

namespace reference {

// Decides the mode with the deepest matching entry. Every resolved entry whose location contains
// the target is compared as a (lexical depth, access) pair, and the greater pair wins. At equal
// depth the access value that compares greater wins; the last test in this file expects None over
// Write and Write over Read. Kinds other than Restricted get Write outright.
Mode resolve_access(const FileSystemSandboxPolicy& policy, const PathUri& target,
                    const FileSystemResolutionContext& context) {
    if (policy.kind != FileSystemSandboxKind::Restricted) return Mode::Write;
    const auto convention = context.cwd.infer_path_convention();
    // Without an inferable convention on the working directory nothing can be compared. A target
    // of another convention, such as a drive-letter URI against a POSIX cwd, is denied the same
    // way.
    if (!convention) return Mode::None;
    if (target.infer_path_convention() != convention) return Mode::None;
    // A target or working directory with no lexical depth is denied before any entry is looked at.
    if (!target.lexical_depth() || !context.cwd.lexical_depth()) return Mode::None;
    std::optional<std::pair<std::size_t, Mode>> best;
    for (const auto& pair : FileSystemSandboxPolicy::resolved_entries(policy.entries, context)) {
        auto depth = pair.location.lexical_depth();
        // An entry that resolves without depth is skipped only if it is opaque. Any other
        // depthless location denies the whole query at once, whatever later entries say.
        if (!depth) {
            if (pair.location.is_opaque()) continue;
            return Mode::None;
        }
        if (!target.starts_with(pair.location)) continue;
        // Because the test is >=, a later entry with the same pair replaces an equal earlier one,
        // which changes nothing. It also lets (2, Write) replace (2, Read).
        if (!best || std::tie(*depth, pair.access) >= std::tie(best->first, best->second)) best = {*depth, pair.access};
    }
    // No matching entry means None.
    return best ? best->second : Mode::None;
}

// Full-disk write needs a writable Root entry, and every other non-Write entry must be harmless.
// Harmless means Read on Root, any Minimal or Unknown special whatever its access, or a Read entry
// whose location some Write entry also names. A glob of any access, None on Root or on a plain
// path, or an unmatched Read entry disqualifies. Kinds other than Restricted count as full access;
// an empty restricted policy does not.
bool has_full_disk_write_access(const FileSystemSandboxPolicy& policy) {
    if (policy.kind != FileSystemSandboxKind::Restricted) return true;
    // An empty entry list cannot hold the writable Root entry that the next loop looks for.
    if (policy.entries.empty()) return false;
    auto is_root = [](const FileSystemPath& path) {
        auto* special = path.as_special();
        return special != nullptr && std::holds_alternative<S::Root>(special->value);
    };
    bool root_writable = false;
    for (const auto& entry : policy.entries) root_writable |= is_root(entry.path) && entry.access == Mode::Write;
    if (!root_writable) return false;
    for (const auto& entry : policy.entries) {
        if (entry.access == Mode::Write) continue;
        bool harmless = false;
        auto* special = entry.path.as_special();
        if (entry.path.as_glob()) {
            harmless = false;
        } else if (is_root(entry.path)) {
            harmless = entry.access == Mode::Read;
        } else if (special != nullptr && (std::holds_alternative<S::Minimal>(special->value) ||
                                          std::holds_alternative<S::Unknown>(special->value))) {
            harmless = true;
        } else if (entry.access == Mode::Read) {
            for (const auto& other : policy.entries) {
                harmless |= other.access == Mode::Write && file_system_paths_share_target(entry.path, other.path);
            }
        }
        if (!harmless) return false;
    }
    return true;
}

// Holds the absolute target and the resolution context that one path query needs: the working
// directory plus the local temporary directories.
struct Prepared {
    PathUri target;
    FileSystemResolutionContext context;
};

// Yields nothing when cwd is not absolute or the path cannot be resolved against it. The wrappers
// below then answer None or false.
std::optional<Prepared> prepare(std::string_view path, std::string_view cwd) {
    auto working_directory = AbsolutePathBuf::from_absolute_path(cwd);
    if (!working_directory) return std::nullopt;
    // Relative paths are resolved against the working directory.
    auto target = resolve_candidate_path(path, working_directory->as_path());
    if (!target) return std::nullopt;
    return Prepared{PathUri::from_abs_path(*target),
                    {PathUri::from_abs_path(*working_directory), local_temporary_directories()}};
}

Mode resolve_access_with_cwd(const FileSystemSandboxPolicy& policy, std::string_view path, std::string_view cwd) {
    auto query = prepare(path, cwd);
    return query ? resolve_access(policy, query->target, query->context) : Mode::None;
}

// Write access alone is not enough. If the target lies inside a metadata directory, one named in
// DEFAULT_METADATA_DIRECTORY_NAMES, of some writable location, then only a writable location
// inside that directory that also contains the target allows the write.
bool can_write(const FileSystemSandboxPolicy& policy, const PathUri& target,
               const FileSystemResolutionContext& context) {
    if (resolve_access(policy, target, context) != Mode::Write) return false;
    // Full-disk or unconfined policies skip the metadata protection entirely.
    if (has_full_disk_write_access(policy) || policy.kind != FileSystemSandboxKind::Restricted) return true;
    std::vector<PathUri> writable;
    // Writable locations are kept in entry order, which decides the protected directory below.
    for (auto& pair : FileSystemSandboxPolicy::resolved_entries(policy.entries, context)) {
        if (pair.access == Mode::Write) writable.push_back(std::move(pair.location));
    }
    // Only the first writable location in entry order picks the protected directory, and under it
    // the first name in list order that the target lies inside. Example: entries /o and /o/.git
    // with target /o/.git/config. /o comes first, so the protected directory is /o/.git. The
    // writable /o/.git contains the target and lies within itself, so the answer is true.
    std::optional<PathUri> protected_directory;
    for (const auto& location : writable) {
        for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) {
            auto metadata = location.join_descendant(name);
            if (metadata && target.starts_with(*metadata)) {
                protected_directory = std::move(*metadata);
                break;
            }
        }
        if (protected_directory) break;
    }
    // A target outside every metadata directory of every writable location is writable.
    if (!protected_directory) return true;
    // A location equal to the protected directory counts as inside it.
    for (const auto& location : writable) {
        if (target.starts_with(location) && location.starts_with(*protected_directory)) return true;
    }
    return false;
}

bool can_write_path_with_cwd(const FileSystemSandboxPolicy& policy, std::string_view path, std::string_view cwd) {
    auto query = prepare(path, cwd);
    return query && can_write(policy, query->target, query->context);
}

// Computes the readable roots. The list is empty when nothing needs listing: the policy is not
// restricted, or Root is readable and no entry denies anything. Otherwise each non-None entry is
// kept only if its own path still resolves to a non-None mode under the whole policy. An entry
// overridden by a None at the same depth therefore drops out.
std::vector<AbsolutePathBuf> readable_roots(const FileSystemSandboxPolicy& policy, std::string_view cwd) {
    if (policy.kind != FileSystemSandboxKind::Restricted) return {};
    bool root_readable = false;
    bool any_denied = false;
    for (const auto& entry : policy.entries) {
        auto* special = entry.path.as_special();
        root_readable |= special != nullptr && std::holds_alternative<S::Root>(special->value) &&
                         entry.access != Mode::None;
        any_denied |= entry.access == Mode::None;
    }
    // A single denying entry is enough to force the explicit list, even when Root is readable.
    if (root_readable && !any_denied) return {};
    std::vector<AbsolutePathBuf> paths;
    for (auto& entry : FileSystemSandboxPolicy::resolved_entries_with_cwd(policy.entries, cwd)) {
        if (entry.access == Mode::None) continue;
        // Each entry path is checked through the full resolution, not just by its own access.
        if (resolve_access_with_cwd(policy, entry.path.as_path(), cwd) == Mode::None) continue;
        paths.push_back(std::move(entry.path));
    }
    // The true flag normalises to effective paths before deduplicating, as the Dedup test in the
    // model tests shows for /tmp.
    return dedup_absolute_paths(paths, true);
}

// Mirror of the readable roots. It keeps None entries whose own path still resolves to None. The
// filesystem root of the working directory is left out, but only when cwd is absolute, since
// otherwise that root is unknown.
std::vector<AbsolutePathBuf> unreadable_roots(const FileSystemSandboxPolicy& policy, std::string_view cwd) {
    if (policy.kind != FileSystemSandboxKind::Restricted) return {};
    std::optional<AbsolutePathBuf> root;
    if (auto working_directory = AbsolutePathBuf::from_absolute_path(cwd)) {
        root = absolute_root_path_for_cwd(*working_directory);
    }
    std::vector<AbsolutePathBuf> paths;
    for (auto& entry : FileSystemSandboxPolicy::resolved_entries_with_cwd(policy.entries, cwd)) {
        if (entry.access != Mode::None) continue;
        if (resolve_access_with_cwd(policy, entry.path.as_path(), cwd) != Mode::None) continue;
        if (root && entry.path == *root) continue;
        paths.push_back(std::move(entry.path));
    }
    return dedup_absolute_paths(paths, true);
}

// Computes the writable roots. Each Write entry that is still writable at its own path becomes a
// raw root, paired with its rewrite under the resolution. Rewritten roots are merged. For each
// merged root the code collects the metadata names that stay read-only and the read-only subpaths
// that fall under it: defaults first, then entries that cannot be written.
std::vector<WritableRoot> writable_roots(const FileSystemSandboxPolicy& policy, std::string_view cwd,
                                         Resolution resolution) {
    // Full-disk write means no root list at all.
    if (has_full_disk_write_access(policy)) return {};
    auto can_write = [&](const AbsolutePathBuf& path) { return can_write_path_with_cwd(policy, path.as_path(), cwd); };
    const auto resolved = FileSystemSandboxPolicy::resolved_entries_with_cwd(policy.entries, cwd);
    // Each pair keeps the entry path as written next to its rewrite. A Write entry that can_write
    // rejects, such as one inside a protected metadata directory or beaten at its own depth, is
    // not a root.
    std::vector<std::pair<AbsolutePathBuf, AbsolutePathBuf>> raw_roots;
    for (const auto& entry : resolved) {
        if (entry.access == Mode::Write && can_write(entry.path)) {
            raw_roots.emplace_back(entry.path, resolve(resolution, entry.path));
        }
    }
    std::vector<AbsolutePathBuf> rewritten;
    for (const auto& raw : raw_roots) rewritten.push_back(raw.second);
    std::vector<WritableRoot> result;
    // Rewritten roots are deduplicated literally. Two raw roots that rewrite to the same path,
    // such as /tmp/p and /private/tmp/p both becoming /private/tmp/p, give one root whose raw list
    // holds both.
    for (const auto& root : dedup_absolute_paths(rewritten, false)) {
        std::vector<AbsolutePathBuf> own;
        for (const auto& raw : raw_roots) {
            // Every raw root that rewrote to this root is gathered, repeats included.
            if (raw.second == root) own.push_back(raw.first);
        }
        std::vector<std::string> names;
        // A metadata name is reported read-only only if nothing is writable at that name under the
        // root or under any of its raw roots. Writability at any one of them keeps the name off
        // the list.
        for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) {
            bool writable = can_write(root.join(name));
            for (const auto& raw : own) writable = writable || can_write(raw.join(name));
            if (!writable) names.emplace_back(name);
        }
        // The default subpaths differ when the root is the working directory, where .lumex is
        // listed even if absent, as the AgentsAndLumex test shows.
        bool is_cwd = false;
        if (auto working_directory = AbsolutePathBuf::from_absolute_path(cwd)) {
            is_cwd = resolve(resolution, *working_directory) == root;
        }
        // Default read-only subpaths that some entry names exactly are skipped, so that entry's
        // own handling governs the path instead.
        std::vector<AbsolutePathBuf> subpaths;
        for (auto& subpath : default_read_only_subpaths_for_writable_root(root, is_cwd)) {
            bool explicit_entry = false;
            for (const auto& entry : resolved) explicit_entry |= entry.path == subpath;
            if (!explicit_entry) subpaths.push_back(std::move(subpath));
        }
        // Each entry that is neither Write nor writable at its own path becomes a read-only
        // subpath of this root, if it can be placed under it.
        for (const auto& entry : resolved) {
            if (entry.access == Mode::Write || can_write(entry.path)) continue;
            const AbsolutePathBuf& path = entry.path;
            // Mapping through raw roots is tried only when the root has a parent and the entry is
            // not the root itself. The filesystem root, or an entry equal to the root, goes
            // straight to the rewrite check below.
            if (root.parent() && path != root) {
                // A path already written under the root is kept as it stands, without rewriting.
                if (path.starts_with(root)) {
                    subpaths.push_back(path);
                    continue;
                }
                // Only the first raw root that strictly contains the path is tried. Example: root
                // /private/tmp/p with raw root /tmp/p takes /tmp/p/lnk/x, strips /tmp/p to leave
                // lnk/x, and joins it onto the root to give /private/tmp/p/lnk/x; the part behind
                // the link is not rewritten. If the join fails, the break still ends the search
                // and the rewrite check runs.
                std::optional<AbsolutePathBuf> mapped;
                for (const auto& raw : own) {
                    if (raw == path || !path.starts_with(raw)) continue;
                    auto rest = path.strip_prefix(raw);
                    auto joined = AbsolutePathBuf::from_absolute_path(absolutize::absolutize_from(*rest, root.as_path()));
                    if (joined) mapped = std::move(*joined);
                    break;
                }
                if (mapped) {
                    subpaths.push_back(std::move(*mapped));
                    continue;
                }
            }
            // Fallback: rewrite the entry path itself and keep it only if it lands strictly inside
            // the root.
            auto rewritten_path = resolve(resolution, path);
            if (rewritten_path != root && rewritten_path.starts_with(root)) subpaths.push_back(rewritten_path);
        }
        // Subpaths are deduplicated literally and keep first occurrences, so defaults come before
        // entry-derived paths.
        result.push_back({root, dedup_absolute_paths(subpaths, false), std::move(names)});
    }
    return result;
}

// Builds the workspace policy in a fixed order. Root gets Read and cwd gets Write. The /tmp and
// tmpdir specials get Write unless excluded. Each root gets one Write entry, repeats included.
// Then come the cwd metadata carve-outs, then each root's default read-only subpaths. A root
// subpath is added only if no entry already names the same target, so a root listed twice
// contributes its carve-outs once.
FileSystemSandboxPolicy workspace_write(const std::vector<AbsolutePathBuf>& roots, bool exclude_tmpdir,
                                        bool exclude_slash_tmp) {
    std::vector<FileSystemSandboxEntry> entries;
    entries.push_back({FileSystemPath::special(S::root()), false, Mode::Read});
    entries.push_back({FileSystemPath::special(S::current_working_directory()), false, Mode::Write});
    if (!exclude_slash_tmp) entries.push_back({FileSystemPath::special(S::slash_tmp()), false, Mode::Write});
    if (!exclude_tmpdir) entries.push_back({FileSystemPath::special(S::tmpdir()), false, Mode::Write});
    for (const auto& root : roots) entries.push_back({FileSystemPath::path(root), false, Mode::Write});
    for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) {
        append_default_read_only_project_root_subpath_if_no_explicit_rule(entries, name);
    }
    for (const auto& root : roots) {
        for (const auto& subpath : default_read_only_subpaths_for_writable_root(root, false)) {
            auto candidate = FileSystemPath::path(subpath);
            bool present = false;
            for (const auto& entry : entries) present |= file_system_paths_share_target(candidate, entry.path);
            // Added carve-outs carry true in the second field, like those the model tests list.
            if (!present) entries.push_back({std::move(candidate), true, Mode::Read});
        }
    }
    return {FileSystemSandboxKind::Restricted, std::move(entries)};
}

}  // namespace reference

// ---- generated inputs ----

// A macOS-like tree with metadata directories, a .git pointer file (good and
// broken) and a link deeper down, so that rewriting and carve-outs all happen.
FakeFileSystem layout() {
    // Metadata directories sit at several depths, including inside another .git and under the real
    // temporary folders. Two pointer files exist, one resolving and one to a missing directory.
    // Two links send the deep paths elsewhere.
    FakeFileSystem fs = FakeFileSystem::macos_like();
    fs.dir("/w/.git").dir("/w/.agents").dir("/w/a/.lumex").dir("/a/b/.git").dir("/private/tmp/p/.git");
    fs.dir("/private/var/folders/x/T/.agents").dir("/main/.git/worktrees/l").dir("/a/.git/b");
    fs.file("/l/.git", "gitdir: ../main/.git/worktrees/l").file("/a/b/c/.git", "gitdir: ../missing");
    fs.link("/w/deep", "/a/b").link("/private/tmp/p/lnk", "/a");
    // Pointers at the locations that special entries also name.
    fs.file("/g/.git", "gitdir: /tmp").file("/r/.git", "gitdir: /");
    return fs;
}

// Deterministic source of inputs with one mt19937 per seed. A failing seed printed by SCOPED_TRACE
// reproduces the same policy, cwd and targets as long as calls happen in the same order.
class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // Draws uniformly from 0 to n - 1. n must be at least 1, since n - 1 wraps for zero.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    template <class T>
    const T& pick_from(const std::vector<T>& items) {
        return items[pick(items.size())];
    }

    // A start followed by zero to three pieces; the empty start with no pieces gives "/". Pieces
    // include a space, percent-escape text, metadata names and link names, so encoding, carve-outs
    // and link rewriting all come up.
    std::string path() {
        static const std::vector<std::string> starts = {"", "/w", "/a", "/tmp", "/private/tmp", "/var/folders/x/T",
                                                        "/l", "/w/deep", "/g", "/r", "/tmp/p/lnk"};
        static const std::vector<std::string> pieces = {"a", "b", "c", ".git", ".agents", ".lumex", "p", "x y",
                                                        "%61", "deep", "worktrees", "lnk"};
        std::string out = pick_from(starts);
        for (std::size_t n = pick(4); n > 0; --n) out += "/" + pick_from(pieces);
        return out.empty() ? "/" : out;
    }

    FileSystemPath location() {
        // Cases 0 to 8 give specials, globs, odd URIs and opaque paths. The five remaining values
        // all give a plain absolute path, so plain paths appear about five times in fourteen.
        switch (pick(14)) {
            case 0: return FileSystemPath::special(S::root());
            case 1: return FileSystemPath::special(S::current_working_directory());
            case 2: {
                static const std::vector<std::string> subpaths = {".git", ".agents", "a", "../b", "a/.lumex", "/a"};
                return FileSystemPath::special(S::current_working_directory(pick_from(subpaths)));
            }
            case 3: return FileSystemPath::special(S::tmpdir());
            case 4: return FileSystemPath::special(S::slash_tmp());
            // Minimal and Unknown specials count as harmless in the full-disk check above.
            case 5: return FileSystemPath::special(pick(2) ? S::minimal() : S::unknown(":x", "a"));
            // Any glob entry rules out full-disk write.
            case 6: return FileSystemPath::glob(pick(2) ? "a/**" : "/w/*.txt");
            case 7: {
                // Locations that are not the plain form of a path.
                static const std::vector<std::string> odd = {"file:///a%2Fb", "file:///C:/x", "file:///a//b",
                                                             "file:///w/", "file:///%61/b", "file:///a/%2Egit"};
                auto parsed = PathUri::parse(pick_from(odd));
                // Every listed URI is expected to parse.
                EXPECT_TRUE(parsed.has_value());
                return FileSystemPath::path(*parsed);
            }
            case 8: return FileSystemPath::path(PathUri::from_opaque_path_bytes(pick(2) ? "/w/a" : "C:/odd"));
            default: return FileSystemPath::path(abs_path(path()));
        }
    }

    FileSystemSandboxPolicy policy() {
        FileSystemSandboxPolicy policy;
        // Ten values in twelve give a restricted policy; 0 and 1 cover the unrestricted and
        // external kinds.
        const std::size_t kind = pick(12);
        policy.kind = kind == 0 ? FileSystemSandboxKind::Unrestricted
                      : kind == 1 ? FileSystemSandboxKind::ExternalSandbox
                                  : FileSystemSandboxKind::Restricted;
        // Zero to eight entries, so empty restricted policies occur.
        for (std::size_t n = pick(9); n > 0; --n) {
            // Write is listed twice, so it is drawn half the time and Read and None a quarter
            // each.
            static const std::vector<Mode> modes = {Mode::Read, Mode::Write, Mode::Write, Mode::None};
            policy.entries.push_back({location(), false, pick_from(modes)});
        }
        return policy;
    }

    std::string target() {
        static const std::vector<std::string> odd = {"", "a/.git/x", "../b", ".git", "/a:b/.git", "/C:/x", "/w/./a",
                                                     "/w//a", "/w/a/", "/a/%2e", "/a%2Fb", "/w/.git/../a", "~x"};
        // One target in five is an edge-case string: empty, relative, dot segments, doubled or
        // trailing slashes, drive-like or escaped text, or a tilde. The rest are generated paths.
        return pick(5) == 0 ? pick_from(odd) : path();
    }

private:
    std::mt19937 random_;
};

std::string describe(const FileSystemSandboxPolicy& policy) {
    // Both non-restricted kinds print as "unconfined", since every reference query treats them
    // alike.
    std::string out = policy.kind == FileSystemSandboxKind::Restricted ? "restricted" : "unconfined";
    for (const auto& entry : policy.entries) out += " " + ::testing::PrintToString(entry);
    return out;
}

// ---- the comparisons ----

TEST(AccessIndex, AgreesWithThePlainAlgorithmOnGeneratedPolicies) {
    // For each of 600 seeds, a random policy, cwd and tmpdir are drawn, then twelve targets. The
    // policy's own methods and a prebuilt FileSystemAccessIndex must each match the reference for
    // both mode and writability.
    FakeFileSystem fs = layout();
    permissions_fs::ScopedFileSystem scoped(fs);
    const std::vector<std::string> cwds = {"/w", "/w/a", "/", "/a/.git", "/tmp", "/w/deep/c"};
    const std::vector<std::optional<std::string>> tmpdirs = {std::nullopt, "/var/folders/x/T", "/w/a"};
    for (unsigned seed = 1; seed <= 600; ++seed) {
        Generator generate(seed);
        const auto policy = generate.policy();
        const std::string cwd = generate.pick_from(cwds);
        // The tmpdir scope opens before the index is built and before the reference calls, so both
        // run under one temporary-directory setting for this seed.
        ScopedTmpdir tmpdir(generate.pick_from(tmpdirs));
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " cwd " << cwd << ": " << describe(policy));

        // The full-disk decision is compared once per policy, since both write checks
        // short-circuit on it.
        ASSERT_EQ(policy.has_full_disk_write_access(), reference::has_full_disk_write_access(policy));
        // One index built from policy and cwd serves all twelve targets.
        const FileSystemAccessIndex index(policy, cwd);
        for (int i = 0; i < 12; ++i) {
            const std::string target = generate.target();
            SCOPED_TRACE("target " + target);
            // ASSERT stops at the first mismatch, with seed, cwd, policy and target in the trace.
            const Mode access = reference::resolve_access_with_cwd(policy, target, cwd);
            const bool writable = reference::can_write_path_with_cwd(policy, target, cwd);
            ASSERT_EQ(policy.resolve_access_with_cwd(target, cwd), access);
            ASSERT_EQ(policy.can_write_path_with_cwd(target, cwd), writable);
            ASSERT_EQ(index.resolve_access_for_path(target), access);
            ASSERT_EQ(index.can_write_path(target), writable);
        }
    }
}

// Builds contexts directly from URIs instead of from path text. Every policy is tried against each
// working directory, both as parsed and as an opaque byte path, and against each target form. The
// policy method and the index must match the reference mode, and the index's can_write must match
// the reference.
TEST(AccessIndex, AgreesWithThePlainAlgorithmForLocationContexts) {
    // Contexts that a path never produces: a Windows working directory, an
    // opaque one, and targets of every form.
    const std::vector<std::string> cwd_texts = {"file:///w", "file:///C:/w", "file:///", "file://host/share"};
    const std::vector<std::string> target_texts = {"file:///w/a",     "file:///C:/w",  "file:///C:/w/a", "file:///a%2Fb",
                                                   "file:///w/.git/x", "file:///%61/b", "file://host/share",
                                                   "file:///a//b/.git"};
    for (unsigned seed = 1; seed <= 300; ++seed) {
        Generator generate(seed);
        const auto policy = generate.policy();
        for (const auto& cwd_text : cwd_texts) {
            for (bool opaque_cwd : {false, true}) {
                // Each cwd text is paired with an opaque working directory too, so both branches
                // of the convention and depth checks are reached.
                FileSystemResolutionContext context{
                    opaque_cwd ? PathUri::from_opaque_path_bytes("/w\n") : *PathUri::parse(cwd_text),
                    {*PathUri::parse("file:///var/folders/x/T")}};
                const FileSystemAccessIndex index(policy, context);
                for (const auto& target_text : target_texts) {
                    SCOPED_TRACE(::testing::Message() << "seed " << seed << " cwd " << context.cwd.as_str() << " target "
                                                      << target_text << ": " << describe(policy));
                    const auto target = *PathUri::parse(target_text);
                    const Mode access = reference::resolve_access(policy, target, context);
                    ASSERT_EQ(policy.resolve_access(target, context), access);
                    ASSERT_EQ(index.resolve_access(target), access);
                    // Writability is compared for the index only.
                    ASSERT_EQ(index.can_write(target), reference::can_write(policy, target, context));
                }
            }
        }
    }
}

// Every third seed wraps random entries after a workspace_write base, once that base matches the
// reference builder. Root queries thus see both launcher-shaped and arbitrary policies. Writable
// roots are compared under both resolutions. The log lines each implementation emits while
// computing them must match in content and order.
TEST(AccessIndex, RootQueriesAgreeWithThePlainAlgorithmIncludingLogLines) {
    FakeFileSystem fs = layout();
    permissions_fs::ScopedFileSystem scoped(fs);
    const std::vector<std::string> cwds = {"/w", "/w/a", "/", "/l", "/tmp/p", "/var/folders/x/T"};
    const std::vector<std::optional<std::string>> tmpdirs = {std::nullopt, "/var/folders/x/T"};
    for (unsigned seed = 1; seed <= 600; ++seed) {
        Generator generate(seed);
        auto policy = generate.policy();
        if (seed % 3 == 0) {
            // The shape that the launcher builds, with extra entries after it.
            std::vector<AbsolutePathBuf> roots;
            for (std::size_t n = generate.pick(4); n > 0; --n) roots.push_back(abs_path(generate.path()));
            const bool exclude_tmpdir = generate.pick(2);
            const bool exclude_slash_tmp = generate.pick(2);
            auto workspace = FileSystemSandboxPolicy::workspace_write(roots, exclude_tmpdir, exclude_slash_tmp);
            ASSERT_EQ(workspace, reference::workspace_write(roots, exclude_tmpdir, exclude_slash_tmp));
            // The random entries go after the workspace ones, so they can override its entries at
            // equal depth.
            for (auto& entry : policy.entries) workspace.entries.push_back(std::move(entry));
            policy = std::move(workspace);
        }
        const std::string cwd = generate.pick_from(cwds);
        ScopedTmpdir tmpdir(generate.pick_from(tmpdirs));
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " cwd " << cwd << ": " << describe(policy));

        EXPECT_EQ(policy.get_readable_roots_with_cwd(cwd), reference::readable_roots(policy, cwd));
        EXPECT_EQ(policy.get_unreadable_roots_with_cwd(cwd), reference::unreadable_roots(policy, cwd));
        for (auto resolution : {Resolution::TopLevelAlias, Resolution::Effective}) {
            auto expected_sink = std::make_shared<log::CapturingSink>();
            std::vector<WritableRoot> expected;
            {
                log::ScopedSink sink(expected_sink);
                expected = reference::writable_roots(policy, cwd, resolution);
            }
            auto actual_sink = std::make_shared<log::CapturingSink>();
            std::vector<WritableRoot> actual;
            {
                log::ScopedSink sink(actual_sink);
                actual = policy.get_writable_roots_with_cwd_impl(cwd, resolution);
            }
            ASSERT_EQ(actual, expected);
            ASSERT_EQ(actual_sink->messages(), expected_sink->messages());
        }
    }
}

TEST(AccessIndex, WorkspacePoliciesWithManyRootsAgreeWithThePlainAlgorithm) {
    // Nested, repeated and aliased roots: the cases where one protected path
    // reaches several roots and one root has several raw roots.
    FakeFileSystem fs = layout();
    permissions_fs::ScopedFileSystem scoped(fs);
    ScopedTmpdir tmpdir("/var/folders/x/T");
    // The roots include repeats (/w twice), alias pairs (/tmp/p and /private/tmp/p), a root inside
    // a metadata directory (/a/b/.git/x), and /g and /r, whose .git pointers name /tmp and /.
    const auto roots = abs_paths({"/w", "/w/a", "/a", "/a/b", "/w", "/tmp/p", "/private/tmp/p", "/var/folders/x/T",
                                  "/private/var/folders/x", "/l", "/w/deep", "/a/b/.git/x", "/g", "/r"});
    auto policy = FileSystemSandboxPolicy::workspace_write(roots, false, false);
    ASSERT_EQ(policy, reference::workspace_write(roots, false, false));
    // A writable path inside a protected metadata directory can keep that name off the read-only
    // list.
    policy.entries.push_back(path_entry("/w/a/.lumex/keep", Mode::Write));
    policy.entries.push_back(path_entry("/tmp/p/secret", Mode::None));
    policy.entries.push_back(path_entry("/private/tmp/p/ro", Mode::Read));
    policy.entries.push_back(path_entry("/a/b/c", Mode::Read));
    // Under a raw root that is rewritten, behind a link deeper down that the
    // effective rewriting leaves alone: only the raw root maps it.
    policy.entries.push_back(path_entry("/tmp/p/lnk/x", Mode::Read));
    // Working directories both inside and outside the aliased roots change which root counts as
    // the cwd.
    for (const char* cwd : {"/w", "/a/b", "/tmp/p"}) {
        SCOPED_TRACE(cwd);
        for (auto resolution : {Resolution::TopLevelAlias, Resolution::Effective}) {
            EXPECT_EQ(policy.get_writable_roots_with_cwd_impl(cwd, resolution),
                      reference::writable_roots(policy, cwd, resolution));
        }
    }
}

// ---- rules the index must keep, stated outright ----

TEST(AccessIndex, FirstWritableEntryNamesTheProtectedMetadataDirectory) {
    ScopedTmpdir tmpdir(std::nullopt);
    struct Case {
        const char* name;
        FileSystemSandboxPolicy policy;
        const char* path;
        bool writable;
    };
    auto restricted = [](std::vector<FileSystemSandboxEntry> entries) {
        return FileSystemSandboxPolicy{FileSystemSandboxKind::Restricted, std::move(entries)};
    };
    // Expected values follow the plain can_write above: /o/.gitignore stays writable because the
    // protected directory /o/.git matches whole components, not a text prefix. /o/.lumex is
    // protected because a path counts as starting with itself. Ties at one depth go to the access
    // value that compares greater, and the later of two equal entries wins.
    const Case cases[] = {
        // /a comes first: its .git is the protected directory, and the
        // writable /a/.git/b inside it covers the path.
        {"outer entry first", restricted({path_entry("/a", Mode::Write), path_entry("/a/.git/b", Mode::Write)}),
         "/a/.git/b/.agents/c", true},
        // /a/.git/b comes first: its .agents is protected and nothing
        // writable lies inside that.
        {"inner entry first", restricted({path_entry("/a/.git/b", Mode::Write), path_entry("/a", Mode::Write)}),
         "/a/.git/b/.agents/c", false},
        {"writable metadata entry", restricted({path_entry("/o", Mode::Write), path_entry("/o/.git", Mode::Write)}),
         "/o/.git/config", true},
        {"prefix that is not the name", restricted({path_entry("/o", Mode::Write)}), "/o/.gitignore", true},
        {"the metadata directory itself", restricted({path_entry("/o", Mode::Write)}), "/o/.lumex", false},
        {"read beats nothing, write at the same depth beats read",
         restricted({path_entry("/o", Mode::Write), path_entry("/o/x", Mode::Read), path_entry("/o/x", Mode::Write)}),
         "/o/x/y", true},
        {"none at the same depth beats write",
         restricted({path_entry("/o/x", Mode::None), path_entry("/o", Mode::Write), path_entry("/o/x", Mode::Write)}),
         "/o/x/y", false},
    };
    // Each case is checked three ways with cwd "/": the policy itself, a freshly built index, and
    // the reference.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.policy.can_write_path_with_cwd(c.path, "/"), c.writable);
        EXPECT_EQ(FileSystemAccessIndex(c.policy, "/").can_write_path(c.path), c.writable);
        EXPECT_EQ(reference::can_write_path_with_cwd(c.policy, c.path, "/"), c.writable);
    }
}

}  // namespace
}  // namespace qv::protocol
