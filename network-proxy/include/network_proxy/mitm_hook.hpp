#pragma once
// Compiled interception hooks, keyed by normalised host in the live
// configuration. A host with an entry here is always intercepted, even when
// the entry holds no hook.

#include <map>
#include <string>
#include <vector>

namespace qv::network_proxy {

// One compiled hook of a host. Matching and header actions are added with the
// interception pipeline; the host decision needs only the map's keys.
struct MitmHook {
    std::string host;
};

// Normalised host to that host's hooks, in configuration order.
using MitmHookMap = std::map<std::string, std::vector<MitmHook>, std::less<>>;

}  // namespace qv::network_proxy
