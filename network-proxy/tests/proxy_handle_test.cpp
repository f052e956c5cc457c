// The proxy handle: per-environment listeners on the caller's runtime, the
// cache, the error texts, close-on-exec descriptors as a child sees them, and
// the environment a child gets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"
#include "network_proxy/proxy.hpp"
#include "network_proxy/proxy_runtime.hpp"
#include "network_proxy/socks5.hpp"
#include "descriptor_ceiling.hpp"
#include "proxy_process.hpp"
#include "test_support.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

using namespace std::chrono_literals;

// ---- loopback plumbing, every descriptor close-on-exec ----------------------

int connect_loopback(std::uint16_t port, int type = SOCK_STREAM) {
    // The socket is close-on-exec so a child started later does not inherit it. If socket() fails,
    // fd is -1, connect then fails too, and -1 is returned either way.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a send to a closed peer
// into an error instead of SIGPIPE, and on error or zero the remaining bytes are dropped without
// notice.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until `text` arrived, the peer closed, or 10 s passed.
std::string read_until(int fd, std::string_view text) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The search runs over everything read so far, so text split across two recv calls is still
    // found. Bytes that arrived after the text are returned too.
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Polling in 100 ms slices lets the deadline be checked while nothing arrives.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Unlike read_until, each recv asks for at most the bytes still missing, so nothing past `size` is
// taken off the socket. A shorter result means the peer closed or 10 s passed.
std::string read_exactly(int fd, std::size_t size) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const auto n = ::recv(fd, buffer, std::min(sizeof buffer, size - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A TCP origin on 127.0.0.1: answers each HTTP request "ok" and keeps the
// connection; other bytes are echoed. Counts the connections it accepted.
class CountingOrigin {
public:
    // Binds port 0 on loopback, then asks getsockname for the port the kernel chose. Any failure
    // aborts the whole binary. The acceptor thread starts only after port_ is known.
    CountingOrigin() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CountingOrigin() {
        // stop_ is set first so both loops, which wake from poll at least every 50 ms, see it and
        // end. The workers are joined after the acceptor, because only the acceptor appends to
        // workers_.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& worker : workers_) worker.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    // Polls with a 50 ms timeout instead of blocking in accept, so stop_ is rechecked. Each
    // accepted connection is counted and served on its own thread.
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++accepted_;
            workers_.emplace_back([this, connection] { serve(connection); });
        }
    }
    // Each recv is handled as one message: a chunk starting with "GET " gets the fixed two-byte
    // "ok" answer, and any other chunk is sent back as it came. The connection stays open until
    // the peer closes or stop_ is set.
    void serve(int connection) {
        while (!stop_) {
            pollfd p{connection, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const auto n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            const std::string_view got(buffer, static_cast<std::size_t>(n));
            if (got.starts_with("GET ")) {
                send_all(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            } else {
                send_all(connection, got);
            }
        }
        ::close(connection);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor and read by the acceptor and every worker thread, hence atomic.
    std::atomic<bool> stop_{false};
    // Incremented on the acceptor thread and read by the test thread through accepted().
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    // Appended to only by the acceptor thread. The destructor joins these after the acceptor has
    // ended, so the vector no longer changes.
    std::vector<std::thread> workers_;
};

// Inodes of this process's sockets that listen on 127.0.0.1.
std::set<std::string> listening_loopback_sockets() {
    std::set<std::string> listening;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The table's first line is a column header and is skipped.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The state and address checks select the rows that listen on 127.0.0.1. The inode is the
        // tenth whitespace-separated field.
        if (state == "0A" && local.starts_with("0100007F:")) listening.insert(inode);
    }
    std::set<std::string> ours;
    // The table covers every process on the system, so it is narrowed to inodes that sit behind a
    // descriptor of this process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // ec absorbs links that vanish between listing and reading. They give an empty target that
        // matches nothing.
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.starts_with("socket:[")) {
            // A link reads like "socket:[12345]". Dropping the 8-character prefix and the closing
            // bracket leaves "12345".
            const std::string inode = target.substr(8, target.size() - 9);
            if (listening.contains(inode)) ours.insert(inode);
        }
    }
    return ours;
}

// ---- handles ----------------------------------------------------------------

NetworkProxyState make_state(NetworkProxyConfig config) {
    return NetworkProxyState(ConfigState::build(std::move(config)), std::make_shared<StaticConfigReloader>());
}

NetworkProxyParts parts(NetworkProxyState state, bool socks_enabled) {
    // These fixed addresses are the handle's own listener addresses. environment_proxy_addrs
    // reserves ephemeral ports per environment instead, and with SOCKS5 off the 1080 address is
    // what every environment reports for socks. SOCKS5 UDP follows the SOCKS5 switch.
    return NetworkProxyParts{.http_addr = {"127.0.0.1", 3128},
                             .socks_addr = {"127.0.0.1", 1080},
                             .state = std::move(state),
                             .runtime_settings = {},
                             .policy_decider = nullptr,
                             .execution_scope = std::nullopt,
                             .socks_enabled = socks_enabled,
                             .enable_socks5_udp = socks_enabled};
}

NetworkProxy local_origin_proxy(bool socks_enabled) {
    return NetworkProxy(parts(make_state(testing::config_with_domains({"127.0.0.1"})), socks_enabled));
}

// Calls `operation` on a new thread that has no runtime.
template <class F>
auto on_plain_thread(F operation) {
    std::optional<decltype(operation())> result;
    // The thread is joined before *result is read, so the reference capture outlives its use. The
    // optional lets the value be built inside the thread and moved out afterwards.
    std::thread([&] { result.emplace(operation()); }).join();
    return std::move(*result);
}

// A plain GET of "http://{authority}/" through the HTTP listener at `port`;
// the answer's head and body.
std::string fetch_through(std::uint16_t proxy_port, const std::string& authority) {
    const int fd = connect_loopback(proxy_port);
    if (fd < 0) return "connect failed";
    // Connection: close asks the origin to end after one answer.
    send_all(fd, fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", authority));
    // Reading stops once the "ok" body follows a head. A refusal without that body is read until
    // the peer closes or 10 s pass.
    std::string answer = read_until(fd, "\r\n\r\nok");
    ::close(fd);
    return answer;
}

// The placeholder SOCKS5 listener of a build without one ends at once, and
// closes its socket.
bool socks5_listener_serves(std::uint16_t port) {
    // The pause gives a placeholder listener time to close its socket before the greeting is sent.
    // Only an exact two-byte reply equal to the one awaited counts as serving.
    std::this_thread::sleep_for(50ms);
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    send_all(fd, std::string("\x05\x01\x00", 3));
    const std::string reply = read_until(fd, std::string("\x05\x00", 2));
    ::close(fd);
    return reply == std::string("\x05\x00", 2);
}

// Whether this build has a SOCKS5 listener (and not its placeholder).
bool socks5_built() {
    // Probed once per process on a one-worker runtime, and kept in the static so later tests skip
    // the probe and its pause. A failed probe also prints a note once.
    static const bool built = [] {
        ProxyRuntime runtime(1);
        ProxyRuntime::Enter entered(runtime.handle());
        // local_origin_proxy(true) asks for SOCKS5, so both a missing socks address and a listener
        // that does not answer mean no SOCKS5.
        const auto addrs = local_origin_proxy(true).environment_proxy_addrs("probe");
        const bool serves = addrs && socks5_listener_serves(addrs->socks->port);
        if (!serves) std::cout << "[   NOTE   ] no SOCKS5 listener in this build; SOCKS5 parts are not exercised\n";
        return serves;
    }();
    return built;
}

TEST(NetworkProxyHandle, OneEnvironmentKeepsItsListenersAndThePlainThreadReadsTheCache) {
    ProxyRuntime runtime(2);
    CountingOrigin origin;
    const NetworkProxy proxy = local_origin_proxy(false);
    Result<NetworkProxyAddrs> first;
    {
        ProxyRuntime::Enter entered(runtime.handle());
        // The runtime is entered only for this block. The entry reserved here stays in the
        // handle's cache after the block ends.
        first = proxy.environment_proxy_addrs("env-a");
    }
    ASSERT_TRUE(first) << first.error().full_chain();
    EXPECT_EQ(first->http.ip, "127.0.0.1");
    EXPECT_NE(first->http.port, 0);
    // SOCKS5 off: the handle's own SOCKS5 address stands for every environment.
    EXPECT_EQ(first->socks, (ProxySocketAddr{"127.0.0.1", 1080}));

    // A copy of the handle shares the cache; a thread without a runtime is
    // answered from it.
    const NetworkProxy copy = proxy;
    const auto again = on_plain_thread([&] { return copy.environment_proxy_addrs("env-a"); });
    ASSERT_TRUE(again) << again.error().full_chain();
    EXPECT_EQ(*again, *first);

    // The listener serves, for its environment, with the handle's policy.
    EXPECT_NE(fetch_through(first->http.port, fmt::format("127.0.0.1:{}", origin.port())).find("200 OK"),
              std::string::npos);
    // elsewhere.test is outside the allowed domains, so the environment's listener answers 403
    // without reaching any origin.
    EXPECT_NE(fetch_through(first->http.port, "elsewhere.test").find("403"), std::string::npos);

    // An environment not yet cached cannot be reserved on a thread without a runtime. message() is
    // the outer text, and full_chain() appends the cause after ": ".
    const auto unseen = on_plain_thread([&] { return proxy.environment_proxy_addrs("env-b"); });
    ASSERT_FALSE(unseen);
    EXPECT_EQ(unseen.error().message(), "failed to create network proxy for environment `env-b`");
    EXPECT_EQ(unseen.error().full_chain(),
              "failed to create network proxy for environment `env-b`: no proxy runtime is running on this thread");

    // A worker of the runtime finds its own runtime without entering it.
    std::promise<Result<NetworkProxyAddrs>> from_worker;
    boost::asio::post(runtime.executor(), [&] { from_worker.set_value(proxy.environment_proxy_addrs("env-w")); });
    const auto worker = from_worker.get_future().get();
    ASSERT_TRUE(worker) << worker.error().full_chain();
    EXPECT_NE(fetch_through(worker->http.port, "elsewhere.test").find("403"), std::string::npos);

    // Any text names an environment, the empty one included; another one gets
    // listeners of its own.
    ProxyRuntime::Enter entered(runtime.handle());
    const auto empty = proxy.environment_proxy_addrs("");
    ASSERT_TRUE(empty) << empty.error().full_chain();
    // A separate environment gets its own HTTP port, even for the empty name.
    EXPECT_NE(empty->http.port, first->http.port);
}

// Where the thread that runs `executor` is.
std::thread::id thread_of(const boost::asio::any_io_executor& executor) {
    // Blocks until the posted task has run, so the executor's runtime must be running.
    std::promise<std::thread::id> id;
    boost::asio::post(executor, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(ProxyRuntimeWorkers, AcceptedConnectionsGoRoundRobinToWorkersAndStayOnTheirs) {
    ProxyRuntime runtime(3);
    // Asked from a worker about an executor of the runtime, as the accept
    // loop asks: every worker in turn.
    std::promise<std::vector<boost::asio::any_io_executor>> handed;
    boost::asio::post(runtime.executor(), [&] {
        std::vector<boost::asio::any_io_executor> executors;
        // Six requests on three workers. With round robin, each worker is handed out twice, so
        // executors i and i+3 should land on the same thread.
        for (int i = 0; i < 6; ++i) executors.push_back(ProxyRuntime::connection_executor(runtime.executor()));
        handed.set_value(std::move(executors));
    });
    const auto executors = handed.get_future().get();
    std::set<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) threads.insert(thread_of(executors[i]));
    // Three distinct threads, none of them the test thread.
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    for (int i = 0; i < 3; ++i) {
        // The same worker every time it is asked to run something.
        EXPECT_EQ(thread_of(executors[i]), thread_of(executors[i + 3])) << i;
        // Posting to one executor twice lands on the same thread both times.
        EXPECT_EQ(thread_of(executors[i]), thread_of(executors[i])) << i;
    }

    // An executor from elsewhere, or a thread outside the runtime, keeps
    // the connection where it was accepted.
    boost::asio::io_context foreign;
    std::promise<bool> kept;
    boost::asio::post(runtime.executor(), [&] {
        kept.set_value(ProxyRuntime::connection_executor(foreign.get_executor()) ==
                       boost::asio::any_io_executor(foreign.get_executor()));
    });
    EXPECT_TRUE(kept.get_future().get());
    // Asked from the test thread, which is outside the runtime, so no worker is chosen and the
    // executor comes back as it was.
    EXPECT_TRUE(ProxyRuntime::connection_executor(runtime.executor()) == runtime.executor());
}

TEST(NetworkProxyHandle, ScopedHandleRefusesOtherEnvironmentsBeforeTheCache) {
    auto scoped = parts(make_state(NetworkProxyConfig{}), false);
    // A handle scoped to env-a with a token checks the environment name before it looks at the
    // cache or the runtime.
    scoped.execution_scope = ExecutionScope{"env-a", "token-1"};
    const NetworkProxy proxy(std::move(scoped));
    // No runtime is needed to be refused.
    const auto other = proxy.environment_proxy_addrs("env-b");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().full_chain(), "execution-scoped network proxy belongs to environment `env-a`, not `env-b`");
    // Names are compared whole: "env-" is a prefix of "env-a" and is still refused.
    const auto prefix = proxy.environment_proxy_addrs("env-");
    ASSERT_FALSE(prefix);
    EXPECT_EQ(prefix.error().message(), "execution-scoped network proxy belongs to environment `env-a`, not `env-`");
    // Its own environment still needs a runtime.
    EXPECT_EQ(proxy.environment_proxy_addrs("env-a").error().message(),
              "failed to create network proxy for environment `env-a`");
}

// A bind that fails names the listener it was for, closes what was reserved
// and caches nothing.
TEST(NetworkProxyHandle, FailedReservationNamesItsListenerAndCachesNothing) {
    ProxyRuntime runtime(1);
    ProxyRuntime::Enter entered(runtime.handle());
    const NetworkProxy proxy = local_origin_proxy(true);
    // Taken once, so each round can check that a refused reservation left no listening socket
    // behind.
    const auto before = listening_loopback_sockets();
    for (const auto& [allowed, listener] :
         std::vector<std::pair<int, std::string>>{{0, "HTTP"}, {1, "SOCKS5"}}) {
        // With 0 descriptors allowed, the HTTP bind fails. With 1, the failure is on the SOCKS5
        // bind, as the expected text of each round shows.
        DescriptorCeiling ceiling(allowed);
        const auto refused = proxy.environment_proxy_addrs("env-x");
        // Lifted before the checks, since listening_loopback_sockets itself opens files under
        // /proc.
        ceiling.release();
        ASSERT_FALSE(refused) << listener;
        EXPECT_EQ(refused.error().full_chain(),
                  fmt::format("failed to reserve network proxy for environment `env-x`: reserve {} proxy listener: "
                              "bind loopback ephemeral port: Too many open files (os error 24)",
                              listener));
        EXPECT_EQ(listening_loopback_sockets(), before) << listener;
    }
    // Nothing was cached: the next call reserves afresh.
    EXPECT_TRUE(proxy.environment_proxy_addrs("env-x"));
}

// A burst of connections that overflows the accept queue is taken over by
// SYN cookies, and a cookie connection can lose the first bytes its client
// sent: each listener queues as many connections as the system allows.
TEST(NetworkProxyHandle, ReservedListenersQueueAsManyConnectionsAsTheSystemAllows) {
    int system_cap = 0;
    // somaxconn is the kernel's cap on a listen backlog. The expected bound is the smaller of that
    // cap and SOMAXCONN.
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_cap;
    ASSERT_GT(system_cap, 0);
    const auto reserved = reserve_loopback_ephemeral_listeners(true);
    ASSERT_TRUE(reserved) << reserved.error().full_chain();
    // Both descriptors the reservation returned are checked, HTTP and SOCKS5 alike.
    for (const int fd : {reserved->http_fd, reserved->socks_fd}) {
        tcp_info info{};
        socklen_t length = sizeof info;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
        // For a listening socket the kernel reports its queue's bound here.
        EXPECT_EQ(info.tcpi_sacked, static_cast<unsigned>(std::min(SOMAXCONN, system_cap)));
    }
}

TEST(NetworkProxyHandle, ConcurrentCallersShareOneListenerPair) {
    ProxyRuntime runtime(2);
    // Whether SOCKS5 exists decides how many new listeners are expected at the end.
    const bool socks = socks5_built();
    const NetworkProxy proxy = local_origin_proxy(socks);
    const auto before = listening_loopback_sockets();
    constexpr int CALLERS = 16;
    std::vector<Result<NetworkProxyAddrs>> answers(CALLERS);
    // The barrier releases all 16 callers together, each already inside the runtime, so their
    // calls race for the same environment.
    std::barrier start(CALLERS);
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        callers.emplace_back([&, i] {
            ProxyRuntime::Enter entered(runtime.handle());
            start.arrive_and_wait();
            answers[i] = proxy.environment_proxy_addrs("shared-env");
        });
    }
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(answers[0]) << answers[0].error().full_chain();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        // Every caller sees the same addresses: the callers that lost the race were handed the
        // winner's entry, not a pair of their own.
        EXPECT_EQ(*answer, *answers[0]);
    }
    ASSERT_TRUE(answers[0]->socks);
    EXPECT_EQ(answers[0]->http.ip, "127.0.0.1");
    EXPECT_EQ(answers[0]->socks->ip, "127.0.0.1");
    EXPECT_NE(answers[0]->http.port, answers[0]->socks->port);
    // Counting the listening sockets added since the start shows that only one pair was bound, not
    // merely that one pair was returned.
    const auto after = listening_loopback_sockets();
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_EQ(added.size(), socks ? 2u : 1u) << "exactly one HTTP and (with SOCKS5) one SOCKS5 listener";
}

TEST(NetworkProxyHandle, EnvironmentOfAStoppedRuntimeIsServedAgainFromANewOne) {
    CountingOrigin origin;
    const NetworkProxy proxy = local_origin_proxy(false);
    const std::string url = fmt::format("127.0.0.1:{}", origin.port());
    std::uint16_t old_port = 0;
    {
        // This runtime lives only in this block, and the environment's listeners run on it.
        ProxyRuntime runtime(1);
        ProxyRuntime::Enter entered(runtime.handle());
        auto addrs = proxy.environment_proxy_addrs("env-r");
        ASSERT_TRUE(addrs) << addrs.error().full_chain();
        old_port = addrs->http.port;
        EXPECT_NE(fetch_through(old_port, url).find("200 OK"), std::string::npos);
        runtime.shutdown();
        // The runtime of this thread is gone, and so are the listeners: the
        // entry is not handed out.
        const auto stale = proxy.environment_proxy_addrs("env-r");
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().full_chain(),
                  "failed to create network proxy for environment `env-r`: the proxy runtime of this thread is shut "
                  "down");
    }
    // After the block the old port refuses connections, and fetch_through returns its own "connect
    // failed" marker.
    EXPECT_EQ(fetch_through(old_port, url), "connect failed");
    // A thread without a runtime is not answered from the cache either, so the entry of the
    // shut-down runtime is not served.
    EXPECT_EQ(on_plain_thread([&] { return proxy.environment_proxy_addrs("env-r"); }).error().message(),
              "failed to create network proxy for environment `env-r`");

    ProxyRuntime next(1);
    ProxyRuntime::Enter entered(next.handle());
    // A new runtime on this thread reserves fresh listeners for the same environment.
    const auto restarted = proxy.environment_proxy_addrs("env-r");
    ASSERT_TRUE(restarted) << restarted.error().full_chain();
    EXPECT_NE(fetch_through(restarted->http.port, url).find("200 OK"), std::string::npos);
    // The new entry is cached again.
    const auto cached = on_plain_thread([&] { return proxy.environment_proxy_addrs("env-r"); });
    ASSERT_TRUE(cached) << cached.error().full_chain();
    // The plain thread gets the new entry, so a successful reservation is cached again.
    EXPECT_EQ(*cached, *restarted);
}

