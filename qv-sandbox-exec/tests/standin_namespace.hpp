#pragma once
// Runs programs for the launcher's tests, optionally inside a private mount
// namespace in which /usr/bin/sandbox-exec is the test stand-in. The real
// /usr/bin is never written: the namespace sees an overlay (or, where overlays
// are refused, a bind-mounted symlink farm) that only its own processes see.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/scratch_dir.hpp"

namespace qv::launcher::testing {

// Path of the stand-in executable built beside the launcher.
std::string standin_program_path();

// Empty when the stand-in can be put at /usr/bin/sandbox-exec; otherwise why
// not (for GTEST_SKIP). Probed once per process.
const std::string& standin_namespace_unavailable_reason();

struct Launch {
    std::vector<std::string> argv;  // argv[0] is a path
    std::vector<std::string> env;   // "NAME=VALUE" entries, the whole environment
    std::string cwd = "/";
    bool with_standin = true;       // run inside the namespace with the stand-in
};

// A started process with its standard output and error on pipes; kills and
// reaps the process on destruction if it is still running.
class Running {
public:
    Running(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
    Running(Running&& other) noexcept;
    Running& operator=(Running&&) = delete;
    ~Running();

    pid_t pid() const { return pid_; }
    // One line from standard output (without its line feed); none at end of
    // output or when `limit` passes first.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Waits for the end; the status is the exit code, or 128 + signal. Reads
    // whatever output is left.
    int wait();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    pid_t pid_;
    int out_fd_;
    int err_fd_;
    std::string out_;       // output read by wait(), after what read_line took
    std::string err_;
    std::string pending_;   // read but not yet handed out by read_line
    bool reaped_ = false;
};

// Starts `launch`; aborts the test binary if fork or pipe fail.
Running start(const Launch& launch);

// Runs to the end.
struct Finished {
    int status;
    std::string out;
    std::string err;
};
Finished run(const Launch& launch);

// Live (non-zombie) processes whose process group is `pgid`.
std::vector<pid_t> live_group_members(pid_t pgid);
// Waits until `pgid` has no live member; true when it got there within `limit`.
bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit);

// A fresh directory under the system's temporary directory, removed with
// its contents on destruction.
class TempDir : public qv::test_support::ScratchDir {
public:
    TempDir()
        : qv::test_support::ScratchDir(std::filesystem::temp_directory_path(), "qv-launcher-test", Naming::AsCreated) {}
};

std::string read_file(const std::string& path);

}  // namespace qv::launcher::testing
