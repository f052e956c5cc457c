#include "network_proxy/connect_policy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "outbound/connect_policy_check.hpp"
#include "descriptor_ceiling.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/socket_util.hpp"
#include "test_support.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

using namespace qv::network_proxy::testing;
namespace asio = boost::asio;
using asio::ip::tcp;

// --- pure judgements of a target text ------------------------------------

TEST(NumericIpv4Host, ReadsEveryInetAtonForm) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: not a numeric form
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},    {"127.1", "127.0.0.1"},         {"2130706433", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},       {"017700000001", "127.0.0.1"},  {"134744072", "8.8.8.8"},
        {"0x8.8.8.8", "8.8.8.8"},      {"8.8.2056", "8.8.8.8"},        {"010.010.010.010", "8.8.8.8"},
        {"0X08080808", "8.8.8.8"},     {"1.2.3.04", "1.2.3.4"},        {"0xffffffff", "255.255.255.255"},
        {"0", "0.0.0.0"},              {"1.0xffffff", "1.255.255.255"}, {"0x", nullptr},
        {"0x.1", nullptr},             {"00x1", nullptr},              {"08", nullptr},
        {"0x1g", nullptr},             {"1.2.3.4 ", nullptr},          {".1", nullptr},
        {"1..2", nullptr},             {"1.", nullptr},                {"1.2.3.4.5", nullptr},
        {"0x100000000", nullptr},      {"4294967296", nullptr},        {"256.1", nullptr},
        {"1.2.65536", nullptr},        {"18446744073709551617", nullptr}, {"", nullptr},
        {"-1", nullptr},               {"1.2.3.4x", nullptr},          {"example", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_numeric_ipv4_host(c.text);
        if (c.address == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->to_string(), c.address) << c.text;
        }
        // The C library agrees (it also allows trailing white space, which
        // its resolver does not).
        in_addr system{};
        const bool system_reads = ::inet_aton(c.text, &system) != 0 && std::string_view(c.text).find(' ') ==
                                                                            std::string_view::npos;
        EXPECT_EQ(system_reads, parsed.has_value()) << c.text;
        if (system_reads && parsed) {
            std::array<std::uint8_t, 4> octets{};
            std::memcpy(octets.data(), &system, 4);
            EXPECT_EQ(IpAddress::v4(octets), *parsed) << c.text;
        }
    }
}

TEST(TargetJudgement, NonPublicTarget) {
    for (const char* host : {"localhost", "LOCALHOST", "localhost...", "LocalHost.", "192.168.1.1", "::1", "127.1",
                             "2130706433", "0x7f.1", "10.0.0.1"}) {
        EXPECT_TRUE(is_non_public_target(host)) << host;
    }
    for (const char* host : {"localhost.example", "my-localhost", ".", "", "local", "8.8.8.8", "134744072",
                             "[::1]", "example.com"}) {
        EXPECT_FALSE(is_non_public_target(host)) << host;
    }
}

TEST(TargetJudgement, TargetMatchesNonPublicAddr) {
    struct Case {
        const char* host;
        const char* ip;
        bool expected;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", false}, {"::1", "::1", true},
        {"::0001", "::1", true},                 {"127.1", "127.0.0.1", true},
        {"2130706433", "127.0.0.1", true},       {"0x7f.1", "127.0.0.2", false},
        {"localhost", "127.8.9.10", true},       {"LocalHost.", "::1", true},
        {"localhost", "::ffff:127.0.0.1", false}, {"localhost", "10.0.0.1", false},
        {"intranet.example", "10.1.2.3", false}, {"10.1.2.3", "10.1.2.3", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_matches_non_public_addr(c.host, ip(c.ip)), c.expected) << c.host << " " << c.ip;
    }
}

TEST(TargetJudgement, DialableHost) {
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    for (const std::string& host :
         {std::string("example.com"), std::string("Example.COM."), std::string("a-b_c.example"), std::string("x"),
          std::string("127.0.0.1"), std::string("::1"), std::string("2001:db8::1"), std::string("127.1"), label63,
          name253, name253 + ".", std::string("LocalHost.")}) {
        EXPECT_TRUE(is_dialable_host(host)) << host;
    }
    for (const std::string& host :
         {std::string("evil.example/.allowed.example"), std::string(""), std::string("."), std::string(".example"),
          std::string("a..example"), std::string("example.."), std::string("a b.example"), std::string("a:80"),
          std::string("[::1]"), std::string("fe80::1%en0"), std::string("user@example.com"),
          std::string("example.com\\x"), std::string("ex%41mple"), std::string("a\0b", 3),
          std::string("ex\xc3\xa4mple"), label63 + "a", name253 + "b", std::string("example.com?x"),
          std::string("example.com#x")}) {
        EXPECT_FALSE(is_dialable_host(host)) << host;
    }
}

