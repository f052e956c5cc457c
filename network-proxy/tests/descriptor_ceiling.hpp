// A test fixture that runs the process short of file descriptors.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::network_proxy {

// Lets the process open exactly `allowed` more descriptors until release()
// (none by default, so that the next socket() or accept() fails with EMFILE):
// every hole in the descriptor table is filled first, so the next numbers
// handed out are the ones above the highest open descriptor.
class DescriptorCeiling {
public:
    explicit DescriptorCeiling(int allowed = 0) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int top = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            top = std::max(top, std::stoi(entry.path().filename().string()));
        }
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            if (fd > top) {
                ::close(fd);
                break;
            }
            fillers_.push_back(fd);
        }
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(top + 1 + allowed);
        ::setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~DescriptorCeiling() { release(); }
    DescriptorCeiling(const DescriptorCeiling&) = delete;
    DescriptorCeiling& operator=(const DescriptorCeiling&) = delete;

    void release() {
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        for (const int fd : fillers_) ::close(fd);
        fillers_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

}  // namespace qv::network_proxy
