// What tunnels that wait for their client's first bytes cost the proxy
// (waiting_tunnels.sh starts the harness in limited mode, where every tunnel
// is intercepted, and runs this against it):
//   qv_network_proxy_waiting_tunnels HTTP_PORT SOCKS_PORT HARNESS_PID SETTLE_SECONDS COUNT...
// For each COUNT, on each road (HTTP CONNECT, then SOCKS5 CONNECT): opens
// COUNT tunnels to origin.test:443 and reads their acceptance, sends nothing
// more, then prints the harness's resident memory per waiting tunnel, how
// long a plain request through the proxy takes beside them (the slowest of
// five, to an origin started here), closes them, and prints the resident
// memory once the descriptors are back and SETTLE_SECONDS more have passed.
// Blocking sockets on loopback only; the caller raises the descriptor limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_client.hpp"
#include "process_figures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback connection whose reads give up after 30 s, or -1.
int connect_to(std::uint16_t port) {
    const int fd = qv::network_proxy::bench::connect_loopback(port);
    if (fd < 0) return -1;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    return qv::network_proxy::bench::send_all(fd, bytes.data(), bytes.size());
}

// Reads until `end` has arrived; false when the connection ends first.
bool read_until(int fd, std::string_view end, std::string* out = nullptr) {
    std::string got;
    char buffer[512];
    while (got.find(end) == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    if (out) *out = std::move(got);
    return true;
}

// One tunnel to origin.test:443, accepted and then left waiting.
int open_http_tunnel(std::uint16_t port) {
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    std::string answer;
    if (!send_all(fd, "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n") ||
        !read_until(fd, "\r\n\r\n", &answer) || !answer.starts_with("HTTP/1.1 200")) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_socks5_tunnel(std::uint16_t port) {
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    std::string request("\x05\x01\x00", 3);
    request += std::string("\x05\x01\x00\x03", 4);
    const std::string host = "origin.test";
    request += static_cast<char>(host.size());
    request += host;
    request += std::string("\x01\xbb", 2);
    // Greeting and request in one write; the method choice (2 bytes) and the
    // success reply for an IPv4 bound address (10 bytes) come back.
    char reply[12];
    if (!send_all(fd, request) || ::recv(fd, reply, 2, MSG_WAITALL) != 2 ||
        ::recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using qv::network_proxy::bench::figures_of;
using Figures = qv::network_proxy::bench::ProcessFigures;

// A tiny origin: answers every request with a short 200 and closes.
class Origin {
public:
    Origin() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0) {
            std::perror("origin");
            std::exit(1);
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                if (read_until(client, "\r\n\r\n")) {
                    send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                }
                ::close(client);
            }
        });
    }
    ~Origin() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The slowest of five plain requests through the proxy, in milliseconds, or
// a negative number when one failed.
double plain_request_ms(std::uint16_t proxy_port, std::uint16_t origin_port) {
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
        const auto started = Clock::now();
        const int fd = connect_to(proxy_port);
        if (fd < 0) return -1;
        const std::string request = "GET http://127.0.0.1:" + std::to_string(origin_port) +
                                    "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) +
                                    "\r\nConnection: close\r\n\r\n";
        std::string answer;
        const bool ok = send_all(fd, request) && read_until(fd, "\r\n\r\n", &answer) && answer.starts_with("HTTP/1.1 200");
        ::close(fd);
        if (!ok) return -1;
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    return slowest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HTTP_PORT SOCKS_PORT HARNESS_PID SETTLE_SECONDS COUNT...\n", argv[0]);
        return 2;
    }
    const auto http_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const auto socks_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int pid = std::atoi(argv[3]);
    const int settle = std::atoi(argv[4]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Origin origin;
    int status = 0;
    (void)plain_request_ms(http_port, origin.port());  // every worker has run once
    const Figures baseline = figures_of(pid);
    std::printf("harness at start: %ld descriptors, RSS %.1f MB\n", baseline.fds, baseline.rss_kib / 1024.0);
    std::printf("%-7s %7s %9s %12s %10s %12s %16s %14s\n", "road", "tunnels", "opened in", "RSS before", "RSS held",
                "per tunnel", "plain request", "RSS settled");
    for (int i = 5; i < argc; ++i) {
        const long count = std::atol(argv[i]);
        for (const bool socks : {false, true}) {
            const Figures before = figures_of(pid);
            const auto started = Clock::now();
            std::vector<int> tunnels;
            tunnels.reserve(static_cast<std::size_t>(count));
            long failed = 0;
            for (long n = 0; n < count; ++n) {
                const int fd = socks ? open_socks5_tunnel(socks_port) : open_http_tunnel(http_port);
                if (fd < 0) {
                    ++failed;
                } else {
                    tunnels.push_back(fd);
                }
            }
            const double opened_s = std::chrono::duration<double>(Clock::now() - started).count();
            // Whatever the proxy does for a tunnel once it has answered has
            // had its moment.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const Figures held = figures_of(pid);
            const double plain_ms = plain_request_ms(http_port, origin.port());
            for (const int fd : tunnels) ::close(fd);
            // The descriptors come back first, then the allocator has its
            // quiet period.
            const auto closed = Clock::now();
            while (figures_of(pid).fds > baseline.fds && Clock::now() - closed < std::chrono::seconds(60)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::this_thread::sleep_for(std::chrono::seconds(settle));
            const Figures settled = figures_of(pid);
            const double per_tunnel_kb = tunnels.empty() ? 0
                                                         : static_cast<double>(held.rss_kib - before.rss_kib) * 1.024 /
                                                               static_cast<double>(tunnels.size());
            std::printf("%-7s %7ld %8.1fs %9.1f MB %7.1f MB %9.1f KB %13.1f ms %11.1f MB%s\n",
                        socks ? "socks5" : "connect", count, opened_s, before.rss_kib / 1024.0, held.rss_kib / 1024.0,
                        per_tunnel_kb, plain_ms, settled.rss_kib / 1024.0,
                        failed ? (" (" + std::to_string(failed) + " failed to open)").c_str() : "");
            std::fflush(stdout);
            if (failed || plain_ms < 0) status = 1;
        }
    }
    return status;
}