TEST(HappyEyeballsOrder, AlternatesFamiliesFromTheFirst) {
    auto text = [](const std::vector<IpAddress>& list) {
        std::vector<std::string> out;
        for (const auto& a : list) out.push_back(a.to_string());
        return out;
    };
    EXPECT_EQ(text(happy_eyeballs_order({ip("::1"), ip("::2"), ip("10.0.0.1"), ip("::3"), ip("10.0.0.1")})),
              (std::vector<std::string>{"::1", "10.0.0.1", "::2", "::3"}));
    EXPECT_EQ(text(happy_eyeballs_order({ip("10.0.0.1"), ip("10.0.0.2"), ip("::1")})),
              (std::vector<std::string>{"10.0.0.1", "::1", "10.0.0.2"}));
    EXPECT_TRUE(happy_eyeballs_order({}).empty());
}

// --- the dialer on loopback ----------------------------------------------

// A loopback listener that counts the connections it accepts.
struct Listener {
    explicit Listener(asio::io_context& context, const char* address = "127.0.0.1", std::uint16_t port = 0)
        : acceptor(*open_tcp_listener(context.get_executor(), {asio::ip::make_address(address), port})) {
        accept();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    void accept() {
        acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec) return;
            ++accepted;
            peers.push_back(std::move(socket));
            accept();
        });
    }
    // Serves `context` until `count` connections have been accepted.
    void wait_accepted(asio::io_context& context, int count) {
        context.restart();
        while (accepted < count && context.run_one_for(std::chrono::seconds(10)) > 0) {
        }
    }
    tcp::acceptor acceptor;
    int accepted = 0;
    std::vector<tcp::socket> peers;
};

// A listener on 127.0.0.2 that never completes another handshake: backlog 0
// holds one unaccepted connection (the filler's), and the kernel drops every
// further SYN.
struct StuckListener {
    explicit StuckListener(asio::io_context& context)
        : acceptor(open_tcp_listener(context.get_executor(), {asio::ip::make_address("127.0.0.2"), 0}, 0).value()),
          filler(context) {
        filler.connect(acceptor.local_endpoint());
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
    tcp::socket filler;
};

struct Dialer {
    explicit Dialer(NetworkProxyConfig config)
        : reloader(std::make_shared<ScriptedReloader>()),
          resolver(std::make_shared<FakeResolver>()),
          state(ConfigState::build(std::move(config)), reloader) {
        state.set_host_resolver(resolver);
        resolver->table["localhost"] = {ip("127.0.0.1")};
        resolver->table["intranet.example"] = {ip("10.1.2.3")};
        resolver->table["loopname.example"] = {ip("127.0.0.1")};
        resolver->table["dns.example"] = {ip("8.8.8.8")};
    }

    // Dials on a context of its own, run until every attempt has ended (an
    // attempt still holding the loop's work when the loop goes would outlive
    // it), then lets `serving` accept what the dial connected.
    Result<tcp::socket> dial(asio::io_context& serving, std::string host, std::uint16_t port) {
        std::optional<Result<tcp::socket>> answer;
        TargetCheckedTcpConnector connector(state);
        auto run = [&]() -> asio::awaitable<void> {
            answer.emplace(co_await connector.connect(host, port));
            caller_throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
        };
        asio::co_spawn(dial_context, run(), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        dial_context.restart();
        dial_context.run_for(std::chrono::seconds(20));
        if (!answer || !dial_context.stopped()) {
            ADD_FAILURE() << "dial did not finish";
            std::abort();
        }
        serving.restart();
        serving.poll();
        return std::move(*answer);
    }

    asio::io_context dial_context;
    // The setting of the dialling coroutine's chain after the last dial.
    bool caller_throws_if_cancelled = false;
    std::shared_ptr<ScriptedReloader> reloader;
    std::shared_ptr<FakeResolver> resolver;
    NetworkProxyState state;
};

NetworkProxyConfig with_local_binding(NetworkProxyConfig config) {
    config.allow_local_binding = true;
    return config;
}

void expect_rejected_literal(const Result<tcp::socket>& result, const std::string& what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().message(), CONNECT_ERROR_CONTEXT) << what;
    EXPECT_EQ(result.error().root_message(), TARGET_REJECTED_MESSAGE) << what;
    EXPECT_EQ(result.error().io_kind(), IoErrorKind::PermissionDenied) << what;
}

// A name whose every address the guard refused: the dial says so, under
// its own text, so that a refused name does not read as a dead origin.
void expect_refused_name(const Result<tcp::socket>& result, const std::string& what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().full_chain(), std::string(CONNECT_ERROR_CONTEXT) + ": " +
                                               std::string(NO_ADDRESS_CONNECTED_MESSAGE) + ": " +
                                               std::string(TARGET_REJECTED_MESSAGE))
        << what;
    EXPECT_EQ(result.error().io_kind(), IoErrorKind::PermissionDenied) << what;
}

