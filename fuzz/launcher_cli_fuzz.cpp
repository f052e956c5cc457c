// The launcher's command-line parser on any argument list (the input split at
// NUL bytes). A --sandbox-policy-file value only ever names a file in a
// private directory, which holds one readable policy named "policy.json", so
// no input can make the parser read a device or a real file. Checked: a parsed
// command line has a command, unique --set keys that are names,
// and a time limit whose decimal text reads back to it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "qv_sandbox_exec/cli.hpp"

namespace {

std::string& policy_dir() {
    static std::string dir;
    return dir;
}

void remove_policy_dir() {
    std::error_code ignored;
    if (!policy_dir().empty()) std::filesystem::remove_all(policy_dir(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/qv-cli-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) qv::fuzz::property_failed("cannot make the policy directory");
    policy_dir() = dir;
    std::atexit(remove_policy_dir);
    std::ofstream(policy_dir() + "/policy.json") << R"({"type":"workspace-write","writable_roots":["/tmp"]})";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = qv::fuzz::split_at_nul(qv::fuzz::as_text(data, size));
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--sandbox-policy-file") continue;
        std::string name = args[i + 1];
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        args[i + 1] = policy_dir() + "/" + name;
    }

    std::vector<const char*> argv{"qv-sandbox-exec"};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    (void)qv::launcher::collect_arguments(static_cast<int>(argv.size()), argv.data());

    for (const auto& arg : args) {
        if (auto value = qv::launcher::parse_timeout_ms(arg)) {
            const auto again = qv::launcher::parse_timeout_ms(fmt::format("{}", *value));
            qv::fuzz::check(again && *again == *value, "time limit reads back", arg);
        }
    }

    const auto parsed = qv::launcher::parse_cli(args);
    if (!parsed) {
        qv::fuzz::check(!parsed.error().empty(), "refusal has a text");
        return 0;
    }
    qv::fuzz::check(!parsed->command.empty(), "command present");
    std::set<std::string> keys;
    for (const auto& [key, value] : parsed->options.env_overrides) {
        qv::fuzz::check(!key.empty() && key.find('=') == std::string::npos, "--set key is a name", key);
        qv::fuzz::check(keys.insert(key).second, "--set keys unique", key);
    }
    return 0;
}
