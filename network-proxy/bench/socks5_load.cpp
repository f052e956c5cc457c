// Load client for the SOCKS5 comparison (socks5_compare.sh): new SOCKS5
// connections per second, each carrying one small GET, with a number of
// concurrent clients for a fixed time.
//   qv_network_proxy_socks5_load PROXY_PORT ORIGIN_PORT PATH SECONDS CLIENTS
// Every connection goes as a client library does it: the greeting, the
// method answer, a CONNECT to 127.0.0.1:ORIGIN_PORT, its reply, then
// "GET PATH" and the whole answer (by its Content-Length) before it closes.
// Prints "connections/s N failed M".

#include <cstdio>
#include <cstdlib>
#include <string>

#include "load_client.hpp"

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_exactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one answer with a Content-Length body; true for a whole 200.
bool read_answer(int fd) {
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

bool one_connection(std::uint16_t proxy_port, const std::string& connect_request, const std::string& get) {
    const int fd = qv::network_proxy::bench::connect_loopback(proxy_port);
    if (fd < 0) return false;
    bool ok = false;
    char reply[10];
    if (send_all(fd, "\x05\x01\x00", 3) && recv_exactly(fd, reply, 2) && reply[0] == 5 && reply[1] == 0 &&
        send_all(fd, connect_request.data(), connect_request.size()) && recv_exactly(fd, reply, 10) &&
        reply[1] == 0 && send_all(fd, get.data(), get.size())) {
        ok = read_answer(fd);
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PROXY_PORT ORIGIN_PORT PATH SECONDS CLIENTS\n", argv[0]);
        return 2;
    }
    const auto proxy_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const auto origin_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const std::string path = argv[3];
    const int seconds = std::atoi(argv[4]);
    const int clients = std::atoi(argv[5]);
    // CONNECT to 127.0.0.1:ORIGIN_PORT as an IPv4 address (the reply, for
    // an IPv4 bound address, is 10 bytes).
    const std::string connect_request{'\x05', '\x01', '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01',
                                      static_cast<char>(origin_port >> 8), static_cast<char>(origin_port & 0xff)};
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto result = qv::network_proxy::bench::run_load(
        clients, seconds, [&] { return one_connection(proxy_port, connect_request, get); });
    std::printf("connections/s %.0f failed %ld\n", result.per_second, result.failed);
    return 0;
}