TEST(TargetCheckedTcpConnector, LoopbackLiteralNeedsSwitchOrExplicitEntry) {
    asio::io_context context;
    Listener listener(context);

    Dialer wildcard(config_with_domains({"*"}));
    expect_rejected_literal(wildcard.dial(context, "127.0.0.1", listener.port()), "wildcard allow list");

    Dialer explicit_entry(config_with_domains({"127.0.0.1"}));
    auto socket = explicit_entry.dial(context, "127.0.0.1", listener.port());
    ASSERT_TRUE(socket) << socket.error().full_chain();
    EXPECT_EQ(socket->remote_endpoint().port(), listener.port());

    Dialer open(with_local_binding({}));
    EXPECT_TRUE(open.dial(context, "127.0.0.1", listener.port()));
    listener.wait_accepted(context, 2);
    EXPECT_EQ(listener.accepted, 2);
}

TEST(TargetCheckedTcpConnector, ReturnedSocketHasNoDelayAndCloseOnExec) {
    asio::io_context context;
    Listener listener(context);
    Dialer d(with_local_binding({}));
    auto socket = d.dial(context, "127.0.0.1", listener.port());
    ASSERT_TRUE(socket);
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0);
    EXPECT_NE(::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
}

// Numeric shorthands for 127.0.0.1 are that address, and an entry naming
// 127.0.0.1 does not name them; nothing is looked up.
TEST(TargetCheckedTcpConnector, NumericLoopbackSpellingsAreRefused) {
    asio::io_context context;
    Listener listener(context);
    for (const char* host : {"127.1", "2130706433", "0x7f.1", "017700000001"}) {
        Dialer d(config_with_domains({"127.0.0.1"}));
        expect_rejected_literal(d.dial(context, host, listener.port()), host);
        EXPECT_TRUE(d.resolver->asked().empty()) << host;
    }
    EXPECT_EQ(listener.accepted, 0);
}

// A SOCKS5 client may send an address as domain text; it is that literal.
TEST(TargetCheckedTcpConnector, DomainTextLiteralIsTheLiteral) {
    asio::io_context context;
    Listener listener(context);
    Dialer d(config_with_domains({"127.0.0.1"}));
    auto socket = d.dial(context, std::string("127.0.0.1"), listener.port());
    ASSERT_TRUE(socket) << socket.error().full_chain();
    EXPECT_TRUE(d.resolver->asked().empty());
}

TEST(TargetCheckedTcpConnector, NamesResolvingToNonPublicAddresses) {
    asio::io_context context;
    Listener listener(context);
    struct Case {
        std::string name;
        NetworkProxyConfig config;
        std::string host;
        bool connects;
    };
    const Case cases[] = {
        {"listed private name", config_with_domains({"intranet.example"}), "intranet.example", false},
        {"listed loopback name", config_with_domains({"loopname.example"}), "loopname.example", false},
        {"loopback name, switch on", with_local_binding(config_with_domains({"loopname.example"})),
         "loopname.example", true},
        {"localhost explicit", config_with_domains({"localhost"}), "LocalHost.", true},
        {"localhost by wildcard only", config_with_domains({"*"}), "localhost", false},
        {"localhost to mapped loopback", config_with_domains({"localhost"}), "localhost.", false},
    };
    for (const auto& c : cases) {
        Dialer d(c.config);
        d.resolver->table["LocalHost."] = {ip("127.0.0.1")};
        d.resolver->table["localhost."] = {ip("::ffff:127.0.0.1")};
        auto result = d.dial(context, c.host, listener.port());
        if (c.connects) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().full_chain();
        } else {
            expect_refused_name(result, c.name);
        }
    }
    listener.wait_accepted(context, 2);
    EXPECT_EQ(listener.accepted, 2);
}

