#include "execpolicy/executable_name.hpp"

#include "base/utf8.hpp"

namespace qv::execpolicy {

std::optional<std::string> executable_path_lookup_key(const AbsolutePathBuf& path) {
    // A normalised absolute path has no "." or ".." component, so the last
    // component is either a plain name or absent (the root).
    const auto name = path.file_name();
    if (!name || *name == "." || *name == ".." || !utf8::is_valid(*name)) return std::nullopt;
    return std::string(*name);
}

}  // namespace qv::execpolicy
