// Access resolution over locations: which entry covers a path, whether it may
// be written, and whether the policy amounts to writing the whole disk.
#include <algorithm>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "permissions_internal.hpp"
#include "protocol/permissions.hpp"

namespace qv::protocol {

using Mode = FileSystemAccessMode;

std::optional<AbsolutePathBuf> resolve_candidate_path(std::string_view path, std::string_view cwd) {
    if (!path.empty() && path.front() == '/') {
        auto absolute = AbsolutePathBuf::from_absolute_path(path);
        if (!absolute) return std::nullopt;
        return std::move(*absolute);
    }
    auto base = AbsolutePathBuf::from_absolute_path(cwd);
    if (!base) return std::nullopt;
    return AbsolutePathBuf::resolve_path_against_base(path, *base);
}

std::vector<PathUri> local_temporary_directories() {
    auto value = permissions_detail::tmpdir_value();
    if (!value) return {};
    auto path = AbsolutePathBuf::from_absolute_path(*value);
    if (!path) return {};
    return {PathUri::from_abs_path(*path)};
}

namespace permissions_detail {

std::optional<PreparedQuery> prepare_query(std::string_view path, std::string_view cwd) {
    auto working_directory = AbsolutePathBuf::from_absolute_path(cwd);
    if (!working_directory) return std::nullopt;
    auto target = resolve_candidate_path(path, working_directory->as_path());
    if (!target) return std::nullopt;
    return PreparedQuery{PathUri::from_abs_path(*target),
                         {PathUri::from_abs_path(*working_directory), local_temporary_directories()}};
}

}  // namespace permissions_detail

std::vector<ResolvedFileSystemLocation> FileSystemSandboxPolicy::resolved_entries(
    const std::vector<FileSystemSandboxEntry>& entries, const FileSystemResolutionContext& context) {
    using S = FileSystemSpecialPath;
    const PathUri& cwd = context.cwd;
    const auto convention = cwd.infer_path_convention();
    std::vector<ResolvedFileSystemLocation> resolved;
    for (const auto& entry : entries) {
        std::vector<PathUri> locations;
        if (auto* uri = entry.path.as_path()) {
            locations.push_back(*uri);
        } else if (auto* special = entry.path.as_special()) {
            if (std::holds_alternative<S::Root>(special->value)) {
                if (cwd.lexical_depth()) {
                    PathUri outermost = cwd;
                    while (auto parent = outermost.parent()) outermost = std::move(*parent);
                    locations.push_back(std::move(outermost));
                }
            } else if (auto* working = std::get_if<S::CurrentWorkingDirectory>(&special->value)) {
                if (!working->subpath) {
                    locations.push_back(cwd);
                } else if (auto joined = cwd.join(*working->subpath)) {
                    locations.push_back(std::move(*joined));
                }
            } else if (std::holds_alternative<S::Tmpdir>(special->value)) {
                locations = context.temporary_directories;
            } else if (std::holds_alternative<S::SlashTmp>(special->value)) {
                if (convention == PathConvention::Posix) {
                    if (auto joined = cwd.join("/tmp")) locations.push_back(std::move(*joined));
                }
            }
            // Minimal and Unknown name no location.
        }
        for (auto& location : locations) {
            if (location.infer_path_convention() != convention) continue;
            resolved.push_back({std::move(location), entry.access});
        }
    }
    return resolved;
}

// ---- the access index ----
//
// For a POSIX working directory every location that can be ranked is keyed by
// its percent-decoded segments, each behind a "/" (the root is the empty
// text). Segments hold no "/" once decoded, so a location covers a target
// (PathUri::starts_with) exactly when its key is the target's key cut at a
// segment boundary, and all locations that cover a target at one depth share
// a key. The most specific covering location is then the longest such cut
// that is in the index, and the ranking among equal depths reduces to the
// strongest access filed under that key. Other conventions (which only a
// caller-made context can bring) keep the plain pass over every location.

namespace {

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// A key as the lookups read it: the text, and the end of each segment in it.
struct KeyView {
    std::string_view text;
    std::span<const std::size_t> segment_ends;

