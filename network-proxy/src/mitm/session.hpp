#pragma once
// The interception session that both front doors run on a client stream:
// a TLS test that loses no byte (`peek_tls_prefix`), and the session itself
// (`mitm_stream`): TLS terminated with a leaf issued for the tunnel's target,
// HTTP/1.1 or HTTP/2 served inside, every request through the interception
// pipeline.
//
// Both take the client connection as a `ClientStream`: the accepted socket
// plus the bytes already read from it that must reach whoever reads next
// (what the HTTP layer read past a CONNECT head, or the peeked prefix).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/error.hpp"
#include "network_proxy/certs.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy::mitm {

// The TLS peek's time limit on its first read.
inline constexpr std::chrono::milliseconds TLS_PEEK_FIRST_READ_LIMIT{250};

// A client connection with bytes to replay before the socket is read again.
// Reads serve the replay bytes first (the peeked prefix, then the bytes the
// caller handed over); writes and shutdown go straight to the socket. Usable
// wherever Asio wants an AsyncReadStream/AsyncWriteStream (under ssl::stream,
// beast::http, async_read/async_write). An expiry set with expires_after
// closes the socket when it passes, ending every pending operation; none is
// set unless asked for.
class ClientStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = boost::asio::ip::tcp::socket;

    explicit ClientStream(boost::asio::ip::tcp::socket socket, std::string replay = {});

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return stream_.socket(); }
    lowest_layer_type& lowest_layer() noexcept { return stream_.socket(); }
    // The bytes still to be replayed.
    std::size_t replay_size() const noexcept;
    // True when a read may go straight to the socket, past this stream's own
    // read (and its timeout): nothing is left to replay and the peek did not
    // see the end of stream. For a stream that has no expiry set.
    bool reads_from_socket() const noexcept { return replay_size() == 0 && !peer_closed_; }

    void expires_after(std::chrono::steady_clock::duration limit) { stream_.expires_after(limit); }
    void expires_never() { stream_.expires_never(); }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token);
    template <typename ConstBufferSequence, typename WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return stream_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    // Copies replay bytes into `buffers`; 0 when none are left.
    template <typename MutableBufferSequence>
    std::size_t take_replay(const MutableBufferSequence& buffers);

    // The peek's first read, raced against `other` (a deferred operation):
    // when `other` ends first the read is abandoned with nothing taken. Then
    // finish_tls_peek.
    template <typename OtherOperation>
    static boost::asio::awaitable<Result<std::pair<ClientStream, bool>>> peek_racing(ClientStream stream,
                                                                                   OtherOperation other);
    // The peek after its first read has left `n` bytes at the front of the
    // buffer: the test goes on without a time limit.
    static boost::asio::awaitable<Result<std::pair<ClientStream, bool>>> finish_tls_peek(ClientStream stream,
                                                                                       std::size_t n);

    friend boost::asio::awaitable<Result<std::pair<ClientStream, bool>>> peek_tls_prefix(ClientStream stream);
    friend boost::asio::awaitable<Result<std::pair<ClientStream, bool>>> peek_tls_prefix_or_target(
        ClientStream stream, boost::asio::ip::tcp::socket& target);
    friend boost::asio::awaitable<boost::system::error_code> wait_for_first_bytes(ClientStream& stream);
    boost::beast::tcp_stream stream_;
    std::array<std::uint8_t, 5> peeked_{};  // the TLS peek's fixed buffer
    std::uint8_t peeked_at_ = 5;            // peeked_[peeked_at_..5) still to replay
    std::string replay_;                    // bytes handed over by the caller, replayed after the peeked ones
    std::size_t replay_at_ = 0;
    bool peer_closed_ = false;  // the peek read the end of stream
};

// Tests the first bytes of `stream` for a TLS record: at most 5 bytes read,
// only the first read bounded by TLS_PEEK_FIRST_READ_LIMIT. The stream comes
// back with every byte read still to be replayed, with `true` for TLS.
// A read error fails with "read TLS prefix" over the I/O error.
boost::asio::awaitable<Result<std::pair<ClientStream, bool>>> peek_tls_prefix(ClientStream stream);

