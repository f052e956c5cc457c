#pragma once
// Client TLS settings of the upstream client: TLS 1.3 and 1.2, servers
// verified against a root store including their name, no client certificate.

#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "network_proxy/upstream.hpp"

namespace qv::network_proxy::upstream {

enum class TlsPeer {
    Origin,  // offers ALPN "h2" and "http/1.1"
    Proxy,   // offers ALPN "http/1.1" only: a CONNECT is spoken on it
};

// One context per root store and peer kind, built once and shared; contexts
// are only read after they are built.
std::shared_ptr<boost::asio::ssl::context> client_tls_context(const TlsRootStore& root_store, TlsPeer peer);

// Sets SNI (names only; never for an IP literal) and the name or address the
// certificate must carry.
Result<void> prepare_client_session(SSL* ssl, std::string_view host);

// Debian's system bundle, loaded once per process, by the first call that can
// read it; a call that cannot answers the read's error ("read root
// certificates from ...", with the system's error number when the system
// refused the file, EMFILE among others), and the next call reads it again.
Result<TlsRootStore> default_tls_root_store();

}  // namespace qv::network_proxy::upstream