    std::string_view segment(std::size_t index) const {
        const std::size_t begin = index == 0 ? 0 : segment_ends[index - 1];
        return text.substr(begin + 1, segment_ends[index] - begin - 1);
    }
};

// A key that owns its text.
struct LocationKey {
    std::string text;
    std::vector<std::size_t> segment_ends;
    KeyView view() const { return {text, segment_ends}; }
};

// None when a segment decodes to bytes holding "/": the location has no depth.
std::optional<LocationKey> location_key(const PathUri& location) {
    auto segments = containment_path_segments(location, PathConvention::Posix);
    if (!segments) return std::nullopt;
    LocationKey key;
    for (auto segment : *segments) {
        key.text += '/';
        key.text += file_url::percent_decode(segment);
        key.segment_ends.push_back(key.text.size());
    }
    return key;
}

// The key of an absolute path text that every step between it and its
// location leaves as it is: no normalisation to do (no empty, "." or ".."
// pieces), nothing to percent-encode, no drive-letter look (":" or "|") and
// nothing the URL reader rewrites (backslashes, "%"). Such a text is its own
// normal form, its location's text is "file://" followed by it, and its
// decoded segments are its components. Other texts take the full road.
// The key borrows `path`; the segment ends go into `ends`, so asking about
// many paths allocates nothing once the buffer has grown.
std::optional<KeyView> plain_path_key(std::string_view path, std::vector<std::size_t>& ends) {
    ends.clear();
    if (path.empty() || path.front() != '/') return std::nullopt;
    if (path.size() == 1) return KeyView{};
    if (path.back() == '/') return std::nullopt;
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '+' || c == ',' || c == '=' || c == '@';
    };
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            if (!plain(path[i])) return std::nullopt;
            continue;
        }
        std::string_view piece = path.substr(begin + 1, i - begin - 1);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        ends.push_back(i);
        begin = i;
    }
    return KeyView{path, ends};
}

// Scratch space for plain_path_key; the queries never nest.
thread_local std::vector<std::size_t> PLAIN_KEY_ENDS;

constexpr std::size_t kNoWrite = static_cast<std::size_t>(-1);

}  // namespace

struct FileSystemAccessIndex::Impl {
    // Set when built from a path; relative targets resolve against it.
    std::optional<AbsolutePathBuf> working_directory;
    bool from_path = false;
    // Absent only when built from a working directory that is not absolute.
    std::optional<FileSystemResolutionContext> context;
    bool restricted = true;
    bool full_disk_write = false;
    std::optional<PathConvention> convention;
    bool cwd_has_depth = false;
    // A location without a depth that is not the opaque form: no ranking is
    // sound, so nothing is granted.
    bool unrankable = false;
    std::vector<ResolvedFileSystemLocation> locations;

    struct Node {
        Mode strongest = Mode::Read;
        // Position of the first Write location with this key, kNoWrite for none.
        std::size_t first_write = kNoWrite;
    };
    bool keyed = false;
    std::unordered_map<std::string, Node, KeyHash, std::equal_to<>> by_key;

    void build(const FileSystemSandboxPolicy& policy) {
        restricted = policy.kind == FileSystemSandboxKind::Restricted;
        if (!restricted) return;
        full_disk_write = policy.has_full_disk_write_access();
        convention = context->cwd.infer_path_convention();
        cwd_has_depth = context->cwd.lexical_depth().has_value();
        locations = FileSystemSandboxPolicy::resolved_entries(policy.entries, *context);
        keyed = convention == PathConvention::Posix;
        for (std::size_t i = 0; i < locations.size(); ++i) {
            const auto& pair = locations[i];
            // An opaque location names one odd path and covers nothing else.
            if (pair.location.is_opaque()) continue;
            if (!keyed) {
                if (!pair.location.lexical_depth()) unrankable = true;
                continue;
            }
            auto key = location_key(pair.location);
            if (!key) {
                unrankable = true;
                continue;
            }
            auto [it, inserted] = by_key.try_emplace(std::move(key->text), Node{pair.access, kNoWrite});
            if (!inserted) it->second.strongest = std::max(it->second.strongest, pair.access);
            if (pair.access == Mode::Write && it->second.first_write == kNoWrite) it->second.first_write = i;
        }
    }

    // The target's key when the target can be ranked at all, else none (the
    // answer is then None).
    std::optional<LocationKey> rankable_target(const PathUri& target) const {
        if (!convention || target.infer_path_convention() != convention) return std::nullopt;
        if (target.is_opaque()) return std::nullopt;
        return location_key(target);
    }

    const Node* find(const KeyView& key, std::size_t segments) const {
        std::string_view cut = key.text.substr(0, segments == 0 ? 0 : key.segment_ends[segments - 1]);
        auto it = by_key.find(cut);
        return it == by_key.end() ? nullptr : &it->second;
    }

    Mode resolve_keyed(const KeyView& key) const {
        for (std::size_t depth = key.segment_ends.size() + 1; depth-- > 0;) {
            if (const Node* node = find(key, depth)) return node->strongest;
        }
        return Mode::None;
    }

    Mode resolve_plain(const PathUri& target) const {
        if (!convention || target.infer_path_convention() != convention) return Mode::None;
        if (!target.lexical_depth() || !cwd_has_depth || unrankable) return Mode::None;
        std::optional<std::pair<std::size_t, Mode>> best;
        for (const auto& pair : locations) {
            auto depth = pair.location.lexical_depth();
            if (!depth || !target.starts_with(pair.location)) continue;
            // ">=": among equals the later entry wins.
            if (!best || std::tie(*depth, pair.access) >= std::tie(best->first, best->second)) {
                best = {*depth, pair.access};
            }
        }
        return best ? best->second : Mode::None;
    }

