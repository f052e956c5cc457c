// Interception of HTTP/2 clients in front of an HTTP/2 origin, end to end:
// the harness as a child process in limited mode with the test authority,
// nghttpd as the origin on loopback, curl and a raw frame client through
// CONNECT; for streams reset before or while their work is done upstream,
// origins that count what reaches them. Clients come and go, reset their streams and drop their
// connections while answers are in flight; the proxy must outlive all of it
// and give back every descriptor and its memory.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <nlohmann/json.hpp>

#include "../loopback_peers.hpp"
#include "../memory_bounds.hpp"
#include "../proxy_process.hpp"
#include "../test_support.hpp"
#include "coroutine_warnings.hpp"
#include "../upstream/upstream_test_support.hpp"
#include "base/testing/scratch_dir.hpp"
#include "h2_frame.hpp"
#include "test_ca.hpp"
#include "tls_origin.hpp"

namespace qv::network_proxy {
namespace {

using nlohmann::json;
using testing::connect_loopback;
using testing::ProxyHarness;
using testing::ChildServer;
using testing::free_port;
using testing::testdata_path;
using testing::MEMORY_IS_MEASURABLE;

constexpr std::size_t BIG = 4 * 1024 * 1024;

// The sockets and pipes the process holds: what connections and tunnels
// use. Each worker's event loop adds its own descriptors the first time it
// is used, and those stay for the life of the process.
int open_descriptors(pid_t pid) {
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    int count = 0;
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        const auto length = ::readlink((dir_path + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string_view text(target, static_cast<std::size_t>(length));
        if (text.starts_with("socket:") || text.starts_with("pipe:")) ++count;
    }
    ::closedir(dir);
    return count;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waits (up to 10 seconds) until the proxy holds no more descriptors than
// `baseline`, and checks that it did and still runs. (It may hold fewer: one
// that its start-up still had open when the baseline was counted has closed
// since.)
void expect_descriptors_back_to(pid_t pid, int baseline) {
    int now = -1;
    for (int i = 0; i < 200; ++i) {
        now = open_descriptors(pid);
        if (now <= baseline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(now, baseline);
    EXPECT_TRUE(alive(pid)) << "the proxy died";
}

// An HTTP/2 client over a CONNECT tunnel through the proxy: frames written
// by hand, so that it can do what polite clients do not (reset a burst of
// streams it just opened, leave in the middle of an answer).
class TunnelClient {
public:
    // `http2` false: the tunnel speaks HTTP/1.1 (ALPN "http/1.1"), and what is
    // sent on it is written as is. `receive_buffer` (bytes, 0 for the
    // system's own, which grows) bounds what the connection holds unread.
    TunnelClient(std::uint16_t proxy_port, std::uint16_t origin_port, bool http2 = true, int receive_buffer = 0) {
        if (receive_buffer > 0) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(proxy_port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        } else {
            fd_ = connect_loopback(proxy_port);
        }
        const std::string connect = fmt::format("CONNECT origin.example:{0} HTTP/1.1\r\nHost: origin.example:{0}\r\n\r\n",
                                                origin_port);
        if (::send(fd_, connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect.size())) return;
        std::string head;
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
        if (!head.starts_with("HTTP/1.1 200")) return;
        context_ = SSL_CTX_new(TLS_client_method());
        static const unsigned char h2[] = {2, 'h', '2'};
        static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        if (http2) {
            SSL_CTX_set_alpn_protos(context_, h2, sizeof h2);
        } else {
            SSL_CTX_set_alpn_protos(context_, http11, sizeof http11);
        }
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "origin.example");
        if (SSL_connect(ssl_) != 1) return;
        const unsigned char* chosen = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl_, &chosen, &length);
        connected_ = std::string_view(reinterpret_cast<const char*>(chosen), length) == (http2 ? "h2" : "http/1.1");
        if (!http2) return;
        // A large connection window, so that the answers pour in.
        send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "") +
             frame(8, 0, 0, std::string("\x3f\x00\x00\x00", 4)));
    }
    ~TunnelClient() {
        if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (context_ != nullptr) SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    // The client's end of the connection to the proxy, as the proxy names it.
    std::string address() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return fmt::format("127.0.0.1:{}", ntohs(local.sin_port));
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    struct Frame {
        std::uint8_t type = 0;
        std::uint8_t flags = 0;
        std::uint32_t stream = 0;
        std::size_t length = 0;
    };
    // The next frame's header (its payload is kept until the next frame);
    // none at the end of the connection.
    std::optional<Frame> read_frame() {
        std::string header(9, '\0');
        if (!read_exactly(header)) return std::nullopt;
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[i])); };
        Frame frame{static_cast<std::uint8_t>(header[3]), static_cast<std::uint8_t>(header[4]),
                    (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8), byte(0) << 16 | byte(1) << 8 | byte(2)};
        payload_.assign(frame.length, '\0');
        if (!read_exactly(payload_)) return std::nullopt;
        return frame;
    }
    // Reads until an answer head comes, on any stream: its stream and
    // status. Every header block goes through one decoder, as the
    // connection's header table needs. None at the end of the connection
    // (or once a read waits past the receive time limit).
    std::optional<std::pair<std::uint32_t, std::string>> read_head() {
        if (inflater_ == nullptr && nghttp2_hd_inflate_new(&inflater_) != 0) return std::nullopt;
        for (;;) {
            auto frame = read_frame();
            if (!frame) return std::nullopt;
            if (frame->type != 1) continue;  // HEADERS
            std::string block(testing::h2_headers_fragment(payload_, frame->flags));
            for (bool ended = frame->flags & 0x4; !ended;) {  // END_HEADERS, else CONTINUATIONs
                auto more = read_frame();
                if (!more) return std::nullopt;
                block += payload_;
                ended = more->flags & 0x4;
            }
            const auto status = testing::status_of_header_block(inflater_, block);
            if (!status) return std::nullopt;
            if (!status->empty()) return std::pair{frame->stream, *status};  // trailers have none
        }
    }
    // A read that waits longer than `limit` ends the connection for this
    // client, so that a proxy that never answers fails the test in time.
    void limit_reads(std::chrono::seconds limit) {
        timeval time{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
    }
    // Reads until `wanted` bytes of answer bodies have come; answers how many.
    std::size_t read_data(std::size_t wanted) {
        std::size_t got = 0;
        while (got < wanted) {
            auto frame = read_frame();
            if (!frame) break;
            if (frame->type == 0) got += frame->length;
        }
        return got;
    }
    // Reads until the answer on `stream` has ended; false when the
    // connection ends (or says GOAWAY) first.
    bool read_to_end_of(std::uint32_t stream) {
        for (;;) {
            auto frame = read_frame();
            if (!frame || frame->type == 7) return false;
            if (frame->stream == stream && (frame->type == 0 || frame->type == 1) && (frame->flags & 0x1)) return true;
        }
    }
    // Leaves without a TLS close: the descriptor just closes.
    void drop() {
        ::close(fd_);
        fd_ = -1;
    }

    static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
        return testing::h2_frame(type, flags, stream, payload);
    }
    static std::string get(std::uint32_t stream, std::string_view path, std::uint16_t origin_port) {
        const std::string authority = fmt::format("origin.example:{}", origin_port);
        return testing::h2_literal_head(
            stream, {{":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", path}});
    }
    // A CONNECT inside the tunnel, which the proxy answers itself (405).
    static std::string connect(std::uint32_t stream) {
        return testing::h2_literal_head(stream, {{":method", "CONNECT"}, {":authority", "origin.example:443"}});
    }
    static std::string reset(std::uint32_t stream) { return frame(3, 0, stream, std::string("\0\0\0\x8", 4)); }  // CANCEL

private:
    bool read_exactly(std::string& out) {
        std::size_t at = 0;
        while (at < out.size()) {
            const int n = SSL_read(ssl_, out.data() + at, static_cast<int>(out.size() - at));
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    std::string payload_;
    nghttp2_hd_inflater* inflater_ = nullptr;
};

class H2OriginTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937_64 random(7);
        std::string big(BIG, '\0');
        for (auto& c : big) c = static_cast<char>(random());
        std::ofstream(docs_.path() + "/1k") << big.substr(0, 1024);
        std::ofstream(docs_.path() + "/big") << big;
        origin_port_ = free_port();
        origin_ = std::make_unique<ChildServer>(
            std::vector<std::string>{"nghttpd", "-a", "127.0.0.1", "-d", docs_.path(), std::to_string(origin_port_),
                                     upstream_testdata("origin.key"), upstream_testdata("origin.pem")},
            origin_port_);
        ASSERT_TRUE(origin_->running());
        json config{{"enabled", true},
                    {"mode", "limited"},
                    {"allow_local_binding", true},
                    {"domains", {{"allow", {"*"}}}},
                    {"resolve", {{"origin.example", {"127.0.0.1"}}}},
                    {"threads", 4},
                    {"socks5", false},
                    {"mitm",
                     {{"ca_cert", testdata_path("ca.pem")},
                      {"ca_key", testdata_path("ca.key")},
                      {"root_store", upstream_testdata("ca.pem")}}}};
        proxy_ = std::make_unique<ProxyHarness>(config, "warn");
        baseline_fds_ = open_descriptors(proxy_->pid());
    }

