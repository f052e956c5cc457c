/*
 * Splits a string into words using a subset of POSIX shell quoting, with no expansion of variables
 * or commands. One pass moves an index through the text and appends characters to an optional
 * current word, which is created on first use. Because of this, '' still yields an empty word,
 * while bare whitespace yields none. It fails only on a trailing backslash or a quote with no
 * closing mark.
 */
#include "execpolicy/shell_words.hpp"

#include <optional>

namespace qv::execpolicy {

std::expected<std::vector<std::string>, ShellWordsError> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::optional<std::string> word;  // the word being read; none between words
    auto current = [&word]() -> std::string& {
        if (!word) word.emplace();
        return *word;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i++];
        // Only space, tab and newline separate words. A '#' starts a comment only when no word is
        // open, so a#b stays one word.
        if (c == ' ' || c == '\t' || c == '\n') {
            if (word) words.push_back(std::move(*word));
            word.reset();
        } else if (c == '#' && !word) {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '\\') {
            // Outside quotes a backslash escapes any next character. Backslash-newline joins lines
            // and does not call current(), so it opens no word.
            if (i == text.size()) return std::unexpected(ShellWordsError::TrailingBackslash);
            const char next = text[i++];
            if (next != '\n') current().push_back(next);
        } else if (c == '\'') {
            // Single quotes take everything up to the next quote literally, backslashes included.
            const std::size_t close = text.find('\'', i);
            if (close == std::string_view::npos) return std::unexpected(ShellWordsError::UnterminatedQuote);
            current().append(text.substr(i, close - i));
            i = close + 1;
        } else if (c == '"') {
            std::string& out = current();
            while (true) {
                if (i == text.size()) return std::unexpected(ShellWordsError::UnterminatedQuote);
                const char d = text[i++];
                if (d == '"') break;
                if (d == '\\' && i < text.size()) {
                    const char next = text[i];
                    if (next == '$' || next == '`' || next == '"' || next == '\\') {
                        out.push_back(next);
                        ++i;
                        continue;
                    }
                    if (next == '\n') {
                        ++i;
                        continue;
                    }
                }
                out.push_back(d);
            }
        } else {
            current().push_back(c);
        }
    }
    if (word) words.push_back(std::move(*word));
    return words;
}

}  // namespace qv::execpolicy