// A deny entry naming an address refuses it at the dial whatever name led
// there, with the switch on and a listener waiting: nothing is connected.
TEST(TargetCheckedTcpConnector, DenyLiteralRefusesResolvedAddressBeforeConnecting) {
    asio::io_context context;
    Listener listener(context, "127.0.0.5");
    auto config = with_local_binding(config_with_domains({"*"}, {"127.0.0.5"}));
    Dialer d(config);
    d.resolver->table["denied.example"] = {ip("127.0.0.5")};
    expect_refused_name(d.dial(context, "denied.example", listener.port()), "name to denied address");
    expect_rejected_literal(d.dial(context, "::ffff:127.0.0.5", listener.port()), "mapped spelling");
    EXPECT_EQ(listener.accepted, 0);
    EXPECT_EQ(d.reloader->calls(), 0);
}

// The unspecified address reaches this host when dialled (0.0.0.0 and its
// IPv4-mapped form the IPv4 loopback, :: the IPv6 one): no spelling of it is
// dialled, as a target or as what a name resolves to, whatever the switch and
// the allow list say; listeners wait on both loopback addresses.
TEST(TargetCheckedTcpConnector, UnspecifiedAddressIsNeverDialled) {
    asio::io_context context;
    Listener v4(context);
    std::optional<Listener> v6;
    try {
        v6.emplace(context, "::1", v4.port());
    } catch (const std::exception&) {
        // No IPv6 loopback here: the IPv6 spellings are refused all the same.
    }
    const std::vector<std::string> literals = {"0.0.0.0", "0", "0x0", "0.0", "000.0.0.0", "::", "0:0:0:0:0:0:0:0",
                                               "::0.0.0.0", "::ffff:0.0.0.0", "::ffff:0:0"};
    struct Setup {
        const char* name;
        NetworkProxyConfig config;
    };
    std::vector<std::string> explicit_entries = {"*"};
    explicit_entries.insert(explicit_entries.end(), literals.begin(), literals.end());
    const Setup setups[] = {
        {"local binding, allow all", with_local_binding(config_with_domains({"*"}))},
        {"local binding, no allow list", with_local_binding({})},
        {"each spelling listed", config_with_domains(explicit_entries)},
    };
    for (const Setup& setup : setups) {
        Dialer d(setup.config);
        d.resolver->table["zero.example"] = {ip("0.0.0.0")};
        d.resolver->table["zero6.example"] = {ip("::")};
        d.resolver->table["zeromapped.example"] = {ip("::ffff:0.0.0.0")};
        d.resolver->table["zeroboth.example"] = {ip("::"), ip("0.0.0.0")};
        for (const auto& host : literals) {
            expect_rejected_literal(d.dial(context, host, v4.port()), fmt::format("{}: {}", setup.name, host));
        }
        for (const char* name : {"zero.example", "zero6.example", "zeromapped.example", "zeroboth.example"}) {
            expect_refused_name(d.dial(context, name, v4.port()), fmt::format("{}: {}", setup.name, name));
        }
        for (const auto& address : {"0.0.0.0", "::", "::ffff:0.0.0.0"}) {
            auto allowed = run_sync(target_address_allowed(d.state, address, v4.port(), ip(address)));
            ASSERT_TRUE(allowed) << allowed.error().full_chain();
            EXPECT_FALSE(*allowed) << setup.name << ": " << address;
        }
    }
    context.restart();
    context.poll();
    EXPECT_EQ(v4.accepted, 0);
    if (v6) {
        EXPECT_EQ(v6->accepted, 0);
    }
}

