/*
 * Tests the network part of the Seatbelt profile. proxy_policy_inputs gathers ports, loopback
 * settings and socket paths from a proxy handle, an override or proxy environment variables.
 * network_section renders the rules, and unix_socket_seatbelt_params numbers the allowed socket
 * paths. FakeProxy records the calls made on it and lets tests inject settings, sockets,
 * environment entries and errors. The section comes out empty, fully open or confined to listed
 * localhost ports, and every non-empty case ends with SEATBELT_NETWORK_POLICY.
 */
#include "sandboxing/seatbelt_network.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "test_support.hpp"

namespace qv::sandboxing {
namespace {

using testing::FakeProxy;
using testing::ScratchDir;

// NET is the fixed policy text every non-empty section ends with.
const std::string NET(SEATBELT_NETWORK_POLICY);
const std::string LOOPBACK =
    "; allow local binding and loopback traffic\n"
    "(allow network-bind (local ip \"*:*\"))\n"
    "(allow network-inbound (local ip \"localhost:*\"))\n"
    "(allow network-outbound (remote ip \"localhost:*\"))\n";
const std::string DNS =
    "; allow DNS lookups while application traffic remains proxy-routed\n"
    "(allow network-outbound (remote ip \"*:53\"))\n";
const std::string ALLOW_ALL_SOCKETS =
    "; allow unix domain sockets for local IPC\n"
    "(allow system-socket (socket-domain AF_UNIX))\n"
    "(allow network-bind (local unix-socket))\n"
    "(allow network-outbound (remote unix-socket))\n";

// Builds one localhost rule per port; repeated ports are not merged, so {8080, 8080} gives two
// identical rules.
std::string port_rule(int port) {
    return "(allow network-outbound (remote ip \"localhost:" + std::to_string(port) + "\"))\n";
}

AbsolutePathBuf network_abs(std::string_view path) { return *AbsolutePathBuf::from_absolute_path(path); }

struct Built {
    std::string section;
    std::vector<SeatbeltParam> params;
};

// If inputs fail, the EXPECT records the failure and an empty Built comes back, so the caller's
// comparisons fail instead of crashing.
Built build(const CreateSeatbeltCommandArgsParams& params) {
    auto inputs = proxy_policy_inputs(params);
    EXPECT_TRUE(inputs.has_value()) << inputs.error();
    if (!inputs) return {};
    return {network_section(*inputs, params.network_enabled, params.proxy_routing_required),
            unix_socket_seatbelt_params(*inputs)};
}

// Default parameters give no text at all. network_enabled alone gives the open form.
// proxy_routing_required alone gives only NET, with no port to reach.
TEST(NetworkSection, WithoutProxyIsEmptyOrOpen) {
    CreateSeatbeltCommandArgsParams params;
    EXPECT_EQ(build(params).section, "");
    params.network_enabled = true;
    const Built open = build(params);
    EXPECT_EQ(open.section, "(allow network-outbound)\n(allow network-inbound)\n" + NET);
    EXPECT_TRUE(open.params.empty());
    params.network_enabled = false;
    params.proxy_routing_required = true;
    EXPECT_EQ(build(params).section, NET);  // confined, with nothing to reach
}

// The override keeps ports in the order given. local adds the loopback block, and the DNS rule
// appears only in the case with ports, local and network on. The order is loopback, DNS, ports,
// NET. network_enabled never opens the section while an override is set.
TEST(NetworkSection, OverridesShapeTheConfinedForm) {
    struct Case {
        std::vector<std::uint16_t> ports;
        bool local;
        bool network_enabled;
        std::string expected;
    };
    const Case cases[] = {
        {{8080, 8080}, false, false, port_rule(8080) + port_rule(8080) + NET},
        {{}, true, false, LOOPBACK + NET},
        {{}, true, true, LOOPBACK + NET},  // an override is proxy configuration: never open
        {{9000, 53}, true, true, LOOPBACK + DNS + port_rule(9000) + port_rule(53) + NET},
    };
    for (const Case& c : cases) {
        ProxyRoutingOverride routing{c.ports, c.local};
        CreateSeatbeltCommandArgsParams params;
        params.proxy_routing_override = &routing;
        params.network_enabled = c.network_enabled;
        EXPECT_EQ(build(params).section, c.expected);
    }
}

// The link entry resolves to real/b.sock and merges with the direct entry. The two parameters are
// numbered by resolved path in byte order, whatever the input order. Each socket gets a bind rule
// and an outbound rule, and a child without network still gets a confined section.
TEST(NetworkSection, ExtraSocketsConfineANetworklessChild) {
    ScratchDir dir;
    dir.write("real/a.sock", "");
    dir.write("real/b.sock", "");
    dir.symlink(dir / "real", "link");
    CreateSeatbeltCommandArgsParams params;
    params.extra_allow_unix_sockets = {network_abs(dir / "link/b.sock"), network_abs(dir / "real/a.sock"),
                                       network_abs(dir / "real/b.sock")};
    const Built built = build(params);
    EXPECT_EQ(built.section,
              "; allow unix domain sockets for local IPC\n"
              "(allow system-socket (socket-domain AF_UNIX))\n"
              "(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n"
              "(allow network-outbound (remote unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n"
              "(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_1\"))))\n"
              "(allow network-outbound (remote unix-socket (subpath (param \"UNIX_SOCKET_PATH_1\"))))\n" +
                  NET);
    // The link resolves onto real/b.sock: one parameter, numbered in byte order.
    ASSERT_EQ(built.params.size(), 2u);
    EXPECT_EQ(built.params[0], (SeatbeltParam{"UNIX_SOCKET_PATH_0", network_abs(dir / "real/a.sock")}));
    EXPECT_EQ(built.params[1], (SeatbeltParam{"UNIX_SOCKET_PATH_1", network_abs(dir / "real/b.sock")}));

    // With network on, the sockets ride along the open form.
    params.network_enabled = true;
    const Built open = build(params);
    EXPECT_TRUE(open.section.starts_with("(allow network-outbound)\n(allow network-inbound)\n"
                                         "; allow unix domain sockets for local IPC\n"))
        << open.section;
}

// With an environment id, the ports come from that environment's addresses, and the recorded calls
// fix the order in which the proxy is asked. Without an id, listener_addrs is used instead.
// allow_local_binding then adds loopback and DNS before port 3128. Network on still gives the
// confined form while a proxy is present.
TEST(NetworkSection, ProxyHandlePortsComeFromItsEnvironment) {
    FakeProxy proxy;
    CreateSeatbeltCommandArgsParams params;
    params.network_proxy = &proxy;
    params.environment_id = "env-1";
    params.network_enabled = true;
    const Built built = build(params);
    EXPECT_EQ(built.section, port_rule(40001) + port_rule(40002) + NET);
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"runtime_settings", "allow_unix_sockets",
                                                     "environment_proxy_addrs env-1", "apply_to_env_for_addrs",
                                                     "runtime_settings"}));

    proxy.calls.clear();
    proxy.settings.allow_local_binding = true;
    params.environment_id.reset();
    EXPECT_EQ(build(params).section, LOOPBACK + DNS + port_rule(3128) + NET);
    EXPECT_EQ(proxy.calls[2], "listener_addrs");
}

