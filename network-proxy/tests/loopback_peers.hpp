#pragma once
// Loopback peers for end-to-end tests: a blocking raw client, and origins
// (TCP echo, a small HTTP/1.1 server) served one thread per connection.

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sha256.hpp"

namespace qv::network_proxy::testing {

// ---- sockets ------------------------------------------------------------

// A blocking connection to a loopback port whose reads give up after
// `read_limit_seconds`.
inline int connect_loopback(std::uint16_t port, int read_limit_seconds = 10) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    timeval timeout{read_limit_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// A port on 127.0.0.1 that nothing listens on.
inline std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The queues of the loopback TCP connection from `local_port` to
// `remote_port`, as the kernel's socket diagnostics report them; none when
// there is no such connection.
struct TcpQueues {
    std::uint32_t unread = 0;       // received bytes its owner has not read yet
    std::uint32_t send_queued = 0;  // bytes held in its send buffer
    std::uint32_t send_buffer = 0;  // the send buffer's limit
};

inline std::optional<TcpQueues> tcp_queues(std::uint16_t local_port, std::uint16_t remote_port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    query.request.idiag_ext = 1U << (INET_DIAG_SKMEMINFO - 1);
    query.request.id.idiag_sport = htons(local_port);
    query.request.id.idiag_dport = htons(remote_port);
    query.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<TcpQueues> queues;
    alignas(nlmsghdr) char answer[8192];
    if (::send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
        const auto got = ::recv(fd, answer, sizeof answer, 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (got > 0 && NLMSG_OK(header, static_cast<std::uint32_t>(got)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            queues.emplace();
            queues->unread = message->idiag_rqueue;
            auto length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type != INET_DIAG_SKMEMINFO) continue;
                const auto* memory = static_cast<const std::uint32_t*>(RTA_DATA(attribute));
                queues->send_queued = memory[SK_MEMINFO_WMEM_QUEUED];
                queues->send_buffer = memory[SK_MEMINFO_SNDBUF];
            }
        }
    }
    ::close(fd);
    return queues;
}

// Whether writes on the loopback TCP connection from `local_port` to
// `remote_port` wait, as the kernel's socket diagnostics show it: the kernel
// calls a socket writable only while its free send space is at least half of
// what it holds queued. That, not a queue grown to the limit, is the test: a
// writer that filled the queue and was told to wait stays waiting when the
// peer's last acknowledgement leaves the queue a little below the limit (as
// it does once the limit has grown to its maximum). For a test that must act
// while a process it cannot look into is blocked writing to a peer that does
// not read.
inline bool tcp_writes_wait(std::uint16_t local_port, std::uint16_t remote_port) {
    const auto queues = tcp_queues(local_port, remote_port);
    if (!queues || queues->send_queued == 0) return false;
    const std::uint64_t queued = queues->send_queued;
    const std::uint64_t limit = queues->send_buffer;
    return queued >= limit || limit - queued < queued / 2;
}

// Waits until the process behind loopback port `peer_port` has read every
// byte sent on `fd` so far: none waits in `fd`'s own send queue, nor unread
// in the peer's receive queue. For a test that must hand a process its input
// in separate reads. False after 10 seconds.
inline bool wait_until_peer_read(int fd, std::uint16_t peer_port) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int unsent = 0;
        const auto peer = tcp_queues(peer_port, ntohs(local.sin_port));
        if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && peer && peer->unread == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Look-ahead over a blocking byte source. `receive` reads what is there
// (waiting for at least one byte) and answers 0 once the source has ended.
class LookAhead {
public:
    explicit LookAhead(std::function<std::size_t(char*, std::size_t)> receive) : receive_(std::move(receive)) {}
    // Everything up to and including `text`; what arrived when the source
    // ended first.
    std::string until(std::string_view text) {
        for (;;) {
            if (const auto at = pending_.find(text); at != std::string::npos) {
                std::string out = pending_.substr(0, at + text.size());
                pending_.erase(0, at + text.size());
                return out;
            }
            if (!fill()) return std::exchange(pending_, {});
        }
    }
    // `size` bytes, or fewer when the source ended first.
    std::string exactly(std::size_t size) {
        while (pending_.size() < size && fill()) {
        }
        std::string out = pending_.substr(0, std::min(size, pending_.size()));
        pending_.erase(0, out.size());
        return out;
    }
    // Everything until the source ends.
    std::string all() {
        while (fill()) {
        }
        return std::exchange(pending_, {});
    }
    // Drops up to `size` bytes; how many there were.
    std::size_t skip(std::size_t size) {
        while (pending_.size() < size && fill()) {
        }
        const std::size_t taken = std::min(size, pending_.size());
        pending_.erase(0, taken);
        return taken;
    }

private:
    bool fill() {
        char buffer[65536];
        const std::size_t n = receive_(buffer, sizeof buffer);
        pending_.append(buffer, n);
        return n > 0;
    }
    std::function<std::size_t(char*, std::size_t)> receive_;
    std::string pending_;
};

// A blocking client connection with a 10-second read limit.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(connect_loopback(port)) {}
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    void send(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void close_sending() { ::shutdown(fd_, SHUT_WR); }
    // Reads until `text` has arrived (everything up to and including it is
    // answered) or the connection ends.
    std::string read_until(std::string_view text) { return in_.until(text); }
    std::string read_exactly(std::size_t size) { return in_.exactly(size); }
    // Everything until the peer closes.
    std::string read_all() { return in_.all(); }
    // Reads one HTTP answer with a Content-Length body: head and body.
    std::pair<std::string, std::string> read_response() {
        std::string head = read_until("\r\n\r\n");
        std::size_t length = 0;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto at = lower.find("content-length: "); at != std::string::npos) {
            length = std::stoul(lower.substr(at + 16));
        }
        return {head, read_exactly(length)};
    }
    int fd() const { return fd_; }

private:
    int fd_;
    LookAhead in_{[this](char* out, std::size_t size) {
        const auto n = ::recv(fd_, out, size, 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }};
};

// A loopback listener that serves each connection on a thread of its own
// until it is destroyed.
class ThreadedServer {
public:
    // A unix-domain listener at `unix_path` instead when one is given.
    explicit ThreadedServer(std::function<void(int)> serve, const std::string& unix_path = {})
        : serve_(std::move(serve)) {
        if (unix_path.empty()) {
            listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
        } else {
            listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (unix_path.size() >= sizeof address.sun_path) std::abort();
            std::memcpy(address.sun_path, unix_path.c_str(), unix_path.size() + 1);
            if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        }
        ::listen(listen_fd_, 64);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                workers_.emplace_back([this, fd] { serve_(fd); });
            }
        });
    }
    ~ThreadedServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) worker.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// A TCP origin that echoes every byte back and remembers the SHA-256 of what
