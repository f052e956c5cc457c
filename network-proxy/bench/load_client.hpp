#pragma once
// What the load clients of the comparison scripts share: a blocking loopback
// connection and a timed run of concurrent clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qv::network_proxy::bench {

// A TCP connection to 127.0.0.1:port with TCP_NODELAY, or -1.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool recv_exactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one answer with a Content-Length body; true for a whole 200.
inline bool read_answer(int fd) {
    std::string got;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
        if (got.size() > 16384) return false;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got.rfind("HTTP/1.1 200", 0) != 0) return false;
    const auto at = got.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return false;
    const std::size_t length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
    std::size_t have = got.size() - head_end - 4;
    while (have < length) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return have == length;
}

struct LoadResult {
    double per_second = 0;
    long failed = 0;
};

// Runs `one` in a loop on each of `clients` threads for `seconds`; counts the
// runs that answered true per second and those that answered false.
inline LoadResult run_load(int clients, int seconds, const std::function<bool()>& one) {
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (one()) done.fetch_add(1, std::memory_order_relaxed);
                else failed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {static_cast<double>(done) / elapsed, failed.load()};
}

}  // namespace qv::network_proxy::bench
