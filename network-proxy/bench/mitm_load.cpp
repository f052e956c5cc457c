// Load client for the interception comparison (mitm_compare.sh): HTTPS
// requests through CONNECT tunnels that the proxy intercepts, verified
// against the test authority, for a fixed time.
//   qv_network_proxy_mitm_load PROXY_PORT TARGET_HOST:PORT CA_PEM SECONDS CLIENTS MODE PATH
// MODE "keepalive": each client opens one tunnel and sends GETs on it over
// and over (requests/s). MODE "connections": each client opens a new tunnel
// with a full TLS handshake (no session resumption) for every GET
// (connections/s). Prints "MODE N/s failed F".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// `host` is `host_port` cut at its last colon, so "api.example.com:443" gives "api.example.com".
// It is the name or address that the certificate is checked against.
struct Target {
    std::uint16_t proxy_port;
    std::string host_port;
    std::string host;
    std::string path;
};

int connect_proxy(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A 10 second receive timeout makes a silent proxy fail the read instead of blocking the
    // thread, which would otherwise hold up the final join.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

// One intercepted tunnel: CONNECT answered 200, then a verified TLS session.
struct Tunnel {
    int fd = -1;
    SSL* ssl = nullptr;
    // Bytes already read from TLS but not yet used by `get`. It carries over between requests on
    // one keepalive tunnel.
    std::string pending;

    // The `SSL` is freed first. The descriptor is closed separately because the tunnel still owns
    // it.
    ~Tunnel() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    bool open(SSL_CTX* ctx, const Target& target) {
        fd = connect_proxy(target.proxy_port);
        if (fd < 0) return false;
        const std::string request = "CONNECT " + target.host_port + " HTTP/1.1\r\nHost: " + target.host_port + "\r\n\r\n";
        // A partial send counts as a failure; nothing is retried.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
        std::string head;
        char byte;
        // Byte by byte: nothing of the TLS stream may be read here.
        while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd, &byte, 1, 0) != 1) return false;
            head += byte;
        }
        // Accepts a 200 with either HTTP version; any other status fails the tunnel before TLS
        // starts.
        if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // When the host parses as an IP literal, the certificate is checked against that address.
        // Otherwise SNI is sent and the host name is checked.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
            SSL_set_tlsext_host_name(ssl, target.host.c_str());
            SSL_set1_host(ssl, target.host.c_str());
        }
        // The tunnel counts as open only if the handshake completes and verification against the
        // authority reports X509_V_OK.
        return SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    }

    // Appends the result of one TLS read, up to 16384 bytes, to `pending`. It returns false on
    // close or error.
    bool fill() {
        char buffer[16384];
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // One GET with a Content-Length answer; true for a 200 read whole.
    bool get(const Target& target, bool close) {
        // In connections mode `close` is true, which adds Connection: close because each tunnel
        // carries just one request.
        const std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host_port +
                                    (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
            return false;
        }
        std::size_t end;
        // The head may already be complete in `pending` from an earlier read, in which case
        // nothing more is read.
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return false;
        }
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        // Header names are matched on a lower-cased copy. The status line is checked on the
        // original `head`.
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("content-length:");
        if (at == std::string::npos) return false;
        // 15 is the length of "content-length:", and `strtoul` skips the space after it, so
        // "Content-Length: 1024" yields 1024.
        const std::size_t length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
        while (pending.size() < length) {
            if (!fill()) return false;
        }
        // Exactly the body is dropped, so any later bytes stay queued. The body is consumed even
        // for a non-200 answer.
        pending.erase(0, length);
        return head.rfind("HTTP/1.1 200", 0) == 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s PROXY_PORT TARGET_HOST:PORT CA_PEM SECONDS CLIENTS MODE PATH\n", argv[0]);
        return 2;
    }
    Target target;
    target.proxy_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    target.host_port = argv[2];
    // Without a colon, `rfind` gives npos and the whole argument becomes the host.
    target.host = target.host_port.substr(0, target.host_port.rfind(':'));
    const std::string ca = argv[3];
    const int seconds = std::atoi(argv[4]);
    const int clients = std::atoi(argv[5]);
    const std::string mode = argv[6];
    target.path = argv[7];
    const bool keepalive = mode == "keepalive";
    if (!keepalive && mode != "connections") {
        std::fprintf(stderr, "MODE must be keepalive or connections\n");
        return 2;
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "cannot load %s\n", ca.c_str());
        return 2;
    }
    // Every connection pays for a full handshake, as a new client would.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // ALPN wire format: a length byte of 8, then "http/1.1". `sizeof alpn - 1` leaves out the
    // terminating NUL.
    static constexpr unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn - 1);

    // Relaxed atomics are enough because the totals are read only after every thread has joined.
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                // A fresh tunnel per pass; its destructor closes the connection at the end of each
                // pass.
                Tunnel tunnel;
                if (!tunnel.open(ctx.get(), target)) {
                    failed.fetch_add(1, std::memory_order_relaxed);
                    ERR_clear_error();
                    // The 10 ms pause after a failed open keeps a client from spinning while the
                    // proxy refuses it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                // Keepalive mode repeats GETs on one tunnel until `stop` is set; connections mode
                // sends one GET per tunnel.
                do {
                    if (!tunnel.get(target, !keepalive)) {
                        failed.fetch_add(1, std::memory_order_relaxed);
                        break;
                    }
                    done.fetch_add(1, std::memory_order_relaxed);
                } while (keepalive && !stop.load(std::memory_order_relaxed));
                // Clears this thread's OpenSSL error queue so that errors do not pile up across
                // passes.
                ERR_clear_error();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    // Elapsed time includes finishing the last requests before the joins; for example, 50000 done
    // over 10.2 s prints 4902/s.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %.0f/s failed %ld\n", mode.c_str(), static_cast<double>(done) / elapsed, failed.load());
    return 0;
}
