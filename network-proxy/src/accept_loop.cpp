#include "accept_loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "exception_text.hpp"
#include "network_proxy/mitm.hpp"
#include "network_proxy/proxy_runtime.hpp"
#include "network_proxy/socket_util.hpp"
#include "quiet_trim.hpp"
#include "upstream/pool.hpp"
#include "wait_memory.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};
constexpr std::chrono::milliseconds ACCEPT_SHORTAGE_SLEEP{20};

bool concerns_one_connection(const Error& error) {
    const auto code = error.os_code();
    return code && (*code == ECONNREFUSED || *code == ECONNRESET || *code == ECONNABORTED || *code == EPROTO ||
                    *code == EPERM || *code == EINTR);
}

// One connection live for the quiet trim: counted in when made, and out once,
// by whichever of its moves is destroyed last. Made before the hand-over to
// the connection's worker and carried into the connection's frame, so that a
// connection is counted out whether its hand-over, the making of its work or
// its task fails, or its work ends, or its frames are destroyed by an
// exception out of an operation without completing.
class LiveConnection {
public:
    explicit LiveConnection(std::shared_ptr<QuietTrim> quiet) : quiet_(std::move(quiet)) { quiet_->opened(); }
    LiveConnection(LiveConnection&&) noexcept = default;
    LiveConnection& operator=(LiveConnection&&) = delete;
    ~LiveConnection() {
        if (quiet_) quiet_->closed();
    }

private:
    std::shared_ptr<QuietTrim> quiet_;  // null once moved from
};

// One connection's work, live for the quiet trim for as long as its frame
// exists.
asio::awaitable<void> counted_connection([[maybe_unused]] LiveConnection live, asio::awaitable<void> work) {
    co_await std::move(work);
}

// An ERROR line about the listener, dropped when there is no memory to
// write it: the listener goes on all the same.
template <class... Args>
void log_quietly(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        log::error(target, format, std::forward<Args>(args)...);
    } catch (...) {
    }
}

// The line of the exception being handled, whose text may need memory too.
void log_exception_quietly(std::string_view target, std::string_view label) noexcept {
    try {
        log_quietly(target, "{} accept failed: {}", label, exception_text(std::current_exception()));
    } catch (...) {
    }
}

}  // namespace

Result<tcp::acceptor> adopt_listener_fd(const asio::any_io_executor& executor, int listener_fd) {
    auto fail_with = [listener_fd](Error error) {
        ::close(listener_fd);
        return std::unexpected(std::move(error));
    };
    const int flags = ::fcntl(listener_fd, F_GETFL);
    if (flags < 0 || ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_with(Error::from_errno(errno));
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        return fail_with(Error::from_errno(errno));
    }
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    listener.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
    if (ec) return fail_with(error_from_asio(ec));
    return listener;
}

