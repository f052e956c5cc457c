#pragma once
// Splitting a command line into words the way a POSIX shell does, without
// any expansion.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::execpolicy {

// Why a text is not a well-formed command line.
enum class ShellWordsError {
    UnterminatedQuote,  // a single or double quote without its closing quote
    TrailingBackslash,  // a backslash as the very last character
};

// Unquoted space, tab and newline separate words; `#` where a word would
// begin starts a comment to the end of the line; single quotes keep
// everything up to the closing quote; inside double quotes a backslash
// escapes only `$`, a backquote, `"` and `\` and stays in place before
// anything else; outside quotes a backslash makes the next character literal;
// a backslash before a newline removes both, outside quotes and inside double
// quotes. Quotes make a word even when empty ('' is one empty word).
std::expected<std::vector<std::string>, ShellWordsError> split_shell_words(std::string_view text);

}  // namespace qv::execpolicy
