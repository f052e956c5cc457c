/*
 * Implements absolute paths as normalised byte strings that begin with "/". Construction is a
 * chain: from_absolute_path and resolve_path_against_base expand a leading "~", then pass the text
 * to absolutize or absolutize_from, which both end in normalize_path; that function returns early
 * when is_already_normal finds nothing to change. Ordering walks components with ComponentCursor
 * rather than raw bytes. Two thread_local cells hold the base and home overrides, which the scoped
 * guards set and restore. canonicalize_preserving_symlinks weighs realpath's answer against the
 * logical form, using an lstat walk up the path's ancestors.
 */
#include "absolute_path/absolute_path.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/utf8.hpp"

namespace qv {

namespace {

// An empty optional means that no guard on this thread has set the value.
thread_local std::optional<std::string> ABSOLUTE_PATH_BASE;
thread_local std::optional<std::string> ABSOLUTE_PATH_HOME;

// Splits the part after any leading "/" into its non-empty pieces, "." kept.
std::vector<std::string_view> split_pieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Walks the components of a normalised absolute path one at a time.
class ComponentCursor {
public:
    explicit ComponentCursor(std::string_view path) : rest_(path) {
        while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
    }
    std::optional<std::string_view> next() {
        if (rest_.empty()) return std::nullopt;
        std::size_t end = rest_.find('/');
        std::string_view component = rest_.substr(0, end);
        // Trailing slashes are stripped after each component, so repeated separators never yield
        // an empty component.
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
        while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
        return component;
    }

private:
    std::string_view rest_;
};

// A path that runs out first sorts lower: /a < /a/b. For /a/b against /a-b, "a" compares below
// "a-b" as a prefix, so /a/b sorts first.
std::strong_ordering compare_components(std::string_view a, std::string_view b) {
    ComponentCursor left(a);
    ComponentCursor right(b);
    while (true) {
        std::optional<std::string_view> x = left.next();
        std::optional<std::string_view> y = right.next();
        if (!x && !y) return std::strong_ordering::equal;
        if (!x) return std::strong_ordering::less;
        if (!y) return std::strong_ordering::greater;
        // char_traits<char>::compare orders as unsigned bytes.
        int c = x->compare(*y);
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
}

std::size_t component_count(std::string_view normalized) {
    std::size_t count = 0;
    ComponentCursor cursor(normalized);
    while (cursor.next()) ++count;
    return count;
}

std::string_view parent_of(std::string_view normalized) {
    std::size_t slash = normalized.rfind('/');
    // "/a" has its slash at 0 and gives "/"; "/a/b" gives "/a"; text with no slash also gives "/".
    if (slash == 0 || slash == std::string_view::npos) return "/";
    return normalized.substr(0, slash);
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<std::string> current_directory() {
    // getcwd with a null buffer allocates the result itself, and unique_ptr frees it with free.
    std::unique_ptr<char, decltype(&std::free)> buffer(::getcwd(nullptr, 0), &std::free);
    if (!buffer) return std::unexpected(Error::from_errno(errno));
    return std::string(buffer.get());
}

// The operating system's idea of the home directory: a non-empty HOME, else the
// account entry of the real user id.
std::optional<std::string> os_home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no hint, which falls back to 4096 bytes.
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096);
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // On ERANGE the buffer doubles, up to 1 MiB (1 << 20); after that the failure yields no
        // home.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
        return std::string(found->pw_dir);
    }
}

// "" + "a" gives "a", "/" + "a" gives "/a", and "/x" + "a" gives "/x/a".
void join_onto(std::string& base, std::string_view tail) {
    if (!base.empty() && base.back() != '/') base.push_back('/');
    base.append(tail);
}

}  // namespace