TEST(TargetCheckedTcpConnector, PublicAddressesAreCheckedWithoutReload) {
    // Checked only, never dialled: the test must not leave the machine.
    Dialer plain(config_with_domains({"*"}));
    Dialer denying(config_with_domains({"*"}, {"8.8.8.8", "2001:4860:4860::8888", "127.0.0.9", "*.evil.example"}));
    for (Dialer* d : {&plain, &denying}) {
        for (const char* address : {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946", "8.8.4.4"}) {
            auto allowed = run_sync(target_address_allowed(d->state, "public.example", 443, ip(address)));
            ASSERT_TRUE(allowed);
            EXPECT_TRUE(*allowed) << address;
        }
        EXPECT_EQ(d->reloader->calls(), 0);
    }
    for (const char* address : {"8.8.8.8", "::ffff:8.8.8.8", "2001:4860:4860::8888"}) {
        auto allowed = run_sync(target_address_allowed(denying.state, "dns.example", 443, ip(address)));
        ASSERT_TRUE(allowed);
        EXPECT_FALSE(*allowed) << address;
    }
    EXPECT_EQ(denying.reloader->calls(), 0);
}

TEST(TargetCheckedTcpConnector, DenyLiteralsFollowReloads) {
    Dialer d(config_with_domains({"*"}));
    EXPECT_TRUE(*run_sync(target_address_allowed(d.state, "dns.example", 443, ip("8.8.8.8"))));
    d.reloader->push(ConfigState::build(config_with_domains({"*"}, {"134744072"})));
    ASSERT_TRUE(run_sync(d.state.reload_if_needed()));
    EXPECT_FALSE(*run_sync(target_address_allowed(d.state, "dns.example", 443, ip("8.8.8.8"))));
}

TEST(TargetCheckedTcpConnector, ErrorsOfTheGuardCarryTheirContext) {
    asio::io_context context;
    Listener listener(context);
    Dialer d(config_with_domains({"127.0.0.1"}));
    d.reloader->push_error("config file is unreadable");
    auto result = d.dial(context, "127.0.0.1", listener.port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_chain(), std::string(CONNECT_ERROR_CONTEXT) +
                                               ": read network proxy config: config file is unreadable");
    EXPECT_EQ(listener.accepted, 0);
}

TEST(TargetCheckedTcpConnector, SocketErrorOfALiteralIsTheCause) {
    asio::io_context context;
    const std::uint16_t closed_port = Listener(context).port();  // nothing listens there any more
    Dialer d(with_local_binding({}));
    auto result = d.dial(context, "127.0.0.1", closed_port);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), CONNECT_ERROR_CONTEXT);
    EXPECT_EQ(result.error().io_kind(), IoErrorKind::ConnectionRefused);
}

TEST(TargetCheckedTcpConnector, MalformedAndUnresolvableNames) {
    asio::io_context context;
    Dialer d(with_local_binding(config_with_domains({"*"})));
    auto malformed = d.dial(context, "evil.example/.allowed.example", 443);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().io_kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(malformed.error().message(), CONNECT_ERROR_CONTEXT);
    EXPECT_TRUE(d.resolver->asked().empty());

    auto unknown = d.dial(context, "unknown.example", 443);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().full_chain(),
              std::string(CONNECT_ERROR_CONTEXT) + ": resolve network target: Name or service not known");
}

// The first address's listener never completes a handshake (its accept queue
// is full, so the kernel drops the SYN); the second address wins after the
// stagger delay and the first attempt is cancelled.
TEST(TargetCheckedTcpConnector, HangingFirstAddressDoesNotStopTheSecond) {
    asio::io_context context;
    StuckListener stuck(context);
    const std::uint16_t port = stuck.port();
    Listener winner(context, "127.0.0.1", port);

    Dialer d(with_local_binding({}));
    d.resolver->table["eyeballs.example"] = {ip("127.0.0.2"), ip("127.0.0.1")};
    auto socket = d.dial(context, "eyeballs.example", port);
    ASSERT_TRUE(socket) << socket.error().full_chain();
    EXPECT_EQ(socket->remote_endpoint().address().to_string(), "127.0.0.1");
    winner.wait_accepted(context, 1);
    EXPECT_EQ(winner.accepted, 1);
}

