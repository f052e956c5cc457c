#include "sys_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qv::sandboxing::sys {

std::expected<FileType, int> symlink_type(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    const std::string owned(path);
    struct stat st {};
    if (::lstat(owned.c_str(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return FileType::Symlink;
    if (S_ISDIR(st.st_mode)) return FileType::Directory;
    return FileType::Other;
}

std::expected<std::string, int> real_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    const std::string owned(path);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(errno);
    return std::string(resolved.get());
}

}  // namespace qv::sandboxing::sys