    static std::string upstream_testdata(const std::string& name) { return testing::testdata(name); }

    std::string url(std::string_view path) const { return fmt::format("https://origin.example:{}{}", origin_port_, path); }
    std::string curl_command(std::string_view path) const {
        return fmt::format("curl -sS --http2 --max-time 30 -p -x {} --cacert {} -o /dev/null -w '%{{http_code}} %{{size_download}}\\n' {}",
                           proxy_->proxy_url(), testdata_path("ca.pem"), url(path));
    }

    // The proxy answers a fresh request, and is the same process as before.
    void expect_serving() {
        ASSERT_TRUE(alive(proxy_->pid())) << "the proxy died";
        auto got = testing::run_command(curl_command("/1k"));
        EXPECT_EQ(got.output, "200 1024\n");
        EXPECT_TRUE(alive(proxy_->pid())) << "the proxy died";
    }

    // With the origin gone, every pooled upstream connection ends too: the
    // proxy holds no more descriptors than it had before any traffic.
    void expect_descriptors_back() {
        origin_.reset();
        expect_descriptors_back_to(proxy_->pid(), baseline_fds_);
    }

    test_support::ScratchDir docs_{std::filesystem::temp_directory_path(), "qv-h2-origin"};
    std::uint16_t origin_port_ = 0;
    std::unique_ptr<ChildServer> origin_;
    std::unique_ptr<ProxyHarness> proxy_;
    int baseline_fds_ = -1;
};

