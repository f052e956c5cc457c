/*
 * Turns the three decision words into Decision values by exact comparison, and gives each Decision
 * a name for debug output.
 */
#include "execpolicy/decision.hpp"

namespace qv::execpolicy {

Result<Decision> parse_decision(std::string_view text) {
    if (text == "allow") return Decision::Allow;
    if (text == "prompt") return Decision::Prompt;
    if (text == "forbidden") return Decision::Forbidden;
    return std::unexpected(Error::invalid_decision(std::string(text)));
}

std::string_view decision_debug_name(Decision decision) {
    switch (decision) {
        case Decision::Allow: return "Allow";
        case Decision::Prompt: return "Prompt";
        case Decision::Forbidden: return "Forbidden";
    }
    // Reached only for a value outside the three enumerators, which is then named Allow.
    return "Allow";
}

}  // namespace qv::execpolicy
