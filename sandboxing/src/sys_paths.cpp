/*
 * Answers two file-system questions, the lstat type of a path and its realpath, with errno values
 * on failure, and can remember those answers per thread. A ScopedLookupCache turns on a
 * thread_local flag; while it is on, symlink_type and real_path store every answer, failures
 * included, in maps keyed by the exact input text, and destroying the outermost guard clears both
 * maps. While caching, real_path resolves a plain absolute path by resolving its parent through
 * itself and then checking only the last component, so paths that share ancestors reuse the
 * parent's stored answer.
 */
#include "sys_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_map>

namespace qv::sandboxing::sys {
namespace {

// Answers are keyed by the exact text asked, so "/a" and "/a/" are stored separately. Errors are
// stored too, so a failing path asks the kernel only once until the maps are cleared.
struct LookupCache {
    bool active = false;
    std::unordered_map<std::string, std::expected<FileType, int>> types;
    std::unordered_map<std::string, std::expected<std::string, int>> real_paths;
};

// Each thread has its own flag and maps, so a guard on one thread turns on no caching for another.
thread_local LookupCache CACHE;

std::expected<FileType, int> uncached_symlink_type(const std::string& path) {
    struct stat st {};
    // errno is read straight after the failing lstat, before any other call can overwrite it.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return FileType::Symlink;
    if (S_ISDIR(st.st_mode)) return FileType::Directory;
    return FileType::Other;
}

std::expected<std::string, int> uncached_real_path(const std::string& path) {
    // realpath with a null buffer returns storage from malloc, which the deleter releases with
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(errno);
    return std::string(resolved.get());
}

}  // namespace

// outermost_ is true only when no guard was active yet; a nested guard leaves the clearing to the
// outer one.
ScopedLookupCache::ScopedLookupCache() : outermost_(!CACHE.active) { CACHE.active = true; }

ScopedLookupCache::~ScopedLookupCache() {
    if (!outermost_) return;
    CACHE.active = false;
    CACHE.types.clear();
    CACHE.real_paths.clear();
}

std::expected<FileType, int> symlink_type(std::string_view path) {
    // The NUL check runs before c_str is used, because the kernel would otherwise see only the
    // text before the NUL.
    if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    std::string owned(path);
    // Without an active guard nothing is stored, and every call reaches the kernel.
    if (!CACHE.active) return uncached_symlink_type(owned);
    if (auto it = CACHE.types.find(owned); it != CACHE.types.end()) return it->second;
    auto answer = uncached_symlink_type(owned);
    CACHE.types.emplace(std::move(owned), answer);
    return answer;
}

// True for "/" followed by components that are neither empty, "." nor "..".
bool is_plain_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    std::size_t start = 1;
    // A trailing slash was already rejected, so the last component is never empty. For "/a//b" the
    // empty component between the two slashes gives false.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

std::expected<std::string, int> real_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    std::string owned(path);
    if (!CACHE.active) return uncached_real_path(owned);
    if (auto it = CACHE.real_paths.find(owned); it != CACHE.real_paths.end()) return it->second;
    std::expected<std::string, int> answer;
    // "/" and irregular paths (relative, doubled slashes, ".", "..", or a trailing slash) go
    // straight to realpath, because splitting them at the last slash would not give realpath's
    // answer.
    if (!is_plain_absolute(owned) || owned == "/") {
        answer = uncached_real_path(owned);
    } else {
        // Resolve the parent once (remembered for every sibling), then only the
        // last component: the same answer realpath gives, with far fewer calls
        // when many paths share their ancestors.
        const std::size_t slash = owned.rfind('/');
        // The recursion ends at "/", which is resolved directly. For example, "/a/b/c" resolves
        // "/a/b", then "/a", then "/", and each result is stored for sibling paths.
        std::expected<std::string, int> parent = real_path(slash == 0 ? std::string("/") : owned.substr(0, slash));
        if (!parent) {
            answer = std::unexpected(parent.error());
        } else {
            std::string candidate = *parent;
            // A parent of "/" already ends in a slash, so none is added and no "//" appears.
            if (candidate.back() != '/') candidate.push_back('/');
            candidate.append(owned, slash + 1, std::string::npos);
            // lstat runs on the last component inside the resolved parent; a missing last
            // component fails here with lstat's errno.
            const std::expected<FileType, int> type = symlink_type(candidate);
            if (!type) {
                answer = std::unexpected(type.error());
            } else if (*type == FileType::Symlink) {
                // A final symlink can point anywhere, so that one path gets a full realpath.
                answer = uncached_real_path(candidate);
            } else {
                // The candidate is already canonical here: its parent is resolved, and its last
                // component is neither empty, ".", "..", nor a link.
                answer = std::move(candidate);
            }
        }
    }
    // The key is new at this point, because the lookup above missed and the recursion stores only
    // strictly shorter parent paths.
    CACHE.real_paths.emplace(std::move(owned), answer);
    return answer;
}

}  // namespace qv::sandboxing::sys
