#include "socks5/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "network_proxy/socket_util.hpp"
#include "network_proxy/target_host.hpp"
#include "socks5/policy.hpp"
#include "await_tuple.hpp"
#include "exception_text.hpp"

namespace qv::network_proxy::socks5 {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// The longest UDP header the relay writes in front of a datagram to the
// client: RSV RSV FRAG ATYP, an IPv6 address and a port.
constexpr std::size_t UDP_HEADER_MAX = 3 + 1 + 16 + 2;

IpAddress ip_from_asio(const asio::ip::address& address) {
    if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
    return unmap_ipv4(IpAddress::v6(address.to_v6().to_bytes()));
}

asio::ip::address asio_from_ip(const IpAddress& ip) {
    if (ip.is_v4()) return asio::ip::address_v4(ip.v4_octets());
    return asio::ip::address_v6(ip.octets());
}

Error read_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return Error::io(IoErrorKind::UnexpectedEof, "client closed the connection mid-message");
    return error_from_asio(ec);
}

// One datagram received into `buffer`, the sender written to `sender`.
// `whole` is false when the datagram was longer than the buffer: the kernel
// hands over only what fits and says it cut the rest, and such a datagram
// must be dropped, never forwarded cut. Waits for one if none is there.
struct Received {
    std::size_t size = 0;
    bool whole = true;
};

asio::awaitable<Result<Received>> receive_datagram(udp::socket& socket, std::span<std::uint8_t> buffer,
                                                   udp::endpoint& sender) {
    for (;;) {
        iovec piece{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = sender.data();
        message.msg_namelen = static_cast<socklen_t>(sender.capacity());
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
        if (n >= 0) {
            sender.resize(message.msg_namelen);
            co_return Received{static_cast<std::size_t>(n), (message.msg_flags & MSG_TRUNC) == 0};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::from_errno(errno));
        if (auto [ec] = co_await socket.async_wait(udp::socket::wait_read, use_tuple); ec) {
            co_return std::unexpected(error_from_asio(ec));
        }
    }
}

asio::awaitable<Result<void>> write_all(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    if (ec) co_return std::unexpected(error_from_asio(ec).context("write SOCKS5 reply"));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> write_reply(tcp::socket& socket, ReplyCode code, const Endpoint& bound) {
    co_return co_await write_all(socket, build_reply(code, bound));
}

// Reads one message with exact reads: as many bytes as the parse asks for and
// not one more. `buffer` holds the longest message of the kind.
template <class T>
asio::awaitable<Result<std::variant<T, Malformed>>> read_message(tcp::socket& socket,
                                                                 std::span<std::uint8_t> buffer,
                                                                 Parse<T> (*parse)(std::span<const std::uint8_t>)) {
    std::size_t have = 0;
    for (;;) {
        auto parsed = parse(buffer.first(have));
        if (auto* message = std::get_if<T>(&parsed)) co_return std::move(*message);
        if (auto* malformed = std::get_if<Malformed>(&parsed)) co_return std::move(*malformed);
        const std::size_t total = std::get<NeedBytes>(parsed).total;
        if (total > buffer.size() || total <= have) {
            // The parsers never ask for more than the longest message, nor for
            // what they already have.
            co_return Malformed{std::nullopt, "SOCKS5 message longer than the protocol allows"};
        }
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer.data() + have, total - have), use_tuple);
        if (ec) co_return std::unexpected(read_error(ec));
        have = total;
    }
}

