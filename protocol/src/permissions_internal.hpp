#pragma once
// Helpers shared by the permission model's source files.

#include <optional>
#include <string>

#include "protocol/permissions.hpp"

namespace qv::protocol::permissions_detail {

// TMPDIR as the process environment holds it; none when unset or empty.
std::optional<std::string> tmpdir_value();

// Steps shared by the path queries: the working directory made absolute, the
// target resolved against it, and the location context. None on any failure.
struct PreparedQuery {
    PathUri target;
    FileSystemResolutionContext context;
};
std::optional<PreparedQuery> prepare_query(std::string_view path, std::string_view cwd);

}  // namespace qv::protocol::permissions_detail
