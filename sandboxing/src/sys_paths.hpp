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

}  // namespace qv::sandboxing::sys