    Mode resolve(const PathUri& target) const {
        if (!restricted) return Mode::Write;
        if (!keyed) return resolve_plain(target);
        auto key = rankable_target(target);
        return key ? resolve_key(key->view()) : Mode::None;
    }

    // A POSIX target's key, for a keyed index of a restricted policy.
    Mode resolve_key(const KeyView& key) const {
        if (!cwd_has_depth || unrankable) return Mode::None;
        return resolve_keyed(key);
    }
    bool can_write_key(const KeyView& key) const {
        if (resolve_key(key) != Mode::Write) return false;
        return full_disk_write || metadata_writable_keyed(key);
    }

    // A metadata directory directly under any writable location stays
    // read-only, whether or not it existed when the policy was built. The
    // protected directory is the one met first walking the Write locations in
    // entry order (then the names in order); a Write location at or inside it
    // that covers the target opens it up again.
    bool metadata_writable_keyed(const KeyView& key) const {
        const std::size_t segments = key.segment_ends.size();
        std::size_t first = kNoWrite;
        std::size_t protected_depth = 0;
        for (std::size_t depth = 0; depth < segments; ++depth) {
            const Node* node = find(key, depth);
            if (node == nullptr || node->first_write == kNoWrite || node->first_write >= first) continue;
            // One location can only meet the target with the name that
            // follows it, so at most one name matches per location.
            bool metadata = false;
            const std::string_view segment = key.segment(depth);
            for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) metadata = metadata || segment == name;
            if (!metadata) continue;
            first = node->first_write;
            protected_depth = depth + 1;
        }
        if (first == kNoWrite) return true;
        for (std::size_t depth = protected_depth; depth <= segments; ++depth) {
            const Node* node = find(key, depth);
            if (node != nullptr && node->first_write != kNoWrite) return true;
        }
        return false;
    }

    bool metadata_writable_plain(const PathUri& target) const {
        std::optional<PathUri> protected_directory;
        for (const auto& pair : locations) {
            if (pair.access != Mode::Write) continue;
            for (auto name : DEFAULT_METADATA_DIRECTORY_NAMES) {
                auto metadata = pair.location.join_descendant(name);
                if (metadata && target.starts_with(*metadata)) {
                    protected_directory = std::move(*metadata);
                    break;
                }
            }
            if (protected_directory) break;
        }
        if (!protected_directory) return true;
        for (const auto& pair : locations) {
            if (pair.access == Mode::Write && target.starts_with(pair.location) &&
                pair.location.starts_with(*protected_directory)) {
                return true;
            }
        }
        return false;
    }

    bool can_write(const PathUri& target) const {
        if (!restricted) return true;
        if (!keyed) {
            if (resolve_plain(target) != Mode::Write) return false;
            return full_disk_write || metadata_writable_plain(target);
        }
        auto key = rankable_target(target);
        return key && can_write_key(key->view());
    }

    std::optional<PathUri> target_for_path(std::string_view path) const {
        if (!working_directory) return std::nullopt;
        auto target = resolve_candidate_path(path, working_directory->as_path());
        if (!target) return std::nullopt;
        return PathUri::from_abs_path(*target);
    }
};

FileSystemAccessIndex::FileSystemAccessIndex(const FileSystemSandboxPolicy& policy, std::string_view cwd)
    : impl_(std::make_unique<Impl>()) {
    impl_->from_path = true;
    auto working_directory = AbsolutePathBuf::from_absolute_path(cwd);
    if (!working_directory) return;
    impl_->context = FileSystemResolutionContext{PathUri::from_abs_path(*working_directory),
                                                 local_temporary_directories()};
    impl_->working_directory = std::move(*working_directory);
    impl_->build(policy);
}

FileSystemAccessIndex::FileSystemAccessIndex(const FileSystemSandboxPolicy& policy,
                                             FileSystemResolutionContext context)
    : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    impl_->build(policy);
}

FileSystemAccessIndex::~FileSystemAccessIndex() = default;
FileSystemAccessIndex::FileSystemAccessIndex(FileSystemAccessIndex&&) noexcept = default;
FileSystemAccessIndex& FileSystemAccessIndex::operator=(FileSystemAccessIndex&&) noexcept = default;

FileSystemAccessMode FileSystemAccessIndex::resolve_access(const PathUri& target) const {
    if (impl_->from_path && !impl_->working_directory) return Mode::None;
    return impl_->resolve(target);
}

