/*
 * Tests the SOCKS5 wire codec: parsing of client greetings, connect requests and UDP datagram
 * headers; building of method-selection and reply messages; mapping of errors to reply codes; and
 * unmapping of IPv4-mapped addresses. Each parser returns a variant holding either the parsed
 * message, NeedBytes with the total length it wants, or Malformed with an optional reply code.
 * Table-driven parameterized tests check that alternative and its fields for each input. Small
 * helpers build byte vectors from integer lists and text, so each input reads like the wire layout
 * it encodes.
 */
#include "socks5/wire.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::network_proxy::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each int is converted to a byte by static_cast, which keeps only its low 8 bits; every table
// here uses values from 0 to 255.
Bytes wire_bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Takes a by value so the caller's vector is left untouched, then appends b and returns the joined
// copy.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies every char in the view, including embedded NULs when the view is built with an explicit
// length, as the UDP payload is.
Bytes wire_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Dereferences the parse result directly, so it is only given literals that parse.
IpAddress ip(std::string_view literal) { return *parse_ip_literal(literal); }

// ---- greeting ----

struct GreetingCase {
    const char* name;
    Bytes input;
    // One of: a greeting of `size` bytes (offering no-auth or not), a need for
    // `need` bytes in all, or malformed.
    enum { Ok, Need, Bad } outcome;
    // For Ok this is the expected Greeting::size, the bytes consumed; for Need it is the expected
    // NeedBytes::total; Bad ignores it.
    std::size_t size_or_need = 0;
    bool offers_no_auth = false;
    friend void PrintTo(const GreetingCase& c, std::ostream* out) { *out << c.name; }
};

class ParseGreeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(ParseGreeting, Outcome) {
    const auto& c = GetParam();
    auto parsed = parse_greeting(c.input);
    switch (c.outcome) {
        case GreetingCase::Ok: {
            // get_if returns null when another alternative is held, so the ASSERT stops the case
            // before greeting is dereferenced.
            auto* greeting = std::get_if<Greeting>(&parsed);
            ASSERT_NE(greeting, nullptr);
            EXPECT_EQ(greeting->size, c.size_or_need);
            EXPECT_EQ(greeting->offers(METHOD_NO_AUTHENTICATION), c.offers_no_auth);
            break;
        }
        case GreetingCase::Need:
            ASSERT_TRUE(std::holds_alternative<NeedBytes>(parsed));
            EXPECT_EQ(std::get<NeedBytes>(parsed).total, c.size_or_need);
            break;
        case GreetingCase::Bad: {
            auto* malformed = std::get_if<Malformed>(&parsed);
            ASSERT_NE(malformed, nullptr);
            // A malformed greeting must carry no reply code, unlike a malformed request with an
            // unknown address type.
            EXPECT_FALSE(malformed->reply.has_value());
            break;
        }
    }
}

// Sizes are 2 header bytes plus the method count in the second byte: {5,3,2,1,0} gives 2+3=5, and
// a count of 255 needs 2+255=257. An empty or one-byte input needs 2 to read the count. Extra
// bytes after the methods are left unconsumed, so size stays 3 for six bytes of input.
const GreetingCase GREETING_CASES[] = {
    {"no_auth", wire_bytes({5, 1, 0}), GreetingCase::Ok, 3, true},
    {"gssapi_only", wire_bytes({5, 1, 2}), GreetingCase::Ok, 3, false},
    {"no_auth_among_others", wire_bytes({5, 3, 2, 1, 0}), GreetingCase::Ok, 5, true},
    {"no_methods", wire_bytes({5, 0}), GreetingCase::Ok, 2, false},
    {"following_bytes_not_taken", wire_bytes({5, 1, 0, 5, 1, 0}), GreetingCase::Ok, 3, true},
    {"empty", {}, GreetingCase::Need, 2, false},
    {"version_only", wire_bytes({5}), GreetingCase::Need, 2, false},
    {"methods_cut", wire_bytes({5, 3, 0}), GreetingCase::Need, 5, false},
    {"all_methods_announced", wire_bytes({5, 255}), GreetingCase::Need, 257, false},
    {"socks4", wire_bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), GreetingCase::Bad, 0, false},
    {"http", wire_text("GET / HTTP/1.1\r\n"), GreetingCase::Bad, 0, false},
};

// The generator names each instance after its case name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseGreeting, ::testing::ValuesIn(GREETING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- request ----

struct RequestCase {
    const char* name;
    Bytes input;
    enum { Ok, Need, Bad } outcome;
    std::size_t size_or_need = 0;
    std::uint8_t command = 0;
    std::string host_text;  // for Ok
    std::uint16_t port = 0;
    bool domain = false;
    // Expected Malformed::reply; nullopt means no reply code, as for a wrong version byte.
    std::optional<ReplyCode> reply;  // for Bad
    friend void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }
};

class ParseRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequest, Outcome) {
    const auto& c = GetParam();
    auto parsed = parse_request(c.input);
    switch (c.outcome) {
        case RequestCase::Ok: {
            auto* request = std::get_if<Request>(&parsed);
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(request->size, c.size_or_need);
            EXPECT_EQ(request->command, c.command);
            EXPECT_EQ(request->target.host_text(), c.host_text);
            EXPECT_EQ(request->target.port, c.port);
            EXPECT_EQ(request->target.is_domain(), c.domain);
            break;
        }
        case RequestCase::Need:
            ASSERT_TRUE(std::holds_alternative<NeedBytes>(parsed));
            EXPECT_EQ(std::get<NeedBytes>(parsed).total, c.size_or_need);
            break;
        case RequestCase::Bad: {
            auto* malformed = std::get_if<Malformed>(&parsed);
            ASSERT_NE(malformed, nullptr);
            EXPECT_EQ(malformed->reply, c.reply);
            break;
        }
    }
}

// Version 5, command 1, reserved 0, address type 1, four address bytes, then a big-endian port
// {0,80} = 80; 4+4+2 = 10 bytes.
const Bytes CONNECT_V4 = wire_bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
// Address type 4 with 16 address bytes and port 0x01bb = 443; 4+16+2 = 22 bytes.
const Bytes CONNECT_V6 = wire_bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb});
// Address type 3, length byte 11, the 11 name bytes in mixed case, then port 0x1f90 = 8080; 5+11+2
// = 18 bytes.
const Bytes CONNECT_DOMAIN = concat(concat(wire_bytes({5, 1, 0, 3, 11}), wire_text("Example.COM")), wire_bytes({0x1f, 0x90}));

RequestCase ok(const char* name, Bytes input, std::size_t size, std::uint8_t command, std::string host,
               std::uint16_t port, bool domain = false) {
    // Fields follow RequestCase's declaration order; fields a given outcome does not check get
    // zero, empty or nullopt.
    return {name, std::move(input), RequestCase::Ok, size, command, std::move(host), port, domain, std::nullopt};
}
RequestCase need(const char* name, Bytes input, std::size_t total) {
    return {name, std::move(input), RequestCase::Need, total, 0, "", 0, false, std::nullopt};
}
RequestCase bad(const char* name, Bytes input, std::optional<ReplyCode> reply = std::nullopt) {
    return {name, std::move(input), RequestCase::Bad, 0, 0, "", 0, false, reply};
}

