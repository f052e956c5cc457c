/*
 * Lets the permission tests run path resolution against a known tree instead of the host disk.
 * FakeFileSystem stores a map from absolute path to Node and answers lstat, stat, realpath and
 * read_file by walking a path one segment at a time and expanding links as it goes, so /tmp in the
 * macOS-like layout reaches /private/tmp. The PrintTo overloads make googletest show paths,
 * entries and writable roots readably when an expectation fails. The inline helpers build the
 * absolute paths and sandbox entries the tests compare.
 */
#pragma once
// Test doubles for the permission model's file-system seam: an in-memory
// layout (so a macOS-like tree with /tmp and /var linked into /private can be
// stood up here), a scoped TMPDIR, and a scratch directory on the real disk.

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/scratch_dir.hpp"
#include "protocol/permissions.hpp"

namespace qv {
// googletest finds PrintTo by argument-dependent lookup, so each overload sits in the namespace of
// the type it prints.
inline void PrintTo(const AbsolutePathBuf& path, std::ostream* os) { *os << path.as_path(); }
inline void PrintTo(const PathUri& uri, std::ostream* os) { *os << uri.as_str(); }
}  // namespace qv

namespace qv::protocol {
inline void PrintTo(const FileSystemAccessMode& access, std::ostream* os) { *os << access_mode_name(access); }
inline void PrintTo(const FileSystemPath& path, std::ostream* os) {
    if (auto* uri = path.as_path()) {
        *os << uri->as_str();
    } else if (auto* glob = path.as_glob()) {
        *os << "glob " << glob->pattern;
    } else {
        const auto& special = path.as_special()->value;
        // Indexed by the variant's alternative index, so the array must list the alternatives in
        // their declared order.
        static const char* names[] = {"Root", "Minimal", "CurrentWorkingDirectory", "Tmpdir", "SlashTmp", "Unknown"};
        *os << names[special.index()];
        // Only a working-directory special with a sub-path prints that sub-path in parentheses.
        if (auto* cwd = std::get_if<FileSystemSpecialPath::CurrentWorkingDirectory>(&special); cwd && cwd->subpath) {
            *os << "(" << *cwd->subpath << ")";
        }
    }
}
inline void PrintTo(const FileSystemSandboxEntry& entry, std::ostream* os) {
    *os << "{";
    PrintTo(entry.path, os);
    *os << ", " << access_mode_name(entry.access) << (entry.default_carve_out ? ", carve-out}" : "}");
}
inline void PrintTo(const WritableRoot& root, std::ostream* os) {
    *os << "{root " << root.root.as_path() << ", read-only [";
    for (const auto& path : root.read_only_subpaths) *os << path.as_path() << " ";
    *os << "], protected [";
    for (const auto& name : root.protected_metadata_names) *os << name << " ";
    *os << "]}";
}
}  // namespace qv::protocol

namespace qv::protocol::permissions_testing {

class FakeFileSystem final : public permissions_fs::FileSystem {
public:
    using FileType = permissions_fs::FileType;

    // content_or_target holds a regular file's contents or a link's target as written; readable
    // matters only to read_file.
    struct Node {
        FileType type;
        std::string content_or_target;
        bool readable = true;
    };

    FakeFileSystem() = default;

    // Creates every missing ancestor in turn, so /a/b adds /a then /a/b; try_emplace leaves an
    // existing node, even a link or file, as it is.
    FakeFileSystem& dir(const std::string& path) {
        std::string current;
        for (const auto& part : split(path)) {
            current += "/" + part;
            nodes_.try_emplace(current, Node{FileType::Directory, {}});
        }
        return *this;
    }
    // Unlike dir, replaces whatever node was already at the path.
    FakeFileSystem& file(const std::string& path, std::string content, bool readable = true) {
        dir(parent_of(path));
        nodes_[path] = Node{FileType::Regular, std::move(content), readable};
        return *this;
    }
    // A relative target resolves against the link's directory during walk, as in macos_like.
    FakeFileSystem& link(const std::string& path, std::string target) {
        dir(parent_of(path));
        nodes_[path] = Node{FileType::Symlink, std::move(target)};
        return *this;
    }
    // Makes even the root unexaminable.
    FakeFileSystem& without_root() {
        root_exists_ = false;
        return *this;
    }

    // Does not expand a final link, so a link reports as Symlink.
    std::optional<FileType> lstat(const std::string& path) const override {
        auto resolved = walk(path, false);
        if (!resolved) return std::nullopt;
        return type_at(*resolved);
    }
    std::optional<FileType> stat(const std::string& path) const override {
        auto resolved = walk(path, true);
        if (!resolved) return std::nullopt;
        return type_at(*resolved);
    }
    // None when any segment is missing, so the fake never resolves a path whose leaf does not
    // exist.
    std::optional<std::string> realpath(const std::string& path) const override { return walk(path, true); }
    // ENOENT when the walk fails; EISDIR for a directory and also for /, which is never stored in
    // nodes_; EACCES for a file marked unreadable.
    Result<std::string> read_file(const std::string& path) const override {
        auto resolved = walk(path, true);
        if (!resolved) return std::unexpected(Error::from_errno(ENOENT));
        auto it = nodes_.find(*resolved);
        if (it == nodes_.end() || it->second.type == FileType::Directory) {
            return std::unexpected(Error::from_errno(EISDIR));
        }
        if (!it->second.readable) return std::unexpected(Error::from_errno(EACCES));
        return it->second.content_or_target;
    }