// Each case's entries are added to the fake proxy's environment. A lower-case ftp_proxy adds port
// 7000. Setting HTTP_PROXY to a remote host and HTTPS_PROXY to an unparsable value leaves no port
// rules at all. A socks5h address at 127.1:1080 adds no port, while http at 127.1:1081 does.
TEST(NetworkSection, ProxyEnvironmentVariablesAreReadByTheirOwnRules) {
    struct Case {
        EnvMap extra;
        std::string expected_ports;
    };
    const Case cases[] = {
        // Lower-case names count when the upper-case one is absent.
        {{{"ftp_proxy", "localhost:7000"}}, port_rule(3128) + port_rule(7000)},
        // Remote and unparsable proxies add no port but still count as configuration.
        {{{"HTTP_PROXY", "http://proxy.example:8080"}, {"HTTPS_PROXY", "::bad::"}}, ""},
        {{{"HTTP_PROXY", "socks5h://127.1:1080"}, {"HTTPS_PROXY", "http://127.1:1081"}}, port_rule(1081)},
    };
    for (const Case& c : cases) {
        FakeProxy proxy;
        proxy.extra_env = c.extra;
        CreateSeatbeltCommandArgsParams params;
        params.network_proxy = &proxy;
        params.network_enabled = true;
        EXPECT_EQ(build(params).section, c.expected_ports + NET);
    }
}