TEST_F(H2OriginTest, SequentialAndParallelCurlRequests) {
    // One request per connection, one after another: every session ends
    // while its upstream stream is just finishing.
    for (int i = 0; i < 80 && alive(proxy_->pid()); ++i) {
        auto got = testing::run_command(curl_command(i % 8 == 0 ? "/big" : "/1k"));
        ASSERT_EQ(got.output, i % 8 == 0 ? fmt::format("200 {}\n", BIG) : "200 1024\n") << "request " << i;
    }
    // Ten at once, several times: sessions on every thread sharing the pooled
    // upstream connections.
    std::string parallel;
    for (int i = 0; i < 10; ++i) parallel += curl_command(i % 2 ? "/big" : "/1k") + " & ";
    parallel += "wait";
    for (int round = 0; round < 5 && alive(proxy_->pid()); ++round) {
        auto got = testing::run_command(parallel);
        EXPECT_EQ(std::count(got.output.begin(), got.output.end(), '\n'), 10) << got.output;
        EXPECT_EQ(got.output.find(" 0\n"), std::string::npos) << got.output;
        EXPECT_EQ(got.output.find("curl:"), std::string::npos) << got.output;
    }
    expect_serving();
    expect_descriptors_back();
}

// How a client leaves its answers behind.
enum class Leave {
    ResetAtOnce,     // HEADERS and RST_STREAM in one burst
    ResetMidAnswer,  // RST_STREAM once answers are arriving
    CloseMidAnswer,  // the connection dropped while answers arrive
    CloseAtOnce,     // the connection dropped right after the requests
    CloseAfterAll,   // the connection dropped once every answer is complete
};
constexpr Leave EVERY_LEAVE[] = {Leave::ResetAtOnce, Leave::ResetMidAnswer, Leave::CloseMidAnswer, Leave::CloseAtOnce,
                                 Leave::CloseAfterAll};
constexpr std::uint32_t STREAMS_PER_ROUND = 24;

// One connection through the proxy that asks for STREAMS_PER_ROUND answers,
// most of them large, and leaves them as `leave` says.
void leave_round(std::uint16_t proxy_port, std::uint16_t origin_port, Leave leave, int round) {
    TunnelClient client(proxy_port, origin_port);
    ASSERT_TRUE(client.connected()) << "round " << round;
    std::string burst;
    for (std::uint32_t i = 0; i < STREAMS_PER_ROUND; ++i) {
        const std::uint32_t id = 1 + 2 * i;
        const bool small = i % 3 == 0 || leave == Leave::CloseAfterAll;
        burst += TunnelClient::get(id, small ? "/1k" : "/big", origin_port);
        if (leave == Leave::ResetAtOnce) burst += TunnelClient::reset(id);
    }
    client.send(burst);
    const std::uint32_t last = 1 + 2 * STREAMS_PER_ROUND;  // asked for once the others are left behind
    switch (leave) {
    case Leave::ResetAtOnce:
        client.send(TunnelClient::get(last, "/1k", origin_port));
        EXPECT_TRUE(client.read_to_end_of(last)) << "round " << round;
        break;
    case Leave::ResetMidAnswer: {
        EXPECT_GT(client.read_data(256 * 1024), 0u);
        std::string resets;
        for (std::uint32_t i = 0; i < STREAMS_PER_ROUND; ++i) resets += TunnelClient::reset(1 + 2 * i);
        client.send(resets + TunnelClient::get(last, "/1k", origin_port));
        EXPECT_TRUE(client.read_to_end_of(last)) << "round " << round;
        break;
    }
    case Leave::CloseMidAnswer:
        EXPECT_GT(client.read_data(256 * 1024), 0u);
        client.drop();
        break;
    case Leave::CloseAtOnce:
        client.drop();
        break;
    case Leave::CloseAfterAll:
        client.send(TunnelClient::get(last, "/1k", origin_port));
        EXPECT_TRUE(client.read_to_end_of(last)) << "round " << round;
        client.drop();
        break;
    }
}

struct LeaveCase {
    std::string name;
    Leave leave;
    friend void PrintTo(const LeaveCase& c, std::ostream* out) { *out << c.name; }
};

