/*
 * Builds the SandboxExecPlan that the launcher runs or prints. build_sandbox_exec_plan_with_env
 * canonicalizes the workspace root and installs a caching PlanFileSystem for the rest of the
 * build. choose_policy then picks the file-system policy and network setting,
 * sandboxing::create_seatbelt_command_args renders the sandbox-exec arguments, and the parent
 * environment is filtered last. Without a sandbox policy, the policy is workspace-write over the
 * canonical root alone and the CLI network flag decides network access; with one, the policy's
 * variant decides both.
 */
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "qv_sandbox_exec/plan_builder.hpp"
#include "sandboxing/seatbelt.hpp"

extern char** environ;

namespace qv::launcher {
namespace {

struct PolicyChoice {
    protocol::FileSystemSandboxPolicy policy;
    bool network_enabled = false;
    // Cleared for DangerFullAccess and ExternalSandbox; while set, BROWSER_PROCESS_EXEC_DENY_RULES
    // is appended to the profile.
    bool browser_denials = true;
};

// The file system the policy sees while one plan is built: each path is
// examined once, although building the policy and rendering the profile both
// ask about the same sub-paths of every root. Gitdir pointer files are read
// as they are; the few there are do not repeat enough to matter.
class PlanFileSystem final : public protocol::permissions_fs::FileSystem {
public:
    using FileType = protocol::permissions_fs::FileType;

    explicit PlanFileSystem(const protocol::permissions_fs::FileSystem& inner) : inner_(inner) {}

    // Failed lookups are cached too, as an empty optional, so a missing path is asked about only
    // once.
    std::optional<FileType> lstat(const std::string& path) const override {
        return remember(lstat_, path, [&] { return inner_.lstat(path); });
    }
    std::optional<FileType> stat(const std::string& path) const override {
        return remember(stat_, path, [&] { return inner_.stat(path); });
    }
    std::optional<std::string> realpath(const std::string& path) const override {
        return remember(realpath_, path, [&] { return inner_.realpath(path); });
    }
    Result<std::string> read_file(const std::string& path) const override { return inner_.read_file(path); }

private:
    template <class Answer, class Ask>
    static Answer remember(std::unordered_map<std::string, Answer>& answers, const std::string& path, Ask ask) {
        // The answer is returned by value, so the caller's copy stays valid when later insertions
        // rehash the map.
        if (auto it = answers.find(path); it != answers.end()) return it->second;
        return answers.emplace(path, ask()).first->second;
    }

