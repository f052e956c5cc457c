// What SOCKS5 UDP associations cost the proxy, and how fast one relays
// (udp_associations.sh starts the harness with UDP relaying on and runs this
// against it):
//   qv_network_proxy_udp_associations SOCKS_PORT HARNESS_PID SETTLE_SECONDS RELAY_SECONDS RELAY_RUNS COUNT...
// For each COUNT: opens COUNT associations (greeting and UDP ASSOCIATE, the
// reply read) and sends no datagram, then prints the harness's resident
// memory and descriptors per idle association; sends one datagram through
// each to a silent UDP origin started here (it counts datagrams and never
// answers) and waits until it has them all, then prints the resident memory
// per association after one datagram; sends one more through each to a UDP
// echo origin started here and waits for its echo, then prints the resident
// memory per association once a reply has come back; closes them, and prints
// the resident memory once the descriptors are back and SETTLE_SECONDS more
// have passed. Then, RELAY_RUNS times, RELAY_CLIENTS associations (4) each
// keep RELAY_WINDOW datagrams (16) of RELAY_PAYLOAD bytes (1024) in flight to
// the echo origin for RELAY_SECONDS, and the round trips per second and the
// harness's CPU time per round trip are printed, each run's, then the best
// rate.
// Blocking sockets on loopback only; the caller raises the descriptor limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_client.hpp"
#include "process_figures.hpp"

namespace {

namespace bench = qv::network_proxy::bench;
using Clock = std::chrono::steady_clock;
using Figures = bench::ProcessFigures;

constexpr int RELAY_CLIENTS = 4;
constexpr int RELAY_WINDOW = 16;
constexpr std::size_t RELAY_PAYLOAD = 1024;

void set_receive_limit(int fd, std::chrono::milliseconds limit) {
    timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A UDP socket bound to 127.0.0.1 on a port of its own, or -1.
int bound_udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One association: its control connection, the client's UDP socket (once
// made) and the relay's address from the reply.
struct Association {
    int control = -1;
    int udp = -1;
    sockaddr_in relay{};

    void close() {
        if (control >= 0) ::close(control);
        if (udp >= 0) ::close(udp);
        control = udp = -1;
    }
};

// Greeting and UDP ASSOCIATE (for whatever port the client will use) in one
// write; the method choice and a reply with an IPv4 relay address come back.
std::optional<Association> open_association(std::uint16_t socks_port) {
    Association association;
    association.control = bench::connect_loopback(socks_port);
    if (association.control < 0) return std::nullopt;
    set_receive_limit(association.control, std::chrono::seconds(30));
    const char request[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    char reply[12];
    if (!bench::send_all(association.control, request, sizeof request) ||
        !bench::recv_exactly(association.control, reply, sizeof reply) || reply[0] != 5 || reply[1] != 0 ||
        reply[3] != 0 || reply[5] != 1) {
        association.close();
        return std::nullopt;
    }
    association.relay.sin_family = AF_INET;
    std::memcpy(&association.relay.sin_addr, reply + 6, 4);
    std::memcpy(&association.relay.sin_port, reply + 10, 2);
    return association;
}

// A datagram for the relay: the header naming 127.0.0.1:port, then the payload.
std::string relay_datagram(std::uint16_t port, std::size_t payload) {
    std::string out{'\0', '\0', '\0', '\1', '\x7f', '\0', '\0', '\1', static_cast<char>(port >> 8),
                    static_cast<char>(port & 0xff)};
    out.append(payload, 'u');
    return out;
}

// Sends every UDP datagram back where it came from, on threads of its own;
// or, made silent, only counts them.
class EchoOrigin {
public:
    enum class Answers { Yes, No };
    explicit EchoOrigin(Answers answers = Answers::Yes) : answers_(answers) {
        fd_ = bound_udp_socket();
        if (fd_ < 0) {
            std::perror("echo origin");
            std::exit(1);
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Room for every datagram in flight at once.
        const int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] {
                std::array<char, 65536> buffer;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t from_length = sizeof from;
                    const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                              &from_length);
                    if (stop_) return;
                    if (n < 0) continue;
                    ++received_;
                    if (answers_ == Answers::No) continue;
                    ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                             from_length);
                }
            });
        }
    }
    ~EchoOrigin() {
        stop_ = true;
        // Wakes each thread with a datagram of its own.
        const int waker = bound_udp_socket();
        sockaddr_in self = loopback(port_);
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            ::sendto(waker, "", 0, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
        }
        for (auto& thread : threads_) thread.join();
        ::close(waker);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    long received() const { return received_.load(); }

private:
    const Answers answers_;
    std::atomic<long> received_{0};
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Sends one datagram of 16 bytes through the association to the origin;
// false when it could not be sent.
bool send_one(Association& association, std::uint16_t origin_port) {
    if (association.udp < 0) {
        association.udp = bound_udp_socket();
        if (association.udp < 0) return false;
        set_receive_limit(association.udp, std::chrono::seconds(5));
    }
    const std::string datagram = relay_datagram(origin_port, 16);
    return ::sendto(association.udp, datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&association.relay), sizeof association.relay) >= 0;
}

