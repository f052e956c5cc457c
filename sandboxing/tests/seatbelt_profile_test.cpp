/*
 * Tests the Seatbelt profile builder by building sandbox-exec argument lists from file-system
 * policies and comparing them with committed golden profiles, with hand-written profile fragments
 * and with expected -D parameter lists. Small helpers make policy entries, read golden files and
 * derive base_policy, the opening that every profile shares. params_for and build fill
 * CreateSeatbeltCommandArgsParams for running `true`, and build also runs each list it produces
 * through testing::checker_verdict, which must return empty. The tests index into one layout:
 * "-p", the profile, the -D parameters, then "--" and the command.
 */
#include "sandboxing/seatbelt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/permissions.hpp"
#include "sandboxing/seatbelt_network.hpp"
#include "test_support.hpp"

namespace qv::sandboxing {
namespace {

using protocol::FileSystemAccessMode;
using protocol::FileSystemPath;
using protocol::FileSystemSandboxEntry;
using protocol::FileSystemSandboxKind;
using protocol::FileSystemSandboxPolicy;
using protocol::FileSystemSpecialPath;

// The Result is dereferenced unchecked; callers pass only paths beginning with "/", which
// from_absolute_path just normalises without reading the current directory, so it cannot fail for
// them.
AbsolutePathBuf profile_abs(std::string_view path) { return *AbsolutePathBuf::from_absolute_path(path); }

FileSystemSandboxEntry special(FileSystemSpecialPath path, FileSystemAccessMode access) {
    return {FileSystemPath::special(std::move(path)), false, access};
}
FileSystemSandboxEntry path(std::string_view p, FileSystemAccessMode access) {
    return {FileSystemPath::path(profile_abs(p)), false, access};
}
FileSystemSandboxEntry glob(std::string pattern) {
    // Every glob entry built here is unreadable (access None); the
    // UnreadableGlobsComeAfterEveryAllowance test relies on this to get deny rules.
    return {FileSystemPath::glob(std::move(pattern)), false, FileSystemAccessMode::None};
}

// The bytes of a committed file.
std::string read_golden(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // EXPECT rather than ASSERT: a missing file is reported, and its empty text then fails
    // whatever comparison uses it.
    EXPECT_TRUE(in.good()) << "missing golden file " << file;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixed opening of every profile, as committed: the profile of a policy
// that grants nothing ends with the four line feeds of its empty sections.
const std::string& base_policy() {
    // The static lambda reads and trims the golden once per test process; later calls return the
    // cached text.
    static const std::string base = [] {
        std::string text = read_golden(std::filesystem::path(QV_SANDBOXING_GOLDEN_DIR) / "minimal_denied.sb");
        EXPECT_TRUE(text.ends_with("\n\n\n\n"));
        // Dropping the four line feeds lets tests append "\n" plus section text; for example,
        // base_policy() + "\n\n\n\n" reproduces the minimal_denied golden exactly.
        text.resize(text.size() - 4);
        return text;
    }();
    return base;
}

const std::string PREFS(SEATBELT_PREFERENCES_POLICY);
const std::string PLATFORM(SEATBELT_PLATFORM_DEFAULTS_POLICY);
const std::string APPS(SEATBELT_APPLICATIONS_AND_TMP_POLICY);
const std::string READ_ALL = "; allow read-only file operations\n(allow file-read*)";
const std::string WRITE_ALL = "(allow file-write* (regex #\"^/\"))";

// The builder's arguments for running `true` under `policy` from `cwd`.
CreateSeatbeltCommandArgsParams params_for(const FileSystemSandboxPolicy& policy, std::string cwd = "/") {
    CreateSeatbeltCommandArgsParams params;
    params.command = {"true"};
    // Only the address of `policy` is stored, so the policy must outlive the returned params and
    // every call made with them.
    params.file_system_sandbox_policy = &policy;
    params.cwd = std::move(cwd);
    return params;
}

// Returns the full argument list, or an empty one after recording a failure; `omit` is passed
// through as the second argument of create_seatbelt_command_args_with_profile.
std::vector<std::string> build(const FileSystemSandboxPolicy& policy, std::string cwd,
                               std::vector<std::string> command = {"true"}, bool omit = false) {
    CreateSeatbeltCommandArgsParams params = params_for(policy, std::move(cwd));
    params.command = std::move(command);
    auto args = create_seatbelt_command_args_with_profile(std::move(params), omit);
    EXPECT_TRUE(args.has_value()) << args.error();
    // Returning an empty vector lets callers' size assertions fail cleanly instead of reading from
    // a failed Result.
    if (!args) return {};
    EXPECT_EQ(testing::checker_verdict(*args), "");
    return *args;
}

// Each fixed text must end in a line feed and, when appended to the base after one line feed, must
// be accepted by the checker on its own.
TEST(SeatbeltProfile, FixedTextsAreWellFormed) {
    for (const std::string& text : {std::string(SEATBELT_BASE_POLICY), PREFS, PLATFORM, APPS, std::string(SEATBELT_NETWORK_POLICY)}) {
        EXPECT_TRUE(text.ends_with('\n'));
        // The first 80 characters label which text failed.
        EXPECT_EQ(testing::checker_verdict({"-p", base_policy() + "\n" + text, "--", "true"}), "") << text.substr(0, 80);
    }
    EXPECT_TRUE(base_policy().starts_with("(version 1)\n"));
    EXPECT_TRUE(APPS.starts_with("\n(allow file-read* (subpath \"/Applications\"))\n"));
}

// The profile that a launcher golden shows between its print-mode markers.
std::string launcher_golden_profile(std::string_view name) {
    // Launcher goldens are .txt files whose profile sits between two marker lines.
    const std::string text = read_golden(std::filesystem::path(QV_LAUNCHER_GOLDEN_DIR) / (std::string(name) + ".txt"));
    constexpr std::string_view begin = "QV_SANDBOX_EXEC_PROFILE_BEGIN\n";
    constexpr std::string_view end = "\nQV_SANDBOX_EXEC_PROFILE_END\n";
    const auto from = text.find(begin);
    const auto to = text.find(end);
    EXPECT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << name;
    if (from == std::string::npos || to == std::string::npos || to < from) return {};
    // The end marker begins with its own line feed, so the profile's last line feed is excluded;
    // with "QV_SANDBOX_EXEC_PROFILE_BEGIN\n" (30 bytes) at 2 and the end marker at 33, the result
    // is the single byte at 32.
    return text.substr(from + begin.size(), to - from - begin.size());
}

// Restricted policies are checked against this package's goldens, and unrestricted and
// external-sandbox policies against the profiles that the launcher goldens show.
TEST(SeatbeltProfile, WholeProfilesMatchTheGoldens) {
    const FileSystemSandboxPolicy unrestricted{FileSystemSandboxKind::Unrestricted, {}};
    const FileSystemSandboxPolicy external{FileSystemSandboxKind::ExternalSandbox, {}};
    const FileSystemSandboxPolicy read_only{FileSystemSandboxKind::Restricted,
                                            {special(FileSystemSpecialPath::root(), FileSystemAccessMode::Read)}};
    const FileSystemSandboxPolicy minimal{FileSystemSandboxKind::Restricted,
                                          {special(FileSystemSpecialPath::minimal(), FileSystemAccessMode::Read),
                                           path("/qv-secret", FileSystemAccessMode::None)}};
    const FileSystemSandboxPolicy minimal_denied{
        FileSystemSandboxKind::Restricted, {special(FileSystemSpecialPath::minimal(), FileSystemAccessMode::None)}};
    struct Case {
        std::string label;
        const FileSystemSandboxPolicy* policy;
        bool omit;
        bool network;
        std::string profile;
    };
    const std::filesystem::path own(QV_SANDBOXING_GOLDEN_DIR);
    const Case cases[] = {
        {"unrestricted", &unrestricted, false, true, launcher_golden_profile("danger_full_access")},
        {"external sandbox", &external, false, false, launcher_golden_profile("external_sandbox")},
        {"external sandbox with network", &external, false, true, launcher_golden_profile("external_sandbox_network")},
        {"platform defaults", &minimal, false, false, read_golden(own / "platform_defaults.sb")},
        {"platform defaults without applications", &minimal, true, false,
         read_golden(own / "platform_defaults_without_applications.sb")},
        {"minimal denied", &minimal_denied, false, false, read_golden(own / "minimal_denied.sb")},
    };
    // Every case expects exactly "-p", the profile, "--" and "true", so none of these policies may
    // produce -D parameters.
    for (const Case& c : cases) {
        CreateSeatbeltCommandArgsParams params = params_for(*c.policy);
        params.network_enabled = c.network;
        const auto args = create_seatbelt_command_args_with_profile(std::move(params), c.omit);
        ASSERT_TRUE(args.has_value()) << c.label << ": " << args.error();
        EXPECT_EQ(testing::checker_verdict(*args), "") << c.label;
        EXPECT_EQ(*args, (std::vector<std::string>{"-p", c.profile, "--", "true"})) << c.label;
    }

    // The launcher adds only its process-exec denials to a read-only profile.
    const auto args = build(read_only, "/");
    ASSERT_GE(args.size(), 2u);
    const std::string golden = launcher_golden_profile("read_only");
    // The builder's read-only profile must be a prefix of the launcher's; each remaining line must
    // be blank or a process-exec denial.
    ASSERT_TRUE(golden.starts_with(args[1])) << golden;
    std::istringstream rest(golden.substr(args[1].size()));
    for (std::string line; std::getline(rest, line);) {
        EXPECT_TRUE(line.empty() || line.starts_with("(deny process-exec ")) << line;
    }
}

// The command words, including "--", "-p" and an empty string, must pass through untouched; 8 =
// "-p", the profile, "--" and five words, so no -D parameter appears.
TEST(SeatbeltProfile, CommandFollowsTheSeparatorUnchanged) {
    const FileSystemSandboxPolicy unrestricted{FileSystemSandboxKind::Unrestricted, {}};
    const auto args = build(unrestricted, "/", {"sh", "--", "-DX=1", "-p", ""});
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
              (std::vector<std::string>{"--", "sh", "--", "-DX=1", "-p", ""}));
}

// /qv-a/b lies under the readable /qv-a and becomes its exclusion; /qv-c/d lies under no readable
// root and must produce nothing. Six arguments means two -D parameters.
TEST(SeatbeltProfile, RestrictedReadsExcludeUnreadableRootsBelowThem) {
    const FileSystemSandboxPolicy policy{FileSystemSandboxKind::Restricted,
                                         {path("/qv-a", FileSystemAccessMode::Read),
                                          path("/qv-a/b", FileSystemAccessMode::None),
                                          path("/qv-c/d", FileSystemAccessMode::None)}};
    const auto args = build(policy, "/");
    ASSERT_EQ(args.size(), 6u);
    // An exclusion denies both the path itself (literal) and everything below it (subpath).
    EXPECT_EQ(args[1], base_policy() + "\n"
                              "; allow read-only file operations\n"
                              "(allow file-read*\n"
                              "(require-all (subpath (param \"READABLE_ROOT_0\")) "
                              "(require-not (literal (param \"READABLE_ROOT_0_EXCLUDED_0\"))) "
                              "(require-not (subpath (param \"READABLE_ROOT_0_EXCLUDED_0\"))) )\n"
                              ")\n\n\n");
    EXPECT_EQ(args[2], "-DREADABLE_ROOT_0=/qv-a");
    EXPECT_EQ(args[3], "-DREADABLE_ROOT_0_EXCLUDED_0=/qv-a/b");
}

TEST(SeatbeltProfile, RestrictedReadsWithNothingReadableLeaveTheSectionEmpty) {
    const FileSystemSandboxPolicy policy{FileSystemSandboxKind::Restricted, {}};
    // With no entries at all, the profile is the base followed by its empty sections, and no -D
    // parameter is produced.
    EXPECT_EQ(build(policy, "/"), (std::vector<std::string>{"-p", base_policy() + "\n\n\n\n", "--", "true"}));
}

TEST(SeatbeltProfile, UnreadableGlobsComeAfterEveryAllowance) {
    const FileSystemSandboxPolicy policy{
        FileSystemSandboxKind::Restricted,
        {special(FileSystemSpecialPath::root(), FileSystemAccessMode::Read), glob("*.key"), glob("/qv-s/**")}};
    const auto args = build(policy, "/qv-w");
    // Five arguments: "-p", the profile, READABLE_ROOT_0=/, "--" and "true".
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[2], "-DREADABLE_ROOT_0=/");
    const std::string& profile = args[1];
    EXPECT_TRUE(profile.ends_with(
        "\n(deny file-read* (regex #\"^/qv\\-s/.*$\"))\n"
        "(deny file-write* (regex #\"^/qv\\-s/.*$\"))\n"
        "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/qv\\-s$\")))\n"
        "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/$\")))\n"
        "(deny file-read* (regex #\"^/qv\\-w/[^/]*\\.key$\"))\n"
        "(deny file-write* (regex #\"^/qv\\-w/[^/]*\\.key$\"))\n"
        "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/qv\\-w$\")))\n"
        "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/$\")))"))
        << profile;
}

// A .git exists both at the workspace and under ws/sub; the expected output excludes each from the
// writable root and protects their containing directories as ancestors.
TEST(SeatbeltProfile, WorkspaceWriteRootsExclusionsAndAncestors) {
    testing::ScratchDir dir;
    dir.mkdir("ws/.git");
    dir.mkdir("ws/sub/.git");
    const std::string ws = dir / "ws";
    FileSystemSandboxPolicy policy = FileSystemSandboxPolicy::workspace_write({profile_abs(ws)}, true, true);
    policy.entries.push_back(path(dir / "ws/sub/.git", FileSystemAccessMode::Read));
    const auto args = build(policy, ws);
    // Drops "-p" and the profile at the front and "--" and "true" at the back, leaving only the -D
    // parameters.
    const std::vector<std::string> params(args.begin() + 2, args.end() - 2);
    EXPECT_EQ(params, (std::vector<std::string>{
                          "-DWRITABLE_ROOT_0=" + ws,
                          "-DWRITABLE_ROOT_0_EXCLUDED_0=" + ws + "/.git",
                          "-DWRITABLE_ROOT_0_EXCLUDED_1=" + ws + "/.agents",
                          "-DWRITABLE_ROOT_0_EXCLUDED_2=" + ws + "/.lumex",
                          "-DWRITABLE_ROOT_0_EXCLUDED_3=" + ws + "/sub/.git",
                          "-DPROTECTED_ANCESTOR_0=" + ws,
                          "-DPROTECTED_ANCESTOR_1=" + ws + "/sub",
                      }));
    EXPECT_TRUE(args[1].ends_with(
        "\n(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param \"PROTECTED_ANCESTOR_0\"))))"
        "\n(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param \"PROTECTED_ANCESTOR_1\"))))"))
        << args[1];
}

// Calls assemble_seatbelt_command_args on a SeatbeltPolicyView directly, bypassing policy
// translation; whole-disk reads and writes become the root "/", and /qv-secret is excluded from
// both.
TEST(SeatbeltProfile, ViewOnlyCombinations) {
    // Whole-disk reads or writes with unreadable roots carve them out of "/".
    SeatbeltPolicyView view;
    view.reads_unrestricted = true;
    view.full_disk_write_access = true;
    view.unreadable_roots = {profile_abs("/qv-secret")};
    CreateSeatbeltCommandArgsParams params;
    params.command = {"true"};
    auto args = assemble_seatbelt_command_args(view, params, false);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(testing::checker_verdict(*args), "");
    const std::string exclusion = " (require-not (literal (param \"{0}\"))) (require-not (subpath (param \"{0}\")))";
    auto excl = [&](std::string name) {
        std::string out = exclusion;
        // The search restarts from the beginning after each replacement, which ends because every
        // name used contains no "{0}"; both placeholders take the same name.
        for (auto at = out.find("{0}"); at != std::string::npos; at = out.find("{0}")) out.replace(at, 3, name);
        return out;
    };
    EXPECT_EQ((*args)[1], base_policy() + "\n; allow read-only file operations\n(allow file-read*\n(require-all (subpath (param "
                                 "\"READABLE_ROOT_0\"))" +
                              excl("READABLE_ROOT_0_EXCLUDED_0") +
                              " )\n)\n(allow file-write*\n(require-all (subpath (param \"WRITABLE_ROOT_0\"))" +
                              excl("WRITABLE_ROOT_0_EXCLUDED_0") +
                              " )\n)\n(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_0\")) "
                              "(vnode-type DIRECTORY)))\n\n" +
                              PREFS + "\n");
    EXPECT_EQ(std::vector<std::string>(args->begin() + 2, args->end()),
              (std::vector<std::string>{"-DREADABLE_ROOT_0=/", "-DREADABLE_ROOT_0_EXCLUDED_0=/qv-secret",
                                        "-DWRITABLE_ROOT_0=/", "-DWRITABLE_ROOT_0_EXCLUDED_0=/qv-secret", "--",
                                        "true"}));
}

TEST(SeatbeltProfile, ParametersThatWouldGoOutLossilyAreRefused) {
    // A lossy socket path can name another, existing socket; a lossy readable
    // root another directory.
    const std::string bad = "/qv-\xff";
    const std::string shown = "/qv-\xEF\xBF\xBD";
    const FileSystemSandboxPolicy readable{FileSystemSandboxKind::Restricted, {path(bad, FileSystemAccessMode::Read)}};
    const FileSystemSandboxPolicy plain{FileSystemSandboxKind::Restricted, {path("/qv-r", FileSystemAccessMode::Read)}};
    struct Case {
        const char* name;
        const FileSystemSandboxPolicy* policy;
        std::vector<AbsolutePathBuf> sockets;
        std::string message;
    };
    const Case cases[] = {
        {"readable root", &readable, {},
         "refusing to build Seatbelt profile: path " + shown +
             " for parameter READABLE_ROOT_0 is not valid UTF-8 and cannot be passed to sandbox-exec unchanged"},
        {"unix socket", &plain, {profile_abs(bad + "/s.sock")},
         "refusing to build Seatbelt profile: path " + shown +
             "/s.sock for parameter UNIX_SOCKET_PATH_0 is not valid UTF-8 and cannot be passed to sandbox-exec "
             "unchanged"},
    };
    // Both cases must fail with the full message, which names the -D parameter that would have
    // carried the path.
    for (const Case& c : cases) {
        CreateSeatbeltCommandArgsParams params = params_for(*c.policy);
        params.extra_allow_unix_sockets = c.sockets;
        auto args = create_seatbelt_command_args(params);
        ASSERT_FALSE(args.has_value()) << c.name;
        EXPECT_EQ(args.error(), c.message) << c.name;
    }
}

// Because environment_id is set, the builder asks FakeProxy for environment addresses, and their
// ports 40001 and 40002, not the listener's 3128, appear as localhost outbound rules.
TEST(SeatbeltProfile, ConfinedNetworkAndSocketParametersComeLast) {
    testing::ScratchDir dir;
    // Gives the socket path an existing file.
    dir.write("s.sock", "");
    testing::FakeProxy proxy;
    const FileSystemSandboxPolicy policy{FileSystemSandboxKind::Restricted,
                                         {path("/qv-r", FileSystemAccessMode::Read)}};
    CreateSeatbeltCommandArgsParams params;
    params.command = {"true"};
    params.file_system_sandbox_policy = &policy;
    params.cwd = "/";
    params.network_proxy = &proxy;
    params.environment_id = "env";
    params.extra_allow_unix_sockets = {profile_abs(dir / "s.sock")};
    auto args = create_seatbelt_command_args(params);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(testing::checker_verdict(*args), "");
    // Socket parameters follow the readable roots, and the network settings add no -D parameter of
    // their own.
    EXPECT_EQ(std::vector<std::string>(args->begin() + 2, args->end()),
              (std::vector<std::string>{"-DREADABLE_ROOT_0=/qv-r", "-DUNIX_SOCKET_PATH_0=" + (dir / "s.sock"), "--",
                                        "true"}));
    EXPECT_NE((*args)[1].find("(allow network-outbound (remote ip \"localhost:40001\"))\n"
                              "(allow network-outbound (remote ip \"localhost:40002\"))\n"
                              "; allow unix domain sockets for local IPC\n"),
              std::string::npos);

    // With env_error set, environment_proxy_addrs fails; the expected error text is the context
    // alone, without the "no runtime" cause.
    proxy.env_error = Error("no runtime").context("failed to create network proxy for environment `env`");
    auto failed = create_seatbelt_command_args(params);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "failed to create network proxy for environment `env`");
}

}  // namespace
}  // namespace qv::sandboxing