asio::awaitable<void> run_accept_loop(tcp::acceptor& listener, std::string_view log_target, std::string_view label,
                                      ConnectionService service, std::shared_ptr<QuietTrim> counted) {
    auto executor = co_await asio::this_coro::executor;
    const auto quiet = counted ? std::move(counted) : QuietTrim::make(executor);
    // The log target and the listener's label, shared by every connection.
    const auto names = std::make_shared<const std::pair<std::string, std::string>>(log_target, label);
    // Read once: every accepted socket is of the listener's protocol.
    boost::system::error_code ec;
    const auto protocol = listener.local_endpoint(ec).protocol();
    if (ec) {
        log::error(log_target, "{} accept failed: {}", label, error_from_asio(ec));
        co_return;
    }
    WaitMemory wait_memory;
    const auto waiting = [&wait_memory] {
        return asio::bind_allocator(WaitAllocator<void>(wait_memory), asio::as_tuple(asio::use_awaitable));
    };
    // The strand of the next connection, made before it is accepted (its
    // socket is made on it) and kept while none comes.
    asio::any_io_executor strand;
    for (;;) {
        // What the listener does here may meet a shortage of memory (for the
        // connection's strand, the registration of its socket, the hand-over
        // to its worker): the connection at hand is then lost, closed by its
        // socket's destruction, and the listener pauses as after any accept
        // error that does not concern one connection.
        bool pause = false;
        bool wait = false;
        try {
            // The connection's strand is on the worker that is to serve it.
            // Over a worker's own executor type rather than a type-erased one,
            // the strand is small enough for every type-erased copy made of it
            // (one per handler the connection runs) to be stored in place
            // instead of on the heap.
            if (!strand) {
                const auto worker = ProxyRuntime::connection_executor(executor);
                if (const auto* io = worker.target<asio::io_context::executor_type>()) {
                    strand = asio::make_strand(*io);
                } else {
                    strand = asio::make_strand(worker);
                }
            }
            auto socket = try_accept_tcp(listener, protocol, strand);
            if (!socket) {
                if (concerns_one_connection(socket.error())) {
                    log::warn(log_target, "{} accept failed: {}", label, socket.error());
                    continue;
                }
                if (upstream::is_descriptor_shortage(socket.error())) {
                    // Idle upstream connections give way to a client that came.
                    if (co_await upstream::give_up_idle_connections()) continue;
                }
                log::error(log_target, "{} accept failed: {}", label, socket.error());
                pause = true;
            } else if (!*socket) {
                wait = true;
            } else {
                // Written out only for the line of a connection that fails.
                boost::system::error_code peer_ec;
                std::optional<tcp::endpoint> peer;
                if (auto endpoint = (*socket)->remote_endpoint(peer_ec); !peer_ec) peer = endpoint;
                // The connection's frames are made on its own worker, not here:
                // the listener's thread keeps only what lives as long as the
                // runtime (the record the runtime keeps of each socket it has
                // registered), packed together instead of pinning, one per
                // connection, the pages that a burst of connections' frames held
                // once they are freed.
                const auto connection_strand = std::exchange(strand, asio::any_io_executor());
                // Live from here: the guard goes with the hand-over, and a
                // failure anywhere on the way counts the connection out again.
                auto serve = [strand = connection_strand, live = LiveConnection(quiet), service, names,
                              socket = std::move(**socket), peer]() mutable {
                    asio::co_spawn(
                        strand, counted_connection(std::move(live), service(std::move(socket))),
                        [names = std::move(names), peer](const std::exception_ptr& failure) {
                            // Whatever the connection's work threw ends that
                            // connection only: its frames are gone, and with
                            // them its sockets.
                            if (failure) {
                                log::warn(names->first, "{} connection failed (client={}, error={})", names->second,
                                          peer ? socket_address_text(*peer) : std::string(),
                                          exception_text(failure));
                            }
                        });
                };
                asio::post(connection_strand, std::move(serve));
            }
        } catch (...) {
            pause = true;
            log_exception_quietly(log_target, label);
        }
        // Starting a wait makes a frame for it (outside the memory kept for
        // the wait's operation), which may fail for want of memory as well:
        // caught here, or it would end the loop for good. A wait for a
        // connection that cannot start is followed by the pause; a pause that
        // cannot start, by a short sleep and the next round.
        if (wait) {
            try {
                auto [ec] = co_await listener.async_wait(asio::socket_base::wait_read, waiting());
                if (ec) {
                    pause = true;
                    log_quietly(log_target, "{} accept failed: {}", label, error_from_asio(ec));
                }
            } catch (...) {
                pause = true;
                log_exception_quietly(log_target, label);
            }
        }
        if (pause) {
            try {
                asio::steady_timer timer(executor, ACCEPT_ERROR_PAUSE);
                co_await timer.async_wait(waiting());
            } catch (...) {
                log_exception_quietly(log_target, label);
                // Not even a timer: the thread sleeps a little rather than
                // spin on accepts that fail for as long as memory is short.
                std::this_thread::sleep_for(ACCEPT_SHORTAGE_SLEEP);
            }
        }
    }
}

}  // namespace qv::network_proxy
