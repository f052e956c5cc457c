// Load client for the proxy comparison (proxy_compare.sh): new CONNECT
// tunnels per second through an HTTP proxy, with a number of concurrent
// clients for a fixed time.
//   qv_network_proxy_connect_load PROXY_PORT TARGET_HOST:PORT SECONDS CLIENTS
// Prints "tunnels/s N" and counts failures (anything but a 200).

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
#include <thread>
#include <vector>

namespace {

bool one_tunnel(std::uint16_t proxy_port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proxy_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        ok = head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PROXY_PORT TARGET_HOST:PORT SECONDS CLIENTS\n", argv[0]);
        return 2;
    }
    const auto proxy_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string target = argv[2];
    const int seconds = std::atoi(argv[3]);
    const int clients = std::atoi(argv[4]);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (one_tunnel(proxy_port, request)) done.fetch_add(1, std::memory_order_relaxed);
                else failed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("tunnels/s %.0f failed %ld\n", static_cast<double>(done) / elapsed, failed.load());
    return 0;
}
