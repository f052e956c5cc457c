// The shell-word splitter on any text. Checked: words written back in single
// quotes (a quote inside as '\'') and joined by spaces split into the same
// words, and a split never yields a word for a text of only blanks.

#include <string>

#include "execpolicy/shell_words.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qv::fuzz::as_text(data, size);
    const auto words = qv::execpolicy::split_shell_words(text);
    if (!words) return 0;
    if (text.find_first_not_of(" \t\n") == std::string_view::npos) {
        qv::fuzz::check(words->empty(), "blank text has no words");
    }
    std::string quoted;
    for (const std::string& word : *words) {
        if (!quoted.empty()) quoted.push_back(' ');
        quoted.push_back('\'');
        for (char c : word) {
            if (c == '\'') quoted += "'\\''";
            else quoted.push_back(c);
        }
        quoted.push_back('\'');
    }
    const auto again = qv::execpolicy::split_shell_words(quoted);
    qv::fuzz::check(again.has_value() && *again == *words, "quoted words split back to themselves", quoted);
    return 0;
}
