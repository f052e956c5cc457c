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

namespace bench = qv::network_proxy::bench;

bool one_connection(std::uint16_t proxy_port, const std::string& connect_request, const std::string& get) {
    const int fd = qv::network_proxy::bench::connect_loopback(proxy_port);
    if (fd < 0) return false;
    bool ok = false;
    char reply[10];
    if (bench::send_all(fd, "\x05\x01\x00", 3) && bench::recv_exactly(fd, reply, 2) && reply[0] == 5 && reply[1] == 0 &&
        bench::send_all(fd, connect_request.data(), connect_request.size()) && bench::recv_exactly(fd, reply, 10) &&
        reply[1] == 0 && bench::send_all(fd, get.data(), get.size())) {
        ok = bench::read_answer(fd);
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
