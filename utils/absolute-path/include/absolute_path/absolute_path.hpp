#pragma once
// One representation of an absolute file-system path, and the helpers that get
// a path there: `~` expansion, lexical normalisation, resolution against the
// current directory or a base, and symlink-aware canonicalisation.
//
// Paths are byte strings with "/" as the separator. Nothing here consults the
// locale; where a path is shown in a message, invalid UTF-8 becomes U+FFFD.
//
// Thread-safety: everything is a pure function of its arguments, of two
// per-thread cells (see ScopedAbsolutePathBase / ScopedAbsolutePathHome), of the
// process's current and home directories, and for canonicalisation of the file
// system. Safe to call from any thread at once.

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qv {

namespace absolutize {

// Lexical normalisation: no ".", "..", empty component or trailing "/" (except
// the root itself). ".." at the root or at the start of a relative path is
// dropped. The empty result is ".". Never fails.
std::string normalize_path(std::string_view path);

// An absolute path is only normalised; a relative one is resolved against the
// process's current directory first. Fails only when the current directory
// cannot be read (relative input only).
Result<std::string> absolutize(std::string_view path);

// A relative path is joined to `base` (with one "/" between them unless the base
// is empty or ends in "/"), then normalised. `base` is not checked. Never fails.
std::string absolutize_from(std::string_view path, std::string_view base);

}  // namespace absolutize

// An absolute, lexically normalised path.
//
// Equality, ordering and hashing are component by component, each component
// compared as bytes: /a/b sorts before /a-b.
class AbsolutePathBuf {
public:
    // `~` and `~/...` become the home directory (the per-thread override first,
    // then HOME, then the account entry). Every other path, invalid UTF-8
    // included, comes back byte for byte unchanged. The result may be relative.
    static std::string maybe_expand_home_directory(std::string_view path);

    // Expands `~`, then absolutises against the current directory. Relative
    // paths are accepted; the only failure is reading the current directory.
    static Result<AbsolutePathBuf> from_absolute_path(std::string_view path);

    // Conversion from an owned string: exactly from_absolute_path.
    static Result<AbsolutePathBuf> try_from(std::string text);

    // Expands `~`; the result must be absolute, else an InvalidInput error
    // "path is not absolute: {}" naming the argument as passed.
    static Result<AbsolutePathBuf> from_absolute_path_checked(std::string_view path);

    // Expands `~`, then resolves a relative result against `base`. The base is
    // trusted to be absolute; the invariant holds only if it is. Never fails.
    static AbsolutePathBuf resolve_path_against_base(std::string_view path, std::string_view base);
    static AbsolutePathBuf resolve_path_against_base(std::string_view path, const AbsolutePathBuf& base) {
        return resolve_path_against_base(path, std::string_view(base.path_));
    }

    // `path` resolved against this directory (resolve_path_against_base).
    AbsolutePathBuf join(std::string_view path) const { return resolve_path_against_base(path, *this); }

    // The containing directory; none for the root.
    std::optional<AbsolutePathBuf> parent() const;

    // The last component; none for the root.
    std::optional<std::string_view> file_name() const;

    // The normal components below the root, in order (empty for the root).
    std::vector<std::string_view> components() const;

    // Component-wise prefix test: /a/b starts with /a and with /, not /a/b/c
    // nor /a-; /ab does not start with /a.
    bool starts_with(const AbsolutePathBuf& base) const;

    // The relative remainder below `base` ("" when equal), or none when this
    // path does not start with `base`.
    std::optional<std::string> strip_prefix(const AbsolutePathBuf& base) const;

    // The path's bytes.
    const std::string& as_path() const { return path_; }
    std::string_view as_bytes() const { return path_; }
    // The path as text, invalid UTF-8 replaced by U+FFFD.
    std::string to_string_lossy() const;
    std::string into_string() && { return std::move(path_); }

    bool operator==(const AbsolutePathBuf& other) const { return path_ == other.path_; }
    std::strong_ordering operator<=>(const AbsolutePathBuf& other) const;

private:
    explicit AbsolutePathBuf(std::string normalized) : path_(std::move(normalized)) {}

    std::string path_;  // begins with "/", normal form
};

// Symlink-aware canonicalisation: the full realpath of `path`, unless a
// symbolic link lies at depth two or more on its logical form (/a/b and below;
// links directly under the root such as /tmp do not count) and resolving would
// change the path, in which case the logical form is kept. Missing or
// unreadable paths give their logical form. Fails only when a relative path
// meets an unreadable current directory.
Result<std::string> canonicalize_preserving_symlinks(std::string_view path);

// Strips a Windows device prefix: \\?\UNC\x and \\.\UNC\x give \\x; \\?\C:\x
// and \\.\C:\x give C:\x (also with "/" after the colon). None otherwise.
std::optional<std::string> normalize_windows_device_path(std::string_view text);

// The per-thread base directory against which document elements that are not
// absolute resolve while a document is read; empty unless a guard is alive.
std::optional<std::string> absolute_path_base();

// The per-thread override of the home directory used by `~` expansion.
std::optional<std::string> absolute_path_home();

// Sets the per-thread base directory for its lifetime and restores the previous
// value afterwards. Guards nest; they must be destroyed in reverse order on the
// thread that made them.
class ScopedAbsolutePathBase {
public:
    explicit ScopedAbsolutePathBase(std::optional<std::string> base);
    ~ScopedAbsolutePathBase();
    ScopedAbsolutePathBase(const ScopedAbsolutePathBase&) = delete;
    ScopedAbsolutePathBase& operator=(const ScopedAbsolutePathBase&) = delete;

private:
    std::optional<std::string> previous_;
};

// Sets the per-thread home override for its lifetime; as above. The value is
// used as it is, not normalised or checked.
class ScopedAbsolutePathHome {
public:
    explicit ScopedAbsolutePathHome(std::optional<std::string> home);
    ~ScopedAbsolutePathHome();
    ScopedAbsolutePathHome(const ScopedAbsolutePathHome&) = delete;
    ScopedAbsolutePathHome& operator=(const ScopedAbsolutePathHome&) = delete;

private:
    std::optional<std::string> previous_;
};

// What a JSON reader names as the expected type when a path element is not a
// string.
inline constexpr std::string_view ABSOLUTE_PATH_JSON_EXPECTED = "path string";

// The message of a document element that is not absolute while no base is set.
inline constexpr std::string_view ABSOLUTE_PATH_WITHOUT_BASE =
    "AbsolutePathBuf deserialized without a base path";

// Turns the text of a JSON path string into an AbsolutePathBuf: resolved
// against the per-thread base when one is set (with `~` expansion); otherwise
// it must begin with "/" (then it is normalised), else the error message is
// ABSOLUTE_PATH_WITHOUT_BASE.
std::expected<AbsolutePathBuf, std::string> absolute_path_from_json_string(std::string_view text);

}  // namespace qv

template <>
struct std::hash<qv::AbsolutePathBuf> {
    std::size_t operator()(const qv::AbsolutePathBuf& path) const noexcept {
        return std::hash<std::string>{}(path.as_path());
    }
};

// Formats the path as text, lossily.
template <>
struct fmt::formatter<qv::AbsolutePathBuf> : fmt::formatter<std::string_view> {
    auto format(const qv::AbsolutePathBuf& path, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(path.to_string_lossy(), ctx);
    }
};