class H2OriginLeaveTest : public H2OriginTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(H2OriginLeaveTest, ProxyOutlivesClientsThatLeave) {
    constexpr int ROUNDS = 40;
    long warm_rss = -1;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_TRUE(alive(proxy_->pid())) << "the proxy died in round " << round;
        leave_round(proxy_->port(), origin_port_, GetParam().leave, round);
        if (round == 2) warm_rss = resident_kib(proxy_->pid());
    }
    expect_serving();
    if (MEMORY_IS_MEASURABLE) {
        // Every round leaves the same nothing behind. A round asks for
        // 64 MiB of answers; what the rounds after the warm-up added is the
        // allocator's working set, bounded but noisy (18-33 MiB after 20 to
        // 160 rounds of dropped connections on a busy machine). Keeping a
        // third of one answer per round would go past the bound.
        const long rss = resident_kib(proxy_->pid());
        EXPECT_LT(rss - warm_rss, 48 * 1024) << "warm " << warm_rss << " KiB, now " << rss << " KiB";
    }
    expect_descriptors_back();
}

// Not run in CI: every way of leaving, in turn, against one proxy for
// QV_H2_STRESS_SECONDS (300 by default). Prints its figures.
TEST_F(H2OriginTest, DISABLED_LeaveStress) {
    const char* seconds_text = std::getenv("QV_H2_STRESS_SECONDS");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 300);
    long rounds = 0, streams = 0, resets = 0, dropped = 0;
    while (std::chrono::steady_clock::now() < until && !HasFailure()) {
        ASSERT_TRUE(alive(proxy_->pid())) << "the proxy died after " << rounds << " rounds";
        const Leave leave = EVERY_LEAVE[rounds % std::size(EVERY_LEAVE)];
        leave_round(proxy_->port(), origin_port_, leave, static_cast<int>(rounds));
        ++rounds;
        streams += STREAMS_PER_ROUND + (leave == Leave::CloseMidAnswer || leave == Leave::CloseAtOnce ? 0 : 1);
        if (leave == Leave::ResetAtOnce || leave == Leave::ResetMidAnswer) resets += STREAMS_PER_ROUND;
        if (leave != Leave::ResetAtOnce && leave != Leave::ResetMidAnswer) ++dropped;
    }
    expect_serving();
    const long rss = resident_kib(proxy_->pid());
    const int fds = open_descriptors(proxy_->pid());
    expect_descriptors_back();
    std::printf("rounds=%ld streams=%ld resets=%ld connections_dropped=%ld fds_before_origin_stop=%d fds_baseline=%d "
                "fds_final=%d rss_kib=%ld\n",
                rounds, streams, resets, dropped, fds, baseline_fds_, open_descriptors(proxy_->pid()), rss);
}

// ---- stalled answers --------------------------------------------------------

// A client that asks for large answers and never reads them, beside other
// clients of the same origin: every tunnel of one worker shares its upstream
// HTTP/2 connection, and what one stream holds unread must hold back that
// stream alone.
constexpr std::size_t HUGE_ANSWER = 8 * 1024 * 1024;
// What the proxy lets an origin send ahead of its reader on one stream
// before the reader has shown that it keeps up.
constexpr std::size_t STREAM_WINDOW_BYTES = 16 * 1024;
// A stalled client's socket takes in this much, and no more.
constexpr int SMALL_RECEIVE_BUFFER = 8 * 1024;

