#pragma once
// For tests: a fresh directory on the real disk, removed with everything in
// it when its owner goes. Header-only, so test binaries need nothing else.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace qv::test_support {

class ScratchDir {
public:
    // How the directory's path is recorded.
    enum class Naming {
        Resolved,   // symbolic links resolved, as the kernel reports the path back
        AsCreated,  // exactly `parent`/`prefix`-XXXXXX as made
    };

    // Makes `parent`/`prefix`-XXXXXX. Aborts when it cannot: no test can go
    // on without its directory, and none may write elsewhere instead.
    ScratchDir(const std::filesystem::path& parent, std::string_view prefix, Naming naming = Naming::Resolved) {
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a scratch directory from %s\n", pattern.c_str());
            std::abort();
        }
        char* real = naming == Naming::Resolved ? ::realpath(pattern.c_str(), nullptr) : nullptr;
        path_ = real ? real : pattern;
        std::free(real);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

    // Each of these answers the full path of what it made under the directory.
    std::string mkdir(std::string_view rel) const {
        const std::string full = *this / rel;
        std::filesystem::create_directories(full);
        return full;
    }
    std::string write(std::string_view rel, std::string_view content) const {
        const std::string full = *this / rel;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full) << content;
        return full;
    }
    std::string symlink(std::string_view target, std::string_view rel) const {
        const std::string full = *this / rel;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        if (::symlink(std::string(target).c_str(), full.c_str()) != 0) std::abort();
        return full;
    }

private:
    std::string path_;
};

}  // namespace qv::test_support
