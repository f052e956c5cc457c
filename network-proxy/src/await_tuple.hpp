#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::network_proxy {

// The completion token of the proxy's coroutines: co_await hands back the
// error code with the results instead of throwing.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace qv::network_proxy
