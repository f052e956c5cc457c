/*
 * Matches command words against prefix patterns and turns network_rule text into checked values. A
 * PrefixPattern holds a first word and an array of PatternTokens; PrefixRule::matches asks it for
 * the matched leading words and wraps them with the rule's decision and justification. The debug
 * methods build nested text, and every string in it is quoted by debug_quoted. Protocol text is
 * parsed exactly, with aliases. Host text is trimmed, loses a port and trailing dots, and is
 * lowercased in ASCII; it is refused if it ends up empty, wildcarded or holding whitespace.
 */
#include "execpolicy/rule.hpp"

#include <algorithm>

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace qv::execpolicy {

namespace {

std::string debug_quoted(std::string_view text) { return json_text::quote(text, json_text::Style::Debug); }

}  // namespace

// Comparison is exact and case-sensitive. A token that is not Single is read as Alts, which
// matches when any listed text equals the argument.
bool PatternToken::matches(std::string_view argument) const {
    if (const auto* single = std::get_if<Single>(&value)) return single->text == argument;
    const auto& texts = std::get<Alts>(value).texts;
    return std::find(texts.begin(), texts.end(), argument) != texts.end();
}

// Gives Single("x") or Alts(["a", "b"]), with each text quoted in the debug style.
std::string PatternToken::debug() const {
    if (const auto* single = std::get_if<Single>(&value)) return "Single(" + debug_quoted(single->text) + ")";
    std::string out = "Alts([";
    const auto& texts = std::get<Alts>(value).texts;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + debug_quoted(texts[i]);
    return out + "])";
}

// The command must hold the first word plus one word per rest token; extra trailing words are
// allowed but not returned. Example: first "git", rest [Alts(status, log)], command {git, log, -p}
// gives n = 1, passes both checks and returns {git, log}. The command {git} fails the length
// check, since 1 < 2.
std::optional<std::vector<std::string>> PrefixPattern::matches_prefix(std::span<const std::string> command) const {
    const std::size_t n = rest->size();
    if (command.size() < n + 1 || command[0] != *first) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(*rest)[i].matches(command[i + 1])) return std::nullopt;
    }
    return std::vector<std::string>(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(n + 1));
}

std::string PrefixPattern::debug() const {
    std::string out = "PrefixPattern { first: " + debug_quoted(*first) + ", rest: [";
    for (std::size_t i = 0; i < rest->size(); ++i) out += (i ? ", " : "") + (*rest)[i].debug();
    return out + "] }";
}

std::optional<RuleMatch> PrefixRule::matches(std::span<const std::string> command) const {
    auto prefix = pattern.matches_prefix(command);
    if (!prefix) return std::nullopt;
    // The match copies the matched words and the justification; resolved_program is left empty
    // here.
    return PrefixRuleMatch{std::move(*prefix), decision, justification, std::nullopt};
}

std::string PrefixRule::debug() const {
    // Braces are doubled because fmt reads single ones as fields. A missing justification prints
    // as None.
    return fmt::format("PrefixRule {{ pattern: {}, decision: {}, justification: {} }}", pattern.debug(),
                       decision_debug_name(decision), justification ? debug_quoted(*justification) : "None");
}

// Matching is exact, so "HTTP" or " http" is refused. Three spellings all give Https, so the error
// lists only the four canonical names.
Result<NetworkRuleProtocol> parse_network_rule_protocol(std::string_view text) {
    if (text == "http") return NetworkRuleProtocol::Http;
    if (text == "https" || text == "https_connect" || text == "http-connect") return NetworkRuleProtocol::Https;
    if (text == "socks5_tcp") return NetworkRuleProtocol::Socks5Tcp;
    if (text == "socks5_udp") return NetworkRuleProtocol::Socks5Udp;
    return std::unexpected(Error::invalid_rule(
        fmt::format("network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got {})", text)));
}

// Https always prints as "https", whichever alias was parsed. The return after the switch covers
// enum values outside the four cases.
std::string_view network_rule_protocol_name(NetworkRuleProtocol protocol) {
    switch (protocol) {
        case NetworkRuleProtocol::Http: return "http";
        case NetworkRuleProtocol::Https: return "https";
        case NetworkRuleProtocol::Socks5Tcp: return "socks5_tcp";
        case NetworkRuleProtocol::Socks5Udp: return "socks5_udp";
    }
    return "http";
}

namespace {

// False on empty text, so "example.com:" is not taken as having a port.
bool all_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Walks UTF-8 code points so that multi-byte whitespace is caught. A byte that does not decode is
// stepped over alone and never counts as whitespace.
bool contains_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = 1;
        const auto code = utf8::decode_front(text, length);
        if (code && utf8::is_white_space(*code)) return true;
        text.remove_prefix(code ? length : 1);
    }
    return false;
}

}  // namespace

Result<std::string> normalize_network_rule_host(std::string_view raw) {
    auto refuse = [](std::string message) { return std::unexpected(Error::invalid_rule(std::move(message))); };
    const std::string_view h = utf8::trim(raw);
    if (h.empty()) return refuse("network_rule host cannot be empty");
    // Scheme and path checks run on the trimmed text, before any port is removed.
    if (h.find("://") != std::string_view::npos || h.find_first_of("/?#") != std::string_view::npos) {
        return refuse("network_rule host must be a hostname or IP literal (without scheme or path)");
    }
    std::string_view candidate = h;
    // After the bracket only a numeric port may follow; the error quotes the raw, untrimmed input.
    // Any text inside the brackets is kept, so [example.com] gives example.com.
    if (h.front() == '[') {
        const std::size_t close = h.find(']', 1);
        if (close == std::string_view::npos) return refuse("network_rule host has an invalid bracketed IPv6 literal");
        const std::string_view suffix = h.substr(close + 1);
        if (!suffix.empty() && !(suffix.front() == ':' && all_ascii_digits(suffix.substr(1)))) {
            return refuse(fmt::format("network_rule host contains an unsupported suffix: {}", raw));
        }
        candidate = h.substr(1, close - 1);
    } else if (std::count(h.begin(), h.end(), ':') == 1) {
        const std::size_t colon = h.find(':');
        if (colon > 0 && all_ascii_digits(h.substr(colon + 1))) candidate = h.substr(0, colon);
    }
    while (!candidate.empty() && candidate.back() == '.') candidate.remove_suffix(1);
    candidate = utf8::trim(candidate);
    // Catches "[]" and ".", which were not empty at the first check.
    if (candidate.empty()) return refuse("network_rule host cannot be empty");
    std::string host(candidate);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The wildcard and whitespace checks run on the normalised host that would be returned.
    if (host.find('*') != std::string::npos) {
        return refuse("network_rule host must be a specific host; wildcards are not allowed");
    }
    if (contains_white_space(host)) return refuse("network_rule host cannot contain whitespace");
    return host;
}

}  // namespace qv::execpolicy
