#include "sandboxing/seatbelt_access.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "sandboxing/seatbelt_glob.hpp"
#include "sys_paths.hpp"

namespace qv::sandboxing {
namespace {

std::string_view action_word(SeatbeltAccess access) {
    return access == SeatbeltAccess::Read ? "file-read*" : "file-write*";
}

std::string_view param_prefix(SeatbeltAccess access) {
    return access == SeatbeltAccess::Read ? "READABLE_ROOT" : "WRITABLE_ROOT";
}

// The number of components of a normal absolute path: 0 for "/".
std::size_t depth_of(std::string_view path) {
    return path == "/" ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The containing directory of a normal absolute path other than "/", as a
// prefix of its text.
std::string_view parent_text(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return path.substr(0, slash == 0 ? 1 : slash);
}

// The top-level directory of a path (the ancestor directly under "/"), none
// for "/". Read off the text: walking up parent by parent would cost the
// square of the depth for every path.
std::optional<AbsolutePathBuf> top_level_of(const AbsolutePathBuf& path) {
    const std::string_view text = path.as_bytes();
    if (text == "/") return std::nullopt;
    return AbsolutePathBuf::resolve_path_against_base(text.substr(0, text.find('/', 1)), "/");
}

constexpr std::string_view REGEX_METACHARACTERS = "#$&()*+-.?[\\]^{|}~";

// `text` as it stands inside #"..." once escaped as a regex literal: each
// metacharacter behind a backslash, and each double quote too.
void append_quoted_regex_literal(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '"' || REGEX_METACHARACTERS.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
}

// Appends " " and the regex term that keeps one metadata name under the
// section root out of the allowance. `quoted_root` is the root as
// append_quoted_regex_literal leaves it, empty for "/".
std::expected<void, std::string> append_protected_name_term(std::string& rule, const AbsolutePathBuf& section_root,
                                                            std::string_view quoted_root, std::string_view name) {
    // The regex matches path text; a root that is not UTF-8 would be matched
    // under a different name and the metadata directory would stay writable.
    if (!utf8::is_valid(section_root.as_bytes())) {
        return std::unexpected(fmt::format(
            "cannot protect {} under Seatbelt root {}: the path is not valid UTF-8", name, section_root));
    }
    rule += " (require-not (regex #\"^";
    rule += quoted_root;
    rule += '/';
    append_quoted_regex_literal(rule, name);
    rule += "(/.*)?$\"))";
    return {};
}

void append_number(std::string& out, std::size_t value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// A path that is already absolute and normal needs only its real path.
AbsolutePathBuf real_path_for_sandbox(const AbsolutePathBuf& path) {
    std::expected<std::string, int> real = sys::real_path(path.as_bytes());
    if (!real) return path;
    Result<AbsolutePathBuf> resolved = AbsolutePathBuf::from_absolute_path(*real);
    if (!resolved) return path;
    return std::move(*resolved);
}

}  // namespace

std::string seatbelt_param_arg(const SeatbeltParam& param) {
    // Every parameter the builder makes is valid UTF-8 already; only others
    // need the lossy copy.
    const std::string_view bytes = param.path.as_bytes();
    std::string lossy;
    if (!utf8::is_valid(bytes)) lossy = param.path.to_string_lossy();
    const std::string_view value = lossy.empty() ? bytes : std::string_view(lossy);
    std::string arg;
    arg.reserve(param.name.size() + value.size() + 3);
    arg += "-D";
    arg += param.name;
    arg += '=';
    arg += value;
    return arg;
}

std::expected<void, std::string> require_exact_param_value(const SeatbeltParam& param) {
    const std::string_view bytes = param.path.as_bytes();
    if (bytes.find('\0') != std::string_view::npos) {
        std::string shown = param.path.to_string_lossy();
        for (auto at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2)) {
            shown.replace(at, 1, "\\0");
        }
        return std::unexpected(fmt::format(
            "refusing to build Seatbelt profile: path {} for parameter {} contains a NUL byte", shown, param.name));
    }
    if (!utf8::is_valid(bytes)) {
        return std::unexpected(fmt::format(
            "refusing to build Seatbelt profile: path {} for parameter {} is not valid UTF-8 and cannot be "
            "passed to sandbox-exec unchanged",
            param.path, param.name));
    }
    return {};
}

std::optional<AbsolutePathBuf> normalize_path_for_sandbox(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    Result<AbsolutePathBuf> lexical = AbsolutePathBuf::from_absolute_path(path);
    if (!lexical) return std::nullopt;
    std::expected<std::string, int> real = sys::real_path(lexical->as_bytes());
    if (!real) return std::move(*lexical);
    Result<AbsolutePathBuf> resolved = AbsolutePathBuf::from_absolute_path(*real);
    if (!resolved) return std::move(*lexical);
    return std::move(*resolved);
}

std::expected<AbsolutePathBuf, std::string> normalize_top_level_alias_for_sandbox(AbsolutePathBuf path) {
    const std::optional<AbsolutePathBuf> top = top_level_of(path);
    if (!top) return path;
    const std::expected<sys::FileType, int> type = sys::symlink_type(top->as_bytes());
    if (!type || *type != sys::FileType::Symlink) return path;
    std::expected<std::string, int> real = sys::real_path(top->as_bytes());
    if (!real) {
        return std::unexpected(fmt::format("failed to normalize top-level alias {} for Seatbelt: {}", *top,
                                           os_error_text(real.error())));
    }
    const std::optional<std::string> rest = path.strip_prefix(*top);
    if (!rest) {
        return std::unexpected(fmt::format("failed to preserve path {} after normalizing {}: {}", path, *top,
                                           "prefix not found"));
    }
    std::string joined = std::move(*real);
    if (!rest->empty()) {
        if (joined.empty() || joined.back() != '/') joined.push_back('/');
        joined += *rest;
    }
    Result<AbsolutePathBuf> result = AbsolutePathBuf::from_absolute_path(joined);
    if (!result) {
        return std::unexpected(
            fmt::format("failed to normalize top-level alias for path {}: {}", path, result.error().message()));
    }
    return std::move(*result);
}

std::expected<SeatbeltSection, std::string> build_seatbelt_access_policy(SeatbeltAccess access,
                                                                         std::vector<SeatbeltAccessRoot> roots) {
    std::vector<SeatbeltAccessRootView> views;
    views.reserve(roots.size());
    for (const SeatbeltAccessRoot& root : roots) {
        views.push_back({&root.root, root.excluded_subpaths, root.protected_metadata_names});
    }
    return build_seatbelt_access_section(access, views);
}

std::expected<SeatbeltSection, std::string> build_seatbelt_access_section(
    SeatbeltAccess access, std::span<const SeatbeltAccessRootView> roots) {
    SeatbeltSection section;
    if (roots.empty()) return section;
    const bool write = access == SeatbeltAccess::Write;
    const std::string_view prefix = param_prefix(access);
    // The rules, joined by spaces, and the unlink denials, joined by newlines,
    // are written straight into their texts.
    std::string rules;
    std::string unlink_denials;
    std::string root_name;
    std::string exclusion_name;
    std::string quoted_root;
    section.params.reserve(roots.size());

    // The parameter paths of each excluded sub-path, worked out and checked
    // the first time it is met: nested roots exclude the same paths again and
    // again (the read-only paths of every root below them).
    struct Exclusion {
        AbsolutePathBuf path;
        std::optional<AbsolutePathBuf> resolved;  // write access: the real path, when it differs
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string_view, Exclusion, TextHash> exclusions;

    for (std::size_t i = 0; i < roots.size(); ++i) {
        const SeatbeltAccessRootView& entry = roots[i];
        const AbsolutePathBuf& entry_root = *entry.root;
        std::optional<AbsolutePathBuf> section_root;
        bool is_directory = true;
        if (write) {
            // Seatbelt matches the resolved path, so a rule over a path with a
            // symlink in it would not cover what the child actually writes.
            // A link directly under "/" (depth 1) is replaced below.
            std::string_view walk = entry_root.as_bytes();
            for (std::size_t depth = depth_of(walk); depth >= 2; --depth, walk = parent_text(walk)) {
                const std::expected<sys::FileType, int> type = sys::symlink_type(walk);
                if (type && *type == sys::FileType::Symlink) {
                    return std::unexpected(fmt::format(
                        "writable root {} contains symlink component {}; symlinked writable roots are not supported",
                        entry_root, utf8::to_lossy(walk)));
                }
            }
            std::expected<AbsolutePathBuf, std::string> replaced = normalize_top_level_alias_for_sandbox(entry_root);
            if (!replaced) return std::unexpected(std::move(replaced).error());
            const std::expected<sys::FileType, int> type = sys::symlink_type(replaced->as_bytes());
            if (type) {
                is_directory = *type == sys::FileType::Directory;
            } else if (type.error() != ENOENT) {
                return std::unexpected(fmt::format("failed to inspect Seatbelt writable root {}: {}", *replaced,
                                                   os_error_text(type.error())));
            }
            section_root = std::move(*replaced);
        } else {
            section_root = real_path_for_sandbox(entry_root);
        }

        root_name.assign(prefix);
        root_name += '_';
        append_number(root_name, i);
        SeatbeltParam root_param{root_name, *section_root};
        // A lossy value would name another directory than the one granted.
        if (auto exact = require_exact_param_value(root_param); !exact) return std::unexpected(exact.error());
        if (write) {
            if (!unlink_denials.empty()) unlink_denials += '\n';
            unlink_denials += "(deny file-write-unlink (require-all (literal (param \"";
            unlink_denials += root_name;
            unlink_denials += "\")) (vnode-type DIRECTORY)))";
        }
        section.params.push_back(std::move(root_param));

        if (i > 0) rules += ' ';
        const bool plain = entry.excluded_subpaths.empty() && entry.protected_metadata_names.empty();
        if (!plain) rules += "(require-all ";
        rules += is_directory ? "(subpath (param \"" : "(literal (param \"";
        rules += root_name;
        rules += "\"))";
        if (plain) continue;
        auto add_exclusion_term = [&](const std::string& name) {
            rules += " (require-not (literal (param \"";
            rules += name;
            rules += "\"))) (require-not (subpath (param \"";
            rules += name;
            rules += "\")))";
        };
        for (std::size_t j = 0; j < entry.excluded_subpaths.size(); ++j) {
            const AbsolutePathBuf& excluded = entry.excluded_subpaths[j];
            exclusion_name = root_name;
            exclusion_name += "_EXCLUDED_";
            append_number(exclusion_name, j);
            auto known = exclusions.find(excluded.as_bytes());
            if (known == exclusions.end()) {
                Exclusion exclusion{excluded, std::nullopt};
                if (write) {
                    std::expected<AbsolutePathBuf, std::string> replaced =
                        normalize_top_level_alias_for_sandbox(excluded);
                    if (!replaced) return std::unexpected(std::move(replaced).error());
                    AbsolutePathBuf resolved = real_path_for_sandbox(*replaced);
                    if (resolved != *replaced) exclusion.resolved = std::move(resolved);
                    exclusion.path = std::move(*replaced);
                } else {
                    exclusion.path = real_path_for_sandbox(excluded);
                }
                // Checked under the names of the first root that excludes the path.
                if (auto exact = require_exact_param_value({exclusion_name, exclusion.path}); !exact) {
                    return std::unexpected(exact.error());
                }
                if (exclusion.resolved) {
                    auto exact = require_exact_param_value({exclusion_name + "_RESOLVED", *exclusion.resolved});
                    if (!exact) return std::unexpected(exact.error());
                }
                known = exclusions.emplace(excluded.as_bytes(), std::move(exclusion)).first;
            }
            add_exclusion_term(exclusion_name);
            section.params.push_back({exclusion_name, known->second.path});
            if (known->second.resolved) {
                exclusion_name += "_RESOLVED";
                add_exclusion_term(exclusion_name);
                section.params.push_back({exclusion_name, *known->second.resolved});
            }
        }
        if (!entry.protected_metadata_names.empty()) {
            quoted_root.clear();
            if (section_root->as_bytes() != "/") append_quoted_regex_literal(quoted_root, section_root->as_bytes());
        }
        for (const std::string& name : entry.protected_metadata_names) {
            if (auto term = append_protected_name_term(rules, *section_root, quoted_root, name); !term) {
                return std::unexpected(std::move(term).error());
            }
        }
        rules += " )";
    }

    const std::string_view action = action_word(access);
    section.text.reserve(action.size() + rules.size() + unlink_denials.size() + 12);
    section.text += "(allow ";
    section.text += action;
    section.text += '\n';
    section.text += rules;
    section.text += "\n)";
    if (!unlink_denials.empty()) {
        section.text += '\n';
        section.text += unlink_denials;
    }
    return section;
}

std::vector<AbsolutePathBuf> protected_ancestors(
    const std::vector<std::pair<AbsolutePathBuf, std::vector<AbsolutePathBuf>>>& writable_roots,
    ProtectedAncestorsWork* work) {
    std::vector<SeatbeltAccessRootView> views;
    views.reserve(writable_roots.size());
    for (const auto& [root, read_only_subpaths] : writable_roots) views.push_back({&root, read_only_subpaths, {}});
    return protected_ancestors(views, work);
}

std::vector<AbsolutePathBuf> protected_ancestors(std::span<const SeatbeltAccessRootView> writable_roots,
                                                 ProtectedAncestorsWork* work) {
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    // Each ancestor found so far, with the depth of the highest root that a
    // walk through it went up to. Everything between an ancestor and that
    // root is in already, so a later walk that meets the ancestor stops there
    // unless its own root lies higher. Walks share their upper parts: with
    // nested roots, each of which holds the read-only paths of every root
    // below it, walking every chain to its end would cost the cube of the
    // number of roots in ancestors, each as long as the depth.
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> reached;
    // The real path of each sub-path, found once however many roots hold it.
    std::unordered_map<std::string_view, AbsolutePathBuf, TextHash> real_subpaths;
    std::vector<AbsolutePathBuf> ancestors;
    for (const SeatbeltAccessRootView& root : writable_roots) {
        if (root.excluded_subpaths.empty()) continue;
        const AbsolutePathBuf base = real_path_for_sandbox(*root.root);
        const std::size_t base_depth = depth_of(base.as_bytes());
        for (const AbsolutePathBuf& subpath : root.excluded_subpaths) {
            auto real = real_subpaths.find(subpath.as_bytes());
            if (real == real_subpaths.end()) {
                real = real_subpaths.emplace(subpath.as_bytes(), real_path_for_sandbox(subpath)).first;
            }
            // The ancestors from the parent up to the root lie under the root
            // exactly when the sub-path lies strictly below it.
            const AbsolutePathBuf& start = real->second;
            if (start == base || !start.starts_with(base)) continue;
            std::string_view at = start.as_bytes();
            for (std::size_t depth = depth_of(at); depth > base_depth; --depth) {
                at = parent_text(at);
                if (work != nullptr) ++work->lookups;
                const auto it = reached.find(at);
                if (it == reached.end()) {
                    reached.emplace(std::string(at), base_depth);
                    ancestors.push_back(AbsolutePathBuf::resolve_path_against_base(at, "/"));
                    continue;
                }
                if (it->second <= base_depth) break;
                it->second = base_depth;
            }
        }
    }
    std::sort(ancestors.begin(), ancestors.end());
    return ancestors;
}

std::expected<std::vector<SeatbeltParam>, std::string> protected_ancestor_params(
    const std::vector<AbsolutePathBuf>& ancestors) {
    std::vector<SeatbeltParam> params;
    params.reserve(ancestors.size());
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
        SeatbeltParam param{fmt::format("PROTECTED_ANCESTOR_{}", i), ancestors[i]};
        if (auto exact = require_exact_param_value(param); !exact) return std::unexpected(exact.error());
        params.push_back(std::move(param));
    }
    return params;
}

std::string protected_ancestor_rule(std::string_view param_name) {
    return fmt::format("(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param \"{}\"))))",
                       param_name);
}

}  // namespace qv::sandboxing