    const protocol::permissions_fs::FileSystem& inner_;
    // mutable because the overridden methods are const while the caches fill on each first lookup.
    mutable std::unordered_map<std::string, std::optional<FileType>> lstat_;
    mutable std::unordered_map<std::string, std::optional<FileType>> stat_;
    mutable std::unordered_map<std::string, std::optional<std::string>> realpath_;
};

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

std::expected<PolicyChoice, std::string> choose_policy(const CliOptions& options, std::string_view canonical_root) {
    if (!options.sandbox_policy) {
        auto policy = build_file_system_policy(canonical_root);
        if (!policy) return std::unexpected(std::move(policy).error());
        // Without a policy, the CLI's network option decides network access and browser denials
        // stay on.
        return PolicyChoice{std::move(*policy), options.network, true};
    }
    const protocol::SandboxPolicy& sandbox_policy = *options.sandbox_policy;
    PolicyChoice choice{protocol::FileSystemSandboxPolicy::from(sandbox_policy), false, true};
    std::visit(Overloaded{
                   [&](const protocol::SandboxPolicy::DangerFullAccess&) {
                       choice.network_enabled = true;
                       choice.browser_denials = false;
                   },
                   [&](const protocol::SandboxPolicy::ReadOnly& p) { choice.network_enabled = p.network_access; },
                   [&](const protocol::SandboxPolicy::WorkspaceWrite& p) {
                       choice.network_enabled = p.network_access;
                   },
                   [&](const protocol::SandboxPolicy::ExternalSandbox& p) {
                       // Here network_access is an enum, unlike the boolean in ReadOnly and
                       // WorkspaceWrite, so only Enabled turns network on.
                       choice.network_enabled = p.network_access == protocol::NetworkAccess::Enabled;
                       choice.browser_denials = false;
                   },
               },
               sandbox_policy.variant);
    return choice;
}

}  // namespace

std::expected<std::string, std::string> canonical_workspace_root(std::string_view workspace_root) {
    const std::string owned(workspace_root);
    int error = EINVAL;
    // A path with an embedded NUL is refused with EINVAL without calling realpath, whose C string
    // would end at the NUL and resolve a different path.
    if (owned.find('\0') == std::string::npos) {
        // realpath with a null buffer allocates the result, which is released through std::free on
        // every path.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
        if (resolved) return std::string(resolved.get());
        error = errno;
    }
    return std::unexpected(
        fmt::format("workspace root {} is not accessible: {}", utf8::to_lossy(workspace_root), os_error_text(error)));
}

std::expected<protocol::FileSystemSandboxPolicy, std::string> build_file_system_policy(
    std::string_view canonical_root) {
    Result<AbsolutePathBuf> root = AbsolutePathBuf::from_absolute_path(canonical_root);
    if (!root) {
        return std::unexpected(fmt::format("workspace root {} is not absolute: {}", utf8::to_lossy(canonical_root),
                                           root.error().message()));
    }
    return protocol::FileSystemSandboxPolicy::workspace_write({std::move(*root)}, false, false);
}

// DYLD_ names are refused before the allow-list. The names kept are PATH, HOME, LANG, SHELL,
// TMPDIR and every name beginning LC_, such as LC_ALL.
bool parent_env_key_is_preserved(std::string_view name) {
    if (name.starts_with("DYLD_")) return false;
    return name == "PATH" || name == "HOME" || name == "LANG" || name == "SHELL" || name == "TMPDIR" ||
           name.starts_with("LC_");
}

// The first pair of a name wins; later pairs with the same name are dropped.
void push_unique(EnvList& env, std::pair<std::string, std::string> pair) {
    for (const auto& [name, value] : env) {
        if (name == pair.first) return;
    }
    env.push_back(std::move(pair));
}

EnvList filtered_environment_from(const std::vector<std::string>& parent_environment, const EnvList& env_overrides) {
    EnvList env;
    for (const std::string& entry : parent_environment) {
        // A name may begin with "=", so the separator is looked for after it.
        const auto equals = entry.empty() ? std::string::npos : entry.find('=', 1);
        // Empty entries and entries with no '=' after the first character are skipped; "=X=1"
        // keeps name "=X" and value "1".
        if (equals == std::string::npos) continue;
        std::string_view name(entry.data(), equals);
        std::string_view value = std::string_view(entry).substr(equals + 1);
        // Pairs whose name or value is not UTF-8 are dropped rather than converted.
        if (!utf8::is_valid(name) || !utf8::is_valid(value)) continue;
        if (!parent_env_key_is_preserved(name)) continue;
        push_unique(env, {std::string(name), std::string(value)});
    }
    // Overrides run after the parent entries, so they replace them, and a replaced name moves to
    // the end. DYLD_ names stay out even when set explicitly.
    for (const auto& [name, value] : env_overrides) {
        if (name.starts_with("DYLD_")) continue;
        std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
        env.emplace_back(name, value);
    }
    return env;
}

std::vector<std::string> process_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

EnvList filtered_environment(const EnvList& env_overrides) {
    return filtered_environment_from(process_environment(), env_overrides);
}

std::expected<SandboxExecPlan, std::string> build_sandbox_exec_plan_with_env(
    const CliOptions& options, const std::vector<std::string>& command,
    const std::vector<std::string>& parent_environment) {
    if (command.empty()) return std::unexpected(std::string("missing command after `--`"));
    std::expected<std::string, std::string> root = canonical_workspace_root(options.workspace_root);
    if (!root) return std::unexpected(std::move(root).error());
    // plan_fs is declared before plan_fs_scope so that it outlives the scope, which keeps it in
    // use through the policy and argument building below.
    const PlanFileSystem plan_fs(protocol::permissions_fs::current());
    const protocol::permissions_fs::ScopedFileSystem plan_fs_scope(plan_fs);
    std::expected<PolicyChoice, std::string> choice = choose_policy(options, *root);
    if (!choice) return std::unexpected(std::move(choice).error());

    sandboxing::CreateSeatbeltCommandArgsParams params;
    params.command = command;
    params.file_system_sandbox_policy = &choice->policy;
    params.cwd = *root;
    params.network_enabled = choice->network_enabled;
    std::expected<std::vector<std::string>, std::string> args =
        sandboxing::create_seatbelt_command_args(std::move(params));
    if (!args) return std::unexpected(std::move(args).error());
    // args[1] is taken as the profile text after the leading "-p", so the deny rules land at the
    // end of the rendered profile. The size check leaves a shorter argument list untouched.
    if (choice->browser_denials && args->size() > 1) (*args)[1] += BROWSER_PROCESS_EXEC_DENY_RULES;

    SandboxExecPlan plan;
    plan.program = std::string(SANDBOX_EXEC_PROGRAM);
    plan.args = std::move(*args);
    plan.cwd = std::move(*root);
    // The environment comes from the parent_environment argument, not from environ, so a plan can
    // be built against any given environment.
    plan.env = filtered_environment_from(parent_environment, options.env_overrides);
    return plan;
}

std::expected<SandboxExecPlan, std::string> build_sandbox_exec_plan(const CliOptions& options,
                                                                    const std::vector<std::string>& command) {
    return build_sandbox_exec_plan_with_env(options, command, process_environment());
}

}  // namespace qv::launcher
