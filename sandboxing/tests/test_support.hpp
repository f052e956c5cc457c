#pragma once
// Helpers shared by the builder's tests: scratch directories, a fake proxy
// handle, and the stand-in's checker run over every argument list built.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/testing/scratch_dir.hpp"
#include "sandboxing/network_proxy_handle.hpp"

#if __has_include("seatbelt_checker/seatbelt_checker.hpp")
#include "seatbelt_checker/seatbelt_checker.hpp"
#define QV_HAVE_SEATBELT_CHECKER 1
#endif

namespace qv::sandboxing::testing {

// The stand-in's verdict on a whole argument list: empty when accepted.
inline std::string checker_verdict(const std::vector<std::string>& args) {
#ifdef QV_HAVE_SEATBELT_CHECKER
    auto checked = qv::platform::check_sandbox_exec_args(args);
    if (!checked) return checked.error().full_chain();
#else
    (void)args;
#endif
    return {};
}

// A directory under /tmp removed with everything in it at the end of the test.
class ScratchDir : public qv::test_support::ScratchDir {
public:
    ScratchDir() : qv::test_support::ScratchDir("/tmp", "qv-seatbelt") {}
};

// A proxy handle with fixed answers that records what the builder asked.
class FakeProxy : public NetworkProxyHandle {
public:
    NetworkProxyRuntimeSettings settings;
    std::vector<std::string> sockets;
    NetworkProxyAddrs own_addrs{{"127.0.0.1", 3128}, std::nullopt};
    NetworkProxyAddrs env_addrs{{"127.0.0.1", 40001}, ProxySocketAddr{"127.0.0.1", 40002}};
    std::optional<Error> env_error;
    // Extra variables the prepared environment carries besides the proxy URLs.
    EnvMap extra_env;
    mutable std::vector<std::string> calls;

    NetworkProxyRuntimeSettings runtime_settings() const override {
        calls.emplace_back("runtime_settings");
        return settings;
    }
    std::vector<std::string> allow_unix_sockets() const override {
        calls.emplace_back("allow_unix_sockets");
        return sockets;
    }
    NetworkProxyAddrs listener_addrs() const override {
        calls.emplace_back("listener_addrs");
        return own_addrs;
    }
    Result<NetworkProxyAddrs> environment_proxy_addrs(std::string_view environment_id) const override {
        calls.push_back("environment_proxy_addrs " + std::string(environment_id));
        if (env_error) return std::unexpected(*env_error);
        return env_addrs;
    }
    void apply_to_env_for_addrs(EnvMap& env, const NetworkProxyAddrs& addrs) const override {
        calls.emplace_back("apply_to_env_for_addrs");
        env["HTTP_PROXY"] = "http://" + addrs.http.to_string();
        env["HTTPS_PROXY"] = "http://" + addrs.http.to_string();
        if (addrs.socks) env["ALL_PROXY"] = "socks5h://" + addrs.socks->to_string();
        for (const auto& [name, value] : extra_env) env[name] = value;
    }
};

}  // namespace qv::sandboxing::testing
