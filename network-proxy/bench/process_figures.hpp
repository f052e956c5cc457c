#pragma once
// What the load runs read of the harness process: its open descriptors and
// its resident memory, now and at its peak.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qv::network_proxy::bench {

struct ProcessFigures {
    long fds = -1;
    long rss_kib = -1;
    long peak_rss_kib = -1;
};

inline ProcessFigures figures_of(int pid) {
    ProcessFigures out;
    std::error_code ec;
    out.fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++out.fds;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) out.rss_kib = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) out.peak_rss_kib = std::stol(line.substr(6));
    }
    return out;
}

}  // namespace qv::network_proxy::bench