    // A macOS-like tree: /tmp, /var and /etc are links into /private.
    static FakeFileSystem macos_like() {
        FakeFileSystem fs;
        fs.dir("/private/tmp").dir("/private/var/folders/x/T").dir("/private/etc").dir("/Users/me");
        // The targets are relative, so resolving /tmp continues from / and yields /private/tmp.
        fs.link("/tmp", "private/tmp").link("/var", "private/var").link("/etc", "private/etc");
        return fs;
    }

private:
    // Empty segments are dropped, so doubled slashes collapse and / splits into nothing.
    static std::vector<std::string> split(const std::string& path) {
        std::vector<std::string> parts;
        std::string part;
        for (char c : path) {
            if (c == '/') {
                if (!part.empty()) parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        if (!part.empty()) parts.push_back(part);
        return parts;
    }
    // /a/b gives /a, while /a and / both give /, so .. at the root stays there.
    static std::string parent_of(const std::string& path) {
        auto pos = path.rfind('/');
        return pos == 0 || pos == std::string::npos ? "/" : path.substr(0, pos);
    }

    std::optional<FileType> type_at(const std::string& resolved) const {
        // The root is never stored as a node, so root_exists_ alone decides it.
        if (resolved == "/") return root_exists_ ? std::optional(FileType::Directory) : std::nullopt;
        auto it = nodes_.find(resolved);
        if (it == nodes_.end()) return std::nullopt;
        return it->second.type;
    }

    // The path with every link resolved (the final one only when asked);
    // none when an entry on the way is missing or not a directory.
    std::optional<std::string> walk(const std::string& path, bool follow_last) const {
        // Empty paths, relative paths and paths containing NUL never resolve.
        if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
        if (!root_exists_) return std::nullopt;
        // A deque lets a link's target segments be pushed in front of the segments still to walk.
        std::deque<std::string> queue;
        for (auto& part : split(path)) queue.push_back(part);
        std::string current = "/";
        // Caps link expansions at 40, so a cycle such as a link to itself ends in none.
        int budget = 40;
        while (!queue.empty()) {
            std::string part = queue.front();
            queue.pop_front();
            if (part == ".") continue;
            if (part == "..") {
                // .. applies to the path resolved so far, after any link expansion, not to the
                // text as written.
                current = parent_of(current);
                continue;
            }
            std::string next = current == "/" ? "/" + part : current + "/" + part;
            auto it = nodes_.find(next);
            if (it == nodes_.end()) return std::nullopt;
            const bool last = queue.empty();
            if (it->second.type == FileType::Symlink && (!last || follow_last)) {
                if (--budget < 0) return std::nullopt;
                const std::string& target = it->second.content_or_target;
                // An absolute target restarts from /; a relative one continues from current, the
                // directory holding the link.
                if (!target.empty() && target.front() == '/') current = "/";
                auto parts = split(target);
                queue.insert(queue.begin(), parts.begin(), parts.end());
                continue;
            }
            // Every intermediate segment must be a directory, so /tmp/x fails when /tmp is a
            // regular file.
            if (!last && it->second.type != FileType::Directory) return std::nullopt;
            current = next;
        }
        return current;
    }

    std::map<std::string, Node> nodes_;
    bool root_exists_ = true;
};

// Sets (or unsets, with none) TMPDIR for its lifetime and restores it after.
class ScopedTmpdir {
public:
    // previous_ stays empty when TMPDIR was unset, so the destructor unsets it again.
    explicit ScopedTmpdir(std::optional<std::string> value) {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        apply(value);
    }
    ~ScopedTmpdir() { apply(previous_); }
    // Copying is deleted so the restore runs exactly once.
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

private:
    static void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("TMPDIR", value->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    std::optional<std::string> previous_;
};

// A fresh directory on the real disk, removed with everything in it.
class ScratchDir : public qv::test_support::ScratchDir {
public:
    // Hands the base class the system temporary directory and the name qv-permissions.
    ScratchDir() : qv::test_support::ScratchDir(std::filesystem::temp_directory_path(), "qv-permissions") {}
};

inline AbsolutePathBuf abs_path(std::string_view text) {
    auto path = AbsolutePathBuf::from_absolute_path_checked(text);
    // A non-absolute text records a failure that names it, without ending the test.
    EXPECT_TRUE(path.has_value()) << text;
    return *path;
}

inline std::vector<AbsolutePathBuf> abs_paths(std::initializer_list<std::string_view> texts) {
    std::vector<AbsolutePathBuf> paths;
    for (auto text : texts) paths.push_back(abs_path(text));
    return paths;
}

inline FileSystemSandboxEntry entry(FileSystemPath path, FileSystemAccessMode access, bool carve_out = false) {
    // The brace order follows the entry's fields: path, carve-out flag, then access.
    return {std::move(path), carve_out, access};
}
inline FileSystemSandboxEntry path_entry(std::string_view path, FileSystemAccessMode access, bool carve_out = false) {
    return entry(FileSystemPath::path(abs_path(path)), access, carve_out);
}
inline FileSystemSandboxEntry special_entry(FileSystemSpecialPath special, FileSystemAccessMode access,
                                            bool carve_out = false) {
    return entry(FileSystemPath::special(std::move(special)), access, carve_out);
}

}  // namespace qv::protocol::permissions_testing
