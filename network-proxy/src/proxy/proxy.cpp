#include "network_proxy/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "network_proxy/http_proxy.hpp"
#include "network_proxy/proxy_runtime.hpp"
#include "network_proxy/socket_util.hpp"
#include "network_proxy/socks5.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// As deep as the system allows (net.core.somaxconn caps it). A burst of
// connections that overflows the accept queue is answered with SYN cookies,
// and a cookie connection whose handshake ACK was dropped starts at the first
// segment that gets through: the bytes the client sent before it are lost,
// and a request arrives without its first bytes.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// One cache entry: the listeners of an environment and the marks of their
// tasks. Dropping it leaves the tasks running.
struct EnvironmentProxy {
    ProxySocketAddr http_addr;
    ProxySocketAddr socks_addr;
    ProxyRuntime::TaskMark http_task;
    std::optional<ProxyRuntime::TaskMark> socks_task;

    // A listener whose task ended (its runtime shut down, or its start-up
    // failed) accepts nothing, so its addresses must not be handed out.
    bool ended() const { return http_task.ended() || (socks_task && socks_task->ended()); }
};

Result<int> bind_loopback_ephemeral_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::from_errno(errno).context("bind loopback ephemeral port"));
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(fd, LISTEN_BACKLOG) < 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(Error::from_errno(code).context("bind loopback ephemeral port"));
    }
    return fd;
}

Result<ProxySocketAddr> local_addr(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0 || address.sin_family != AF_INET) {
        return std::unexpected(Error::from_errno(errno));
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return ProxySocketAddr{text, ntohs(address.sin_port)};
}

// Registers a reserved listener with the runtime. The descriptor is taken
// (set to -1) only on success, so a failure leaves it to its owner.
Result<tcp::acceptor> adopt_listener(const asio::any_io_executor& executor, int& fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(Error::from_errno(errno));
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) return std::unexpected(error_from_asio(ec));
    fd = -1;
    return acceptor;
}

// The frame holds `end_mark`, so the task's mark ends with the frame, however
// it goes. The listener's own result is not read: it fails only at start-up,
// and a failed start shows as an ended mark.
asio::awaitable<void> listener_task(std::shared_ptr<void> end_mark, asio::awaitable<Result<void>> listener) {
    (void)end_mark;
    (void)co_await std::move(listener);
}

}  // namespace

struct NetworkProxy::Settings {
    mutable std::shared_mutex mutex;
    NetworkProxyRuntimeSettings value;
};

struct NetworkProxy::EnvironmentCache {
    std::mutex mutex;
    std::unordered_map<std::string, EnvironmentProxy> entries;
};

ReservedListeners::ReservedListeners(ReservedListeners&& other) noexcept
    : http_fd(other.http_fd), socks_fd(other.socks_fd) {
    other.http_fd = -1;
    other.socks_fd = -1;
}

ReservedListeners::~ReservedListeners() {
    if (http_fd >= 0) ::close(http_fd);
    if (socks_fd >= 0) ::close(socks_fd);
}

Result<ReservedListeners> reserve_loopback_ephemeral_listeners(bool socks_enabled) {
    ReservedListeners reserved;
    auto http = bind_loopback_ephemeral_port();
    if (!http) return std::unexpected(std::move(http.error()).context("reserve HTTP proxy listener"));
    reserved.http_fd = *http;
    if (socks_enabled) {
        auto socks = bind_loopback_ephemeral_port();
        if (!socks) return std::unexpected(std::move(socks.error()).context("reserve SOCKS5 proxy listener"));
        reserved.socks_fd = *socks;
    }
    return reserved;
}

NetworkProxy::NetworkProxy(NetworkProxyParts parts)
    : http_addr_(std::move(parts.http_addr)),
      socks_addr_(std::move(parts.socks_addr)),
      state_(std::move(parts.state)),
      runtime_settings_(std::make_shared<Settings>()),
      environment_proxies_(std::make_shared<EnvironmentCache>()),
      policy_decider_(std::move(parts.policy_decider)),
      socks_enabled_(parts.socks_enabled),
      enable_socks5_udp_(parts.enable_socks5_udp) {
    runtime_settings_->value = std::move(parts.runtime_settings);
    if (parts.execution_scope) {
        execution_scope_ = std::make_shared<const ExecutionScope>(std::move(*parts.execution_scope));
    }
}

NetworkProxyRuntimeSettings NetworkProxy::full_runtime_settings() const {
    std::shared_lock lock(runtime_settings_->mutex);
    return runtime_settings_->value;
}

void NetworkProxy::set_runtime_settings(NetworkProxyRuntimeSettings settings) const {
    std::unique_lock lock(runtime_settings_->mutex);
    runtime_settings_->value = std::move(settings);
}

