#pragma once
// Glob patterns of unreadable paths, written as the anchored regular
// expressions that Seatbelt accepts inside #"...".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sandboxing {

// Puts a backslash before each regex metacharacter (# $ & ( ) * + - . ? [ \ ]
// ^ { | } ~); every other byte, the double quote included, stays as it is.
std::string escape_regex_literal(std::string_view text);

// A double quote becomes \" so the text can stand inside #"...".
std::string escape_regex_quotes(std::string_view regex);

// Translates a glob into "^...$". `subpath` makes a pattern without wildcards
// also match everything below it. None for the empty pattern; never fails
// otherwise: an unclosed [ is literal, an unmatched ] or } is escaped, an
// unclosed { is closed at the end, a trailing backslash matches a backslash.
std::optional<std::string> seatbelt_regex_for_glob(std::string_view pattern, bool subpath);

// The deny rules for the unreadable globs (absolute, in policy order): for each
// pattern and its variant with the literal directory replaced by its real path,
// read and write denials and a directory-unlink denial for every ancestor.
// Rules are joined with line feeds; empty without patterns.
std::string build_glob_deny_piece(const std::vector<std::string>& globs);

}  // namespace qv::sandboxing
