#include "sandboxing/seatbelt_access.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <algorithm>
#include <charconv>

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

// The top-level directory of a path (the ancestor directly under "/"), none for "/".
std::optional<AbsolutePathBuf> top_level_of(const AbsolutePathBuf& path) {
    std::optional<AbsolutePathBuf> current = path;
    while (current) {
        std::optional<AbsolutePathBuf> parent = current->parent();
        if (!parent) return std::nullopt;  // current is "/"
        if (!parent->parent()) return current;
        current = std::move(parent);
    }
    return std::nullopt;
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
    std::string lossy = param.path.to_string_lossy();
    std::string arg;
    arg.reserve(param.name.size() + lossy.size() + 3);
    arg += "-D";
    arg += param.name;
    arg += '=';
    arg += lossy;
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
    SeatbeltSection section;
    if (roots.empty()) return section;
    const bool write = access == SeatbeltAccess::Write;
    const std::string_view prefix = param_prefix(access);
    // The rules, joined by spaces, and the unlink denials, joined by newlines,
    // are written straight into their texts.
    std::string rules;
    std::string unlink_denials;
    std::string root_name;
    std::string quoted_root;
    section.params.reserve(roots.size());

    for (std::size_t i = 0; i < roots.size(); ++i) {
        SeatbeltAccessRoot& entry = roots[i];
        std::optional<AbsolutePathBuf> section_root;
        bool is_directory = true;
        if (write) {
            // Seatbelt matches the resolved path, so a rule over a path with a
            // symlink in it would not cover what the child actually writes.
            for (std::optional<AbsolutePathBuf> walk = entry.root; walk; walk = walk->parent()) {
                const std::expected<sys::FileType, int> type = sys::symlink_type(walk->as_bytes());
                if (!type || *type != sys::FileType::Symlink) continue;
                const std::optional<AbsolutePathBuf> parent = walk->parent();
                if (parent && parent->parent()) {
                    return std::unexpected(fmt::format(
                        "writable root {} contains symlink component {}; symlinked writable roots are not supported",
                        entry.root, *walk));
                }
            }
            std::expected<AbsolutePathBuf, std::string> replaced = normalize_top_level_alias_for_sandbox(entry.root);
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
            section_root = real_path_for_sandbox(entry.root);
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
        for (std::size_t j = 0; j < entry.excluded_subpaths.size(); ++j) {
            std::string exclusion_name = root_name;
            exclusion_name += "_EXCLUDED_";
            append_number(exclusion_name, j);
            std::vector<SeatbeltParam> entries;
            if (write) {
                std::expected<AbsolutePathBuf, std::string> replaced =
                    normalize_top_level_alias_for_sandbox(entry.excluded_subpaths[j]);
                if (!replaced) return std::unexpected(std::move(replaced).error());
                AbsolutePathBuf resolved = real_path_for_sandbox(*replaced);
                const bool differs = resolved != *replaced;
                entries.push_back({exclusion_name, std::move(*replaced)});
                if (differs) entries.push_back({exclusion_name + "_RESOLVED", std::move(resolved)});
            } else {
                entries.push_back({std::move(exclusion_name), real_path_for_sandbox(entry.excluded_subpaths[j])});
            }
            for (SeatbeltParam& param : entries) {
                if (auto exact = require_exact_param_value(param); !exact) return std::unexpected(exact.error());
                rules += " (require-not (literal (param \"";
                rules += param.name;
                rules += "\"))) (require-not (subpath (param \"";
                rules += param.name;
                rules += "\")))";
                section.params.push_back(std::move(param));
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
    const std::vector<std::pair<AbsolutePathBuf, std::vector<AbsolutePathBuf>>>& writable_roots) {
    // Collected, then sorted once and made unique: the order and the members
    // a set would give, without a node per ancestor.
    std::vector<AbsolutePathBuf> ancestors;
    for (const auto& [root, read_only_subpaths] : writable_roots) {
        if (read_only_subpaths.empty()) continue;
        const AbsolutePathBuf base = real_path_for_sandbox(root);
        for (const AbsolutePathBuf& subpath : read_only_subpaths) {
            const AbsolutePathBuf start = real_path_for_sandbox(subpath);
            for (std::optional<AbsolutePathBuf> ancestor = start.parent(); ancestor && ancestor->starts_with(base);
                 ancestor = ancestor->parent()) {
                ancestors.push_back(*ancestor);
            }
        }
    }
    std::sort(ancestors.begin(), ancestors.end());
    ancestors.erase(std::unique(ancestors.begin(), ancestors.end()), ancestors.end());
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
