#include "network_proxy/connect_policy.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "outbound/connect_policy_check.hpp"
#include "strand_call.hpp"
#include "network_proxy/host_lookup.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/socket_util.hpp"
#include "upstream/pool.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Error rejected() { return Error::io(IoErrorKind::PermissionDenied, std::string(TARGET_REJECTED_MESSAGE)); }

bool is_refusal(const Error& error) {
    return error.outermost_io_kind() == IoErrorKind::PermissionDenied && error.message() == TARGET_REJECTED_MESSAGE;
}

tcp::endpoint endpoint_of(const IpAddress& ip, std::uint16_t port) {
    if (ip.is_v4()) return {asio::ip::address_v4(ip.v4_octets()), port};
    return {asio::ip::address_v6(ip.octets()), port};
}

// The guard for a non-public address: allowed, refused, or an error.
asio::awaitable<Result<bool>> allows_non_public_target(const NetworkProxyState& state, const std::string& host,
                                                       std::uint16_t port, const IpAddress& ip) {
    auto allow_local_binding = co_await state.allow_local_binding();
    if (!allow_local_binding) {
        co_return std::unexpected(std::move(allow_local_binding.error()).context("read network proxy config"));
    }
    if (*allow_local_binding) co_return true;
    if (!target_matches_non_public_addr(host, ip)) co_return false;
    // A literal target goes to the host decision in its standard spelling.
    std::string host_text = parse_ip_literal(host) ? ip.to_string() : host;
    auto verdict = co_await state.host_blocked(std::move(host_text), port);
    if (!verdict) co_return std::unexpected(std::move(verdict.error()).context("evaluate network proxy target"));
    co_return *verdict == HostVerdict::Allowed;
}

}  // namespace

asio::awaitable<Result<bool>> target_address_allowed(const NetworkProxyState& state, const std::string& host,
                                                     std::uint16_t port, const IpAddress& ip) {
    // A connection to the unspecified address reaches this host: whatever
    // name led here and whatever the configuration allows, it is no target.
    if (is_unspecified_ip(ip)) co_return false;
    // Deny entries that name an address are a promise never to dial it,
    // whatever name led here. Public addresses are decided without a reload.
    if (state.is_denied_address(ip)) co_return false;
    if (!is_non_public_ip(ip)) co_return true;
    co_return co_await allows_non_public_target(state, host, port, ip);
}

