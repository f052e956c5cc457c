#pragma once
// The attribution frame: an optional binary header at the very start of a
// connection to either proxy listener that names the execution the connection
// belongs to, and the binding that turns it into the connection's state.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "network_proxy/attribution_frame.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {

// Reads the optional frame from a freshly accepted connection. No token: the
// first byte is not 0x00 and nothing was consumed. The first byte is awaited
// without time limit; the rest must arrive within `frame_timeout`; a read that
// completes as the deadline passes counts. Errors: "empty proxy connection"
// (closed before a byte), the decoder's errors, "early eof", "network proxy
// attribution frame timed out", and socket errors unchanged. Must run on the
// socket's executor (the connection's strand): the deadline's handler runs
// there too, and once the reader has returned it touches nothing.
boost::asio::awaitable<Result<std::optional<std::string>>> read_attribution_token(
    boost::asio::ip::tcp::socket& socket,
    std::chrono::steady_clock::duration frame_timeout = ATTRIBUTION_FRAME_TIMEOUT);

// Chooses the state of each accepted connection of one listener: a clone of
// the listener's state, or the clone scoped to the execution that the frame's
// token names; a connection attributed to another environment than the
// listener's is refused. Immutable; shared by every connection of a listener.
class BindConnectionAttribution {
public:
    BindConnectionAttribution(NetworkProxyState base_state, std::optional<std::string> expected_environment_id)
        : base_state_(std::move(base_state)), expected_environment_id_(std::move(expected_environment_id)) {}

    // Reads the frame and picks the state. On any error the socket is closed
    // with nothing written: "unknown network proxy attribution token" and
    // "network proxy attribution environment mismatch" are permission-denied
    // errors, frame errors are returned unchanged.
    boost::asio::awaitable<Result<NetworkProxyState>> attribute(boost::asio::ip::tcp::socket& socket) const;

    const NetworkProxyState& base_state() const { return base_state_; }
    const std::optional<std::string>& expected_environment_id() const { return expected_environment_id_; }

private:
    NetworkProxyState base_state_;
    std::optional<std::string> expected_environment_id_;
};

}  // namespace qv::network_proxy