bool FileSystemAccessIndex::can_write(const PathUri& target) const {
    if (impl_->from_path && !impl_->working_directory) return false;
    return impl_->can_write(target);
}

// Plain absolute texts take the shortcut to their key; the answer is the
// one their location would give.
FileSystemAccessMode FileSystemAccessIndex::resolve_access_for_path(std::string_view path) const {
    if (impl_->working_directory && impl_->restricted && impl_->keyed) {
        if (auto key = plain_path_key(path, PLAIN_KEY_ENDS)) return impl_->resolve_key(*key);
    }
    auto target = impl_->target_for_path(path);
    return target ? impl_->resolve(*target) : Mode::None;
}

bool FileSystemAccessIndex::can_write_path(std::string_view path) const {
    if (impl_->working_directory && impl_->restricted && impl_->keyed) {
        if (auto key = plain_path_key(path, PLAIN_KEY_ENDS)) return impl_->can_write_key(*key);
    }
    auto target = impl_->target_for_path(path);
    return target && impl_->can_write(*target);
}

// ---- the policy's own queries, one path each ----

FileSystemAccessMode FileSystemSandboxPolicy::resolve_access(const PathUri& target,
                                                             const FileSystemResolutionContext& context) const {
    if (kind != FileSystemSandboxKind::Restricted) return Mode::Write;
    return FileSystemAccessIndex(*this, context).resolve_access(target);
}

FileSystemAccessMode FileSystemSandboxPolicy::resolve_access_with_cwd(std::string_view path,
                                                                      std::string_view cwd) const {
    return FileSystemAccessIndex(*this, cwd).resolve_access_for_path(path);
}

bool FileSystemSandboxPolicy::can_write_path_with_cwd(std::string_view path, std::string_view cwd) const {
    return FileSystemAccessIndex(*this, cwd).can_write_path(path);
}

bool FileSystemSandboxPolicy::has_full_disk_write_access() const {
    using S = FileSystemSpecialPath;
    if (kind != FileSystemSandboxKind::Restricted) return true;
    if (entries.empty()) return false;
    auto is_root = [](const FileSystemPath& path) {
        auto* special = path.as_special();
        return special != nullptr && std::holds_alternative<S::Root>(special->value);
    };
    bool root_writable = false;
    for (const auto& entry : entries) {
        root_writable = root_writable || (is_root(entry.path) && entry.access == Mode::Write);
    }
    if (!root_writable) return false;

    // Whether a Write entry shares a target with a given path, without
    // comparing every pair: paths share with paths of the same text and with
    // at most the Root and SlashTmp specials; specials share with specials of
    // the same variant and payload, and SlashTmp also with a /tmp path.
    std::unordered_set<std::string_view> write_uris;
    std::vector<const FileSystemPath*> write_specials;  // one of each distinct special
    std::vector<const FileSystemPath*> write_paths;
    for (const auto& entry : entries) {
        if (entry.access != Mode::Write) continue;
        if (auto* uri = entry.path.as_path()) {
            write_uris.insert(uri->as_str());
            write_paths.push_back(&entry.path);
        } else if (auto* special = entry.path.as_special()) {
            bool seen = std::any_of(write_specials.begin(), write_specials.end(),
                                    [&](const FileSystemPath* other) { return *other->as_special() == *special; });
            if (!seen) write_specials.push_back(&entry.path);
        }
    }
    std::optional<bool> slash_tmp_path_writable;
    auto shares_with_write_entry = [&](const FileSystemPath& path) {
        if (auto* uri = path.as_path(); uri != nullptr && write_uris.contains(uri->as_str())) return true;
        for (const FileSystemPath* special : write_specials) {
            if (file_system_paths_share_target(path, *special)) return true;
        }
        auto* special = path.as_special();
        if (special == nullptr || !std::holds_alternative<S::SlashTmp>(special->value)) return false;
        if (!slash_tmp_path_writable) {
            slash_tmp_path_writable = std::any_of(write_paths.begin(), write_paths.end(), [&](const FileSystemPath* p) {
                return file_system_paths_share_target(path, *p);
            });
        }
        return *slash_tmp_path_writable;
    };

    for (const auto& entry : entries) {
        if (entry.access == Mode::Write) continue;
        const bool read = entry.access == Mode::Read;
        bool harmless = false;
        if (entry.path.as_glob()) {
            harmless = false;
        } else if (is_root(entry.path)) {
            harmless = read;
        } else if (auto* special = entry.path.as_special();
                   special != nullptr && (std::holds_alternative<S::Minimal>(special->value) ||
                                          std::holds_alternative<S::Unknown>(special->value))) {
            harmless = true;
        } else if (read) {
            harmless = shares_with_write_entry(entry.path);
        }
        if (!harmless) return false;
    }
    return true;
}

}  // namespace qv::protocol
