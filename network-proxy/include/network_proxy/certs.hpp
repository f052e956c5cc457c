#pragma once
// The locally managed certificate authority of TLS interception, the
// per-host leaf certificates it issues, and the interception state that the
// live configuration carries.
//
// Thread-safety: ManagedMitmCa and MitmState are immutable after construction
// and shared by reference count; any number of connections may issue leaves
// at once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "network_proxy/upstream.hpp"

struct evp_pkey_st;
struct X509_name_st;
struct x509_st;
struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace qv::network_proxy {

// A PEM certificate and a PKCS#8 PEM private key.
struct HostCertificatePem {
    std::string cert_pem;
    std::string key_pem;
};

// The TLS server side of one intercepted connection: the process-wide server
// context (TLS 1.3 and 1.2, no client authentication, ALPN "h2" then
// "http/1.1" in the server's order of preference) and the connection's own
// leaf and key. Building a server context costs more than the whole leaf, so
// the context is shared and the leaf goes onto the connection's SSL object:
//
//   asio::ssl::stream<tcp::socket> stream(std::move(socket), settings->context());
//   if (auto applied = settings->apply(stream.native_handle()); !applied) ...
//   co_await stream.async_handshake(server, ...);
//
// A stream whose settings were not applied has no certificate and fails its
// handshake. Immutable; shared read-only.
class TlsServerSettings {
public:
    TlsServerSettings(std::shared_ptr<boost::asio::ssl::context> context, std::shared_ptr<x509_st> leaf,
                      std::shared_ptr<evp_pkey_st> key);

    boost::asio::ssl::context& context() const { return *context_; }
    // Presents the leaf (the only certificate sent) with its key on `ssl`.
    Result<void> apply(ssl_st* ssl) const;

    const std::shared_ptr<x509_st>& leaf() const { return leaf_; }

private:
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::shared_ptr<x509_st> leaf_;
    std::shared_ptr<evp_pkey_st> key_;
};

class ManagedMitmCa {
public:
    // The authority from its PEM certificate and PEM private key (PKCS#1,
    // SEC1 or PKCS#8). Fails unless the certificate is a CA certificate whose
    // public key belongs to the private key.
    static Result<std::shared_ptr<const ManagedMitmCa>> from_pem(std::string_view cert_pem,
                                                                 std::string_view key_pem);

    // TLS server settings for one intercepted connection to `host` (normalised
    // with normalize_host): a fresh P-256 leaf for that host alone, signed by
    // this authority. No leaf or key is cached or reused.
    Result<std::shared_ptr<const TlsServerSettings>> tls_acceptor_data_for_host(std::string_view host) const;

    ManagedMitmCa(std::shared_ptr<X509_name_st> issuer, std::shared_ptr<evp_pkey_st> signing_key);

    const std::shared_ptr<X509_name_st>& issuer_name() const { return issuer_; }
    const std::shared_ptr<evp_pkey_st>& signing_key() const { return signing_key_; }

private:
    std::shared_ptr<X509_name_st> issuer_;
    std::shared_ptr<evp_pkey_st> signing_key_;
};

// The leaf certificate and key for `host` as PEM texts: the first half of
// tls_acceptor_data_for_host.
Result<HostCertificatePem> issue_host_certificate_pem(std::string_view host, const ManagedMitmCa& ca);

// The fixed common name of every leaf; it names no host.
inline constexpr std::string_view LEAF_COMMON_NAME = "qv-sandbox-exec network proxy";

// The interception state of one configuration.
struct MitmState {
    std::shared_ptr<const ManagedMitmCa> ca;  // issues the per-host leaves
    TlsRootStore root_store;                  // trust anchors for the real servers
    bool allow_upstream_proxy = false;        // intercepted requests may leave through upstream proxies
    bool inspect = false;                     // log the size of every intercepted body
    std::size_t max_body_bytes = 0;           // bodies above this are reported as truncated
};

}  // namespace qv::network_proxy

// "MitmState { inspect: true, max_body_bytes: 4096, .. }": the authority and
// the trust roots are never printed.
template <>
struct fmt::formatter<qv::network_proxy::MitmState> : fmt::formatter<std::string_view> {
    auto format(const qv::network_proxy::MitmState& state, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "MitmState {{ inspect: {}, max_body_bytes: {}, .. }}", state.inspect,
                              state.max_body_bytes);
    }
};
