#pragma once
// Private to this library: the pieces of Windows path handling that the
// PathUri operations share.

#include <optional>
#include <string_view>

#include "path_uri/path_uri.hpp"

namespace qv::path_uri_detail {

bool is_windows_separator(char c);

// The URI of an absolute Windows path text, device and verbatim prefixes
// included; none when the text is not absolute.
std::optional<PathUri> windows_absolute_path_uri(std::string_view path);

// Whether opaque path bytes read as a Windows path in UTF-16LE: a drive
// letter and ":" as the first two code units, or a separator ("\\" or "/")
// as the first (UNC, device and verbatim texts, and any text with a NUL byte
// that begins with a separator). Such bytes begin "/" when the text does, so
// this is asked before they are read as POSIX: a POSIX path matches only
// when its second byte is NUL, and then reads as Windows (no path back).
bool is_windows_opaque_bytes(std::string_view bytes);

}  // namespace qv::path_uri_detail