namespace absolutize {

namespace {

// True when normalisation would give `path` back unchanged: "/" alone, or
// pieces separated by single slashes, none of them "." or "..", and no
// trailing slash. Most paths arrive in this form, and checking is far cheaper
// than taking them apart.
bool is_already_normal(std::string_view path) {
    // The empty string is not normal because it normalises to ".".
    if (path.empty()) return false;
    if (path == "/") return true;
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (true) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::size_t length = end - start;
        // An empty piece means a doubled or trailing slash: for "/a/", the piece after the last
        // slash has length 0.
        if (length == 0) return false;
        // Only "." and ".." disqualify a piece; "..." and ".x" are ordinary names.
        if (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.'))) return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

}  // namespace

// Examples: "/../a" gives "/a", "../a" gives "a", and "" or "./" gives ".".
std::string normalize_path(std::string_view path) {
    if (is_already_normal(path)) return std::string(path);
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    for (std::string_view piece : split_pieces(path)) {
        if (piece == ".") continue;
        if (piece == "..") {
            // ".." with nothing kept is dropped, both at the root and at the start of a relative
            // path.
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    std::string result = rooted ? "/" : "";
    for (std::string_view piece : kept) join_onto(result, piece);
    // Only relative input can end up empty, since rooted input always starts with "/".
    if (result.empty()) return ".";
    return result;
}

Result<std::string> absolutize(std::string_view path) {
    // Absolute input never reads the current directory, so it cannot fail.
    if (!path.empty() && path.front() == '/') return normalize_path(path);
    Result<std::string> cwd = current_directory();
    if (!cwd) return std::unexpected(std::move(cwd).error());
    return absolutize_from(path, *cwd);
}

// Example: ("b/../c", "/x") joins to "/x/b/../c" and normalises to "/x/c". An empty base leaves a
// relative path relative.
std::string absolutize_from(std::string_view path, std::string_view base) {
    if (!path.empty() && path.front() == '/') return normalize_path(path);
    std::string joined;
    joined.reserve(base.size() + path.size() + 1);
    joined.append(base);
    join_onto(joined, path);
    // The joined text is checked again because a normal base plus a normal tail usually needs no
    // splitting.
    if (is_already_normal(joined)) return joined;
    return normalize_path(joined);
}

}  // namespace absolutize

std::string AbsolutePathBuf::maybe_expand_home_directory(std::string_view path) {
    // Only a leading "~" in valid UTF-8 is considered; anything else is returned byte for byte.
    if (path.empty() || path.front() != '~' || !utf8::is_valid(path)) return std::string(path);
    // The per-thread override wins over HOME and the account entry.
    std::optional<std::string> home = ABSOLUTE_PATH_HOME ? ABSOLUTE_PATH_HOME : os_home_directory();
    if (!home) return std::string(path);
    if (path.size() == 1) return *home;
    if (path[1] != '/') return std::string(path);  // ~user is not expanded
    std::string_view rest = path.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string expanded = std::move(*home);
    join_onto(expanded, rest);
    return expanded;
}

Result<AbsolutePathBuf> AbsolutePathBuf::from_absolute_path(std::string_view path) {
    // Only a leading "~" is expanded; other paths skip the copy.
    Result<std::string> absolute = !path.empty() && path.front() == '~'
                                       ? absolutize::absolutize(maybe_expand_home_directory(path))
                                       : absolutize::absolutize(path);
    if (!absolute) return std::unexpected(std::move(absolute).error());
    return AbsolutePathBuf(std::move(*absolute));
}

Result<AbsolutePathBuf> AbsolutePathBuf::try_from(std::string text) { return from_absolute_path(text); }

Result<AbsolutePathBuf> AbsolutePathBuf::from_absolute_path_checked(std::string_view path) {
    std::string expanded = maybe_expand_home_directory(path);
    // An unexpanded "~" (no home known) or any relative result is refused; the message names the
    // argument as passed, rendered lossily.
    if (expanded.empty() || expanded.front() != '/') {
        return std::unexpected(Error::io(IoErrorKind::InvalidInput,
                                         fmt::format("path is not absolute: {}", utf8::to_lossy(path))));
    }
    return AbsolutePathBuf(absolutize::normalize_path(expanded));
}

AbsolutePathBuf AbsolutePathBuf::resolve_path_against_base(std::string_view path, std::string_view base) {
    // The base is used as given, so the result is absolute only when the base is.
    if (path.empty() || path.front() != '~') return AbsolutePathBuf(absolutize::absolutize_from(path, base));
    return AbsolutePathBuf(absolutize::absolutize_from(maybe_expand_home_directory(path), base));
}

std::optional<AbsolutePathBuf> AbsolutePathBuf::parent() const {
    if (path_ == "/") return std::nullopt;
    return AbsolutePathBuf(std::string(parent_of(path_)));
}

std::optional<std::string_view> AbsolutePathBuf::file_name() const {
    if (path_ == "/") return std::nullopt;
    // "/a/b" gives "b"; for "/a" the last slash is at 0 and the name is "a".
    return std::string_view(path_).substr(path_.rfind('/') + 1);
}

std::vector<std::string_view> AbsolutePathBuf::components() const {
    std::vector<std::string_view> out;
    ComponentCursor cursor(path_);
    while (std::optional<std::string_view> component = cursor.next()) out.push_back(*component);
    return out;
}

bool AbsolutePathBuf::starts_with(const AbsolutePathBuf& base) const { return strip_prefix(base).has_value(); }

std::optional<std::string> AbsolutePathBuf::strip_prefix(const AbsolutePathBuf& base) const {
    // With the root as base, everything strips: "/a/b" gives "a/b", and "/" gives "".
    if (base.path_ == "/") return path_.substr(1);
    if (path_ == base.path_) return std::string();
    // Requiring a "/" right after the prefix keeps /ab from matching /a.
    if (path_.size() > base.path_.size() && path_.compare(0, base.path_.size(), base.path_) == 0 &&
        path_[base.path_.size()] == '/') {
        return path_.substr(base.path_.size() + 1);
    }
    return std::nullopt;
}

std::string AbsolutePathBuf::to_string_lossy() const { return utf8::to_lossy(path_); }

std::strong_ordering AbsolutePathBuf::operator<=>(const AbsolutePathBuf& other) const {
    return compare_components(path_, other.path_);
}

Result<std::string> canonicalize_preserving_symlinks(std::string_view path) {
    Result<std::string> logical = absolutize::absolutize(AbsolutePathBuf::maybe_expand_home_directory(path));
    if (!logical) return logical;

    // A link directly below the root (/tmp, /var, /etc on some systems) is
    // harmless to resolve; one deeper down may be the very thing a policy names,
    // so resolving through it would move the rule somewhere else.
    bool nested = false;
    // Paths with a NUL are not passed to lstat, since c_str would cut them short.
    if (!has_nul(*logical)) {
        std::string candidate = *logical;
        // The walk goes from the full path upward and stops at depth one: for "/tmp/x/y" it
        // examines /tmp/x/y and /tmp/x but not /tmp.
        while (component_count(candidate) >= 2) {
            struct stat info {};
            if (::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
                nested = true;
                break;
            }
            candidate = std::string(parent_of(candidate));
        }
    }

    std::optional<std::string> canonical;
    if (!has_nul(path)) {
        std::string argument(path);
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(argument.c_str(), nullptr), &std::free);
        if (resolved) canonical = std::string(resolved.get());
    }
    // When realpath fails, for example on a missing path, the logical form is the answer.
    if (!canonical) return logical;
    // A nested link keeps the logical form only when the two answers actually differ component by
    // component.
    if (nested && compare_components(*canonical, *logical) != std::strong_ordering::equal) return logical;
    return std::move(*canonical);
}

std::optional<std::string> normalize_windows_device_path(std::string_view text) {
    // Both UNC prefixes are 8 characters long; "\\?\UNC\srv\s" becomes "\\srv\s".
    if (text.starts_with("\\\\?\\UNC\\") || text.starts_with("\\\\.\\UNC\\")) {
        return "\\\\" + std::string(text.substr(8));
    }
    if (text.starts_with("\\\\?\\") || text.starts_with("\\\\.\\")) {
        // Seven characters cover the four-character prefix, the drive letter, the colon and the
        // separator.
        if (text.size() >= 7) {
            const unsigned char letter = static_cast<unsigned char>(text[4]);
            const bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
            if (is_letter && text[5] == ':' && (text[6] == '\\' || text[6] == '/')) {
                return std::string(text.substr(4));
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> absolute_path_base() { return ABSOLUTE_PATH_BASE; }
std::optional<std::string> absolute_path_home() { return ABSOLUTE_PATH_HOME; }

// std::exchange installs the new value and keeps the old one for the destructor, which is why
// guards must end in reverse order.
ScopedAbsolutePathBase::ScopedAbsolutePathBase(std::optional<std::string> base)
    : previous_(std::exchange(ABSOLUTE_PATH_BASE, std::move(base))) {}
ScopedAbsolutePathBase::~ScopedAbsolutePathBase() { ABSOLUTE_PATH_BASE = std::move(previous_); }

ScopedAbsolutePathHome::ScopedAbsolutePathHome(std::optional<std::string> home)
    : previous_(std::exchange(ABSOLUTE_PATH_HOME, std::move(home))) {}
ScopedAbsolutePathHome::~ScopedAbsolutePathHome() { ABSOLUTE_PATH_HOME = std::move(previous_); }

std::expected<AbsolutePathBuf, std::string> absolute_path_from_json_string(std::string_view text) {
    // With a base set, any text is accepted: "~" is expanded, relative text is joined to the base
    // and absolute text is only normalised.
    if (ABSOLUTE_PATH_BASE) return AbsolutePathBuf::resolve_path_against_base(text, *ABSOLUTE_PATH_BASE);
    if (!text.empty() && text.front() == '/') {
        // Text starting with "/" goes through from_absolute_path, which only normalises it and
        // reads neither the home nor the current directory.
        Result<AbsolutePathBuf> path = AbsolutePathBuf::from_absolute_path(text);
        if (path) return std::move(*path);
        return std::unexpected(path.error().message());
    }
    return std::unexpected(std::string(ABSOLUTE_PATH_WITHOUT_BASE));
}

}  // namespace qv