// A dial cancelled while its connection hangs (a literal address) or while
// its name is being looked up says it was cancelled, as a cancelled race
// does, and leaves nothing running behind it.
TEST(TargetCheckedTcpConnector, CancelledDialSaysSo) {
    asio::io_context context;
    StuckListener stuck(context);
    const std::uint16_t port = stuck.port();

    for (const std::string host : {"127.0.0.2", "127.2", "hang.test"}) {
        Dialer d(with_local_binding({}));
        // The lookup of "hang.test" ends only when released, some time after
        // the cancellation.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            d.resolver->release();
        });
        TargetCheckedTcpConnector connector(d.state);
        std::optional<Result<tcp::socket>> answer;
        bool caller_throws_if_cancelled = false;
        asio::cancellation_signal cancel;
        auto run = [&]() -> asio::awaitable<void> {
            answer.emplace(co_await connector.connect(host, port));
            caller_throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
        };
        asio::co_spawn(d.dial_context, run(), asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       }));
        asio::steady_timer later(d.dial_context, std::chrono::milliseconds(100));
        later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
        d.dial_context.run_for(std::chrono::seconds(20));
        ASSERT_TRUE(answer && d.dial_context.stopped()) << host << ": dial did not finish";
        ASSERT_FALSE(*answer) << host;
        EXPECT_EQ(answer->error().io_kind(), IoErrorKind::ConnectionAborted) << host;
        EXPECT_EQ(answer->error().full_chain(), std::string(CONNECT_ERROR_CONTEXT) + ": connection attempt cancelled")
            << host;
        // The answer is a value, and what a cancellation does to the caller
        // after it is still the caller's setting.
        EXPECT_TRUE(caller_throws_if_cancelled) << host;
        releaser.join();
    }
}

// An upstream proxy's name is looked up as a target's is, through the
// state's resolver within the dial's time limit, and its address is dialled
// unchecked. A dial cancelled during a lookup that does not come back says
// so at once, and its loop goes without waiting for the lookup.
TEST(TargetCheckedTcpConnector, UpstreamProxyNameIsLookedUpBounded) {
    asio::io_context context;
    Listener listener(context, "127.0.0.1");
    struct Case {
        const char* host;
        const char* error;  // nullptr: connects to the listener
    };
    for (const Case c : {Case{"proxy.example", nullptr},
                         Case{"unknown.example", "resolve upstream proxy: Name or service not known"},
                         Case{"hang.test", "connection attempt cancelled"}}) {
        SCOPED_TRACE(c.host);
        Dialer d(config_with_domains({"*"}));
        d.resolver->table["proxy.example"] = {ip("127.0.0.1")};
        TargetCheckedTcpConnector connector(d.state);
        ProxyAddress proxy;
        proxy.host = c.host;
        proxy.port = listener.port();
        // What the dial answered; its socket goes with its loop.
        bool answered = false;
        std::string error;
        std::uint16_t connected_port = 0;
        {
            asio::cancellation_signal cancel;
            bool done = false;
            asio::io_context dial_context;
            std::optional<Result<tcp::socket>> answer;
            auto run = [&]() -> asio::awaitable<void> { answer.emplace(co_await connector.connect_upstream_proxy(proxy)); };
            asio::co_spawn(dial_context, run(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                               if (e) std::rethrow_exception(e);
                               done = true;
                           }));
            asio::steady_timer later(dial_context, std::chrono::milliseconds(100));
            later.async_wait([&](boost::system::error_code) {
                if (!done) cancel.emit(asio::cancellation_type::terminal);
            });
            while (!done && dial_context.run_one_for(std::chrono::seconds(10)) > 0) {
            }
            answered = answer.has_value();
            if (answer && *answer) connected_port = (*answer)->remote_endpoint().port();
            if (answer && !*answer) error = answer->error().full_chain();
        }
        // Only now may the lookup of "hang.test" come back.
        d.resolver->release();
        ASSERT_TRUE(answered);
        if (c.error == nullptr) {
            EXPECT_EQ(connected_port, listener.port()) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(d.resolver->asked(), std::vector<std::string>{c.host});
    }
}

// A dial leaves the chain of the coroutine that awaits it as it found it:
// whether a cancellation throws at that coroutine's next step must not
// depend on whether it dialled.
TEST(TargetCheckedTcpConnector, DialLeavesItsCallersCancellationSettingAlone) {
    asio::io_context context;
    Listener listener(context, "127.0.0.1");
    const std::uint16_t closed_port = Listener(context).port();
    struct Case {
        std::string host;
        std::uint16_t port;
        bool connects;
    };
    for (const auto& c : {Case{"127.0.0.1", listener.port(), true}, Case{"loopname.example", listener.port(), true},
                          Case{"127.0.0.1", closed_port, false}, Case{"loopname.example", closed_port, false}}) {
        Dialer d(with_local_binding({}));
        auto socket = d.dial(context, c.host, c.port);
        EXPECT_EQ(socket.has_value(), c.connects) << c.host << ":" << c.port;
        EXPECT_TRUE(d.caller_throws_if_cancelled) << c.host << ":" << c.port;
    }
}