// Runs the CONNECT step under `limit`. The step runs as a task of its own on
// this strand, so that the limit holds even when the step is stuck in
// something that does not heed cancellation: on time-out the step is asked to
// stop and left behind, and a connection it produces later is dropped.
asio::awaitable<Result<std::unique_ptr<Connection>>> run_connect_step(std::shared_ptr<Handler> handler,
                                                                      ConnectRequest request,
                                                                      std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    struct Race {
        explicit Race(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        asio::cancellation_signal stop;
        std::optional<Result<std::unique_ptr<Connection>>> outcome;
    };
    auto race = std::make_shared<Race>(executor);
    race->timer.expires_after(limit);

    auto step = [](std::shared_ptr<Handler> handler, ConnectRequest request,
                   std::shared_ptr<Race> race) -> asio::awaitable<void> {
        auto connecting = handler->connect(std::move(request));
        auto outcome = co_await std::move(connecting);
        race->outcome.emplace(std::move(outcome));
        race->timer.cancel();
    };
    asio::co_spawn(executor, step(std::move(handler), std::move(request), race),
                   asio::bind_cancellation_slot(race->stop.slot(), [race](std::exception_ptr failure) {
                       if (!failure || race->outcome) return;
                       log::warn(SOCKS5_LOG_TARGET, "SOCKS5 connect step failed (error={})",
                                 exception_text(failure));
                       race->outcome.emplace(std::unexpected(Error("SOCKS5 connect step failed")));
                       race->timer.cancel();
                   }));
    // The step may have finished already; every access to the race is on this
    // strand, so nothing can slip in between this test and the wait.
    if (!race->outcome) co_await race->timer.async_wait(use_tuple);
    if (race->outcome) co_return std::move(*race->outcome);
    race->stop.emit(asio::cancellation_type::terminal);
    co_return std::unexpected(Error::io(IoErrorKind::TimedOut, std::string(CONNECT_TIMED_OUT_MESSAGE)));
}

asio::awaitable<Result<void>> serve_connect(tcp::socket client, std::shared_ptr<Handler> handler,
                                            const ServerOptions& options, Target target, tcp::endpoint peer) {
    if (const auto* name = std::get_if<std::string>(&target.host)) {
        if (!is_dialable_host(*name)) {
            Error invalid = Error::io(IoErrorKind::InvalidInput, std::string(INVALID_HOST_MESSAGE));
            if (auto sent = co_await write_reply(client, reply_code_for(invalid), unspecified_endpoint()); !sent) {
                co_return std::unexpected(std::move(sent.error()));
            }
            co_return std::unexpected(std::move(invalid));
        }
    }
    auto step = run_connect_step(std::move(handler), ConnectRequest{std::move(target), peer},
                                 options.connect_time_limit);
    auto connection = co_await std::move(step);
    if (!connection) {
        if (auto sent = co_await write_reply(client, reply_code_for(connection.error()), unspecified_endpoint());
            !sent) {
            co_return std::unexpected(std::move(sent.error()));
        }
        co_return std::unexpected(std::move(connection.error()));
    }
    Endpoint bound = (*connection)->bound_address();
    bound.ip = unmap_ipv4(bound.ip);
    if (auto sent = co_await write_reply(client, ReplyCode::Succeeded, bound); !sent) co_return sent;
    auto stream = (*connection)->serve(std::move(client));
    co_return co_await std::move(stream);
}

// One UDP association: the client's side bound where the client reached us,
// the targets' side on every interface, both relaying until the control
// connection ends or a datagram is refused.
class UdpRelay {
public:
    UdpRelay(tcp::socket& control, Handler& handler, tcp::endpoint peer, udp::socket client_side,
             udp::socket target_side, std::uint16_t client_port)
        : control_(control),
          handler_(handler),
          peer_(peer),
          client_ip_(ip_from_asio(peer.address())),
          client_side_(std::move(client_side)),
          target_side_(std::move(target_side)) {
        if (client_port != 0) client_endpoint_ = udp::endpoint(peer.address(), client_port);
    }

    asio::awaitable<Result<void>> run() {
        using namespace asio::experimental::awaitable_operators;
        auto ended = co_await (watch_control() || to_targets() || to_client());
        co_return std::visit([](auto& result) { return std::move(result); }, ended);
    }

private:
    // The association lasts as long as the control connection; bytes the
    // client sends on it mean nothing and are dropped.
    asio::awaitable<Result<void>> watch_control() {
        std::array<std::uint8_t, 512> discard{};
        for (;;) {
            auto [ec, n] = co_await control_.async_read_some(asio::buffer(discard), use_tuple);
            if (ec == asio::error::eof) co_return Result<void>{};
            if (ec) co_return std::unexpected(error_from_asio(ec).context("read SOCKS5 control connection"));
        }
    }

    // Many associations are opened and then wait long for their first
    // datagram, or never send one: the receive buffer is made only once one
    // has arrived.
    asio::awaitable<Result<void>> to_targets() {
        if (auto [ec] = co_await client_side_.async_wait(udp::socket::wait_read, use_tuple); ec) {
            co_return std::unexpected(error_from_asio(ec).context("receive from SOCKS5 UDP client"));
        }
        // The whole datagram, its header included.
        std::vector<std::uint8_t> buffer(UDP_DATAGRAM_LIMIT);
        for (;;) {
            udp::endpoint sender;
            auto received = co_await receive_datagram(client_side_, buffer, sender);
            if (!received) {
                co_return std::unexpected(std::move(received.error()).context("receive from SOCKS5 UDP client"));
            }
            if (!received->whole) continue;
            const std::size_t n = received->size;
            // Only the client may use its relay: from the control connection's
            // address, and from one port once that is known.
            if (ip_from_asio(sender.address()) != client_ip_) continue;
            if (client_endpoint_ && sender.port() != client_endpoint_->port()) continue;
            auto parsed = parse_udp_datagram(std::span<const std::uint8_t>(buffer.data(), n));
            auto* datagram = std::get_if<UdpDatagram>(&parsed);
            if (datagram == nullptr) continue;
            if (!client_endpoint_) client_endpoint_ = udp::endpoint(peer_.address(), sender.port());
            // No resolver: a datagram addressed to a name cannot be sent.
            const auto* ip = std::get_if<IpAddress>(&datagram->target.host);
            if (ip == nullptr) continue;
            const Endpoint destination{*ip, datagram->target.port};
            auto verdict =
                co_await handler_.inspect_udp(UdpInspection{UdpDirection::ToTarget, destination, datagram->payload, peer_});
            if (!verdict) co_return verdict;
            auto target = target_endpoint(destination);
            if (!target) continue;
            // A send that fails is a datagram lost, as UDP may lose any.
            co_await target_side_.async_send_to(asio::buffer(datagram->payload.data(), datagram->payload.size()),
                                                *target, use_tuple);
        }
    }

    // Waits for the first datagram from a target that can be delivered. Until
    // the client has sent its first one there is nowhere to deliver to: what
    // targets send meanwhile is dropped without a buffer of its own. Only
    // readiness is awaited, never a receive into a small buffer, which would
    // cut the first answer short if the client spoke meanwhile.
    asio::awaitable<Result<void>> wait_for_deliverable() {
        boost::system::error_code ec;
        target_side_.non_blocking(true, ec);
        while (!ec) {
            std::tie(ec) = co_await target_side_.async_wait(udp::socket::wait_read, use_tuple);
            if (ec || client_endpoint_) break;
            std::array<std::uint8_t, 1> dropped{};
            udp::endpoint sender;
            target_side_.receive_from(asio::buffer(dropped), sender, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        }
        if (ec) co_return std::unexpected(error_from_asio(ec).context("receive from SOCKS5 UDP target"));
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> to_client() {
        // As on the client's side, the buffers come with the first datagram.
        if (auto ready = co_await wait_for_deliverable(); !ready) co_return ready;
        // The payload; its header goes out in front of it from a buffer of
        // its own, so the payload is never copied.
        std::vector<std::uint8_t> buffer(UDP_DATAGRAM_LIMIT);
        std::vector<std::uint8_t> header;
        header.reserve(UDP_HEADER_MAX);
        for (;;) {
            udp::endpoint sender;
            auto received = co_await receive_datagram(target_side_, buffer, sender);
            if (!received) {
                co_return std::unexpected(std::move(received.error()).context("receive from SOCKS5 UDP target"));
            }
            if (!received->whole) continue;
            const Endpoint source{ip_from_asio(sender.address()), sender.port()};
            const std::span<const std::uint8_t> payload(buffer.data(), received->size);
            auto verdict = co_await handler_.inspect_udp(UdpInspection{UdpDirection::ToClient, source, payload, peer_});
            if (!verdict) co_return verdict;
            header.clear();
            append_udp_header(header, source);
            const std::array<asio::const_buffer, 2> datagram{asio::buffer(header), asio::buffer(payload)};
            co_await client_side_.async_send_to(datagram, *client_endpoint_, use_tuple);
        }
    }

    // `destination` as the targets' socket can reach it: an IPv4 address
    // mapped for a dual-stack socket; none for IPv6 from an IPv4-only socket.
    std::optional<udp::endpoint> target_endpoint(const Endpoint& destination) const {
        const auto address = asio_from_ip(destination.ip);
        if (target_side_.local_endpoint().address().is_v4()) {
            if (!address.is_v4()) return std::nullopt;
            return udp::endpoint(address, destination.port);
        }
        if (address.is_v4()) {
            return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()), destination.port);
        }
        return udp::endpoint(address, destination.port);
    }

    tcp::socket& control_;
    Handler& handler_;
    tcp::endpoint peer_;
    IpAddress client_ip_;
    udp::socket client_side_;
    udp::socket target_side_;
    std::optional<udp::endpoint> client_endpoint_;
};

// The targets' socket: dual-stack on every interface, or IPv4 only where the
// host has no IPv6.
Result<udp::socket> open_target_side(const asio::any_io_executor& executor) {
    boost::system::error_code ec;
    if (auto v6 = open_udp_socket(executor, udp::v6())) {
        v6->set_option(asio::ip::v6_only(false), ec);
        if (!ec) v6->bind(udp::endpoint(udp::v6(), 0), ec);
        if (!ec) return std::move(*v6);
    }
    auto v4 = open_udp_socket(executor, udp::v4());
    if (!v4) return v4;
    v4->bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) return std::unexpected(error_from_asio(ec));
    return v4;
}

