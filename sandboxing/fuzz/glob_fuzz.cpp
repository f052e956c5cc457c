// Any glob pattern must translate into exactly one regex literal holding the
// translation: no pattern may end the #"..." early or add forms to a profile.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sandboxing/seatbelt_glob.hpp"
#include "seatbelt_checker/seatbelt_checker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string pattern(reinterpret_cast<const char*>(data), size);
    if (pattern.find('\0') != std::string::npos) return 0;  // patterns are texts without NUL
    const auto regex = qv::sandboxing::seatbelt_regex_for_glob(pattern, true);
    if (!regex) return 0;
    const std::string quoted = qv::sandboxing::escape_regex_quotes(*regex);
    auto forms = qv::platform::parse_sbpl("(deny file-read* (regex #\"" + quoted + "\"))");
    if (!forms || forms->size() != 1 || (*forms)[0].children.size() != 3 ||
        (*forms)[0].children[2].children.size() != 2 || (*forms)[0].children[2].children[1].text != quoted) {
        std::abort();
    }
    return 0;
}
