#pragma once
// The two file-system questions the builder asks, answered with errno values.
// Paths holding a NUL byte cannot be named to the kernel; they fail with
// EINVAL instead of silently naming the shorter path before the NUL.

#include <expected>
#include <string>
#include <string_view>

namespace qv::sandboxing::sys {

enum class FileType {
    Directory,  // a directory
    Symlink,    // a symbolic link (not followed)
    Other,      // a regular file, device, socket or fifo
};

// lstat: the type of the path itself, a final symlink not followed.
std::expected<FileType, int> symlink_type(std::string_view path);

// realpath: every symlink, "." and ".." resolved.
std::expected<std::string, int> real_path(std::string_view path);

// While alive, answers of the two look-ups above are remembered on this thread,
// so one profile build asks the kernel about each path once: roots share their
// ancestors, and a path is resolved both for its exclusion and its ancestors.
// Guards nest; only the outermost one clears the answers.
class ScopedLookupCache {
public:
    ScopedLookupCache();
    ~ScopedLookupCache();
    ScopedLookupCache(const ScopedLookupCache&) = delete;
    ScopedLookupCache& operator=(const ScopedLookupCache&) = delete;

private:
    bool outermost_;
};

}  // namespace qv::sandboxing::sys
