// Load client for the proxy comparison (proxy_compare.sh): new CONNECT
// tunnels per second through an HTTP proxy, with a number of concurrent
// clients for a fixed time.
//   qv_network_proxy_connect_load PROXY_PORT TARGET_HOST:PORT SECONDS CLIENTS [PATH]
// With PATH, each tunnel then carries "GET PATH" and its whole answer (by its
// Content-Length) before it closes. Prints "tunnels/s N" and counts failures
// (anything but a 200).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "load_client.hpp"

namespace {

bool one_tunnel(std::uint16_t proxy_port, const std::string& request, const std::string& get) {
    const int fd = qv::network_proxy::bench::connect_loopback(proxy_port);
    if (fd < 0) return false;
    bool ok = false;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // Nothing comes through the tunnel before the GET, so the answer's
        // head is all there is to read.
        char buffer[512];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        ok = head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0;
        if (ok && !get.empty()) {
            ok = qv::network_proxy::bench::send_all(fd, get.data(), get.size()) &&
                 qv::network_proxy::bench::read_answer(fd);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s PROXY_PORT TARGET_HOST:PORT SECONDS CLIENTS [PATH]\n", argv[0]);
        return 2;
    }
    const auto proxy_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string target = argv[2];
    const int seconds = std::atoi(argv[3]);
    const int clients = std::atoi(argv[4]);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    const std::string get =
        argc == 6 ? "GET " + std::string(argv[5]) + " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n" : "";
    const auto result =
        qv::network_proxy::bench::run_load(clients, seconds, [&] { return one_tunnel(proxy_port, request, get); });
    std::printf("tunnels/s %.0f failed %ld\n", result.per_second, result.failed);
    return 0;
}
