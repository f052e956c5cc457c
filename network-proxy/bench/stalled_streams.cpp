// What HTTP/2 answers that their client never reads cost the proxy
// (stalled_streams.sh starts an HTTP/2 origin and the harness in limited
// mode, where every tunnel is intercepted, and runs this against it):
//   qv_network_proxy_stalled_streams PROXY_PORT TARGET_HOST:PORT CA_PEM PATH CONNECTIONS STREAMS HARNESS_PID
// Opens CONNECTIONS intercepted tunnels to TARGET_HOST:PORT, each an HTTP/2
// client with a small receive buffer that asks for PATH (a large answer) on
// STREAMS streams at once and then reads nothing. Once the proxy's resident
// memory has settled, prints it (and per stalled stream and per client
// connection), then how long another client's GET of /1k over HTTP/1.1 takes
// beside them; then the stalled clients leave, and it prints the resident
// memory once it has settled again. Blocking sockets on loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/mitm/h2_frame.hpp"
#include "load_client.hpp"
#include "process_figures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace bench = qv::network_proxy::bench;
using qv::network_proxy::testing::h2_frame;
using qv::network_proxy::testing::h2_literal_head;

// A stalled client's socket takes in this much, and no more.
constexpr int SMALL_RECEIVE_BUFFER = 8 * 1024;

struct Target {
    std::uint16_t proxy_port = 0;
    std::string host_port;
    std::string host;
};

// One intercepted tunnel: CONNECT answered 200, then a verified TLS session
// with the given ALPN protocol.
struct Tunnel {
    int fd = -1;
    SSL* ssl = nullptr;

    Tunnel() = default;
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;
    ~Tunnel() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    bool open(SSL_CTX* ctx, const Target& target, std::string_view alpn, int receive_buffer) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(target.proxy_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        const std::string request =
            "CONNECT " + target.host_port + " HTTP/1.1\r\nHost: " + target.host_port + "\r\n\r\n";
        if (!bench::send_all(fd, request.data(), request.size())) return false;
        std::string head;
        char byte;
        // Byte by byte: nothing of the TLS stream may be read here.
        while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd, &byte, 1, 0) != 1) return false;
            head += byte;
        }
        if (!head.starts_with("HTTP/1.1 200")) return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::string protos(1, static_cast<char>(alpn.size()));
        protos.append(alpn);
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protos.data()),
                            static_cast<unsigned>(protos.size()));
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
            SSL_set_tlsext_host_name(ssl, target.host.c_str());
            SSL_set1_host(ssl, target.host.c_str());
        }
        if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) return false;
        const unsigned char* chosen = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(ssl, &chosen, &length);
        return std::string_view(reinterpret_cast<const char*>(chosen), length) == alpn;
    }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

// Waits until the resident memory has stayed within 1% for `quiet` (at most
// `limit`); answers it.
long settled_rss(int pid, std::chrono::seconds quiet, std::chrono::seconds limit) {
    long last = bench::figures_of(pid).rss_kib;
    auto steady_since = Clock::now();
    const auto until = steady_since + limit;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const long now = bench::figures_of(pid).rss_kib;
        if (now < 0) return now;
        if (std::abs(now - last) * 100 > last) {
            last = now;
            steady_since = Clock::now();
        } else if (Clock::now() - steady_since >= quiet) {
            return now;
        }
    }
    return bench::figures_of(pid).rss_kib;
}

// Another client's GET of /1k over HTTP/1.1 in a tunnel of its own: the
// milliseconds it took, or -1 when it did not come whole.
double bystander_ms(SSL_CTX* ctx, const Target& target) {
    const auto started = Clock::now();
    Tunnel tunnel;
    if (!tunnel.open(ctx, target, "http/1.1", 0)) return -1;
    const std::string request = "GET /1k HTTP/1.1\r\nHost: " + target.host_port + "\r\nConnection: close\r\n\r\n";
    if (!tunnel.write(request)) return -1;
    std::string answer;
    char buffer[4096];
    for (;;) {
        const int n = SSL_read(tunnel.ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || end == std::string::npos || answer.size() - end - 4 != 1024) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s PROXY_PORT TARGET_HOST:PORT CA_PEM PATH CONNECTIONS STREAMS HARNESS_PID\n",
                     argv[0]);
        return 2;
    }
    Target target;
    target.proxy_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    target.host_port = argv[2];
    target.host = target.host_port.substr(0, target.host_port.rfind(':'));
    const std::string ca = argv[3];
    const std::string path = argv[4];
    const int connections = std::atoi(argv[5]);
    const int streams = std::atoi(argv[6]);
    const int pid = std::atoi(argv[7]);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "cannot load %s\n", ca.c_str());
        return 2;
    }

    const long before = settled_rss(pid, std::chrono::seconds(2), std::chrono::seconds(20));
    std::vector<std::unique_ptr<Tunnel>> stalled;
    for (int i = 0; i < connections; ++i) {
        auto tunnel = std::make_unique<Tunnel>();
        if (!tunnel->open(ctx.get(), target, "h2", SMALL_RECEIVE_BUFFER)) {
            std::fprintf(stderr, "tunnel %d failed\n", i);
            return 1;
        }
        // A large connection window, so that the answers pour in as far as
        // the streams' windows let them; the streams' own windows are the
        // default 64 KiB, never given back.
        std::string burst = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, "") +
                            h2_frame(8, 0, 0, std::string("\x3f\x00\x00\x00", 4));
        for (int s = 0; s < streams; ++s) {
            const auto stream = 1 + 2 * static_cast<std::uint32_t>(s);
            burst += h2_literal_head(
                stream, {{":method", "GET"}, {":scheme", "https"}, {":authority", target.host_port}, {":path", path}});
        }
        if (!tunnel->write(burst)) {
            std::fprintf(stderr, "tunnel %d: the requests could not be sent\n", i);
            return 1;
        }
        stalled.push_back(std::move(tunnel));
    }
    const long held = settled_rss(pid, std::chrono::seconds(3), std::chrono::seconds(90));
    const double total = static_cast<double>(connections) * streams;
    std::printf("stalled: %d connections x %d streams: RSS %ld KiB before, %ld KiB stalled: %.0f KiB per client "
                "connection, %.1f KiB per stream; %ld descriptors open\n",
                connections, streams, before, held, static_cast<double>(held - before) / connections,
                static_cast<double>(held - before) / total, bench::figures_of(pid).fds);
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
        const double ms = bystander_ms(ctx.get(), target);
        if (ms < 0) {
            std::printf("another client's GET of /1k failed beside them\n");
            slowest = -1;
            break;
        }
        slowest = std::max(slowest, ms);
    }
    if (slowest >= 0) std::printf("another client's GET of /1k beside them: %.0f ms (the slowest of 5)\n", slowest);
    stalled.clear();
    const long after = settled_rss(pid, std::chrono::seconds(3), std::chrono::seconds(60));
    std::printf("after they left: RSS %ld KiB\n", after);
    ERR_clear_error();
    return slowest < 0 ? 1 : 0;
}