sandboxing::NetworkProxyRuntimeSettings NetworkProxy::runtime_settings() const {
    const auto settings = full_runtime_settings();
    return {settings.allow_local_binding, settings.allow_all_unix_sockets};
}

std::vector<std::string> NetworkProxy::allow_unix_sockets() const {
    return *full_runtime_settings().allow_unix_sockets;
}

NetworkProxyAddrs NetworkProxy::listener_addrs() const { return {http_addr_, socks_addr_}; }

Result<NetworkProxyAddrs> NetworkProxy::environment_proxy_addrs(std::string_view environment_id) const {
    if (execution_scope_ && execution_scope_->environment_id != environment_id) {
        return fail("execution-scoped network proxy belongs to environment `{}`, not `{}`",
                    execution_scope_->environment_id, environment_id);
    }
    // Held across the whole start, so concurrent callers for one environment
    // get one pair of listeners.
    std::lock_guard lock(environment_proxies_->mutex);
    const std::string id(environment_id);
    if (auto it = environment_proxies_->entries.find(id); it != environment_proxies_->entries.end()) {
        if (!it->second.ended()) return NetworkProxyAddrs{it->second.http_addr, it->second.socks_addr};
        // The listeners are gone with their runtime: start them again below
        // and replace the entry, rather than hand out ports nobody serves.
    }

    auto runtime = ProxyRuntime::current();
    if (!runtime) {
        return std::unexpected(std::move(runtime.error())
                                   .context(fmt::format("failed to create network proxy for environment `{}`", id)));
    }
    auto reserved = reserve_loopback_ephemeral_listeners(socks_enabled_);
    if (!reserved) {
        return std::unexpected(std::move(reserved.error())
                                   .context(fmt::format("failed to reserve network proxy for environment `{}`", id)));
    }
    auto http_addr = local_addr(reserved->http_fd);
    if (!http_addr) {
        return std::unexpected(std::move(http_addr.error())
                                   .context("failed to read reserved HTTP proxy address")
                                   .context(fmt::format("failed to read HTTP proxy address for environment `{}`", id)));
    }
    ProxySocketAddr socks_addr = socks_addr_;
    if (socks_enabled_) {
        auto read = local_addr(reserved->socks_fd);
        if (!read) {
            return std::unexpected(
                std::move(read.error())
                    .context("failed to read reserved SOCKS5 proxy address")
                    .context(fmt::format("failed to read SOCKS proxy address for environment `{}`", id)));
        }
        socks_addr = std::move(*read);
    }

    // Both listeners are registered with the runtime before anything is
    // spawned or cached: a listener that cannot be registered fails the call
    // instead of leaving an entry whose ports nothing accepts on.
    EnvironmentProxy entry{*http_addr, socks_addr, {}, std::nullopt};
    auto started = runtime->with_executor([&](const asio::any_io_executor& executor) -> Result<void> {
        auto http_listener = adopt_listener(executor, reserved->http_fd);
        if (!http_listener) return std::unexpected(std::move(http_listener.error()).context("register HTTP proxy listener"));
        std::optional<tcp::acceptor> socks_listener;
        if (socks_enabled_) {
            auto adopted = adopt_listener(executor, reserved->socks_fd);
            if (!adopted) return std::unexpected(std::move(adopted.error()).context("register SOCKS5 proxy listener"));
            socks_listener.emplace(std::move(*adopted));
        }
        auto [http_mark, http_end] = ProxyRuntime::task_guard(*runtime);
        entry.http_task = http_mark;
        asio::co_spawn(executor,
                       listener_task(std::move(http_end),
                                     run_http_proxy_with_listener(state_, std::move(*http_listener), policy_decider_,
                                                                  std::optional<std::string>(id))),
                       asio::detached);
        if (socks_listener) {
            auto [socks_mark, socks_end] = ProxyRuntime::task_guard(*runtime);
            entry.socks_task = socks_mark;
            asio::co_spawn(executor,
                           listener_task(std::move(socks_end),
                                         run_socks5_with_listener(state_, std::move(*socks_listener), policy_decider_,
                                                                  std::optional<std::string>(id), enable_socks5_udp_)),
                           asio::detached);
        }
        return {};
    });
    if (!started) {
        return std::unexpected(std::move(started.error())
                                   .context(fmt::format("failed to start network proxy for environment `{}`", id)));
    }
    NetworkProxyAddrs addrs{entry.http_addr, entry.socks_addr};
    environment_proxies_->entries.insert_or_assign(id, std::move(entry));
    return addrs;
}

}  // namespace qv::network_proxy
