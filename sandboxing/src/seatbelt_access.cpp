#include "sandboxing/seatbelt_access.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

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

// The regex term that keeps one metadata name under the section root out of
// the allowance.
std::expected<std::string, std::string> protected_name_term(const AbsolutePathBuf& section_root,
                                                            std::string_view name) {
    // The regex matches path text; a root that is not UTF-8 would be matched
    // under a different name and the metadata directory would stay writable.
    if (!utf8::is_valid(section_root.as_bytes())) {
        return std::unexpected(fmt::format(
            "cannot protect {} under Seatbelt root {}: the path is not valid UTF-8", name, section_root));
    }
    std::string_view root = section_root.as_bytes();
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    const std::string escaped_root = escape_regex_literal(root);
    const std::string escaped_name = escape_regex_literal(name);
    const std::string pattern = escaped_root == "/"
                                    ? fmt::format("^/{}(/.*)?$", escaped_name)
                                    : fmt::format("^{}/{}(/.*)?$", escaped_root, escaped_name);
    return fmt::format("(require-not (regex #\"{}\"))", escape_regex_quotes(pattern));
}

}  // namespace

std::string seatbelt_param_arg(const SeatbeltParam& param) {
    return fmt::format("-D{}={}", param.name, param.path.to_string_lossy());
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
    std::vector<std::string> rules;
    std::vector<std::string> unlink_denials;
    rules.reserve(roots.size());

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
            section_root = normalize_path_for_sandbox(entry.root.as_bytes());
            if (!section_root) section_root = entry.root;
        }

        const std::string root_name = fmt::format("{}_{}", prefix, i);
        SeatbeltParam root_param{root_name, *section_root};
        if (write) {
            // The root's path also feeds the unlink denial below.
            if (auto exact = require_exact_param_value(root_param); !exact) return std::unexpected(exact.error());
            unlink_denials.push_back(fmt::format(
                "(deny file-write-unlink (require-all (literal (param \"{}\")) (vnode-type DIRECTORY)))", root_name));
        }
        section.params.push_back(std::move(root_param));

        std::string base_term = is_directory ? fmt::format("(subpath (param \"{}\"))", root_name)
                                             : fmt::format("(literal (param \"{}\"))", root_name);
        if (entry.excluded_subpaths.empty() && entry.protected_metadata_names.empty()) {
            rules.push_back(std::move(base_term));
            continue;
        }
        std::string rule = "(require-all " + base_term;
        for (std::size_t j = 0; j < entry.excluded_subpaths.size(); ++j) {
            const std::string exclusion_name = fmt::format("{}_EXCLUDED_{}", root_name, j);
            std::vector<SeatbeltParam> entries;
            if (write) {
                std::expected<AbsolutePathBuf, std::string> replaced =
                    normalize_top_level_alias_for_sandbox(entry.excluded_subpaths[j]);
                if (!replaced) return std::unexpected(std::move(replaced).error());
                std::optional<AbsolutePathBuf> resolved = normalize_path_for_sandbox(replaced->as_bytes());
                entries.push_back({exclusion_name, *replaced});
                if (resolved && *resolved != *replaced) {
                    entries.push_back({exclusion_name + "_RESOLVED", std::move(*resolved)});
                }
            } else {
                std::optional<AbsolutePathBuf> normalized =
                    normalize_path_for_sandbox(entry.excluded_subpaths[j].as_bytes());
                entries.push_back({exclusion_name, normalized ? std::move(*normalized) : entry.excluded_subpaths[j]});
            }
            for (SeatbeltParam& param : entries) {
                if (auto exact = require_exact_param_value(param); !exact) return std::unexpected(exact.error());
                rule += fmt::format(" (require-not (literal (param \"{0}\"))) (require-not (subpath (param \"{0}\")))",
                                    param.name);
                section.params.push_back(std::move(param));
            }
        }
        for (const std::string& name : entry.protected_metadata_names) {
            std::expected<std::string, std::string> term = protected_name_term(*section_root, name);
            if (!term) return std::unexpected(std::move(term).error());
            rule += ' ';
            rule += *term;
        }
        rule += " )";
        rules.push_back(std::move(rule));
    }

    section.text = fmt::format("(allow {}\n{}\n)", action_word(access), fmt::join(rules, " "));
    if (!unlink_denials.empty()) {
        section.text += '\n';
        section.text += fmt::format("{}", fmt::join(unlink_denials, "\n"));
    }
    return section;
}

std::vector<AbsolutePathBuf> protected_ancestors(
    const std::vector<std::pair<AbsolutePathBuf, std::vector<AbsolutePathBuf>>>& writable_roots) {
    std::set<AbsolutePathBuf> ancestors;
    for (const auto& [root, read_only_subpaths] : writable_roots) {
        std::optional<AbsolutePathBuf> normalized_root = normalize_path_for_sandbox(root.as_bytes());
        const AbsolutePathBuf& base = normalized_root ? *normalized_root : root;
        for (const AbsolutePathBuf& subpath : read_only_subpaths) {
            std::optional<AbsolutePathBuf> normalized = normalize_path_for_sandbox(subpath.as_bytes());
            const AbsolutePathBuf& start = normalized ? *normalized : subpath;
            for (std::optional<AbsolutePathBuf> ancestor = start.parent(); ancestor && ancestor->starts_with(base);
                 ancestor = ancestor->parent()) {
                ancestors.insert(*ancestor);
            }
        }
    }
    return {ancestors.begin(), ancestors.end()};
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
