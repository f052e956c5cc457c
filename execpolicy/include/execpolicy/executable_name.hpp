#pragma once
// The key under which a host executable's paths are looked up.

#include <optional>
#include <string>

#include "absolute_path/absolute_path.hpp"

namespace qv::execpolicy {

// The path's last component, copied as it stands (no case folding), when it
// is a plain name in valid UTF-8; none for the root.
std::optional<std::string> executable_path_lookup_key(const AbsolutePathBuf& path);

}  // namespace qv::execpolicy