asio::awaitable<Result<void>> serve_udp_associate(tcp::socket client, std::shared_ptr<Handler> handler,
                                                  const Target& target, tcp::endpoint peer) {
    auto executor = co_await asio::this_coro::executor;
    // Answers 0x01; the caller returns `error`.
    auto answer_failure = [&]() -> asio::awaitable<void> {
        co_await write_reply(client, ReplyCode::GeneralFailure, unspecified_endpoint());
    };

    // Bound where the client reached the proxy (loopback), never on every
    // interface: anyone who could reach the relay could use it otherwise.
    boost::system::error_code ec;
    const tcp::endpoint local = client.local_endpoint(ec);
    if (ec) {
        co_await answer_failure();
        co_return std::unexpected(error_from_asio(ec).context("read SOCKS5 control connection address"));
    }
    const auto local_ip = asio_from_ip(ip_from_asio(local.address()));
    auto client_side = open_udp_socket(executor, local_ip.is_v4() ? udp::v4() : udp::v6());
    if (!client_side) {
        co_await answer_failure();
        co_return std::unexpected(std::move(client_side.error()).context("open SOCKS5 UDP relay"));
    }
    client_side->bind(udp::endpoint(local_ip, 0), ec);
    if (ec) {
        co_await answer_failure();
        co_return std::unexpected(error_from_asio(ec).context("bind SOCKS5 UDP relay"));
    }
    auto target_side = open_target_side(executor);
    if (!target_side) {
        co_await answer_failure();
        co_return std::unexpected(std::move(target_side.error()).context("bind SOCKS5 UDP relay"));
    }

    const udp::endpoint relay = client_side->local_endpoint(ec);
    if (ec) {
        co_await answer_failure();
        co_return std::unexpected(error_from_asio(ec).context("read SOCKS5 UDP relay address"));
    }
    if (auto sent = co_await write_reply(client, ReplyCode::Succeeded, Endpoint{ip_from_asio(relay.address()), relay.port()});
        !sent) {
        co_return sent;
    }
    UdpRelay association(client, *handler, peer, std::move(*client_side), std::move(*target_side), target.port);
    co_return co_await association.run();
}

}  // namespace