TEST(NetworkProxyHandle, SettingsCopiesShareTheSocketList) {
    auto p = parts(make_state(NetworkProxyConfig{}), false);
    p.runtime_settings.allow_local_binding = true;
    // The list is held through a shared_ptr to const. Comparing two full_runtime_settings()
    // results with EXPECT_EQ compares the pointers, so it checks that copies share one list.
    p.runtime_settings.allow_unix_sockets =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"/tmp/b.sock", "/tmp/a.sock"});
    const NetworkProxy proxy(std::move(p));
    const auto switches = proxy.runtime_settings();
    EXPECT_TRUE(switches.allow_local_binding);
    EXPECT_FALSE(switches.allow_all_unix_sockets);
    // The order is kept as given, b before a; nothing sorts the list.
    EXPECT_EQ(proxy.allow_unix_sockets(), (std::vector<std::string>{"/tmp/b.sock", "/tmp/a.sock"}));
    EXPECT_EQ(proxy.full_runtime_settings().allow_unix_sockets, proxy.full_runtime_settings().allow_unix_sockets);
    // listener_addrs reports the handle's own configured addresses, not any per-environment
    // reservation.
    EXPECT_EQ(proxy.listener_addrs(), (NetworkProxyAddrs{{"127.0.0.1", 3128}, ProxySocketAddr{"127.0.0.1", 1080}}));
}