// each connection sent it.
class EchoOrigin {
public:
    std::uint16_t port() const { return server_.port(); }
    std::vector<std::string> received_digests() const {
        std::lock_guard lock(mutex_);
        return digests_;
    }

private:
    void echo(int fd) {
        Sha256 sha;
        std::vector<char> buffer(65536);
        for (;;) {
            const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            sha.update(buffer.data(), static_cast<std::size_t>(n));
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(n)) {
                const auto w = ::send(fd, buffer.data() + done, static_cast<std::size_t>(n) - done, MSG_NOSIGNAL);
                if (w <= 0) break;
                done += static_cast<std::size_t>(w);
            }
        }
        // Recorded before the client can see the end of the echo, so a test
        // that has read everything finds the digest already there.
        {
            std::lock_guard lock(mutex_);
            digests_.push_back(sha.hex());
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> digests_;
    ThreadedServer server_{[this](int fd) { echo(fd); }};  // last: stops before the members above go
};

// A small HTTP/1.1 origin, one thread per connection:
//   GET /echo-head       the request head it received, as the body
//   GET /bytes/N         N bytes of a fixed pseudo-random stream, with a length
//                        (HEAD: the head alone)
//   GET /chunked/N       the same bytes, chunked
//   POST /sha256         the SHA-256 of the request body (length or chunked)
// Extra answer headers come from the request's X-Reply-Header values.
class HttpOrigin {
public:
    HttpOrigin() = default;
    // Listening on a unix socket at `unix_path`.
    explicit HttpOrigin(const std::string& unix_path) : server_([this](int fd) { serve(fd); }, unix_path) {}

