/*
 * Names I/O error kinds, maps errno codes onto them, and builds Error values as a chain of
 * messages. The chain holds the root message first, and each context() call appends an outer one.
 * full_chain walks the chain backwards, so the outermost message prints first. from_errno is the
 * only builder that fills the kind, the OS code and the strerror text together; io sets only the
 * kind.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace qv {

std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::ConnectionRefused: return "connection refused";
        case IoErrorKind::ConnectionReset: return "connection reset";
        case IoErrorKind::ConnectionAborted: return "connection aborted";
        case IoErrorKind::NotConnected: return "not connected";
        case IoErrorKind::AddrInUse: return "address in use";
        case IoErrorKind::AddrNotAvailable: return "address not available";
        case IoErrorKind::BrokenPipe: return "broken pipe";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::WouldBlock: return "operation would block";
        case IoErrorKind::NotADirectory: return "not a directory";
        case IoErrorKind::IsADirectory: return "is a directory";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::Other: return "other error";
    }
    // Reached only for a value outside the enumerators, since every enumerator returns above.
    return "other error";
}

// Any code not listed, 0 included, becomes Other. InvalidData, WriteZero and UnexpectedEof have no
// errno here, so they only come through Error::io.
IoErrorKind io_error_kind_from_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        // EPERM and EACCES both map to PermissionDenied, so a caller that tests for that kind sees
        // either one.
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Other;
    }
}

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // For example, ENOENT gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", text, code);
}

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

// Sets the kind but leaves the OS code empty, so os_code() on the result has no value.
Error Error::io(IoErrorKind kind, std::string message) {
    Error error(std::move(message));
    error.io_kind_ = kind;
    return error;
}

Error Error::from_errno(int code) {
    Error error(os_error_text(code));
    error.io_kind_ = io_error_kind_from_errno(code);
    error.os_code_ = code;
    return error;
}

// The rvalue form appends to this error's own chain without copying. For example,
// from_errno(ENOENT).context("open policy") holds the strerror text followed by "open policy".
Error Error::context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
}

// The lvalue form copies first, so the original error keeps its shorter chain.
Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

std::string Error::full_chain() const {
    std::string out;
    // Iterates from the back so the context added last comes first; the ": " separator goes only
    // between entries.
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

}  // namespace qv