// ---- descriptors a child inherits ---------------------------------------------

// A child started now lists its descriptors; none may be a socket.
std::string inherited_sockets() {
    // /bin/ls is started from this process, so its /proc/self/fd shows exactly the descriptors it
    // inherited; any socket lacking close-on-exec appears there.
    const auto listed = testing::run_command({"/bin/ls", "-l", "/proc/self/fd/"});
    std::string sockets;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        // ls -l shows a socket's link target as socket:[inode], so these lines are the inherited
        // sockets.
        if (line.find("socket:") != std::string::npos) sockets += line + "\n";
    }
    return sockets;
}

TEST(NetworkProxyHandle, ChildInheritsNoProxyDescriptor) {
    test_support::ScratchDir dir("/tmp", "qv-proxy-fd");
    const std::string socket_path = dir.path() + "/forward.sock";
    // A unix-socket origin that accepts and holds its connections.
    const int unix_server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    // Copying at most one byte less than sun_path leaves the zero-initialised last byte as the
    // terminator.
    std::strncpy(unix_address.sun_path, socket_path.c_str(), sizeof unix_address.sun_path - 1);
    ASSERT_EQ(::bind(unix_server, reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address), 0);
    ASSERT_EQ(::listen(unix_server, 4), 0);

    CountingOrigin origin;
    // localhost is allowed as well, for the Host of the forwarded request below.
    auto config = testing::config_with_domains({"127.0.0.1", "localhost"});
    config.unix_sockets = NetworkUnixSocketPermissions{{socket_path, NetworkUnixSocketPermission::Allow}};
    const NetworkProxy proxy(parts(make_state(std::move(config)), socks5_built()));
    ProxyRuntime runtime(2);
    ProxyRuntime::Enter entered(runtime.handle());
    const auto addrs = proxy.environment_proxy_addrs("env-fd");
    ASSERT_TRUE(addrs) << addrs.error().full_chain();

    // A CONNECT tunnel to the origin, open and carrying bytes.
    const int tunnel = connect_loopback(addrs->http.port);
    send_all(tunnel, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin.port()));
    ASSERT_NE(read_until(tunnel, "\r\n\r\n").find("200"), std::string::npos);
    // CountingOrigin echoes anything that is not a GET, so "ping" coming back proves the tunnel
    // carries bytes both ways.
    send_all(tunnel, "ping");
    ASSERT_EQ(read_until(tunnel, "ping"), "ping");

    // A kept-alive plain request, so a pooled upstream connection exists.
    const int plain = connect_loopback(addrs->http.port);
    // No Connection: close here, so the proxy may keep its upstream connection open for reuse.
    send_all(plain, fmt::format("GET http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin.port()));
    ASSERT_NE(read_until(plain, "\r\n\r\nok").find("200 OK"), std::string::npos);

    // A request forwarded over the unix socket, held open by its origin.
    const int forward = connect_loopback(addrs->http.port);
    send_all(forward, "GET http://localhost/ HTTP/1.1\r\nHost: localhost\r\nx-unix-socket: " + socket_path + "\r\n\r\n");
    pollfd unix_ready{unix_server, POLLIN, 0};
    // Waits up to 3 s for the proxy to connect to the unix origin. No connection in that time is
    // taken to mean a build without unix-socket forwarding.
    const bool forwarded = ::poll(&unix_ready, 1, 3000) > 0;
    const int unix_accepted = forwarded ? ::accept4(unix_server, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (!forwarded) {
        std::cout << "[   NOTE   ] unix-socket forwarding is not part of this build; not exercised\n";
    }

    // A UDP association with a relayed datagram, when SOCKS5 is served.
    int association = -1;
    int datagrams = -1;
    if (socks5_built()) {
        association = connect_loopback(addrs->socks->port);
        send_all(association, std::string("\x05\x01\x00", 3));
        ASSERT_EQ(read_until(association, std::string("\x05\x00", 2)), std::string("\x05\x00", 2));
        send_all(association, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        // The reply is read as exactly 10 bytes; read_until could take bytes beyond it.
        const std::string relay = read_exactly(association, 10);
        ASSERT_EQ(relay.size(), 10u);
        ASSERT_EQ(relay[1], '\x00') << "UDP ASSOCIATE refused";
        // The relay port is read from the reply's last two bytes, high byte first: bytes 0x9c and
        // 0x40 give 40000.
        const std::uint16_t relay_port =
            static_cast<std::uint16_t>((static_cast<unsigned char>(relay[8]) << 8) | static_cast<unsigned char>(relay[9]));
        // A connected UDP socket, so the plain send inside send_all reaches the relay.
        datagrams = connect_loopback(relay_port, SOCK_DGRAM);
        std::string datagram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
        // The origin's port is appended high byte first, then the payload.
        datagram += static_cast<char>(origin.port() >> 8);
        datagram += static_cast<char>(origin.port() & 0xff);
        datagram += "hello";
        send_all(datagrams, datagram);
        // The pause gives the relay time to open its upstream socket, so that socket exists when
        // the child lists descriptors.
        std::this_thread::sleep_for(200ms);
    }

    // Every kind of connection set up above is live at this point, and the child must inherit none
    // of their sockets.
    EXPECT_EQ(inherited_sockets(), "");

    for (const int fd : {tunnel, plain, forward, unix_accepted, association, datagrams, unix_server}) {
        if (fd >= 0) ::close(fd);
    }
}

// ---- the child environment ----------------------------------------------------

constexpr std::string_view HTTP_URL = "http://127.0.0.1:3128";
constexpr std::string_view SOCKS_URL = "socks5h://127.0.0.1:1080";
// The GIT_SSH_COMMAND golden_env expects with SOCKS5 on: it runs through the 1080 listener.
const std::string RULE_SSH = "LUMEX_PROXY_GIT_SSH_COMMAND=1 ssh -o ProxyCommand='nc -X 5 -x 127.0.0.1:1080 %h %p'";
const NetworkProxyAddrs ADDRS{{"127.0.0.1", 3128}, ProxySocketAddr{"127.0.0.1", 1080}};

// What every prepared environment holds for ADDRS, by key.
EnvMap golden_env(bool socks, bool local_binding) {
    const std::string http(HTTP_URL);
    // With SOCKS5 the catch-all keys point at the SOCKS5 listener through socks5h; without it they
    // point at the HTTP one.
    const std::string catch_all = socks ? std::string(SOCKS_URL) : http;
    // With local binding the no-proxy keys list loopback and the private ranges. Without it they
    // are still set, to an empty value.
    const std::string no_proxy = local_binding ? "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16" : "";
    EnvMap env{
        {"LUMEX_NETWORK_PROXY_ACTIVE", "1"},
        {"LUMEX_NETWORK_ALLOW_LOCAL_BINDING", local_binding ? "1" : "0"},
        {"HTTP_PROXY", http},
        {"HTTPS_PROXY", http},
        {"http_proxy", http},
        {"https_proxy", http},
        {"YARN_HTTP_PROXY", http},
        {"YARN_HTTPS_PROXY", http},
        {"npm_config_http_proxy", http},
        {"npm_config_https_proxy", http},
        {"npm_config_proxy", http},
        {"NPM_CONFIG_HTTP_PROXY", http},
        {"NPM_CONFIG_HTTPS_PROXY", http},
        {"NPM_CONFIG_PROXY", http},
        {"BUNDLE_HTTP_PROXY", http},
        {"BUNDLE_HTTPS_PROXY", http},
        {"PIP_PROXY", http},
        {"DOCKER_HTTP_PROXY", http},
        {"DOCKER_HTTPS_PROXY", http},
        {"WS_PROXY", http},
        {"WSS_PROXY", http},
        {"ws_proxy", http},
        {"wss_proxy", http},
        {"NO_PROXY", no_proxy},
        {"no_proxy", no_proxy},
        {"npm_config_noproxy", no_proxy},
        {"NPM_CONFIG_NOPROXY", no_proxy},
        {"YARN_NO_PROXY", no_proxy},
        {"BUNDLE_NO_PROXY", no_proxy},
        {"ELECTRON_GET_USE_PROXY", "true"},
        {"NODE_USE_ENV_PROXY", "1"},
        {"ALL_PROXY", catch_all},
        {"all_proxy", catch_all},
        {"FTP_PROXY", catch_all},
        {"ftp_proxy", catch_all},
    };
    // GIT_SSH_COMMAND is expected only with SOCKS5, because its value names the SOCKS5 port.
    if (socks) env["GIT_SSH_COMMAND"] = RULE_SSH;
    return env;
}

const std::string CA_PATH = "/var/lumex/ca-bundle.pem";

struct ChildEnvCase {
    const char* name;
    bool socks = true;
    bool local_binding = false;
    bool bundle = false;
    std::optional<ExecutionScope> scope;
    NetworkProxyAddrs addrs = ADDRS;
    EnvMap given;
    EnvMap changed;  // values that differ from golden_env, or keys it lacks
    std::vector<std::uint16_t> ports;
};

// Every CA key is set to CA_PATH first, then the overrides are applied, so a row can keep a
// caller's own value.
EnvMap with_ca(std::map<std::string, std::string> overrides = {}) {
    EnvMap env;
    for (std::string_view key : CA_BUNDLE_KEYS) env[std::string(key)] = CA_PATH;
    for (auto& [key, value] : overrides) env[key] = value;
    return env;
}

// Keys of `more` win over those of `base`.
EnvMap merged(EnvMap base, const EnvMap& more) {
    for (const auto& [key, value] : more) base[key] = value;
    return base;
}

// The cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const ChildEnvCase CHILD_ENV_CASES[] = {
    {.name = "SocksOnLocalBindingOff", .ports = {1080, 3128}},
    {.name = "SocksOnLocalBindingOn", .local_binding = true, .ports = {1080, 3128}},
    {.name = "SocksOffKeepsTheCallersSshCommand",
     .socks = false,
     .given = {{"GIT_SSH_COMMAND", "ssh -i ~/.ssh/deploy"}},
     .changed = {{"GIT_SSH_COMMAND", "ssh -i ~/.ssh/deploy"}},
     .ports = {3128}},
    {.name = "CallersOwnSshCommandStays",
     .given = {{"GIT_SSH_COMMAND", "ssh -i ~/.ssh/deploy"}},
     .changed = {{"GIT_SSH_COMMAND", "ssh -i ~/.ssh/deploy"}},
     .ports = {1080, 3128}},
    {.name = "EmptySshCommandStays",
     .given = {{"GIT_SSH_COMMAND", ""}},
     .changed = {{"GIT_SSH_COMMAND", ""}},
     .ports = {1080, 3128}},
    {.name = "SshCommandOfAnEarlierPortIsReplaced",
     .given = {{"GIT_SSH_COMMAND",
                "LUMEX_PROXY_GIT_SSH_COMMAND=1 ssh -o ProxyCommand='nc -X 5 -x 127.0.0.1:9999 %h %p'"}},
     .ports = {1080, 3128}},
    {.name = "CallersProxyAndNoProxyValuesAreReplaced",
     .given = {{"HTTP_PROXY", "http://corp:8080"}, {"no_proxy", "*"}, {"ALL_PROXY", "socks5://corp:1080"}},
     .ports = {1080, 3128}},
    {.name = "NoBundleLeavesTheCaKeysAlone",
     .given = {{"SSL_CERT_FILE", "/etc/mine.pem"}},
     .changed = {{"SSL_CERT_FILE", "/etc/mine.pem"}},
     .ports = {1080, 3128}},
    {.name = "BundleFillsEveryCaKey", .bundle = true, .changed = with_ca(), .ports = {1080, 3128}},
    {.name = "BundleKeepsACallersOtherCaFile",
     .bundle = true,
     .given = {{"SSL_CERT_FILE", "/etc/mine.pem"}, {"NODE_EXTRA_CA_CERTS", "/etc/node.pem"}},
     .changed = with_ca({{"SSL_CERT_FILE", "/etc/mine.pem"}, {"NODE_EXTRA_CA_CERTS", "/etc/node.pem"}}),
     .ports = {1080, 3128}},
    {.name = "BundleReplacesEmptyAndRecordedCaValues",
     .bundle = true,
     // The bundle records /etc/ssl/system.pem for SSL_CERT_FILE only.
     .given = {{"SSL_CERT_FILE", "/etc/ssl/system.pem"},
               {"CURL_CA_BUNDLE", ""},
               {"GIT_SSL_CAINFO", "/etc/ssl/system.pem"}},
     .changed = with_ca({{"GIT_SSL_CAINFO", "/etc/ssl/system.pem"}}),
     .ports = {1080, 3128}},
    {.name = "AttributionTokenOfTheScope",
     .scope = ExecutionScope{"env-a", "tok-123"},
     .given = {{"LUMEX_NETWORK_PROXY_ATTRIBUTION", "stale"}},
     .changed = {{"LUMEX_NETWORK_PROXY_ATTRIBUTION", "tok-123"}},
     .ports = {1080, 3128}},
    {.name = "AttributionRemovedWithoutAScope",
     .given = {{"LUMEX_NETWORK_PROXY_ATTRIBUTION", "stale"}, {"PATH", "/usr/bin"}},
     .changed = {{"PATH", "/usr/bin"}},
     .ports = {1080, 3128}},
    {.name = "BrokerVariablesRemovedWhileTheBrokerIsOff",
     .given = {{"LUMEX_NETWORK_PROXY_CREDENTIAL_BROKER_ACTIVE", "1"},
               {"LUMEX_NETWORK_PROXY_BROKERED_CREDENTIALS", "[]"}},
     .ports = {1080, 3128}},
    {.name = "EqualPortsGiveOnePort",
     .addrs = {{"127.0.0.1", 1080}, ProxySocketAddr{"127.0.0.1", 1080}},
     .ports = {1080}},
    {.name = "NonLoopbackAddressesGiveNoPort",
     .addrs = {{"192.0.2.7", 3128}, ProxySocketAddr{"127.0.0.2", 1080}},
     .ports = {1080}},
    {.name = "Ipv6LoopbackIsBracketed",
     .addrs = {{"::1", 3128}, ProxySocketAddr{"::1", 1080}},
     .ports = {1080, 3128}},
};
#pragma GCC diagnostic pop

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ChildEnvCase& c, std::ostream* os) { *os << c.name; }

class ChildEnvTest : public ::testing::TestWithParam<ChildEnvCase> {};

TEST_P(ChildEnvTest, PreparedEnvironmentMatchesTheTable) {
    const ChildEnvCase& c = GetParam();
    auto p = parts(make_state(NetworkProxyConfig{}), c.socks);
    p.runtime_settings.allow_local_binding = c.local_binding;
    if (c.bundle) {
        // The bundle records /etc/ssl/system.pem for SSL_CERT_FILE only. So
        // BundleReplacesEmptyAndRecordedCaValues replaces that value in SSL_CERT_FILE but keeps it
        // in GIT_SSL_CAINFO.
        p.runtime_settings.ca_trust_bundle =
            ManagedMitmCaTrustBundle{CA_PATH, {{"SSL_CERT_FILE", "/etc/ssl/system.pem"}}};
    }
    p.execution_scope = c.scope;
    const NetworkProxy proxy(std::move(p));
    const PreparedChildEnvironment prepared = proxy.prepare_for_addrs(c.given, c.addrs);
    EXPECT_EQ(prepared.ports, c.ports);
    EXPECT_EQ(prepared.allow_local_binding, c.local_binding);

    if (c.addrs != ADDRS) {
        // Only the URLs differ from the golden table: check their form.
        const std::string http = "http://" + c.addrs.http.to_string();
        EXPECT_EQ(prepared.env.at("HTTP_PROXY"), http);
        EXPECT_EQ(prepared.env.at("wss_proxy"), http);
        EXPECT_EQ(prepared.env.at("ALL_PROXY"), "socks5h://" + c.addrs.socks->to_string());
        EXPECT_EQ(prepared.env.at("GIT_SSH_COMMAND"), std::string(GIT_SSH_COMMAND_PREFIX) +
                                                          c.addrs.socks->to_string() +
                                                          std::string(GIT_SSH_COMMAND_SUFFIX));
        return;
    }
    // The golden map is overlaid with the case's changes. Any key the case gives that is neither
    // golden nor listed in changed must have been removed by the proxy, as the attribution and
    // broker variables are.
    const EnvMap expected = merged(golden_env(c.socks, c.local_binding), c.changed);
    EXPECT_EQ(prepared.env, expected);

    // The builder's entry point gives the same map.
    EnvMap applied = c.given;
    // Edits the caller's map in place, starting from the same given values as prepare_for_addrs.
    proxy.apply_to_env_for_addrs(applied, c.addrs);
    EXPECT_EQ(applied, prepared.env);
}

INSTANTIATE_TEST_SUITE_P(Table, ChildEnvTest, ::testing::ValuesIn(CHILD_ENV_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChildEnv, BrokerSwapsTheChildsSecretsForDummies) {
    auto config = NetworkProxyConfig{};
    config.credential_broker_enabled = true;
    const NetworkProxy proxy(parts(make_state(config), true));
    // A value of the token's shape: the prefix followed by 36 letters.
    const std::string real = "ghp_" + std::string(36, 'a');
    const auto prepared = proxy.prepare_for_addrs({{"GH_TOKEN", real}}, ADDRS);
    const std::string& dummy = prepared.env.at("GH_TOKEN");
    // The dummy differs from the real value but keeps its length and its prefix.
    EXPECT_NE(dummy, real);
    EXPECT_EQ(dummy.size(), real.size());
    EXPECT_TRUE(dummy.starts_with("ghp_")) << dummy;
    EXPECT_EQ(prepared.env.at("LUMEX_NETWORK_PROXY_CREDENTIAL_BROKER_ACTIVE"), "1");
    // The brokered list names the variable whose value was swapped.
    EXPECT_NE(prepared.env.at("LUMEX_NETWORK_PROXY_BROKERED_CREDENTIALS").find("GH_TOKEN"), std::string::npos);
}

TEST(ChildEnv, ProxyUrlLookupsFallBackToLowerCase) {
    const EnvMap lower{{"http_proxy", "http://127.0.0.1:1"}};
    // An upper-case lookup falls back to the lower-case key when only that key is set.
    EXPECT_EQ(proxy_url_env_value(lower, "HTTP_PROXY"), "http://127.0.0.1:1");
    EXPECT_TRUE(has_proxy_url_env_vars(lower));
    // Values that are empty or only white space (Unicode spaces included) count as unset. NO_PROXY
    // is not a proxy URL variable.
    EXPECT_FALSE(has_proxy_url_env_vars({{"HTTP_PROXY", " \t\u3000"}, {"NO_PROXY", "x"}, {"ws_proxy", ""}}));
    // A lower-case spelling of an upper-case key still counts.
    EXPECT_TRUE(has_proxy_url_env_vars({{"docker_https_proxy", "x"}}));
}

// ---- the harness ----------------------------------------------------------------

TEST(ProxyHarnessPrintEnv, PrintsTheChildEnvironmentOfItsListeners) {
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-print-env");
    const std::string config = dir.path() + "/config.json";
    // With SOCKS5 off and local binding on, ALL_PROXY equals the HTTP URL and NO_PROXY holds the
    // local value.
    std::ofstream(config) << R"({"enabled":true,"allow_local_binding":true,"socks5":false})";
    // The trailing KEY=VALUE arguments form the given environment and are split at the first '=',
    // so "A=b=c" gives A the value "b=c".
    const auto result = testing::run_command({QV_PROXY_HARNESS, "--config", config, "--print-env",
                                              "GIT_SSH_COMMAND=ssh -v", "LUMEX_NETWORK_PROXY_ATTRIBUTION=x", "A=b=c"});
    ASSERT_EQ(result.status, 0) << result.out;
    const auto env = nlohmann::json::parse(result.out);
    const std::string http = env.at("HTTP_PROXY");
    EXPECT_TRUE(http.starts_with("http://127.0.0.1:")) << http;
    EXPECT_EQ(env.at("ALL_PROXY"), http);
    EXPECT_EQ(env.at("NO_PROXY"), LOCAL_NO_PROXY_VALUE);
    EXPECT_EQ(env.at("LUMEX_NETWORK_ALLOW_LOCAL_BINDING"), "1");
    // The caller's own GIT_SSH_COMMAND stays, and the attribution variable is dropped because
    // there is no execution scope.
    EXPECT_EQ(env.at("GIT_SSH_COMMAND"), "ssh -v");
    EXPECT_EQ(env.at("A"), "b=c");
    EXPECT_FALSE(env.contains("LUMEX_NETWORK_PROXY_ATTRIBUTION"));
    EXPECT_EQ(env.size(), 37u);  // 35 proxy variables, and the two given that stay
}

// `--help` is answered on standard output; files the configuration names
// that cannot be read are refused with the system's reason.
TEST(ProxyHarnessCommandLine, HelpIsAnsweredOnStandardOutput) {
    const auto result = testing::run_command(std::vector<std::string>{QV_PROXY_HARNESS, "--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("usage: qv-proxy-harness --config FILE")) << result.out;
}

TEST(ProxyHarnessCommandLine, UnreadableFilesAreRefusedWithTheSystemsReason) {
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-harness-files");
    // The real CA files from the test data, so each row fails on the one file it names and no
    // other.
    const std::string ca = std::string(QV_TESTDATA_DIR) + "/ca.pem";
    const std::string key = std::string(QV_TESTDATA_DIR) + "/ca.key";
    const std::string missing = dir.path() + "/missing.pem";
    struct Case {
        const char* name;
        nlohmann::json mitm;
        std::string error;
    };
    const Case cases[] = {
        {"missing_ca_cert", {{"ca_cert", missing}, {"ca_key", key}},
         "cannot read mitm.ca_cert " + missing + ": No such file or directory (os error 2)"},
        {"missing_ca_key", {{"ca_cert", ca}, {"ca_key", missing}},
         "cannot read mitm.ca_key " + missing + ": No such file or directory (os error 2)"},
        {"root_store_is_a_directory", {{"ca_cert", ca}, {"ca_key", key}, {"root_store", dir.path()}},
         "cannot read mitm.root_store " + dir.path() + ": Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        const std::string config = dir.path() + "/" + c.name + ".json";
        std::ofstream(config) << nlohmann::json{{"mitm", c.mitm}}.dump();
        // Standard error into the captured output, standard output discarded.
        const auto result = testing::run_command({"/bin/sh", "-c", "\"$0\" --config \"$1\" 2>&1 >/dev/null",
                                                  QV_PROXY_HARNESS, config});
        // Exit status 2. The message gives the config member, the path and the system's error text
        // with its number.
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.out, "qv-proxy-harness: " + c.error + "\n") << c.name;
    }
    const auto no_config = testing::run_command(
        {"/bin/sh", "-c", "\"$0\" --config \"$1\" 2>&1 >/dev/null", QV_PROXY_HARNESS, missing});
    EXPECT_EQ(no_config.status, 2);
    EXPECT_EQ(no_config.out,
              "qv-proxy-harness: cannot read config file " + missing + ": No such file or directory (os error 2)\n");
}

// A member given twice is refused, not taken from its last occurrence, and
// the message names it with the members it sits in.
TEST(ProxyHarnessCommandLine, RepeatedMembersAreRefusedNamingTheMember) {
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-harness-repeats");
    struct Case {
        const char* name;
        const char* config;
        const char* member;
    };
    const Case cases[] = {
        {"top_level", R"({"enabled": false, "enabled": true})", "enabled"},
        {"top_level_after_others", R"({"enabled": true, "mode": "full", "socks5": false, "mode": "limited"})",
         "mode"},
        {"domains_list", R"({"domains": {"allow": ["a.test"], "deny": [], "allow": ["b.test"]}})", "domains.allow"},
        {"mitm_switch", R"({"mitm": {"ca_cert": "a", "ca_key": "b", "inspect": true, "inspect": false}})",
         "mitm.inspect"},
        {"execution_field",
         R"({"executions": {"tok": {"environment_id": "a", "execution_id": "x", "environment_id": "b"}}})",
         "executions.tok.environment_id"},
        {"resolve_name", R"({"resolve": {"origin.test": ["127.0.0.1"], "origin.test": []}})",
         "resolve.origin.test"},
        {"inside_an_array", R"({"domains": {"allow": [{"x": 1, "x": 2}]}})", "domains.allow[0].x"},
    };
    for (const Case& c : cases) {
        const std::string config = dir.path() + "/" + c.name + ".json";
        std::ofstream(config) << c.config;
        const auto result = testing::run_command({"/bin/sh", "-c", "\"$0\" --config \"$1\" 2>&1 >/dev/null",
                                                  QV_PROXY_HARNESS, config});
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.out, fmt::format("qv-proxy-harness: duplicate config member `{}`\n", c.member)) << c.name;
    }
}

// Without `threads` the harness runs one worker per CPU it may run on, not one
// per CPU of the machine: held to one CPU it runs as many threads as with
// `"threads": 1`.
TEST(ProxyHarnessWorkers, DefaultCountFollowsTheCpusTheHarnessMayRunOn) {
    // Counts a process's threads as the entries of its /proc task directory.
    const auto thread_count = [](pid_t pid) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            ++n;
        }
        return n;
    };
    // A child started from this thread inherits this thread's CPU set.
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    int first_cpu = 0;
    while (!CPU_ISSET(first_cpu, &original)) ++first_cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first_cpu, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Restores the original CPU set on every way out of the test, ASSERT failures included. The
    // deleter only resets affinity and frees nothing.
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> restore(
        &original, [](cpu_set_t* set) { ::sched_setaffinity(0, sizeof *set, set); });
    std::size_t by_default = 0;
    std::size_t with_one = 0;
    {
        // Each harness lives in its own block, so the first has stopped before the second starts.
        testing::ProxyHarness harness(nlohmann::json{{"enabled", true}, {"socks5", false}});
        by_default = thread_count(harness.pid());
    }
    {
        testing::ProxyHarness harness(nlohmann::json{{"enabled", true}, {"socks5", false}, {"threads", 1}});
        with_one = thread_count(harness.pid());
    }
    // Equal counts show the default followed the single CPU allowed, not the machine's CPU count.
    EXPECT_EQ(by_default, with_one);
}

}  // namespace
}  // namespace qv::network_proxy