// Sends one datagram through the association to the origin and waits for its
// echo; false when none comes within 5 s.
bool round_trip(Association& association, std::uint16_t origin_port) {
    if (!send_one(association, origin_port)) return false;
    const std::string datagram = relay_datagram(origin_port, 16);
    char buffer[2048];
    return ::recv(association.udp, buffer, sizeof buffer, 0) == static_cast<ssize_t>(datagram.size());
}

// The CPU time the process has used, user and system, in seconds.
double cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold blanks, in brackets.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct RelayRun {
    double round_trips_per_second = 0;
    double cpu_us_per_round_trip = 0;  // the harness's
    long lost = 0;
    long failed_clients = 0;
};

// RELAY_CLIENTS associations, each with RELAY_WINDOW datagrams in flight; a
// datagram not back within 200 ms counts as lost and is replaced.
RelayRun relay_run(std::uint16_t socks_port, std::uint16_t origin_port, int pid, int seconds) {
    std::atomic<long> echoed{0}, lost{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const std::string datagram = relay_datagram(origin_port, RELAY_PAYLOAD);
    const auto started = Clock::now();
    const double cpu_before = cpu_seconds(pid);
    for (int i = 0; i < RELAY_CLIENTS; ++i) {
        clients.emplace_back([&] {
            auto association = open_association(socks_port);
            if (!association || !round_trip(*association, origin_port)) {
                ++failed;
                if (association) association->close();
                return;
            }
            set_receive_limit(association->udp, std::chrono::milliseconds(200));
            std::array<char, 4096> buffer;
            int in_flight = 0;
            long done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (; in_flight < RELAY_WINDOW; ++in_flight) {
                    ::sendto(association->udp, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&association->relay), sizeof association->relay);
                }
                const auto n = ::recv(association->udp, buffer.data(), buffer.size(), 0);
                if (n == static_cast<ssize_t>(datagram.size())) {
                    --in_flight;
                    ++done;
                } else if (n < 0) {
                    lost += in_flight;
                    in_flight = 0;
                }
            }
            echoed += done;
            association->close();
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& client : clients) client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpu_seconds(pid) - cpu_before;
    const auto round_trips = static_cast<double>(echoed.load());
    return {round_trips / elapsed, round_trips > 0 ? cpu * 1e6 / round_trips : 0, lost.load(), failed.load()};
}

double per_association_kb(long rss_kib_after, long rss_kib_before, std::size_t count) {
    return count == 0 ? 0 : static_cast<double>(rss_kib_after - rss_kib_before) * 1.024 / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s SOCKS_PORT HARNESS_PID SETTLE_SECONDS RELAY_SECONDS RELAY_RUNS COUNT...\n",
                     argv[0]);
        return 2;
    }
    const auto socks_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int pid = std::atoi(argv[2]);
    const int settle = std::atoi(argv[3]);
    const int relay_seconds = std::atoi(argv[4]);
    const int relay_runs = std::atoi(argv[5]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    EchoOrigin origin;
    EchoOrigin silent(EchoOrigin::Answers::No);
    int status = 0;
    {
        // Every worker has relayed once.
        auto warm = open_association(socks_port);
        if (!warm || !round_trip(*warm, origin.port())) {
            std::fprintf(stderr, "no datagram came back through the proxy\n");
            return 1;
        }
        warm->close();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Figures baseline = bench::figures_of(pid);
    std::printf("harness at start: %ld descriptors, RSS %.1f MB\n", baseline.fds, baseline.rss_kib / 1024.0);
    std::printf("%12s %9s %12s %10s %9s %12s %12s %12s %12s %12s %12s\n", "associations", "opened in", "RSS before",
                "RSS idle", "per idle", "fds per idle", "RSS one way", "per one way", "RSS replied", "per replied",
                "RSS settled");
    for (int i = 6; i < argc; ++i) {
        const long count = std::atol(argv[i]);
        const Figures before = bench::figures_of(pid);
        const auto started = Clock::now();
        std::vector<Association> associations;
        associations.reserve(static_cast<std::size_t>(count));
        long failed = 0;
        for (long n = 0; n < count; ++n) {
            if (auto association = open_association(socks_port)) {
                associations.push_back(*association);
            } else {
                ++failed;
            }
        }
        const double opened_s = std::chrono::duration<double>(Clock::now() - started).count();
        // Whatever the proxy does for an association once it has answered
        // has had its moment.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Figures idle = bench::figures_of(pid);
        // One datagram each to the silent origin, which never answers: each
        // association has its client side's receive buffer, and waits for a
        // reply.
        const long received_before = silent.received();
        long unsent = 0;
        for (auto& association : associations) {
            if (!send_one(association, silent.port())) ++unsent;
        }
        const long expected = received_before + static_cast<long>(associations.size()) - unsent;
        const auto sent = Clock::now();
        while (silent.received() < expected && Clock::now() - sent < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const long lost = expected - silent.received() + unsent;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Figures one_way = bench::figures_of(pid);
        // Then a round trip each through the echo origin: a reply has come
        // back through every association.
        long silent_echoes = 0;
        for (auto& association : associations) {
            if (!round_trip(association, origin.port())) ++silent_echoes;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Figures replied = bench::figures_of(pid);
        for (auto& association : associations) association.close();
        // The descriptors come back first, then the allocator has its quiet
        // period.
        const auto closed = Clock::now();
        while (bench::figures_of(pid).fds > baseline.fds && Clock::now() - closed < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        const Figures settled = bench::figures_of(pid);
        const auto opened = associations.size();
        std::string note;
        if (failed) note += " (" + std::to_string(failed) + " failed to open)";
        if (lost) note += " (" + std::to_string(lost) + " one-way datagrams missing)";
        if (silent_echoes) note += " (" + std::to_string(silent_echoes) + " echoes missing)";
        std::printf("%12ld %8.1fs %9.1f MB %7.1f MB %6.1f KB %12.2f %9.1f MB %9.1f KB %9.1f MB %9.1f KB %9.1f MB%s\n",
                    count, opened_s, before.rss_kib / 1024.0, idle.rss_kib / 1024.0,
                    per_association_kb(idle.rss_kib, before.rss_kib, opened),
                    opened == 0 ? 0.0 : static_cast<double>(idle.fds - before.fds) / static_cast<double>(opened),
                    one_way.rss_kib / 1024.0, per_association_kb(one_way.rss_kib, before.rss_kib, opened),
                    replied.rss_kib / 1024.0, per_association_kb(replied.rss_kib, before.rss_kib, opened),
                    settled.rss_kib / 1024.0, note.c_str());
        if (failed || lost || silent_echoes) status = 1;
    }

    std::printf("relay: %d associations, %d datagrams of %zu bytes in flight each, %d s per run\n", RELAY_CLIENTS,
                RELAY_WINDOW, RELAY_PAYLOAD, relay_seconds);
    double best = 0;
    for (int run = 1; run <= relay_runs; ++run) {
        const RelayRun result = relay_run(socks_port, origin.port(), pid, relay_seconds);
        std::printf("run %d: %.0f round trips/s (%.1f MiB/s each way), harness CPU %.1f us per round trip, %ld lost%s\n",
                    run, result.round_trips_per_second,
                    result.round_trips_per_second * RELAY_PAYLOAD / (1024.0 * 1024.0), result.cpu_us_per_round_trip,
                    result.lost,
                    result.failed_clients ? " (an association failed)" : "");
        if (result.failed_clients) status = 1;
        best = std::max(best, result.round_trips_per_second);
    }
    std::printf("relay best: %.0f round trips/s (%.1f MiB/s each way)\n", best,
                best * RELAY_PAYLOAD / (1024.0 * 1024.0));
    return status;
}
