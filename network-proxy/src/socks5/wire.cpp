/*
 * Parses and builds the SOCKS5 messages of the no-authentication method. The greeting and request
 * parsers are handed the bytes received so far and return the message with its size, a `NeedBytes`
 * total to read up to, or `Malformed` with the reply code to answer with, if there is one. The
 * request and the UDP header share `parse_address`. Replies and UDP headers share
 * `append_endpoint`, which always writes an IP form and never a name. `reply_code_for` maps a
 * CONNECT step's error to a reply code.
 */
#include "socks5/wire.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

namespace qv::network_proxy::socks5 {

namespace {

// An address and port as parsed from a request or a UDP header.
struct ParsedAddress {
    Target target;
    // The request's or header's size in all, so a caller knows exactly where the next message or
    // the UDP payload begins.
    std::size_t end = 0;  // offset just past DST.PORT
};

std::uint16_t read_port(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Big-endian: bytes 0x01 0xBB give port 443.
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// ATYP DST.ADDR DST.PORT starting at `at` (the ATYP byte, which the caller
// has checked is there).
Parse<ParsedAddress> parse_address(std::span<const std::uint8_t> bytes, std::size_t at) {
    const std::uint8_t type = bytes[at];
    std::size_t address_start = at + 1;
    std::size_t address_size = 0;
    switch (type) {
        case static_cast<std::uint8_t>(AddressType::IPv4): address_size = 4; break;
        case static_cast<std::uint8_t>(AddressType::IPv6): address_size = 16; break;
        case static_cast<std::uint8_t>(AddressType::Domain):
            // The length byte has to be there before the name's size is known.
            if (bytes.size() < at + 2) return NeedBytes{at + 2};
            address_start = at + 2;
            // A single byte, so a name is 0 to 255 bytes; a zero length parses as an empty name.
            address_size = bytes[at + 1];
            break;
        default:
            return Malformed{ReplyCode::AddressTypeNotSupported, "unsupported address type"};
    }
    // For example an IPv4 request with `at` = 3: address 4..7, port 8..9, end 10; a five-byte
    // name: length at 4, name 5..9, end 12.
    const std::size_t end = address_start + address_size + 2;
    // Asks for the exact total, so the reader never reads past the port into the bytes that
    // follow.
    if (bytes.size() < end) return NeedBytes{end};

    ParsedAddress parsed;
    parsed.end = end;
    parsed.target.port = read_port(bytes, address_start + address_size);
    const auto address = bytes.subspan(address_start, address_size);
    if (type == static_cast<std::uint8_t>(AddressType::IPv4)) {
        std::array<std::uint8_t, 4> octets{};
        std::copy(address.begin(), address.end(), octets.begin());
        parsed.target.host = IpAddress::v4(octets);
    } else if (type == static_cast<std::uint8_t>(AddressType::IPv6)) {
        std::array<std::uint8_t, 16> octets{};
        std::copy(address.begin(), address.end(), octets.begin());
        parsed.target.host = IpAddress::v6(octets);
    } else {
        parsed.target.host = std::string(address.begin(), address.end());
    }
    return parsed;
}

void append_endpoint(std::vector<std::uint8_t>& out, const Endpoint& endpoint) {
    if (endpoint.ip.is_v4()) {
        out.push_back(static_cast<std::uint8_t>(AddressType::IPv4));
        const auto octets = endpoint.ip.v4_octets();
        out.insert(out.end(), octets.begin(), octets.end());
    } else {
        out.push_back(static_cast<std::uint8_t>(AddressType::IPv6));
        const auto& octets = endpoint.ip.octets();
        out.insert(out.end(), octets.begin(), octets.end());
    }
    // Port big-endian: 1080 is written as 0x04 0x38.
    out.push_back(static_cast<std::uint8_t>(endpoint.port >> 8));
    out.push_back(static_cast<std::uint8_t>(endpoint.port & 0xFF));
}

}  // namespace

Endpoint unspecified_endpoint() { return Endpoint{IpAddress::v4({0, 0, 0, 0}), 0}; }

std::string Target::host_text() const {
    if (const auto* name = std::get_if<std::string>(&host)) return *name;
    return std::get<IpAddress>(host).to_string();
}

bool Greeting::offers(std::uint8_t method) const {
    for (const std::uint8_t offered : methods) {
        if (offered == method) return true;
    }
    return false;
}

Parse<Greeting> parse_greeting(std::span<const std::uint8_t> bytes) {
    // Version is checked on the first byte alone, so a non-SOCKS5 client is refused without
    // waiting for a second byte.
    if (bytes.empty()) return NeedBytes{2};
    if (bytes[0] != VERSION) return Malformed{std::nullopt, "not a SOCKS5 greeting"};
    if (bytes.size() < 2) return NeedBytes{2};
    // For example 05 01 00 gives size 3 and methods {0x00}; NMETHODS 0 gives size 2 and no
    // methods, so `offers` finds none.
    const std::size_t size = 2 + std::size_t{bytes[1]};
    if (bytes.size() < size) return NeedBytes{size};
    Greeting greeting;
    greeting.methods.assign(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(size));
    greeting.size = size;
    return greeting;
}

Parse<Request> parse_request(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return NeedBytes{4};
    if (bytes[0] != VERSION) return Malformed{std::nullopt, "not a SOCKS5 request"};
    // VER CMD RSV ATYP is the shortest prefix `parse_address` can start from at offset 3.
    if (bytes.size() < 4) return NeedBytes{4};
    auto address = parse_address(bytes, 3);
    // A `NeedBytes` from the address parse is already a total over the whole request, so it is
    // passed up unchanged.
    if (auto* need = std::get_if<NeedBytes>(&address)) return *need;
    if (auto* malformed = std::get_if<Malformed>(&address)) return std::move(*malformed);
    auto& parsed = std::get<ParsedAddress>(address);
    // The command byte is kept raw, so an unknown command is answered only after the whole request
    // has been read.
    return Request{bytes[1], std::move(parsed.target), parsed.end};
}

std::vector<std::uint8_t> method_selection(std::uint8_t method) { return {VERSION, method}; }

std::vector<std::uint8_t> build_reply(ReplyCode code, const Endpoint& bound) {
    std::vector<std::uint8_t> reply{VERSION, static_cast<std::uint8_t>(code), 0x00};
    append_endpoint(reply, bound);
    return reply;
}

ReplyCode reply_code_for(const Error& error) {
    const auto kind = error.outermost_io_kind();
    // An error whose outermost level is not an I/O error, such as a context-wrapped dial failure,
    // is a plain refusal.
    if (!kind) return ReplyCode::ConnectionRefused;
    // The kinds have no entry of their own for the unreachable errors: the
    // errno tells them apart.
    if (const auto code = error.os_code()) {
        // Checked before the kind, so an unreachable errno decides the code whatever kind it
        // carries.
        if (*code == ENETUNREACH) return ReplyCode::NetworkUnreachable;
        if (*code == EHOSTUNREACH) return ReplyCode::HostUnreachable;
    }
    switch (*kind) {
        case IoErrorKind::PermissionDenied: return ReplyCode::NotAllowed;
        case IoErrorKind::TimedOut:
        case IoErrorKind::UnexpectedEof: return ReplyCode::TtlExpired;
        default: return ReplyCode::ConnectionRefused;
    }
}

std::variant<UdpDatagram, Malformed> parse_udp_datagram(std::span<const std::uint8_t> bytes) {
    // RSV RSV FRAG ATYP is the least a header can be; the RSV bytes are not looked at.
    if (bytes.size() < 4) return Malformed{std::nullopt, "truncated UDP header"};
    if (bytes[2] != 0) return Malformed{std::nullopt, "fragmented UDP datagram"};
    auto address = parse_address(bytes, 3);
    // A datagram arrives whole, so a short address is a truncated header and not a reason to wait
    // for more.
    if (std::holds_alternative<NeedBytes>(address)) return Malformed{std::nullopt, "truncated UDP header"};
    if (auto* malformed = std::get_if<Malformed>(&address)) return std::move(*malformed);
    auto& parsed = std::get<ParsedAddress>(address);
    // The payload may be empty; it views `bytes` and is valid only while they are.
    return UdpDatagram{std::move(parsed.target), bytes.subspan(parsed.end)};
}

void append_udp_header(std::vector<std::uint8_t>& out, const Endpoint& source) {
    // RSV RSV FRAG, all zero: the relay never sends fragments.
    out.insert(out.end(), {0x00, 0x00, 0x00});
    append_endpoint(out, source);
}

IpAddress unmap_ipv4(const IpAddress& address) {
    if (address.is_v4()) return address;
    const auto& octets = address.octets();
    for (int i = 0; i < 10; ++i) {
        if (octets[i] != 0) return address;
    }
    if (octets[10] != 0xFF || octets[11] != 0xFF) return address;
    return IpAddress::v4({octets[12], octets[13], octets[14], octets[15]});
}

}  // namespace qv::network_proxy::socks5
