// The sandbox policy decoder on any text: no crash, error texts that fit on
// one line, and every policy it accepts, written in the object form, decodes
// to the same policy.

#include <string>
#include <variant>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "protocol/protocol.hpp"

namespace {

using qv::protocol::NetworkAccess;
using qv::protocol::SandboxPolicy;

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Each alternative of the policy variant has its own call operator in Writer, and std::visit picks
// the one for the held alternative; every field of that alternative is spelled out, so the written
// text leaves nothing to a default.
std::string write_policy(const SandboxPolicy& policy) {
    struct Writer {
        std::string operator()(const SandboxPolicy::DangerFullAccess&) const {
            return R"({"type":"danger-full-access"})";
        }
        std::string operator()(const SandboxPolicy::ReadOnly& p) const {
            return fmt::format(R"({{"type":"read-only","network_access":{}}})", bool_text(p.network_access));
        }
        std::string operator()(const SandboxPolicy::ExternalSandbox& p) const {
            // Unlike read-only, the external sandbox's access is written as a string; any value
            // other than Enabled is written as "restricted".
            return fmt::format(R"({{"type":"external-sandbox","network_access":"{}"}})",
                               p.network_access == NetworkAccess::Enabled ? "enabled" : "restricted");
        }
        std::string operator()(const SandboxPolicy::WorkspaceWrite& p) const {
            // Roots are joined with commas and quoted one by one, so a policy with no roots writes
            // an empty array.
            std::string roots;
            for (const auto& root : p.writable_roots) {
                if (!roots.empty()) roots += ',';
                roots += qv::fuzz::json_quote(root.as_path());
            }
            // Doubled braces are fmt's escape for a literal brace; the two raw-string pieces join
            // into one format string.
            return fmt::format(
                R"({{"type":"workspace-write","writable_roots":[{}],"network_access":{},)"
                R"("exclude_tmpdir_env_var":{},"exclude_slash_tmp":{}}})",
                roots, bool_text(p.network_access), bool_text(p.exclude_tmpdir_env_var),
                bool_text(p.exclude_slash_tmp));
        }
    };
    return std::visit(Writer{}, policy.variant);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qv::fuzz::as_text(data, size);
    const auto policy = qv::protocol::sandbox_policy_from_json(text);
    if (!policy) {
        qv::fuzz::check(!policy.error().empty(), "decode error has a text");
        // Texts with a backslash are left out of the one-line check, as an escape in them can
        // decode to a line feed.
        if (text.find('\\') == std::string_view::npos) {
            qv::fuzz::check(policy.error().find('\n') == std::string::npos, "decode error is one line",
                            policy.error());
        }
        return 0;
    }
    const std::string written = write_policy(*policy);
    const auto again = qv::protocol::sandbox_policy_from_json(written);
    // The written text must decode, and the policy it gives must compare equal to the first one.
    qv::fuzz::check(again.has_value(), "written policy decodes", written);
    qv::fuzz::check(*again == *policy, "written policy decodes to the same policy", written);
    return 0;
}