namespace {

// Checks one address and dials exactly that address.
asio::awaitable<Result<tcp::socket>> connect_checked(const NetworkProxyState& state, const std::string& host,
                                                     std::uint16_t port, IpAddress ip,
                                                     asio::any_io_executor socket_executor) {
    auto allowed = co_await target_address_allowed(state, host, port, ip);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (!*allowed) co_return std::unexpected(rejected());
    const auto protocol = ip.is_v4() ? tcp::v4() : tcp::v6();
    auto socket = co_await upstream::open_giving_up_idle([&] { return open_tcp_socket(socket_executor, protocol); });
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    auto [ec] = co_await socket->async_connect(endpoint_of(ip, port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(error_from_asio(ec));
    if (auto nodelay = set_nodelay(*socket); !nodelay) co_return std::unexpected(std::move(nodelay.error()));
    co_return std::move(*socket);
}

// One dial's attempts. Lives on a strand: every member is touched only there.
struct DialRace {
    DialRace(NetworkProxyState state, std::string host, std::uint16_t port, std::vector<IpAddress> addresses,
             asio::strand<asio::any_io_executor> strand, asio::any_io_executor socket_executor)
        : state(std::move(state)),
          host(std::move(host)),
          port(port),
          addresses(std::move(addresses)),
          strand(strand),
          socket_executor(std::move(socket_executor)),
          wake(strand) {}

    const NetworkProxyState state;
    const std::string host;
    const std::uint16_t port;
    const std::vector<IpAddress> addresses;
    asio::strand<asio::any_io_executor> strand;
    asio::any_io_executor socket_executor;
    // Cancelled by each finished attempt, so the race loop looks again.
    asio::steady_timer wake;

    std::size_t running = 0;
    bool attempt_failed = false;  // since the loop last looked
    bool done = false;
    std::optional<tcp::socket> winner;
    // The last failure of a socket itself (not a refusal of the guard): what
    // a failed name dial names as its cause (no descriptors, refused, ...).
    std::optional<Error> last_socket_error;
    // Every attempt that ended so far was refused by the guard: a name whose
    // every address is refused is a policy refusal, not a dead origin.
    bool only_refusals = true;
    // One per attempt, so the losers can be cancelled once there is a winner.
    std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;

    void finish(Result<tcp::socket> result) {
        --running;
        if (done || winner) return;  // a late connection closes here
        if (result) {
            winner.emplace(std::move(*result));
        } else {
            attempt_failed = true;
            if (result.error().os_code()) last_socket_error = result.error();
            if (!is_refusal(result.error())) only_refusals = false;
        }
        wake.cancel();
    }
};

asio::awaitable<void> run_attempt(std::shared_ptr<DialRace> race, IpAddress ip) {
    Result<tcp::socket> result = std::unexpected(Error("connection attempt did not finish"));
    try {
        result = co_await connect_checked(race->state, race->host, race->port, ip, race->socket_executor);
    } catch (const boost::system::system_error& e) {
        // Cancelled: another attempt won.
        result = std::unexpected(error_from_asio(e.code()));
    }
    race->finish(std::move(result));
}

void start_attempt(const std::shared_ptr<DialRace>& race, const IpAddress& ip) {
    auto& cancel = race->cancels.emplace_back(std::make_unique<asio::cancellation_signal>());
    ++race->running;
    auto on_exception = [race](std::exception_ptr e) {
        if (e) race->finish(std::unexpected(Error("connection attempt failed")));
    };
    asio::co_spawn(race->strand, run_attempt(race, ip),
                   asio::bind_cancellation_slot(cancel->slot(), asio::bind_executor(race->strand, on_exception)));
}

// The answer of a race; default-constructible, as a spawned coroutine's result must be.
struct DialOutcome {
    std::optional<tcp::socket> socket;
    std::optional<Error> error;
};

asio::awaitable<DialOutcome> run_race(std::shared_ptr<DialRace> race) {
    // A cancelled dial stops its attempts below and answers an error.
    co_await asio::this_coro::throw_if_cancelled(false);
    bool cancelled = false;
    std::size_t next = 0;
    const std::size_t count = race->addresses.size();
    if (count > 0) start_attempt(race, race->addresses[next++]);
    for (;;) {
        if (race->winner) break;
        if (race->running == 0 && next == count) break;
        if (next < count && (race->attempt_failed || race->running == 0)) {
            race->attempt_failed = false;
            start_attempt(race, race->addresses[next++]);
            continue;
        }
        race->attempt_failed = false;
        // Nothing is left to start: wait for the running attempts alone.
        race->wake.expires_after(next < count ? std::chrono::steady_clock::duration(HAPPY_EYEBALLS_DELAY)
                                              : std::chrono::hours(24));
        auto [ec] = co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            cancelled = true;
            break;
        }
        if (!ec && next < count && !race->winner) start_attempt(race, race->addresses[next++]);
    }
    race->done = true;
    for (auto& cancel : race->cancels) cancel->emit(asio::cancellation_type::terminal);

    DialOutcome outcome;
    if (race->winner) {
        outcome.socket.emplace(std::move(*race->winner));
    } else if (cancelled) {
        outcome.error.emplace(Error::io(IoErrorKind::ConnectionAborted, "connection attempt cancelled"));
    } else if (race->last_socket_error) {
        outcome.error.emplace(std::move(*race->last_socket_error).context(std::string(NO_ADDRESS_CONNECTED_MESSAGE)));
    } else if (count > 0 && race->only_refusals) {
        outcome.error.emplace(rejected().context(std::string(NO_ADDRESS_CONNECTED_MESSAGE)));
    } else {
        outcome.error.emplace(std::string(NO_ADDRESS_CONNECTED_MESSAGE));
    }
    co_return outcome;
}

// A dial of a single address: its check and connection, or their error. A
// cancelled dial answers as a cancelled race does.
asio::awaitable<Result<tcp::socket>> dial_one(const NetworkProxyState& state, const std::string& host,
                                              std::uint16_t port, IpAddress ip) {
    const auto cancelled = [] {
        return Error::io(IoErrorKind::ConnectionAborted, "connection attempt cancelled");
    };
    auto executor = co_await asio::this_coro::executor;
    Result<tcp::socket> result = std::unexpected(Error("connection attempt did not finish"));
    try {
        result = co_await connect_checked(state, host, port, ip, executor);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        co_return std::unexpected(cancelled());
    }
    if (!result && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(cancelled());
    }
    co_return result;
}

// Leaves the caller's chain its own setting for cancellations: each step here
// answers a cancellation that reaches it as a value ("connection attempt
// cancelled"), and after the dial the caller's next step throws or not just
// as it would after a pooled connection.
asio::awaitable<Result<tcp::socket>> dial(NetworkProxyState state, std::string host, std::uint16_t port) {
    std::vector<IpAddress> addresses;
    if (const std::optional<IpAddress> literal = host_ip_address(host)) {
        // One address has nothing to race: it is checked and dialled here,
        // on the caller's own strand, with no race state or strand of its own.
        co_return co_await dial_one(state, host, port, *literal);
    }
    if (!is_dialable_host(host)) {
        co_return std::unexpected(Error::io(IoErrorKind::InvalidInput, "invalid network target host"));
    } else {
        HostLookupOutcome outcome =
            co_await bounded_host_lookup(state.host_resolver(), host, port, CONNECT_LOOKUP_TIMEOUT);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "connection attempt cancelled"));
        }
        if (std::holds_alternative<HostLookupTimedOut>(outcome)) {
            co_return std::unexpected(
                Error::io(IoErrorKind::TimedOut, "DNS lookup timed out").context("resolve network target"));
        }
        if (auto* failed = std::get_if<HostLookupFailed>(&outcome)) {
            co_return std::unexpected(Error(std::move(failed->message)).context("resolve network target"));
        }
        addresses = happy_eyeballs_order(std::get<std::vector<IpAddress>>(outcome));
    }

    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto race = std::make_shared<DialRace>(std::move(state), std::move(host), port, std::move(addresses), strand,
                                           executor);
    DialOutcome outcome = co_await await_on(strand, run_race(race));
    if (outcome.socket) co_return std::move(*outcome.socket);
    co_return std::unexpected(std::move(*outcome.error));
}

}  // namespace

