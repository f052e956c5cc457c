#pragma once
// Command rules (prefix patterns over an argument vector) and network rules.
//
// Thread-safety: rules are immutable once built and held through
// std::shared_ptr, so they may be shared and matched from any thread.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "execpolicy/decision.hpp"
#include "execpolicy/error.hpp"

namespace qv::execpolicy {

// One position of a pattern: one literal argument or a set of alternatives.
struct PatternToken {
    struct Single {
        std::string text;
    };
    struct Alts {
        std::vector<std::string> texts;  // in order, duplicates kept
    };
    std::variant<Single, Alts> value;

    static PatternToken single(std::string text) { return {Single{std::move(text)}}; }
    static PatternToken alts(std::vector<std::string> texts) { return {Alts{std::move(texts)}}; }

    // Exact byte comparison with the text or one of the alternatives.
    bool matches(std::string_view argument) const;
    std::string debug() const;
};

struct PrefixPattern {
    std::shared_ptr<const std::string> first;                 // the program
    std::shared_ptr<const std::vector<PatternToken>> rest;    // shared by the rules of one declaration

    // The command's leading arguments that the pattern covers, or none.
    std::optional<std::vector<std::string>> matches_prefix(std::span<const std::string> command) const;
    std::string debug() const;
};

// The outcome of a prefix rule's match.
struct PrefixRuleMatch {
    std::vector<std::string> matched_prefix;
    Decision decision;
    std::optional<std::string> justification;
    std::optional<AbsolutePathBuf> resolved_program;  // never set by a prefix rule
};

using RuleMatch = std::variant<PrefixRuleMatch>;

// A command rule. Implementations are immutable.
class Rule {
public:
    virtual ~Rule() = default;
    // The program the rule applies to.
    virtual std::string_view program() const = 0;
    virtual std::optional<RuleMatch> matches(std::span<const std::string> command) const = 0;
    // A pointer to the concrete rule (e.g. `const PrefixRule*`), for downcasting.
    virtual std::any as_any() const = 0;
    virtual std::string debug() const = 0;
};

using RuleRef = std::shared_ptr<const Rule>;

class PrefixRule final : public Rule {
public:
    PrefixRule(PrefixPattern pattern, Decision decision, std::optional<std::string> justification)
        : pattern(std::move(pattern)), decision(decision), justification(std::move(justification)) {}

    std::string_view program() const override { return *pattern.first; }
    std::optional<RuleMatch> matches(std::span<const std::string> command) const override;
    std::any as_any() const override { return this; }
    std::string debug() const override;

    const PrefixPattern pattern;
    const Decision decision;
    const std::optional<std::string> justification;
};

enum class NetworkRuleProtocol : std::uint8_t {
    Http = 0,       // plain HTTP
    Https = 1,      // HTTPS, also through CONNECT
    Socks5Tcp = 2,  // SOCKS5 CONNECT
    Socks5Udp = 3,  // SOCKS5 UDP ASSOCIATE
};

// "http", "https", "https_connect", "http-connect", "socks5_tcp", "socks5_udp",
// compared exactly; anything else is InvalidRule.
Result<NetworkRuleProtocol> parse_network_rule_protocol(std::string_view text);
// "http", "https", "socks5_tcp", "socks5_udp".
std::string_view network_rule_protocol_name(NetworkRuleProtocol protocol);

struct NetworkRule {
    std::string host;  // normalised
    NetworkRuleProtocol protocol;
    Decision decision;
    std::optional<std::string> justification;
};

// One specific host: trimmed, without port, brackets and trailing dots, ASCII
// lower case. Schemes, paths, wildcards and white space inside are refused
// with InvalidRule. No lookup or address parsing happens.
Result<std::string> normalize_network_rule_host(std::string_view raw);

}  // namespace qv::execpolicy
