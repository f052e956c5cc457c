// The unspecified address as a target, end to end through the harness: a
// connection to 0.0.0.0 or :: reaches this host, past deny entries that name
// loopback. No road dials it, in any spelling, nor as what a name resolves
// to, with the local binding switch on or off; a service listening on both
// loopback addresses sees nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_peers.hpp"
#include "mitm/test_ca.hpp"
#include "proxy_process.hpp"

// A namespace of its own: in a unity batch the helpers below meet other
// test files' helpers of the same names.
namespace qv::network_proxy::unspecified_target {
namespace {

using nlohmann::json;
using testing::ProxyHarness;
using testing::RawClient;
using testing::run_command;

// A service on one port of both loopback addresses, TCP and UDP: it counts
// the connections and datagrams that reach it, answers each connection with
// a small HTTP answer and echoes each datagram. IPv6 is left out where the
// host has no ::1.
class LoopbackService {
public:
    LoopbackService() {
        tcp_.push_back(open(AF_INET, SOCK_STREAM, 0));
        port_ = local_port(tcp_.front());
        udp_.push_back(open(AF_INET, SOCK_DGRAM, port_));
        if (const int v6 = open(AF_INET6, SOCK_STREAM, port_); v6 >= 0) {
            tcp_.push_back(v6);
            udp_.push_back(open(AF_INET6, SOCK_DGRAM, port_));
        }
        for (const int fd : tcp_) ::listen(fd, 16);
        if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackService() {
        (void)::write(stop_[1], "x", 1);
        thread_.join();
        for (const int fd : tcp_) ::close(fd);
        for (const int fd : udp_) {
            if (fd >= 0) ::close(fd);
        }
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    std::uint16_t port() const { return port_; }
    bool has_v6() const { return tcp_.size() == 2; }
    int reached() const { return reached_.load(); }

private:
    static int open(int family, int type, std::uint16_t port) {
        const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int bound = -1;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (bound != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static std::uint16_t local_port(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void serve() {
        std::vector<pollfd> watched{{stop_[0], POLLIN, 0}};
        for (const int fd : tcp_) watched.push_back({fd, POLLIN, 0});
        for (const int fd : udp_) {
            if (fd >= 0) watched.push_back({fd, POLLIN, 0});
        }
        for (;;) {
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            if (watched[0].revents != 0) return;
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if ((watched[i].revents & POLLIN) == 0) continue;
                const int fd = watched[i].fd;
                if (i <= tcp_.size()) {
                    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (peer < 0) continue;
                    ++reached_;
                    constexpr std::string_view answer =
                        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nreached";
                    (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
                    ::close(peer);
                } else {
                    std::array<char, 2048> datagram;
                    sockaddr_storage sender{};
                    socklen_t length = sizeof sender;
                    const auto n = ::recvfrom(fd, datagram.data(), datagram.size(), 0,
                                              reinterpret_cast<sockaddr*>(&sender), &length);
                    if (n < 0) continue;
                    ++reached_;
                    (void)::sendto(fd, datagram.data(), static_cast<std::size_t>(n), 0,
                                   reinterpret_cast<sockaddr*>(&sender), length);
                }
            }
        }
    }

    std::vector<int> tcp_;
    std::vector<int> udp_;
    std::uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<int> reached_{0};
    std::thread thread_;
};

// ---- the SOCKS5 wire, as a client writes it ------------------------------------------

std::string port_bytes(std::uint16_t port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}; }

// The address of a request or datagram: an IP address in its own form, or
// `text` as a domain name when `as_domain`.
std::string address_bytes(const std::string& text, bool as_domain) {
    unsigned char address[16];
    if (!as_domain && ::inet_pton(AF_INET, text.c_str(), address) == 1) {
        return '\x01' + std::string(reinterpret_cast<const char*>(address), 4);
    }
    if (!as_domain && ::inet_pton(AF_INET6, text.c_str(), address) == 1) {
        return '\x04' + std::string(reinterpret_cast<const char*>(address), 16);
    }
    return '\x03' + std::string(1, static_cast<char>(text.size())) + text;
}

std::uint16_t socks_port(const ProxyHarness& proxy) {
    const std::string address = json::parse(proxy.first_line()).at("socks5");
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The reply code of a SOCKS5 CONNECT to `host` (as an address, or as a domain
// name), or -1 when the connection ended without one.
int socks_connect(const ProxyHarness& proxy, const std::string& host, bool as_domain, std::uint16_t port) {
    RawClient client(socks_port(proxy));
    client.send(std::string("\x05\x01\x00", 3));
    if (client.read_exactly(2) != std::string("\x05\x00", 2)) return -1;
    client.send(std::string("\x05\x01\x00", 3) + address_bytes(host, as_domain) + port_bytes(port));
    const std::string reply = client.read_exactly(2);
    return reply.size() == 2 ? static_cast<unsigned char>(reply[1]) : -1;
}

// Sends one datagram for `host` through a new UDP association and answers
// whether the association then ended (the control connection closed), as a
// refused datagram ends it.
bool udp_datagram_ends_association(const ProxyHarness& proxy, const std::string& host, std::uint16_t port) {
    RawClient control(socks_port(proxy));
    control.send(std::string("\x05\x01\x00", 3));
    if (control.read_exactly(2) != std::string("\x05\x00", 2)) return false;
    control.send(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    const std::string reply = control.read_exactly(10);
    if (reply.size() != 10 || reply[1] != '\x00' || reply[3] != '\x01') return false;
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply.data() + 4, 4);
    std::memcpy(&relay.sin_port, reply.data() + 8, 2);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string datagram =
        std::string("\x00\x00\x00", 3) + address_bytes(host, false) + port_bytes(port) + "ping";
    (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    const bool ended = control.read_all().empty();  // the close, within the read limit
    ::close(fd);
    return ended;
}

json harness_config(bool local_binding) {
    return json{{"enabled", true},
                {"allow_local_binding", local_binding},
                {"domains", {{"allow", {"*"}}, {"deny", {"127.0.0.1", "::1"}}}},
                {"resolve",
                 {{"zero.test", {"0.0.0.0"}}, {"zero6.test", {"::"}}, {"zeromapped.test", {"::ffff:0.0.0.0"}}}},
                {"socks5", true},
                {"socks5_udp", true},
                {"threads", 2}};
}

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// The spellings of the unspecified address as a URL host, with the host the
// proxy's records name them by.
struct Spelling {
    std::string url_host;
    std::string recorded;
};

const std::vector<Spelling>& spellings() {
    static const std::vector<Spelling> all = {
        {"0.0.0.0", "0.0.0.0"},
        {"0", "0"},
        {"0x0", "0x0"},
        {"0.0", "0.0"},
        {"[::]", "::"},
        {"[0:0:0:0:0:0:0:0]", "0:0:0:0:0:0:0:0"},
        {"[::0.0.0.0]", "::0.0.0.0"},
        {"[::ffff:0.0.0.0]", "::ffff:0.0.0.0"},
        {"[::ffff:0:0]", "::ffff:0:0"},
    };
    return all;
}

const std::vector<std::string> NAMES = {"zero.test", "zero6.test", "zeromapped.test"};

class UnspecifiedTargetTest : public ::testing::TestWithParam<bool> {};

// Plain requests, CONNECT and SOCKS5 (TCP and UDP): every spelling is
// refused by the host decision, with its blocked record; a name that resolves
// to the unspecified address is refused by the host decision's lookup with
// the switch off, and by the dialer's guard with it on.
TEST_P(UnspecifiedTargetTest, IsRefusedOnTheRoads) {
    const bool local_binding = GetParam();
    LoopbackService service;
    ProxyHarness proxy(harness_config(local_binding));
    const std::uint16_t port = service.port();

    for (const auto& spelling : spellings()) {
        const std::string authority = fmt::format("{}:{}", spelling.url_host, port);
        const std::size_t mark = proxy.lines().size();
        RawClient plain(proxy.port());
        plain.send(fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\n\r\n", authority));
        const auto [head, body] = plain.read_response();
        EXPECT_EQ(status_line(head), "HTTP/1.1 403 Forbidden") << authority << ": " << head << body;
        EXPECT_NE(body.find(R"("reason":"not_allowed_local")"), std::string::npos) << authority << ": " << body;
        proxy.wait_for_text(fmt::format(R"("type":"blocked","host":"{}","reason":"not_allowed_local")",
                                        spelling.recorded),
                            mark);

        RawClient tunnel(proxy.port());
        tunnel.send(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority));
        const auto [tunnel_head, tunnel_body] = tunnel.read_response();
        EXPECT_EQ(status_line(tunnel_head), "HTTP/1.1 403 Forbidden") << authority << ": " << tunnel_head;
        EXPECT_NE(tunnel_head.find("x-proxy-error: blocked-by-allowlist"), std::string::npos) << tunnel_head;
    }
    for (const std::string host : {"0.0.0.0", "::", "::ffff:0.0.0.0"}) {
        EXPECT_EQ(socks_connect(proxy, host, false, port), 0x02) << host;
        EXPECT_TRUE(udp_datagram_ends_association(proxy, host, port)) << host;
        const std::string refusal = fmt::format("host={}, reason=not_allowed_local)", host);
        EXPECT_NE(proxy.wait_for([&](const std::string& line) {
            return line.find("SOCKS UDP blocked") != std::string::npos && line.find(refusal) != std::string::npos;
        }),
                  "");
    }
    for (const std::string host : {"0", "0.0.0.0", "::", "::ffff:0.0.0.0", "0x0"}) {
        EXPECT_EQ(socks_connect(proxy, host, true, port), 0x02) << host << " as a domain name";
    }

    for (const auto& name : NAMES) {
        const std::string authority = fmt::format("{}:{}", name, port);
        RawClient plain(proxy.port());
        plain.send(fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\n\r\n", authority));
        const auto [head, body] = plain.read_response();
        RawClient tunnel(proxy.port());
        tunnel.send(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority));
        const auto tunnel_head = tunnel.read_until("\r\n\r\n");
        const int socks_reply = socks_connect(proxy, name, true, port);
        if (local_binding) {
            // Allowed by name: the dialer refuses every address.
            EXPECT_EQ(status_line(head), "HTTP/1.1 502 Bad Gateway") << name << ": " << head << body;
            proxy.wait_for_text(fmt::format("upstream request failed: connect to {}: tcp connector: connect to "
                                            "server: no resolved address could be connected: network target "
                                            "rejected by policy",
                                            authority));
            EXPECT_EQ(status_line(tunnel_head), "HTTP/1.1 200 OK") << name;
            EXPECT_EQ(tunnel.read_all(), "") << name;
            EXPECT_NE(socks_reply, 0x00) << name;
        } else {
            EXPECT_EQ(status_line(head), "HTTP/1.1 403 Forbidden") << name << ": " << head << body;
            EXPECT_NE(body.find(R"("reason":"not_allowed_local")"), std::string::npos) << name << ": " << body;
            EXPECT_EQ(status_line(tunnel_head), "HTTP/1.1 403 Forbidden") << name;
            EXPECT_EQ(socks_reply, 0x02) << name;
        }
    }
    EXPECT_EQ(service.reached(), 0);
}

// Interception (limited mode intercepts every tunnel, through CONNECT and
// SOCKS5 alike): a tunnel to a spelling is refused when it is asked for; a
// tunnel to a name is accepted with the switch on, and each request inside it
// is answered 502 once the dialer refuses the name's addresses.
TEST_P(UnspecifiedTargetTest, IsRefusedInsideInterception) {
    const bool local_binding = GetParam();
    LoopbackService service;
    auto config = harness_config(local_binding);
    config["mode"] = "limited";
    config["mitm"] = {{"ca_cert", testing::testdata_path("ca.pem")}, {"ca_key", testing::testdata_path("ca.key")}};
    ProxyHarness proxy(config);
    const std::uint16_t port = service.port();

    for (const auto& spelling : spellings()) {
        RawClient tunnel(proxy.port());
        tunnel.send(fmt::format("CONNECT {0}:443 HTTP/1.1\r\nHost: {0}:443\r\n\r\n", spelling.url_host));
        EXPECT_EQ(status_line(tunnel.read_response().first), "HTTP/1.1 403 Forbidden") << spelling.url_host;
    }
    const std::string socks = fmt::format("127.0.0.1:{}", socks_port(proxy));
    for (const auto& name : NAMES) {
        const auto through_connect = run_command({"curl", "-s", "--max-time", "30", "-p", "-x", proxy.proxy_url(),
                                                  "--cacert", testing::testdata_path("ca.pem"), "-w",
                                                  "|%{http_connect}|%{http_code}",
                                                  fmt::format("https://{}:{}/", name, port)});
        const auto through_socks =
            run_command({"curl", "-s", "--max-time", "30", "--socks5-hostname", socks, "--cacert",
                         testing::testdata_path("ca.pem"), "-w", "|%{http_code}", fmt::format("https://{}/", name)});
        if (local_binding) {
            EXPECT_EQ(through_connect.out, "mitm upstream error|200|502") << name;
            EXPECT_EQ(through_socks.out, "mitm upstream error|502") << name;
            proxy.wait_for_text(fmt::format("MITM request handling failed: connect to {}:{}: tcp connector: connect "
                                            "to server: no resolved address could be connected: network target "
                                            "rejected by policy",
                                            name, port));
        } else {
            EXPECT_EQ(through_connect.out, "|403|000") << name;
            EXPECT_EQ(through_socks.out, "|000") << name;
        }
    }
    EXPECT_EQ(service.reached(), 0);
}

INSTANTIATE_TEST_SUITE_P(LocalBinding, UnspecifiedTargetTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace qv::network_proxy::unspecified_target
