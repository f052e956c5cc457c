#pragma once
// What a rule decides.

#include <cstdint>
#include <string_view>

#include "execpolicy/error.hpp"

namespace qv::execpolicy {

enum class Decision : std::uint8_t {
    Allow = 0,      // the command or connection may go ahead
    Prompt = 1,     // the user is asked first
    Forbidden = 2,  // refused
};

// "allow", "prompt" or "forbidden", compared exactly; anything else is
// InvalidDecision carrying the text as given. "deny" is not a decision word
// here (network rules accept it on their own).
Result<Decision> parse_decision(std::string_view text);

// "Allow", "Prompt", "Forbidden".
std::string_view decision_debug_name(Decision decision);

}  // namespace qv::execpolicy