// Needed totals follow the address type: 4 to read the header, 10 for IPv4, 22 for IPv6, and 5 to
// read a domain length byte, then 5+length+2, so length 255 needs 262. The parser keeps
// IPv4-mapped IPv6 as IPv6, accepts any domain bytes including NUL and a zero length, and parses
// an unknown command such as 9 in full. Port {0x30,0x39} is 12345. A wrong version gives no reply
// code, while address type 2 gives AddressTypeNotSupported.
const RequestCase REQUEST_CASES[] = {
    ok("connect_ipv4", CONNECT_V4, 10, 1, "127.0.0.1", 80),
    ok("connect_ipv6", CONNECT_V6, 22, 1, "2001:db8::1", 443),
    ok("connect_domain_as_sent", CONNECT_DOMAIN, 18, 1, "Example.COM", 8080, true),
    ok("ipv4_mapped_ipv6_kept", wire_bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0, 80}),
       22, 1, "::ffff:127.0.0.1", 80),
    ok("domain_length_zero", wire_bytes({5, 1, 0, 3, 0, 0, 80}), 7, 1, "", 80, true),
    ok("domain_bytes_unjudged", concat(concat(wire_bytes({5, 1, 0, 3, 5}), Bytes{'a', 0, '\n', '/', '@'}), wire_bytes({0, 80})),
       12, 1, std::string("a\0\n/@", 5), 80, true),
    ok("bind", wire_bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), 10, 2, "0.0.0.0", 0),
    ok("udp_associate", wire_bytes({5, 3, 0, 1, 0, 0, 0, 0, 0x30, 0x39}), 10, 3, "0.0.0.0", 12345),
    ok("unknown_command_parsed_whole", wire_bytes({5, 9, 0, 1, 1, 2, 3, 4, 0, 1}), 10, 9, "1.2.3.4", 1),
    ok("payload_after_request_not_taken", concat(CONNECT_V4, wire_text("GET /")), 10, 1, "127.0.0.1", 80),
    need("empty", {}, 4),
    need("header_cut", wire_bytes({5, 1, 0}), 4),
    need("ipv4_cut", wire_bytes({5, 1, 0, 1, 127}), 10),
    need("ipv6_cut", wire_bytes({5, 1, 0, 4, 0}), 22),
    need("domain_length_missing", wire_bytes({5, 1, 0, 3}), 5),
    need("domain_cut", wire_bytes({5, 1, 0, 3, 255, 'a'}), 262),
    need("port_cut", wire_bytes({5, 1, 0, 1, 127, 0, 0, 1, 0}), 10),
    bad("bad_version", wire_bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80})),
    bad("unknown_address_type", wire_bytes({5, 1, 0, 2, 1, 2, 3, 4}), ReplyCode::AddressTypeNotSupported),
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseRequest, ::testing::ValuesIn(REQUEST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Read to exactly what the parser asks for, a reader never takes a byte past
// the message: every prefix asks for more than it has and no more than the
// whole message.
TEST(ParseRequest, EveryPrefixAsksForNoMoreThanTheMessage) {
    // Every prefix shorter than the whole message, including the empty one, must yield NeedBytes
    // with a total above the prefix length and at most the full length.
    for (const Bytes& whole : {CONNECT_V4, CONNECT_V6, CONNECT_DOMAIN}) {
        for (std::size_t k = 0; k < whole.size(); ++k) {
            // first(k) views the leading k bytes without copying, so the parser never sees the
            // rest of the message.
            auto parsed = parse_request(std::span(whole).first(k));
            ASSERT_TRUE(std::holds_alternative<NeedBytes>(parsed)) << "prefix " << k;
            const std::size_t total = std::get<NeedBytes>(parsed).total;
            EXPECT_GT(total, k);
            EXPECT_LE(total, whole.size());
        }
    }
}

// ---- replies ----

TEST(BuildReply, FailureCarriesUnspecifiedIpv4) {
    EXPECT_EQ(build_reply(ReplyCode::NotAllowed, unspecified_endpoint()), wire_bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(BuildReply, BoundAddressOfEitherFamily) {
    // The port 0xabcd is written high byte first, as {0xab, 0xcd}, and the address type follows
    // the family: 1 for IPv4 and 4 for IPv6.
    EXPECT_EQ(build_reply(ReplyCode::Succeeded, Endpoint{ip("10.1.2.3"), 0xabcd}),
              wire_bytes({5, 0, 0, 1, 10, 1, 2, 3, 0xab, 0xcd}));
    EXPECT_EQ(build_reply(ReplyCode::Succeeded, Endpoint{ip("::1"), 443}),
              wire_bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}));
}

// A method selection is two bytes: version 5 and the chosen method, here 0xff.
TEST(MethodSelection, NoAcceptableMethod) { EXPECT_EQ(method_selection(METHOD_NONE_ACCEPTABLE), wire_bytes({5, 0xff})); }

struct ReplyCodeCase {
    const char* name;
    Error error;
    ReplyCode expected;
    friend void PrintTo(const ReplyCodeCase& c, std::ostream* out) { *out << c.name; }
};

class ReplyCodeFor : public ::testing::TestWithParam<ReplyCodeCase> {};

TEST_P(ReplyCodeFor, Maps) { EXPECT_EQ(reply_code_for(GetParam().error), GetParam().expected); }

// An error that is not I/O falls back to ConnectionRefused; permission errors from either an errno
// or a kind map to NotAllowed; timeouts and an early end of stream both map to TtlExpired.
const ReplyCodeCase REPLY_CODE_CASES[] = {
    {"not_io", Error("proxy error"), ReplyCode::ConnectionRefused},
    {"permission_denied", Error::io(IoErrorKind::PermissionDenied, "Domain not in allowlist."), ReplyCode::NotAllowed},
    {"eperm", Error::from_errno(EPERM), ReplyCode::NotAllowed},
    {"eacces", Error::from_errno(EACCES), ReplyCode::NotAllowed},
    {"enetunreach", Error::from_errno(ENETUNREACH), ReplyCode::NetworkUnreachable},
    {"ehostunreach", Error::from_errno(EHOSTUNREACH), ReplyCode::HostUnreachable},
    {"timed_out", Error::io(IoErrorKind::TimedOut, "slow"), ReplyCode::TtlExpired},
    {"etimedout", Error::from_errno(ETIMEDOUT), ReplyCode::TtlExpired},
    {"unexpected_eof", Error::io(IoErrorKind::UnexpectedEof, "early end"), ReplyCode::TtlExpired},
    {"connection_refused", Error::from_errno(ECONNREFUSED), ReplyCode::ConnectionRefused},
    {"invalid_input", Error::io(IoErrorKind::InvalidInput, "invalid host"), ReplyCode::ConnectionRefused},
    {"other", Error::io(IoErrorKind::Other, "proxy error"), ReplyCode::ConnectionRefused},
    // The dialer wraps every failure in a context: the cause no longer shows.
    {"wrapped_permission_denied",
     Error::io(IoErrorKind::PermissionDenied, "network target rejected by policy").context("tcp connector"),
     ReplyCode::ConnectionRefused},
    {"wrapped_enetunreach", Error::from_errno(ENETUNREACH).context("tcp connector: connect to server"),
     ReplyCode::ConnectionRefused},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReplyCodeFor, ::testing::ValuesIn(REPLY_CODE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- UDP header ----

TEST(UdpDatagram, HeaderRoundTripsForBothFamilies) {
    // Appends the header for the source, then a payload with an embedded NUL. Parsing must return
    // the source as the target and the payload byte for byte, for both address families.
    for (const Endpoint& source : {Endpoint{ip("192.0.2.7"), 53}, Endpoint{ip("2001:db8::53"), 5353}}) {
        Bytes datagram;
        append_udp_header(datagram, source);
        const Bytes payload = wire_text(std::string_view("payload\0bytes", 13));
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        auto parsed = parse_udp_datagram(datagram);
        ASSERT_TRUE(std::holds_alternative<UdpDatagram>(parsed)) << source.ip.to_string();
        const auto& udp = std::get<UdpDatagram>(parsed);
        EXPECT_EQ(udp.target, (Target{source.ip, source.port}));
        EXPECT_EQ(Bytes(udp.payload.begin(), udp.payload.end()), payload);
    }
}

TEST(UdpDatagram, DomainTargetAndEmptyPayload) {
    // Reserved {0,0}, fragment 0, address type 3, length 8, the name, then port 53; nothing
    // follows the port, so the payload is empty.
    const Bytes datagram = concat(concat(wire_bytes({0, 0, 0, 3, 8}), wire_text("echo.dns")), wire_bytes({0, 53}));
    auto parsed = parse_udp_datagram(datagram);
    ASSERT_TRUE(std::holds_alternative<UdpDatagram>(parsed));
    EXPECT_EQ(std::get<UdpDatagram>(parsed).target.host_text(), "echo.dns");
    EXPECT_TRUE(std::get<UdpDatagram>(parsed).payload.empty());
}

struct BadUdpCase {
    const char* name;
    Bytes input;
    friend void PrintTo(const BadUdpCase& c, std::ostream* out) { *out << c.name; }
};

class ParseUdpDatagramRefuses : public ::testing::TestWithParam<BadUdpCase> {};

TEST_P(ParseUdpDatagramRefuses, Malformed) {
    // Unlike parse_request, a UDP datagram cut short is reported as Malformed rather than
    // NeedBytes.
    EXPECT_TRUE(std::holds_alternative<Malformed>(parse_udp_datagram(GetParam().input)));
}

// Fragment numbers 1 and 0x81 are both refused. A domain length of 200 with only two name bytes
// present is refused, and so is address type 5.
const BadUdpCase BAD_UDP_CASES[] = {
    {"empty", {}},
    {"header_cut", wire_bytes({0, 0, 0})},
    {"fragment", wire_bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'})},
    {"last_fragment", wire_bytes({0, 0, 0x81, 1, 127, 0, 0, 1, 0, 53, 'x'})},
    {"ipv4_cut", wire_bytes({0, 0, 0, 1, 127, 0, 0})},
    {"port_cut", wire_bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0})},
    {"domain_length_past_end", wire_bytes({0, 0, 0, 3, 200, 'a', 'b'})},
    {"unknown_address_type", wire_bytes({0, 0, 0, 5, 1, 2, 3, 4, 0, 53})},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseUdpDatagramRefuses, ::testing::ValuesIn(BAD_UDP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the ::ffff:a.b.c.d form becomes IPv4. A plain IPv4 address passes through unchanged, and so
// does every other IPv6 address, including the IPv4-compatible ::a.b.c.d.
TEST(UnmapIpv4, OnlyTheMappedFormIsUnmapped) {
    EXPECT_EQ(unmap_ipv4(ip("::ffff:10.0.0.1")), ip("10.0.0.1"));
    EXPECT_EQ(unmap_ipv4(ip("::ffff:127.0.0.1")), ip("127.0.0.1"));
    EXPECT_EQ(unmap_ipv4(ip("10.0.0.1")), ip("10.0.0.1"));
    // IPv4-compatible and ordinary IPv6 addresses are not what a dual-stack
    // socket reports for IPv4 peers.
    EXPECT_EQ(unmap_ipv4(ip("::10.0.0.1")), ip("::10.0.0.1"));
    EXPECT_EQ(unmap_ipv4(ip("::1")), ip("::1"));
    EXPECT_EQ(unmap_ipv4(ip("::fffe:10.0.0.1")), ip("::fffe:10.0.0.1"));
}

}  // namespace
}  // namespace qv::network_proxy::socks5