// True for a stream that a peek judged not TLS because nothing came within
// the first read's limit: no byte read, no end of stream seen.
inline bool client_was_silent(const ClientStream& peeked) noexcept { return peeked.reads_from_socket(); }

// The TLS test for a client that was silent through the peek's first read,
// once its target has been dialled: whichever side speaks first decides.
// The client first: its bytes are tested as peek_tls_prefix tests them (with
// no time limit), so a hello that comes late is still found. The target first
// (bytes, its end of stream or an error on its socket): not TLS, nothing read
// from the client, and what the target sent is still in its socket. A client
// read error fails with "read TLS prefix" over the I/O error.
boost::asio::awaitable<Result<std::pair<ClientStream, bool>>> peek_tls_prefix_or_target(
    ClientStream stream, boost::asio::ip::tcp::socket& target);

// Waits until the client has sent something: at once when bytes are left to
// replay, else one read of at most 5 bytes into the peek buffer, which
// replays them. The end of stream that the peek saw, or that this read meets,
// comes back as eof; the stream's expiry applies.
boost::asio::awaitable<boost::system::error_code> wait_for_first_bytes(ClientStream& stream);

// Whether the first `n` bytes of `prefix` (1 to 5) can begin a TLS record:
// a handshake record (0x16) of major version 3, minor version below 5. The
// record length (bytes 3 and 4) is not looked at.
bool could_begin_tls_record(const std::uint8_t* prefix, std::size_t n);

template <typename MutableBufferSequence>
std::size_t ClientStream::take_replay(const MutableBufferSequence& buffers) {
    namespace asio = boost::asio;
    // The peeked bytes were taken from the front of everything else, so
    // they go first.
    if (peeked_at_ < peeked_.size()) {
        const std::size_t taken =
            asio::buffer_copy(buffers, asio::buffer(peeked_.data() + peeked_at_, peeked_.size() - peeked_at_));
        peeked_at_ = static_cast<std::uint8_t>(peeked_at_ + taken);
        return taken;
    }
    if (replay_at_ < replay_.size()) {
        const std::size_t taken =
            asio::buffer_copy(buffers, asio::buffer(replay_.data() + replay_at_, replay_.size() - replay_at_));
        replay_at_ += taken;
        if (replay_at_ == replay_.size()) {
            replay_.clear();
            replay_.shrink_to_fit();
            replay_at_ = 0;
        }
        return taken;
    }
    return 0;
}

template <typename MutableBufferSequence, typename ReadToken>
auto ClientStream::async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
            // A read with bytes still to replay completes from them alone, so
            // their order is kept; it completes through the handler's own
            // executor, never inline.
            if (asio::buffer_size(buffers) != 0 && replay_size() != 0) {
                const std::size_t n = take_replay(buffers);
                asio::post(stream_.get_executor(), asio::append(std::move(handler), boost::system::error_code{}, n));
                return;
            }
            // The end of stream that the peek saw is answered again, not
            // awaited: the socket would never report it a second time.
            if (peer_closed_) {
                asio::post(stream_.get_executor(),
                           asio::append(std::move(handler), boost::system::error_code(asio::error::eof), std::size_t{0}));
                return;
            }
            stream_.async_read_some(buffers, std::move(handler));
        },
        token, buffers);
}

// What a session reads from its road (the connection's entries). The checks
// run in the order MITM state, state, target.
struct SessionTarget {
    std::string host;  // as the client sent it; an IPv6 address without brackets
    std::uint16_t port = 0;
};
struct SessionInputs {
    std::shared_ptr<const MitmState> mitm_state;  // absent: "missing MITM state"
    std::optional<NetworkProxyState> state;       // absent: "missing app state"
    std::optional<SessionTarget> target;          // absent: "missing proxy target"
    std::optional<NetworkMode> mode;              // absent: Full
    std::optional<boost::asio::ip::tcp::endpoint> client;  // the client's address, for records
};

// Runs one interception session on `stream` to its end: success when the
// decrypted connection ended normally; the CA's error unchanged when the
// leaf cannot be issued; "MITM serve error: {}" when the handshake or the
// serving fails. Must run on the connection's strand.
boost::asio::awaitable<Result<void>> mitm_stream(ClientStream stream, SessionInputs inputs);

}  // namespace qv::network_proxy::mitm
