/*
 * Strips the header fields that belong to one connection before a message is passed on, and
 * formats the client's address. The first Connection value is split on commas, and each piece is
 * trimmed of spaces and tabs and kept only if it is a valid token. Then every Connection field and
 * every field those tokens name are erased, and the request or response wrapper erases its own
 * fixed list on top. FieldsAccess hands the credential broker reads and writes straight onto the
 * live fields.
 */
#include "http_proxy/headers.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qv::network_proxy::http_proxy {

namespace http = boost::beast::http;

namespace {

// Empty input is true. Tab and space count as allowed, while any other control byte or any byte
// above 0x7e makes the whole value false.
bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// A token of RFC 9110: the only texts that can name a field.
bool is_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void remove_connection_named_headers(http::fields& fields) {
    auto first = fields.find(http::field::connection);
    if (first == fields.end()) return;
    std::vector<std::string> named;
    const std::string_view value(first->value().data(), first->value().size());
    // A value with a control or non-ASCII byte names nothing, but the Connection fields are still
    // erased below.
    if (is_visible_ascii(value)) {
        std::size_t start = 0;
        // Using `<=` lets a trailing comma yield a last, empty piece, which is_field_name rejects.
        // For example, "close, X-Foo," gives "close", "X-Foo" and "".
        while (start <= value.size()) {
            const auto comma = value.find(',', start);
            const auto end = comma == std::string_view::npos ? value.size() : comma;
            std::string_view piece = value.substr(start, end - start);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
            // Pieces are copied into strings because they view the Connection value, which the
            // erase below frees.
            if (is_field_name(piece)) named.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    fields.erase(http::field::connection);
    for (const auto& name : named) fields.erase(name);
}

void remove_hop_by_hop_request_headers(http::fields& fields) {
    remove_connection_named_headers(fields);
    for (std::string_view name :
         {"keep-alive", "proxy-connection", "proxy-authorization", "trailer", "transfer-encoding", "upgrade", "te"}) {
        fields.erase(name);
    }
}

void remove_hop_by_hop_response_headers(http::fields& fields) {
    remove_connection_named_headers(fields);
    for (std::string_view name : {"keep-alive", "proxy-authenticate", "trailer", "transfer-encoding", "upgrade"}) {
        fields.erase(name);
    }
}

std::optional<std::string> FieldsAccess::first_value(std::string_view name) const {
    const auto it = fields_.find(name);
    if (it == fields_.end()) return std::nullopt;
    // Only the first field with this name is read; later duplicates are ignored.
    return std::string(it->value());
}

void FieldsAccess::set(std::string_view name, std::string value) { fields_.set(name, value); }

std::optional<std::string> client_addr(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    if (!peer) return std::nullopt;
    const auto address = peer->address();
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        auto bytes = v6.to_bytes();
        // Rebuilding from the raw bytes leaves the scope out of to_string, so the scope is
        // appended by hand. For example, fe80::1 with scope 3 on port 8080 gives
        // "[fe80::1%3]:8080".
        std::string text = boost::asio::ip::address_v6(bytes).to_string();
        if (v6.scope_id() != 0) text += fmt::format("%{}", v6.scope_id());
        return fmt::format("[{}]:{}", text, peer->port());
    }
    return fmt::format("{}:{}", address.to_string(), peer->port());
}

}  // namespace qv::network_proxy::http_proxy
