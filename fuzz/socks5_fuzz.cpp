// The SOCKS5 greeting, request and UDP header parsers on any bytes.
// Checked: a parse that asks for more bytes asks for more than it was given
// and never for more than the longest message, so a reader that reads exactly
// what is asked never reads past a message; a parsed message parses the same
// from exactly its own bytes; an address target written back in the wire
// form (a reply, a UDP header) parses to the same target and payload.

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "socks5/wire.hpp"

namespace {

using namespace qv::network_proxy::socks5;
using Bytes = std::span<const std::uint8_t>;

template <class T>
void check_need(const Parse<T>& parsed, std::size_t given, std::size_t longest) {
    if (const auto* need = std::get_if<NeedBytes>(&parsed)) {
        qv::fuzz::check(need->total > given, "a parse asks for more than it was given");
        qv::fuzz::check(need->total <= longest, "a parse never asks for more than the longest message");
    }
}

void greeting(Bytes bytes) {
    const auto parsed = parse_greeting(bytes);
    check_need(parsed, bytes.size(), MAX_GREETING_SIZE);
    if (const auto* message = std::get_if<Greeting>(&parsed)) {
        qv::fuzz::check(message->size == 2 + message->methods.size() && message->size <= bytes.size(),
                        "a greeting takes its header and its methods");
        const auto again = parse_greeting(bytes.first(message->size));
        qv::fuzz::check(std::holds_alternative<Greeting>(again) && std::get<Greeting>(again).methods == message->methods,
                        "a greeting parses the same from its own bytes");
    }
}

void request(Bytes bytes) {
    const auto parsed = parse_request(bytes);
    check_need(parsed, bytes.size(), MAX_REQUEST_SIZE);
    const auto* message = std::get_if<Request>(&parsed);
    if (message == nullptr) return;
    qv::fuzz::check(message->size <= bytes.size() && message->size <= MAX_REQUEST_SIZE, "a request fits its bytes");
    const auto again = parse_request(bytes.first(message->size));
    qv::fuzz::check(std::holds_alternative<Request>(again) && std::get<Request>(again).target == message->target &&
                        std::get<Request>(again).command == message->command,
                    "a request parses the same from its own bytes");
    if (const auto* ip = std::get_if<qv::network_proxy::IpAddress>(&message->target.host)) {
        // A reply has the request's layout, the reply code in the command's place.
        const auto written =
            build_reply(static_cast<ReplyCode>(message->command), Endpoint{*ip, message->target.port});
        const auto reparsed = parse_request(written);
        qv::fuzz::check(std::holds_alternative<Request>(reparsed) &&
                            std::get<Request>(reparsed).target == message->target &&
                            std::get<Request>(reparsed).size == written.size(),
                        "an address target round-trips", message->target.host_text());
    }
}

void udp(Bytes bytes) {
    const auto parsed = parse_udp_datagram(bytes);
    const auto* datagram = std::get_if<UdpDatagram>(&parsed);
    if (datagram == nullptr) return;
    qv::fuzz::check(bytes[2] == 0, "only unfragmented datagrams parse");
    qv::fuzz::check(datagram->payload.data() + datagram->payload.size() == bytes.data() + bytes.size(),
                    "the payload is the rest of the datagram");
    if (const auto* ip = std::get_if<qv::network_proxy::IpAddress>(&datagram->target.host)) {
        std::vector<std::uint8_t> written;
        append_udp_header(written, Endpoint{*ip, datagram->target.port});
        written.insert(written.end(), datagram->payload.begin(), datagram->payload.end());
        const auto reparsed = parse_udp_datagram(written);
        const auto* again = std::get_if<UdpDatagram>(&reparsed);
        qv::fuzz::check(again != nullptr && again->target == datagram->target &&
                            again->payload.size() == datagram->payload.size() &&
                            std::memcmp(again->payload.data(), datagram->payload.data(), datagram->payload.size()) == 0,
                        "a UDP header round-trips", datagram->target.host_text());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    greeting(bytes);
    request(bytes);
    udp(bytes);
    return 0;
}