asio::awaitable<Result<void>> serve_connection(tcp::socket client, std::shared_ptr<Handler> handler,
                                               ServerOptions options) {
    boost::system::error_code ec;
    const tcp::endpoint remote = client.remote_endpoint(ec);
    if (ec) co_return std::unexpected(error_from_asio(ec).context("read SOCKS5 client address"));
    const tcp::endpoint peer(asio_from_ip(ip_from_asio(remote.address())), remote.port());

    std::array<std::uint8_t, MAX_REQUEST_SIZE> buffer{};
    static_assert(MAX_REQUEST_SIZE >= MAX_GREETING_SIZE);

    auto greeting = co_await read_message<Greeting>(client, buffer, parse_greeting);
    if (!greeting) co_return std::unexpected(std::move(greeting.error()).context("read SOCKS5 greeting"));
    if (auto* malformed = std::get_if<Malformed>(&*greeting)) {
        co_return std::unexpected(Error::io(IoErrorKind::InvalidData, std::move(malformed->reason)));
    }
    if (!std::get<Greeting>(*greeting).offers(METHOD_NO_AUTHENTICATION)) {
        co_await write_all(client, method_selection(METHOD_NONE_ACCEPTABLE));
        co_return std::unexpected(
            Error::io(IoErrorKind::PermissionDenied, "SOCKS5 client offers no acceptable authentication method"));
    }
    if (auto sent = co_await write_all(client, method_selection(METHOD_NO_AUTHENTICATION)); !sent) co_return sent;

    auto request = co_await read_message<Request>(client, buffer, parse_request);
    if (!request) co_return std::unexpected(std::move(request.error()).context("read SOCKS5 request"));
    if (auto* malformed = std::get_if<Malformed>(&*request)) {
        if (malformed->reply) co_await write_reply(client, *malformed->reply, unspecified_endpoint());
        co_return std::unexpected(Error::io(IoErrorKind::InvalidData, std::move(malformed->reason)));
    }
    auto& parsed = std::get<Request>(*request);
    switch (parsed.command) {
        case static_cast<std::uint8_t>(Command::Connect):
        {
            auto connect = serve_connect(std::move(client), std::move(handler), options, std::move(parsed.target), peer);
            co_return co_await std::move(connect);
        }
        case static_cast<std::uint8_t>(Command::UdpAssociate):
            if (options.enable_udp) {
                auto associate = serve_udp_associate(std::move(client), std::move(handler), parsed.target, peer);
                co_return co_await std::move(associate);
            }
            break;
        default: break;
    }
    co_await write_reply(client, ReplyCode::CommandNotSupported, unspecified_endpoint());
    co_return std::unexpected(
        Error::io(IoErrorKind::Unsupported, fmt::format("unsupported SOCKS5 command {:#04x}", parsed.command)));
}

}  // namespace qv::network_proxy::socks5