class H2StalledStreams : public ::testing::Test {
protected:
    // One worker, so that every tunnel shares one upstream connection; in
    // full mode the origin's host is intercepted because a brokered
    // credential is bound to it.
    void start(bool limited) {
        std::ofstream(docs_.path() + "/1k") << std::string(1024, 'k');
        std::ofstream(docs_.path() + "/huge") << std::string(HUGE_ANSWER, 'h');
        origin_port_ = free_port();
        // nghttpd's frame log tells what the origin has sent.
        origin_log_ = docs_.path() + "/frames.log";
        origin_ = testing::start_logging_nghttpd(docs_.path(), origin_port_, origin_log_);
        ASSERT_TRUE(origin_->running());
        json config{{"enabled", true},
                    {"mode", limited ? "limited" : "full"},
                    {"allow_local_binding", true},
                    {"domains", {{"allow", {"*"}}}},
                    {"resolve", {{"origin.example", {"127.0.0.1"}}}},
                    {"threads", 1},
                    {"socks5", false},
                    {"mitm",
                     {{"ca_cert", testdata_path("ca.pem")},
                      {"ca_key", testdata_path("ca.key")},
                      {"root_store", testing::testdata("ca.pem")}}}};
        if (!limited) {
            config["credential_broker_enabled"] = true;
            config["child_env"] = {{"GH_ENTERPRISE_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345"},
                                   {"GH_HOST", "origin.example"}};
        }
        proxy_ = std::make_unique<ProxyHarness>(config, "warn");
        baseline_fds_ = open_descriptors(proxy_->pid());
    }
    // Waits until the origin has sent at least `bytes` and then stopped, its
    // streams' windows used up (what it has sent stays the same for a
    // second); a minute at most. Answers what it sent.
    std::size_t wait_origin_stalled(std::size_t bytes) const {
        std::size_t sent = 0;
        auto changed = std::chrono::steady_clock::now();
        const auto limit = changed + std::chrono::seconds(60);
        for (auto now = changed; now < limit; now = std::chrono::steady_clock::now()) {
            const std::size_t last = sent;
            sent = testing::nghttpd_data_sent(origin_log_);
            if (sent != last) changed = now;
            if (sent >= bytes && now - changed >= std::chrono::seconds(1)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return sent;
    }

    // Another client's request for 1 KiB: curl's status and size, "200 1024"
    // when the answer came whole. The time limit only ends a stuck answer.
    std::string fetch_small(bool http2) const {
        auto got = testing::run_command(
            {"curl", "-sS", http2 ? "--http2" : "--http1.1", "--max-time", "20", "-p", "-x", proxy_->proxy_url(),
             "--cacert", testdata_path("ca.pem"), "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
             fmt::format("https://origin.example:{}/1k", origin_port_)});
        return got.out;
    }

    // With the origin gone, the proxy lets go of every connection.
    void expect_descriptors_back() {
        origin_.reset();
        expect_descriptors_back_to(proxy_->pid(), baseline_fds_);
    }

    test_support::ScratchDir docs_{std::filesystem::temp_directory_path(), "qv-h2-stalled"};
    std::string origin_log_;
    std::uint16_t origin_port_ = 0;
    std::unique_ptr<ChildServer> origin_;
    std::unique_ptr<ProxyHarness> proxy_;
    int baseline_fds_ = -1;
};

struct StallCase {
    std::string name;
    bool http2;    // the clients' protocol inside their tunnels
    bool limited;  // the proxy's mode
    // Stalled streams: over HTTP/2 more than a first window each leaves in
    // the connection's 1 MiB, and fewer than the 100 the origin takes on one
    // connection, so that the other client's request shares it with them.
    std::uint32_t stalled;
    friend void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }
};

class H2StalledStreamsTest : public H2StalledStreams, public ::testing::WithParamInterface<StallCase> {};

// Answers of 8 MiB that their client never reads (on one HTTP/2 connection,
// or one HTTP/1.1 tunnel each, taking in little), then another client's small
// answer from the same origin: it comes whole. Then the stalled client leaves
// while its streams hold unread bytes, and the proxy serves on and lets go
// of everything.
TEST_P(H2StalledStreamsTest, AnotherClientsAnswerComesWhole) {
    const StallCase& c = GetParam();
    start(c.limited);
    // The upstream connection is there before the stalled requests come, so
    // that they all share it.
    ASSERT_EQ(fetch_small(c.http2), "200 1024");
    const std::uint32_t STALLED = c.stalled;
    std::vector<std::unique_ptr<TunnelClient>> stalled;
    if (c.http2) {
        // Its streams' windows are never given back.
        stalled.push_back(std::make_unique<TunnelClient>(proxy_->port(), origin_port_, true, SMALL_RECEIVE_BUFFER));
        ASSERT_TRUE(stalled.back()->connected());
        std::string burst;
        for (std::uint32_t i = 0; i < STALLED; ++i) burst += TunnelClient::get(1 + 2 * i, "/huge", origin_port_);
        ASSERT_TRUE(stalled.back()->send(burst));
    } else {
        for (std::uint32_t i = 0; i < STALLED; ++i) {
            stalled.push_back(
                std::make_unique<TunnelClient>(proxy_->port(), origin_port_, false, SMALL_RECEIVE_BUFFER));
            ASSERT_TRUE(stalled.back()->connected());
            ASSERT_TRUE(stalled.back()->send(
                fmt::format("GET /huge HTTP/1.1\r\nHost: origin.example:{}\r\n\r\n", origin_port_)));
        }
    }
    // Every stalled stream fills its own window, whatever the others hold.
    const std::size_t wanted = STALLED * STREAM_WINDOW_BYTES;
    EXPECT_GE(wait_origin_stalled(wanted), wanted) << "the stalled streams held each other back";

    EXPECT_EQ(fetch_small(c.http2), "200 1024");

    // The stalled client leaves: over HTTP/2 it resets half of its streams
    // first, then drops the connection, as HTTP/1.1 tunnels are dropped.
    if (c.http2) {
        std::string resets;
        for (std::uint32_t i = 0; i < STALLED; i += 2) resets += TunnelClient::reset(1 + 2 * i);
        ASSERT_TRUE(stalled.front()->send(resets));
    }
    for (auto& client : stalled) client->drop();
    EXPECT_EQ(fetch_small(c.http2), "200 1024");
    expect_descriptors_back();
}

INSTANTIATE_TEST_SUITE_P(Clients, H2StalledStreamsTest,
                         ::testing::Values(StallCase{"Http11Limited", false, true, 16},
                                           StallCase{"Http11Full", false, false, 16},
                                           StallCase{"Http2Limited", true, true, 80},
                                           StallCase{"Http2Full", true, false, 80}),
                         [](const auto& info) { return info.param.name; });

// A hundred stalled answers of 8 MiB on one client connection, as many as the
// origin takes on one upstream connection: the proxy holds at most a first
// window and a piece of each and the client connection's budget, another
// client is still answered, and once the stalled client leaves the proxy
// serves on and lets go of everything.
TEST_F(H2StalledStreams, HundredStalledStreamsHoldBoundedMemory) {
    start(true);
    ASSERT_EQ(fetch_small(true), "200 1024");
    const long before = resident_kib(proxy_->pid());
    constexpr std::uint32_t STALLED = 100;
    TunnelClient client(proxy_->port(), origin_port_, true, SMALL_RECEIVE_BUFFER);
    ASSERT_TRUE(client.connected());
    std::string burst;
    for (std::uint32_t i = 0; i < STALLED; ++i) burst += TunnelClient::get(1 + 2 * i, "/huge", origin_port_);
    ASSERT_TRUE(client.send(burst));
    const std::size_t wanted = STALLED * STREAM_WINDOW_BYTES;
    EXPECT_GE(wait_origin_stalled(wanted), wanted) << "the stalled streams held each other back";
    const long stalled = resident_kib(proxy_->pid());
    std::printf("proxy RSS: %ld KiB before, %ld KiB with %u stalled streams of %zu bytes\n", before, stalled, STALLED,
                HUGE_ANSWER);
    if (MEMORY_IS_MEASURABLE) {
        // A first window (16 KiB) and a piece on its way to the client
        // (16 KiB) of each stream, the client connection's budget (1 MiB)
        // and the buffers around them: about 7 MiB. Keeping what the origin
        // would send took 800 MiB, and a whole window of each, 30 MiB.
        EXPECT_LT(stalled - before, 12 * 1024) << "before " << before << " KiB, stalled " << stalled << " KiB";
    }

    EXPECT_EQ(fetch_small(true), "200 1024");
    client.drop();
    EXPECT_EQ(fetch_small(true), "200 1024");
    expect_descriptors_back();
}

// ---- descriptors run out ----------------------------------------------------

// One client's streams to an origin that takes one stream per connection
// (nghttpd -m 1), their answers never read, until the proxy has no descriptor
// left (its limit set low): each dial that meets EMFILE answers its stream
// 502 with one line naming the cause, while the connections already made
// carry on. A client that connects meanwhile waits in the listener's queue
// and is served once the first client leaves and its descriptor comes back.
TEST(H2DescriptorsRunOut, FailedDialsAnswer502AndTheProxyServesOn) {
    ::signal(SIGPIPE, SIG_IGN);
    test_support::ScratchDir docs(std::filesystem::temp_directory_path(), "qv-h2-descriptors");
    std::ofstream(docs.path() + "/1k") << std::string(1024, 'k');
    // More than the windows between the origin and a client that reads
    // nothing take: these answers never end.
    std::ofstream(docs.path() + "/big") << std::string(1024 * 1024, 'b');
    const std::uint16_t origin_port = free_port();
    auto origin = std::make_unique<ChildServer>(
        std::vector<std::string>{"nghttpd", "-m", "1", "-a", "127.0.0.1", "-d", docs.path(),
                                 std::to_string(origin_port), testing::testdata("origin.key"),
                                 testing::testdata("origin.pem")},
        origin_port);
    ASSERT_TRUE(origin->running());
    // Full mode: the host is intercepted because a brokered credential is
    // bound to it.
    json config{{"enabled", true},
                {"mode", "full"},
                {"allow_local_binding", true},
                {"domains", {{"allow", {"origin.example"}}}},
                {"resolve", {{"origin.example", {"127.0.0.1"}}}},
                {"threads", 2},
                {"socks5", false},
                {"credential_broker_enabled", true},
                {"child_env",
                 {{"GH_ENTERPRISE_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345"}, {"GH_HOST", "origin.example"}}},
                {"mitm",
                 {{"ca_cert", testdata_path("ca.pem")},
                  {"ca_key", testdata_path("ca.key")},
                  {"root_store", testing::testdata("ca.pem")}}}};
    ProxyHarness proxy(config, "warn");
    // Set once the harness is up, with a dozen descriptors open: the rest of
    // the limit runs out after a few dozen upstream connections.
    constexpr rlim_t DESCRIPTORS = 40;
    const rlimit limit{DESCRIPTORS, DESCRIPTORS};
    ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const int baseline = open_descriptors(proxy.pid());

    auto client = std::make_unique<TunnelClient>(proxy.port(), origin_port);
    ASSERT_TRUE(client->connected());
    client->limit_reads(std::chrono::seconds(20));
    // More streams than the proxy has descriptors for.
    constexpr std::uint32_t STREAMS = DESCRIPTORS;
    std::map<std::uint32_t, std::string> statuses;  // by stream
    auto read_heads_until = [&](std::size_t count) {
        while (statuses.size() < count) {
            auto head = client->read_head();
            if (!head) return false;
            statuses[head->first] = head->second;
        }
        return true;
    };
    auto refused = [&] { return static_cast<std::size_t>(std::ranges::count(statuses | std::views::values, "502")); };
    // One request at a time, each once the one before has its head: every
    // connection made so far then carries its one stream, and the request
    // needs a connection of its own.
    std::uint32_t sent = 0;
    while (sent < STREAMS && refused() == 0) {
        ASSERT_TRUE(client->send(TunnelClient::get(1 + 2 * sent++, "/big", origin_port)));
        ASSERT_TRUE(read_heads_until(sent)) << "no answer head for stream " << 2 * sent - 1;
    }
    ASSERT_EQ(refused(), 1u) << "the proxy's descriptors did not run out in " << STREAMS << " connections";
    // The rest at once.
    std::string burst;
    for (std::uint32_t i = sent; i < STREAMS; ++i) burst += TunnelClient::get(1 + 2 * i, "/big", origin_port);
    ASSERT_TRUE(client->send(burst));
    ASSERT_TRUE(read_heads_until(STREAMS)) << "answer heads came for " << statuses.size() << " streams only";
    for (const auto& [stream, status] : statuses) {
        EXPECT_TRUE(status == "200" || status == "502") << "stream " << stream << ": " << status;
    }

    // Another client comes while no descriptor is left: its connection
    // cannot be accepted yet.
    std::string late_answer;
    std::thread late_client([&] {
        late_answer = testing::run_command({"curl", "-sS", "--http2", "--max-time", "20", "-p", "-x",
                                            proxy.proxy_url(), "--cacert", testdata_path("ca.pem"), "-o",
                                            "/dev/null", "-w", "%{http_code} %{size_download}",
                                            fmt::format("https://origin.example:{}/1k", origin_port)})
                          .out;
    });
    proxy.wait_for_text("HTTP proxy accept failed: Too many open files");
    // The first client leaves: its streams and its descriptor are given
    // back, and the listener takes the waiting connection.
    client.reset();
    late_client.join();
    EXPECT_EQ(late_answer, "200 1024");

    ASSERT_TRUE(proxy.alive()) << "the proxy died";
    std::size_t dial_lines = 0;
    std::size_t accept_lines = 0;
    std::size_t tunnel_end_lines = 0;
    std::vector<std::string> other_lines;
    for (const auto& line : proxy.lines()) {
        if (line.find("\"level\":\"WARN\"") == std::string::npos &&
            line.find("\"level\":\"ERROR\"") == std::string::npos) {
            continue;
        }
        const bool no_descriptors = line.find("Too many open files") != std::string::npos;
        if (no_descriptors && line.find("\"MITM request handling failed: ") != std::string::npos) {
            ++dial_lines;
        } else if (no_descriptors && line.find("\"HTTP proxy accept failed: ") != std::string::npos) {
            ++accept_lines;
        } else if (!no_descriptors && line.find("\"CONNECT tunnel error: ") != std::string::npos) {
            // The first client's own end: it left with answers unread.
            ++tunnel_end_lines;
        } else {
            other_lines.push_back(line);
        }
    }
    // One line for each request whose dial failed, one a second from the
    // listener while it waits, and nothing else.
    EXPECT_EQ(dial_lines, refused());
    EXPECT_GE(accept_lines, 1u);
    EXPECT_LE(tunnel_end_lines, 1u);
    EXPECT_EQ(other_lines, std::vector<std::string>{});

    // With the origin gone, its connections end, and every descriptor that
    // served them is given back.
    origin.reset();
    expect_descriptors_back_to(proxy.pid(), baseline);
}

// Interception in limited mode of tunnels to origin.example (127.0.0.1),
// whose origins present leaves of the test authority; denied.example is
// refused.
json reset_config() {
    return json{{"enabled", true},
                {"mode", "limited"},
                {"allow_local_binding", true},
                {"domains", {{"allow", {"*"}}, {"deny", {"denied.example"}}}},
                {"resolve", {{"origin.example", {"127.0.0.1"}}}},
                {"threads", 2},
                {"socks5", false},
                {"mitm",
                 {{"ca_cert", testdata_path("ca.pem")},
                  {"ca_key", testdata_path("ca.key")},
                  {"root_store", testdata_path("ca.pem")}}}};
}

// The WARN lines the proxy wrote while its connections, gone now, were
// served: once its descriptors are back to `baseline`, a refused CONNECT's
// line comes after every line of theirs.
std::vector<std::string> warnings_of_finished_connections(ProxyHarness& proxy, int baseline) {
    for (int i = 0; i < 1000 && open_descriptors(proxy.pid()) > baseline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int fd = connect_loopback(proxy.port());
    const std::string refused = "CONNECT denied.example:443 HTTP/1.1\r\nHost: denied.example:443\r\n\r\n";
    if (::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(refused.size())) {
        ADD_FAILURE() << "cannot send the refused CONNECT";
    }
    char sink[256];
    (void)::recv(fd, sink, sizeof sink, 0);
    ::close(fd);
    proxy.wait_for_text("CONNECT blocked (client=");
    std::vector<std::string> out;
    for (const auto& line : proxy.lines()) {
        if (line.find("CONNECT blocked (client=") != std::string::npos) break;
        if (line.find("\"level\":\"WARN\"") != std::string::npos) out.push_back(line);
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// A client that opens stream after stream only to reset each at once: the
// session's limits end it with GOAWAY. Nothing it asked for reaches the
// origin, nor is any upstream connection dialled for it, and the proxy's log
// says once that the client was cut off and why, not once a stream.
TEST(H2StreamReset, FloodEndsWithOneLineAndNoUpstreamWork) {
    ::signal(SIGPIPE, SIG_IGN);
    testing::TlsOrigin origin("origin.example");
    ProxyHarness proxy(reset_config(), "warn");
    const int baseline = open_descriptors(proxy.pid());

    std::string client_address;
    {
        TunnelClient client(proxy.port(), origin.port());
        ASSERT_TRUE(client.connected());
        client_address = client.address();
        // Written a few hundred pairs at a time, each write one TLS record:
        // every reset reaches the proxy in the same read as its HEADERS.
        // The proxy stops reading once it has given up and then closes: the
        // rest of the burst fails to go, and what the proxy said before it
        // closed is still there to read.
        constexpr std::uint32_t PAIRS = 20000;
        std::string record;
        for (std::uint32_t i = 0; i < PAIRS; ++i) {
            const std::uint32_t id = 1 + 2 * i;
            const std::string pair = TunnelClient::get(id, "/", origin.port()) + TunnelClient::reset(id);
            if (record.size() + pair.size() > 16 * 1024) {
                if (!client.send(record)) break;
                record.clear();
            }
            record += pair;
        }
        client.send(record);
        bool goaway = false;
        while (auto frame = client.read_frame()) {
            if (frame->type == 7) {
                goaway = true;
                break;
            }
        }
        EXPECT_TRUE(goaway);
    }
    const auto warnings = warnings_of_finished_connections(proxy, baseline);
    EXPECT_EQ(origin.connections(), 0);
    ASSERT_EQ(warnings.size(), 1u) << joined(warnings);
    EXPECT_NE(warnings[0].find("CONNECT tunnel error: "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(fmt::format("flooding (client={})", client_address)), std::string::npos)
        << warnings[0];
}

// An origin that takes a request's connection and never answers, and tells
// when the request reached it and when the proxy let go of the connection.
class SilentOrigin {
public:
    enum class Stage {
        Dial,    // the proxy's TLS hello is read and never answered
        Answer,  // the handshake completes; the request head is read and never answered
    };
    explicit SilentOrigin(Stage stage) : stage_(stage), server_([this](int fd) { serve(fd); }) {}
    std::uint16_t port() const { return server_.port(); }
    bool wait_reached() { return wait_for(reached_); }
    bool wait_let_go() { return wait_for(let_go_); }

private:
    bool wait_for(const std::atomic<bool>& flag) {
        for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return flag;
    }
    void serve(int fd) {
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        if (stage_ == Stage::Dial) {
            if (::recv(fd, buffer, sizeof buffer, 0) > 0) reached_ = true;
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        } else {
            std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.native_handle()), SSL_free);
            if (settings_->apply(ssl.get()) && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
                std::string head;
                int n = 0;
                while (head.find("\r\n\r\n") == std::string::npos &&
                       (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
                    head.append(buffer, static_cast<std::size_t>(n));
                }
                if (n > 0) reached_ = true;
                while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
                }
            }
        }
        let_go_ = true;
        ::close(fd);
    }

    const Stage stage_;
    // Its own context, without ALPN: HTTP/1.1 only.
    boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
    std::shared_ptr<const TlsServerSettings> settings_ =
        *testing::load_test_ca()->tls_acceptor_data_for_host("origin.example");
    std::atomic<bool> reached_{false};
    std::atomic<bool> let_go_{false};
    testing::ThreadedServer server_;
};

struct ResetCase {
    std::string name;
    SilentOrigin::Stage stage;
    friend void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }
};

class H2StreamResetTest : public ::testing::TestWithParam<ResetCase> {};

// A stream reset while its request is being dialled or answered upstream:
// the proxy lets go of the upstream connection, the session goes on, and
// nothing of it is worth a WARN line.
TEST_P(H2StreamResetTest, WorkForTheStreamEndsQuietly) {
    ::signal(SIGPIPE, SIG_IGN);
    SilentOrigin origin(GetParam().stage);
    ProxyHarness proxy(reset_config(), "warn");
    const int baseline = open_descriptors(proxy.pid());
    {
        TunnelClient client(proxy.port(), origin.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(TunnelClient::get(1, "/", origin.port())));
        ASSERT_TRUE(origin.wait_reached());
        ASSERT_TRUE(client.send(TunnelClient::reset(1)));
        EXPECT_TRUE(origin.wait_let_go());
        // The session serves on: a request the proxy answers itself.
        ASSERT_TRUE(client.send(TunnelClient::connect(3)));
        EXPECT_TRUE(client.read_to_end_of(3));
    }
    EXPECT_EQ(warnings_of_finished_connections(proxy, baseline), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stages, H2StreamResetTest,
                         ::testing::Values(ResetCase{"MidDial", SilentOrigin::Stage::Dial},
                                           ResetCase{"MidAnswer", SilentOrigin::Stage::Answer}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Rounds, H2OriginLeaveTest,
                         ::testing::Values(LeaveCase{"ResetAtOnce", Leave::ResetAtOnce},
                                           LeaveCase{"ResetMidAnswer", Leave::ResetMidAnswer},
                                           LeaveCase{"CloseMidAnswer", Leave::CloseMidAnswer},
                                           LeaveCase{"CloseAtOnce", Leave::CloseAtOnce},
                                           LeaveCase{"CloseAfterAll", Leave::CloseAfterAll}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv::network_proxy
