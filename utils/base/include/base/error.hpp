#pragma once
// The one error type of the project: a chain of context strings over a root
// cause, with an optional I/O kind and operating-system error number.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qv {

// The kinds of I/O failure that callers branch on.
enum class IoErrorKind {
    NotFound,           // a file, host or entry does not exist
    PermissionDenied,   // the operating system or a policy refused access
    ConnectionRefused,  // the peer refused the connection
    ConnectionReset,    // the peer reset the connection
    ConnectionAborted,  // the connection was aborted locally
    NotConnected,       // the socket is not connected
    AddrInUse,          // the local address is taken
    AddrNotAvailable,   // the local address cannot be assigned
    BrokenPipe,         // the peer closed its reading side
    AlreadyExists,      // the entry exists already
    WouldBlock,         // the operation would block
    NotADirectory,      // a path component is not a directory
    IsADirectory,       // the path names a directory
    InvalidInput,       // an argument was not acceptable
    InvalidData,        // data read was not valid for the operation
    TimedOut,           // the operation ran out of time
    WriteZero,          // a write accepted no bytes
    Interrupted,        // the call was interrupted
    Unsupported,        // the operation is not supported here
    UnexpectedEof,      // the stream ended early
    OutOfMemory,        // an allocation failed
    Other,              // anything else
};

// Lower-case name of the kind, e.g. "not found".
std::string_view io_error_kind_name(IoErrorKind kind);

// The kind an errno value maps to.
IoErrorKind io_error_kind_from_errno(int code);

// An operating-system error as its system description followed by
// " (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

class Error {
public:
    // A plain error with one message and no I/O kind.
    explicit Error(std::string message);

    // An I/O error of `kind` whose text is `message`.
    static Error io(IoErrorKind kind, std::string message);
    // An I/O error for an errno value: kind from the number, text from os_error_text.
    static Error from_errno(int code);

    // Adds an outer context message; the new message becomes the outermost.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    // The outermost message (what a user sees first).
    const std::string& message() const { return chain_.back(); }
    // The innermost message (the root cause).
    const std::string& root_message() const { return chain_.front(); }
    // Every message, outermost first, joined by ": ".
    std::string full_chain() const;
    // Messages from the root cause outwards.
    const std::vector<std::string>& messages_from_root() const { return chain_; }

    // The I/O kind of the root cause, if it is an I/O error.
    std::optional<IoErrorKind> io_kind() const { return io_kind_; }
    // The I/O kind only when no context was added, so the outermost error is the I/O error.
    std::optional<IoErrorKind> outermost_io_kind() const {
        return chain_.size() == 1 ? io_kind_ : std::nullopt;
    }
    bool is_io(IoErrorKind kind) const { return io_kind_ == kind; }
    // The operating-system error number of the root cause, if there is one.
    std::optional<int> os_code() const { return os_code_; }

private:
    std::vector<std::string> chain_;  // root first, outermost last; never empty
    std::optional<IoErrorKind> io_kind_;
    std::optional<int> os_code_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return qv::fail("bad {}", x);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
    auto format(const qv::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
