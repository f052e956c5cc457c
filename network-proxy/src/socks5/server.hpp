#pragma once
// The SOCKS5 server side of one accepted client connection: method
// negotiation (no authentication only), the request, the reply, and for
// UDP ASSOCIATE the relay. What to allow is not decided here: the listener
// hands in a `Handler` whose CONNECT step decides and dials and whose UDP
// step inspects every datagram.
//
// One call of `serve_connection` per connection, run on the connection's
// strand. The layer reads exactly the bytes of the greeting and the request;
// whatever the client sends after the request reaches the stream step
// untouched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "socks5/wire.hpp"

namespace qv::network_proxy::socks5 {

// The time limit on the CONNECT step, decision and dial together.
inline constexpr std::chrono::seconds CONNECT_TIME_LIMIT{60};
// The relay's receive buffer on each side, and so the largest datagram it
// forwards: from the client, the whole datagram with its SOCKS5 header; from
// a target, the payload. A longer datagram is dropped whole, never forwarded
// cut, and the association goes on.
inline constexpr std::size_t UDP_DATAGRAM_LIMIT = 2048;

// The error of a CONNECT step that ran out of time (reply 0x06).
inline constexpr std::string_view CONNECT_TIMED_OUT_MESSAGE = "SOCKS5 connect step timed out";
// The error for a CONNECT target name that is not dialable text
// (`is_dialable_host`): answered 0x05 before the CONNECT step sees it, so
// before any lookup, record or log line.
inline constexpr std::string_view INVALID_HOST_MESSAGE = "invalid host";

// A CONNECT as the CONNECT step sees it.
struct ConnectRequest {
    Target target;                          // exactly as the client sent it
    boost::asio::ip::tcp::endpoint client;  // the client's address, IPv4-mapped addresses unmapped
};

// An allowed CONNECT, as the CONNECT step hands it back.
class Connection {
public:
    virtual ~Connection() = default;
    // The bound address of the success reply: the local address of the
    // outbound stream, or 0.0.0.0:0 when nothing has been dialled yet.
    virtual Endpoint bound_address() const = 0;
    // The stream step: carries the client's traffic once the success reply
    // is out, and owns the client connection from then on. Called at most once.
    virtual boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::socket client) = 0;
};

// Which way a relayed datagram goes.
enum class UdpDirection {
    ToTarget,  // from the client, to the address in its header
    ToClient,  // from a target, back to the client
};

// One datagram put to the UDP inspection. The views stay valid until the
// inspection finishes.
struct UdpInspection {
    UdpDirection direction = UdpDirection::ToTarget;
    // The remote end: the destination of a datagram from the client, the
    // sender of one to the client. Always an address (datagrams addressed to
    // names are dropped before inspection), IPv4-mapped addresses unmapped.
    Endpoint remote;
    std::span<const std::uint8_t> payload;
    boost::asio::ip::tcp::endpoint client;  // the control connection's peer, unmapped
};

// The steps of one client connection. Called on the connection's strand.
class Handler {
public:
    virtual ~Handler() = default;
    // The CONNECT step: decide, and dial or defer. Its error becomes the reply
    // code (`reply_code_for`). It runs under the connect time limit; when the
    // limit passes first it is cancelled, and whatever it produces later is
    // dropped, so it must own everything it uses.
    virtual boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(ConnectRequest request) = 0;
    // The UDP inspection of one datagram. Success relays it unchanged; an
    // error drops it and ends the whole association.
    virtual boost::asio::awaitable<Result<void>> inspect_udp(const UdpInspection& datagram) = 0;
};

struct ServerOptions {
    bool enable_udp = false;  // UDP ASSOCIATE relayed when on, answered 0x07 when off
    std::chrono::steady_clock::duration connect_time_limit = CONNECT_TIME_LIMIT;
};

// Serves one accepted client connection to its end. The result is the error
// that ended the exchange (a protocol fault, the CONNECT step's refusal, the
// stream step's or the relay's failure), or success. Runs on the calling
// coroutine's executor, which must be the connection's strand.
boost::asio::awaitable<Result<void>> serve_connection(boost::asio::ip::tcp::socket client,
                                                      std::shared_ptr<Handler> handler, ServerOptions options);

}  // namespace qv::network_proxy::socks5