TEST(TargetCheckedTcpConnector, RefusedFirstAddressFallsThroughToTheNext) {
    asio::io_context context;
    Listener listener(context, "127.0.0.1");
    Dialer d(with_local_binding({}));
    // Nothing listens on 127.0.0.3 at that port: refused at once.
    d.resolver->table["fallback.example"] = {ip("127.0.0.3"), ip("127.0.0.1")};
    auto socket = d.dial(context, "fallback.example", listener.port());
    ASSERT_TRUE(socket) << socket.error().full_chain();
    EXPECT_EQ(socket->remote_endpoint().address().to_string(), "127.0.0.1");
}

// A name dial that fails for want of descriptors, or because every address
// refused the connection, says so and names the last socket error under its
// own text; so does one where the guard refused some address and a socket
// failed for another.
TEST(TargetCheckedTcpConnector, NameDialNamesTheLastSocketError) {
    asio::io_context context;
    const std::uint16_t closed_port = Listener(context).port();  // nothing listens there any more
    Dialer d(with_local_binding({}));
    d.resolver->table["two.example"] = {ip("127.0.0.1"), ip("127.0.0.2")};
    const std::string no_address = std::string(CONNECT_ERROR_CONTEXT) + ": " + std::string(NO_ADDRESS_CONNECTED_MESSAGE);

    auto refused = d.dial(context, "two.example", closed_port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_chain(), no_address + ": Connection refused (os error 111)");

    d.resolver->table["half.example"] = {ip("0.0.0.0"), ip("127.0.0.1")};
    auto half_refused = d.dial(context, "half.example", closed_port);
    ASSERT_FALSE(half_refused);
    EXPECT_EQ(half_refused.error().full_chain(), no_address + ": Connection refused (os error 111)");

    // The dial's loop has its reactor before the descriptors run out.
    asio::steady_timer warm_timer(d.dial_context);
    tcp::socket warm_socket(d.dial_context);
    Result<tcp::socket> exhausted = std::unexpected(Error("not dialled"));
    {
        DescriptorCeiling no_descriptors;
        exhausted = d.dial(context, "two.example", closed_port);
    }
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().full_chain(), no_address + ": Too many open files (os error 24)");
    EXPECT_EQ(exhausted.error().message(), CONNECT_ERROR_CONTEXT);
}

}  // namespace
}  // namespace qv::network_proxy

namespace qv::network_proxy {
namespace {

using namespace qv::network_proxy::testing;

// Many dials at once on a loop run by several threads: each dial's attempts
// share its bookkeeping, and the guard reads the shared state meanwhile.
TEST(TargetCheckedTcpConnector, ConcurrentDialsOnAThreadedLoop) {
    asio::io_context serving;
    Listener listener(serving, "127.0.0.1");
    std::thread server([&] { serving.run(); });

    Dialer d(config_with_domains({"localhost", "127.0.0.1"}));
    d.resolver->table["fallback.example"] = {ip("127.0.0.3"), ip("127.0.0.1")};
    asio::io_context context;
    std::atomic<int> connected{0};
    std::atomic<int> refused{0};
    TargetCheckedTcpConnector connector(d.state);
    const std::uint16_t port = listener.port();
    auto one = [&](std::string host, bool expect_connect) -> asio::awaitable<void> {
        auto socket = co_await connector.connect(host, port);
        if (socket) {
            ++connected;
        } else if (!expect_connect) {
            ++refused;
        }
    };
    constexpr int ROUNDS = 16;
    for (int i = 0; i < ROUNDS; ++i) {
        asio::co_spawn(context, one("localhost", true), asio::detached);
        asio::co_spawn(context, one("127.0.0.1", true), asio::detached);
        // Both addresses refused by the guard: a name is not the literal.
        asio::co_spawn(context, one("fallback.example", false), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run_for(std::chrono::seconds(20)); });
    for (auto& t : threads) t.join();
    serving.stop();
    server.join();
    EXPECT_EQ(connected.load(), 2 * ROUNDS);
    EXPECT_EQ(refused.load(), ROUNDS);
}

}  // namespace
}  // namespace qv::network_proxy
