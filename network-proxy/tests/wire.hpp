#pragma once
// Blocking byte pipes for tests that speak to the proxy byte by byte, as a
// client or as an origin: a socket, or TLS over one, read with look-ahead.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "loopback_peers.hpp"

namespace qv::network_proxy::testing {

class Wire {
public:
    virtual ~Wire() = default;
    // 0 at the end of the stream or on an error.
    virtual std::size_t recv_some(char* out, std::size_t size) = 0;
    virtual bool send_all(std::string_view bytes) = 0;
    // Ends our side: a close alert (over TLS) and the end of the stream.
    virtual void close_sending() = 0;
};

class SocketWire final : public Wire {
public:
    explicit SocketWire(int fd) : fd_(fd) {}
    std::size_t recv_some(char* out, std::size_t size) override {
        const auto n = ::recv(fd_, out, size, 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    bool send_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void close_sending() override { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
};

class TlsWire final : public Wire {
public:
    // Takes `ssl`; the socket `fd` under it stays the caller's.
    TlsWire(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
    ~TlsWire() override { SSL_free(ssl_); }
    TlsWire(const TlsWire&) = delete;
    TlsWire& operator=(const TlsWire&) = delete;
    std::size_t recv_some(char* out, std::size_t size) override {
        const int n = SSL_read(ssl_, out, static_cast<int>(size));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    bool send_all(std::string_view bytes) override {
        return bytes.empty() ||
               SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    void close_sending() override {
        SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
    }

private:
    SSL* ssl_;
    int fd_;
};

// Reads from a wire with look-ahead.
class WireReader : public LookAhead {
public:
    explicit WireReader(Wire& wire)
        : LookAhead([&wire](char* out, std::size_t size) { return wire.recv_some(out, size); }) {}
};

inline std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace qv::network_proxy::testing