// Each message wraps an EADDRINUSE error as its outermost context, and only that message comes
// back, without the errno text underneath.
TEST(NetworkSection, HandleErrorReportsOnlyItsOutermostMessage) {
    const char* messages[] = {
        "execution-scoped network proxy belongs to environment `a`, not `b`",
        "failed to create network proxy for environment `b`",
        "failed to reserve network proxy for environment `b`",
        "failed to read HTTP proxy address for environment `b`",
        "failed to read SOCKS proxy address for environment `b`",
    };
    for (const char* message : messages) {
        FakeProxy proxy;
        proxy.env_error = Error::from_errno(EADDRINUSE).context(message);
        CreateSeatbeltCommandArgsParams params;
        params.network_proxy = &proxy;
        params.environment_id = "b";
        auto inputs = proxy_policy_inputs(params);
        ASSERT_FALSE(inputs.has_value());
        EXPECT_EQ(inputs.error(), message);
    }
}

// Extra sockets and proxy sockets are merged and sorted. The relative and empty proxy entries are
// dropped, each with a Warn record under SEATBELT_LOG_TARGET. With allow_all_unix_sockets set, no
// socket parameters are produced, and the unrestricted socket rules follow the port rules.
TEST(NetworkSection, ProxySocketListsAndTheAllowAllSwitch) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    ScratchDir dir;
    FakeProxy proxy;
    proxy.sockets = {dir / "z.sock", "relative.sock", ""};
    CreateSeatbeltCommandArgsParams params;
    params.network_proxy = &proxy;
    params.extra_allow_unix_sockets = {network_abs(dir / "a.sock")};
    Built built = build(params);
    ASSERT_EQ(built.params.size(), 2u);
    EXPECT_EQ(built.params[0].path, network_abs(dir / "a.sock"));
    EXPECT_EQ(built.params[1].path, network_abs(dir / "z.sock"));
    const auto records = sink->records_for(SEATBELT_LOG_TARGET);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message,
              "ignoring network.allow_unix_sockets entry because it could not be normalized: relative.sock");
    EXPECT_EQ(records[1].message, "ignoring network.allow_unix_sockets entry because it could not be normalized: ");

    proxy.settings.allow_all_unix_sockets = true;
    built = build(params);
    EXPECT_TRUE(built.params.empty());
    EXPECT_EQ(built.section, port_rule(3128) + ALLOW_ALL_SOCKETS + NET);
}

// With allow_all and no ports, network on without routing required gives the open form. Network
// off, or routing required, leaves only the socket rules and NET.
TEST(NetworkSection, AllowAllSocketsWithoutPortsFollowsTheSwitches) {
    ProxyPolicyInputs inputs;
    inputs.unix_domain_socket_policy.allow_all = true;
    EXPECT_EQ(network_section(inputs, true, false),
              "(allow network-outbound)\n(allow network-inbound)\n" + ALLOW_ALL_SOCKETS + NET);
    EXPECT_EQ(network_section(inputs, false, false), ALLOW_ALL_SOCKETS + NET);
    EXPECT_EQ(network_section(inputs, true, true), ALLOW_ALL_SOCKETS + NET);
}

}  // namespace
}  // namespace qv::sandboxing
