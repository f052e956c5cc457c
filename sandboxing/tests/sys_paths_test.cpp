/*
 * Checks that real_path returns the same answers under a ScopedLookupCache as without one, over
 * plain directories, absolute and relative links, ".." after a link, a file used as a directory,
 * missing components, a link loop, a dangling link and redundant separators. It then checks
 * symlink_type on a link, a directory, a file and a missing name, and that a path with an embedded
 * NUL gives EINVAL.
 */
#include "../src/sys_paths.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qv::sandboxing::sys {
namespace {

// The remembered, parent-first resolution must answer exactly as realpath does.
TEST(LookupCache, RealPathAnswersMatchTheUncachedOnes) {
    testing::ScratchDir dir;
    dir.mkdir("a/b");
    dir.write("a/file", "x");
    dir.symlink(dir / "a", "abs-link");
    dir.symlink("a/b", "rel-link");
    dir.symlink("loop2", "loop1");
    dir.symlink("loop1", "loop2");
    dir.symlink("missing-target", "dangling");
    const std::vector<std::string> paths = {
        "/",
        dir.path(),
        dir / "a/b",
        dir / "abs-link/b",
        dir / "rel-link",
        dir / "rel-link/../file",
        dir / "abs-link/file",
        dir / "abs-link/file/below",
        dir / "a/missing/deeper",
        dir / "loop1/x",
        dir / "dangling",
        dir / "dangling/x",
        dir / "a//b/./",
    };
    std::vector<std::expected<std::string, int>> uncached;
    // Answers are recorded before any cache exists, so they serve as the reference.
    for (const std::string& path : paths) uncached.push_back(real_path(path));
    const ScopedLookupCache cache;
    // The second round must be served from what the first one cached.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(real_path(paths[i]), uncached[i]) << paths[i];
    }
    // A second cache is created while the first is still alive.
    const ScopedLookupCache nested;
    EXPECT_EQ(symlink_type(dir / "abs-link"), FileType::Symlink);
    EXPECT_EQ(symlink_type(dir / "a"), FileType::Directory);
    EXPECT_EQ(symlink_type(dir / "a/file"), FileType::Other);
    EXPECT_EQ(symlink_type(dir / "nothing"), std::unexpected(ENOENT));
    // The explicit length of 4 keeps the NUL inside the string.
    EXPECT_EQ(real_path(std::string("/a\0b", 4)), std::unexpected(EINVAL));
}

}  // namespace
}  // namespace qv::sandboxing::sys