    std::uint16_t port() const { return server_.port(); }
    int requests() const { return requests_.load(); }

    // The stream /bytes and /chunked serve.
    static void fill(std::vector<char>& block, std::mt19937_64& random) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(block.data() + i, &word, 8);
        }
    }

private:
    struct Connection {
        int fd;
        std::string pending;
        bool fill() {
            char buffer[65536];
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        bool line(std::string& out) {
            std::size_t at;
            while ((at = pending.find("\r\n")) == std::string::npos) {
                if (!fill()) return false;
            }
            out = pending.substr(0, at);
            pending.erase(0, at + 2);
            return true;
        }
        // Up to `size` body bytes into `sha`.
        bool body(std::size_t size, Sha256& sha) {
            while (size > 0) {
                if (pending.empty() && !fill()) return false;
                const std::size_t take = std::min(size, pending.size());
                sha.update(pending.data(), take);
                pending.erase(0, take);
                size -= take;
            }
            return true;
        }
        void send(std::string_view bytes) {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        }
    };

    void serve(int fd) {
        Connection c{fd, {}};
        for (;;) {
            std::string request_line, head, line;
            if (!c.line(request_line)) break;
            head = request_line + "\r\n";
            std::size_t length = 0;
            bool chunked = false;
            std::string extra;
            while (c.line(line) && !line.empty()) {
                head += line + "\r\n";
                std::string lower = line;
                for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (lower.rfind("content-length:", 0) == 0) length = std::stoul(lower.substr(15));
                if (lower.rfind("transfer-encoding:", 0) == 0 && lower.find("chunked") != std::string::npos) chunked = true;
                if (lower.rfind("x-reply-header:", 0) == 0) extra += line.substr(16) + "\r\n";
            }
            Sha256 sha;
            if (chunked) {
                for (;;) {
                    std::string size_line;
                    if (!c.line(size_line)) return finish(fd);
                    const std::size_t size = std::stoul(size_line, nullptr, 16);
                    if (!c.body(size, sha) || !c.line(size_line)) return finish(fd);
                    if (size == 0) break;
                }
            } else if (!c.body(length, sha)) {
                break;
            }
            const std::string path = request_line.substr(request_line.find(' ') + 1,
                                                         request_line.rfind(' ') - request_line.find(' ') - 1);
            ++requests_;
            if (path.rfind("/bytes/", 0) == 0 || path.rfind("/chunked/", 0) == 0) {
                const bool chunk = path.rfind("/chunked/", 0) == 0;
                std::size_t left = std::stoul(path.substr(path.rfind('/') + 1));
                c.send(chunk ? "HTTP/1.1 200 OK\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n"
                             : fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n", extra, left));
                if (request_line.rfind("HEAD ", 0) == 0) continue;
                std::mt19937_64 random(11);
                std::vector<char> block(1 << 16);
                while (left > 0) {
                    fill(block, random);
                    const std::size_t take = std::min(left, block.size());
                    if (chunk) c.send(fmt::format("{:x}\r\n", take));
                    c.send(std::string_view(block.data(), take));
                    if (chunk) c.send("\r\n");
                    left -= take;
                }
                if (chunk) c.send("0\r\n\r\n");
                continue;
            }
            const std::string body = path == "/sha256" ? sha.hex() : head;
            c.send(fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n{}", extra, body.size(), body));
        }
        finish(fd);
    }
    static void finish(int fd) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    std::atomic<int> requests_{0};
    ThreadedServer server_{[this](int fd) { serve(fd); }};
};

}  // namespace qv::network_proxy::testing