TargetCheckedTcpConnector::TargetCheckedTcpConnector(NetworkProxyState state) : state_(std::move(state)) {}

asio::awaitable<Result<tcp::socket>> TargetCheckedTcpConnector::connect(std::string host, std::uint16_t port) const {
    auto socket = co_await dial(state_, std::move(host), port);
    if (!socket) co_return std::unexpected(std::move(socket.error()).context(std::string(CONNECT_ERROR_CONTEXT)));
    co_return socket;
}

asio::awaitable<Result<tcp::socket>> TargetCheckedTcpConnector::connect_upstream_proxy(const ProxyAddress& proxy) const {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    if (const std::optional<IpAddress> literal = host_ip_address(proxy.host)) {
        endpoints.push_back(endpoint_of(*literal, proxy.port));
    } else {
        // As a target's name: on the lookup pool within the time limit, so
        // that neither a lookup that does not come back nor the threads of
        // the C library's resolver outlast the request or the proxy.
        HostLookupOutcome outcome =
            co_await bounded_host_lookup(state_.host_resolver(), proxy.host, proxy.port, CONNECT_LOOKUP_TIMEOUT);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "connection attempt cancelled"));
        }
        if (std::holds_alternative<HostLookupTimedOut>(outcome)) {
            co_return std::unexpected(
                Error::io(IoErrorKind::TimedOut, "DNS lookup timed out").context("resolve upstream proxy"));
        }
        if (auto* failed = std::get_if<HostLookupFailed>(&outcome)) {
            co_return std::unexpected(Error(std::move(failed->message)).context("resolve upstream proxy"));
        }
        for (const IpAddress& ip : std::get<std::vector<IpAddress>>(outcome)) {
            endpoints.push_back(endpoint_of(ip, proxy.port));
        }
    }
    std::optional<Error> last;
    for (const auto& endpoint : endpoints) {
        const auto protocol = endpoint.protocol();
        auto socket = co_await upstream::open_giving_up_idle([&] { return open_tcp_socket(executor, protocol); });
        if (!socket) co_return std::unexpected(std::move(socket.error()));
        auto [ec] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            last = error_from_asio(ec).context("connect to upstream proxy");
            continue;
        }
        if (auto nodelay = set_nodelay(*socket); !nodelay) co_return std::unexpected(std::move(nodelay.error()));
        co_return std::move(*socket);
    }
    if (last) co_return std::unexpected(std::move(*last));
    co_return std::unexpected(Error::io(IoErrorKind::NotFound, "upstream proxy name has no address"));
}

std::vector<IpAddress> happy_eyeballs_order(const std::vector<IpAddress>& addresses) {
    std::vector<IpAddress> unique;
    for (const auto& ip : addresses) {
        if (std::find(unique.begin(), unique.end(), ip) == unique.end()) unique.push_back(ip);
    }
    if (unique.empty()) return unique;
    std::vector<IpAddress> first;
    std::vector<IpAddress> other;
    const bool first_v4 = unique.front().is_v4();
    for (const auto& ip : unique) (ip.is_v4() == first_v4 ? first : other).push_back(ip);
    std::vector<IpAddress> out;
    out.reserve(unique.size());
    for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

}  // namespace qv::network_proxy
