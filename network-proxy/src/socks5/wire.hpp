#pragma once
// The SOCKS5 wire format, no-authentication method only: the greeting, the
// request, the reply, the UDP datagram header, and the reply code an error
// earns. Pure functions over bytes, no sockets, so that the fuzz targets can
// build them on their own.
//
// Messages that arrive over a stream are parsed from a prefix of the bytes
// received so far: the answer is the message, or the number of bytes the
// message needs in all before it can be parsed further, so the reader reads
// exactly up to there and never into what follows the message (after a
// CONNECT, those bytes belong to the target). No length byte is trusted
// beyond what it can express.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "network_proxy/ip_address.hpp"

namespace qv::network_proxy::socks5 {

inline constexpr std::uint8_t VERSION = 0x05;
inline constexpr std::uint8_t METHOD_NO_AUTHENTICATION = 0x00;
inline constexpr std::uint8_t METHOD_NONE_ACCEPTABLE = 0xFF;

// The longest greeting (2 + 255 methods) and request (4 + 1 + 255 + 2).
inline constexpr std::size_t MAX_GREETING_SIZE = 257;
inline constexpr std::size_t MAX_REQUEST_SIZE = 262;

// Request commands.
enum class Command : std::uint8_t {
    Connect = 0x01,       // a TCP stream to the target
    Bind = 0x02,          // an inbound TCP connection; never served
    UdpAssociate = 0x03,  // a UDP relay for the client
};

// Address types of requests, replies and UDP headers.
enum class AddressType : std::uint8_t {
    IPv4 = 0x01,    // four octets
    Domain = 0x03,  // a length byte, then the name's bytes
    IPv6 = 0x04,    // sixteen octets
};

// Reply codes.
enum class ReplyCode : std::uint8_t {
    Succeeded = 0x00,                // the request was granted
    GeneralFailure = 0x01,           // the server failed
    NotAllowed = 0x02,               // refused by the server's rules
    NetworkUnreachable = 0x03,       // the target's network is unreachable
    HostUnreachable = 0x04,          // the target host is unreachable
    ConnectionRefused = 0x05,        // the target refused, or the connect step failed
    TtlExpired = 0x06,               // the connect step ran out of time
    CommandNotSupported = 0x07,      // BIND, UDP ASSOCIATE while UDP is off, or an unknown command
    AddressTypeNotSupported = 0x08,  // an address type other than IPv4, domain and IPv6
};

// An IP address and port.
struct Endpoint {
    IpAddress ip;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// 0.0.0.0 port 0: the bound address of failure replies and of connections
// that have dialled nothing yet.
Endpoint unspecified_endpoint();

// A target as the client sent it: an IP address or the bytes of a domain
// name (unchecked: any byte, any length from 0 to 255), and a port.
struct Target {
    std::variant<std::string, IpAddress> host;
    std::uint16_t port = 0;

    bool is_domain() const { return std::holds_alternative<std::string>(host); }
    // The host as text: the name as sent, dotted IPv4, IPv6 without brackets.
    std::string host_text() const;
    bool operator==(const Target&) const = default;
};

// The parse needs this many bytes in all (more than it was given).
struct NeedBytes {
    std::size_t total = 0;
    bool operator==(const NeedBytes&) const = default;
};

// The bytes are not a message of this protocol. `reply` is the reply code to
// answer with before closing, when the protocol has one for the fault.
struct Malformed {
    std::optional<ReplyCode> reply;
    std::string reason;
};

template <class T>
using Parse = std::variant<T, NeedBytes, Malformed>;

// VER NMETHODS METHODS...
struct Greeting {
    std::vector<std::uint8_t> methods;
    std::size_t size = 0;  // bytes the greeting took

    bool offers(std::uint8_t method) const;
};

// VER CMD RSV ATYP DST.ADDR DST.PORT. The command byte is kept as sent: an
// unknown command is answered only once the whole request is in.
struct Request {
    std::uint8_t command = 0;
    Target target;
    std::size_t size = 0;  // bytes the request took
};

Parse<Greeting> parse_greeting(std::span<const std::uint8_t> bytes);
Parse<Request> parse_request(std::span<const std::uint8_t> bytes);

// The server's method choice: VER METHOD.
std::vector<std::uint8_t> method_selection(std::uint8_t method);

// VER REP RSV ATYP BND.ADDR BND.PORT, the address written as IPv4 or IPv6.
std::vector<std::uint8_t> build_reply(ReplyCode code, const Endpoint& bound);

// The reply code for an error of the CONNECT step. Only an error that is an
// I/O error at its outermost level is told apart; one wrapped in a context
// (as the dialer wraps every failed dial) is a general refusal, 0x05:
// - permission denied (also EPERM, EACCES): 0x02
// - network unreachable (ENETUNREACH): 0x03
// - host unreachable (EHOSTUNREACH): 0x04
// - timed out (ETIMEDOUT) or unexpected end of file: 0x06
// - any other kind, and any error that is not an I/O error: 0x05
ReplyCode reply_code_for(const Error& error);

// A UDP datagram of the relay: RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA.
struct UdpDatagram {
    Target target;                          // where the client sends it, or whom it came from
    std::span<const std::uint8_t> payload;  // DATA, a view into the parsed bytes
};

// The datagram's header and payload. Fragments (FRAG other than 0) are
// refused: the relay does not reassemble.
std::variant<UdpDatagram, Malformed> parse_udp_datagram(std::span<const std::uint8_t> bytes);

// Appends the UDP header for a datagram from `source` to `out`.
void append_udp_header(std::vector<std::uint8_t>& out, const Endpoint& source);

// The address itself for an IPv4-mapped IPv6 address (::ffff:a.b.c.d), as a
// dual-stack socket reports IPv4 peers; every other address as it is.
IpAddress unmap_ipv4(const IpAddress& address);

}  // namespace qv::network_proxy::socks5
