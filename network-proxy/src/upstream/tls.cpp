#include "upstream/tls.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "network_proxy/ip_address.hpp"
#include "tls_provider/tls_provider.hpp"

namespace qv::network_proxy::upstream {
namespace {

constexpr unsigned char ORIGIN_ALPN[] = "\x02h2\x08http/1.1";
constexpr unsigned char PROXY_ALPN[] = "\x08http/1.1";

// Throws when memory runs short for it (std::bad_alloc) or the library
// refuses the policy: the request at hand fails, and the next one tries again.
std::shared_ptr<boost::asio::ssl::context> build_context(X509_STORE* store, TlsPeer peer) {
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    std::shared_ptr<boost::asio::ssl::context> context;
    try {
        context = std::make_shared<boost::asio::ssl::context>(native);
    } catch (...) {
        SSL_CTX_free(native);
        throw;
    }
    if (auto policy = tls_provider::apply_tls_policy(native); !policy) {
        if (policy.error().is_io(IoErrorKind::OutOfMemory)) throw std::bad_alloc();
        throw std::runtime_error("upstream TLS: " + policy.error().full_chain());
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    tls_provider::use_root_store(native, store);
    if (peer == TlsPeer::Origin) {
        SSL_CTX_set_alpn_protos(native, ORIGIN_ALPN, sizeof ORIGIN_ALPN - 1);
    } else {
        SSL_CTX_set_alpn_protos(native, PROXY_ALPN, sizeof PROXY_ALPN - 1);
    }
    return context;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> client_tls_context(const TlsRootStore& root_store, TlsPeer peer) {
    // Keyed by the store's address; the entry keeps the store alive, so the
    // address cannot come back as another store.
    struct Entry {
        TlsRootStore store;
        std::shared_ptr<boost::asio::ssl::context> contexts[2];
    };
    static std::mutex mutex;
    static std::map<const X509_STORE*, Entry> contexts;
    std::lock_guard lock(mutex);
    Entry& entry = contexts[root_store.get()];
    if (!entry.store) entry.store = root_store;
    auto& slot = entry.contexts[peer == TlsPeer::Origin ? 0 : 1];
    if (!slot) slot = build_context(root_store.get(), peer);
    return slot;
}

Result<void> prepare_client_session(SSL* ssl, std::string_view host) {
    std::string text(host);
    if (auto ip = parse_ip_literal(host)) {
        std::string canonical = ip->to_string();
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), canonical.c_str()) != 1) {
            return std::unexpected(Error::io(IoErrorKind::InvalidInput, "cannot set the expected server address"));
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, text.c_str()) != 1 || SSL_set1_host(ssl, text.c_str()) != 1) {
        return std::unexpected(Error::io(IoErrorKind::InvalidInput, "cannot set the expected server name"));
    }
    return {};
}

Result<TlsRootStore> default_tls_root_store() {
    static std::mutex mutex;
    static std::atomic<bool> ready{false};
    static TlsRootStore loaded;  // written once, before `ready`
    if (ready.load(std::memory_order_acquire)) return loaded;
    std::lock_guard lock(mutex);
    if (!loaded) {
        // A failed read is not kept: it fails as well for want of a
        // descriptor, and that must not last.
        auto store = tls_provider::default_root_store();
        if (!store) return std::unexpected(std::move(store.error()));
        loaded = TlsRootStore(store->release(), X509_STORE_free);
        ready.store(true, std::memory_order_release);
    }
    return loaded;
}

}  // namespace qv::network_proxy::upstream
