#pragma once
// The one TLS policy of the process, installed once before any TLS
// configuration is built, and the default root store.
//
// OpenSSL has no process-wide default that a new SSL_CTX inherits, so the
// policy is a fixed table that `ensure_tls_crypto_provider` checks against the
// library once, and that every TLS configuration of the process takes through
// `apply_tls_policy`. Only calls that OpenSSL 3 and AWS-LC share are used.
//
// Thread-safety: every function may be called from any thread at any time.

#include <memory>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.hpp"

namespace qv::tls_provider {

// TLS 1.3 suites, in order of preference.
inline constexpr std::string_view TLS13_CIPHER_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// TLS 1.2 suites, in order of preference: ECDHE only, AEAD only.
inline constexpr std::string_view TLS12_CIPHER_LIST =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Key-exchange groups, in order of preference. The hybrid X25519MLKEM768
// group belongs first in this list, but OpenSSL 3.0 does not implement it.
inline constexpr std::string_view TLS_GROUPS = "X25519:P-256:P-384";
// Signature schemes accepted from peers, in order of preference.
inline constexpr std::string_view TLS_SIGNATURE_ALGORITHMS =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// The system's bundle of trusted roots (Debian's ca-certificates).
inline constexpr std::string_view SYSTEM_ROOT_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Initialises the TLS library and checks, once per process, that it accepts
// the whole policy above. Cheap after the first call; callers that arrive
// during the first call wait for it. Never fails: a library that cannot be
// initialised or refuses the policy (which would leave every later TLS
// configuration unusable) stops the process with one line. A check of the
// policy that memory ran short for is not made, and the next call tries again.
void ensure_tls_crypto_provider();

// Gives `ctx` the process policy: TLS 1.2 to 1.3, the suites, groups and
// signature schemes above. Calls ensure_tls_crypto_provider first.
Result<void> apply_tls_policy(SSL_CTX* ctx);

struct X509StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// A new reference to the default root store: SYSTEM_ROOT_BUNDLE, read once per
// process by the first call that can read it and shared by every caller
// afterwards (treat it as read-only). A call that cannot read the bundle
// answers the error (with the system's error number when the system refused
// the file: EMFILE for want of a descriptor), and the next call reads it
// again. Callers that arrive during a read wait for it.
Result<X509StorePtr> default_root_store();

// Prepares a store that several threads are to verify against at once. The
// library computes some certificate data lazily on first use (the extension
// cache: key identifiers, key usage) and reads it back without a lock, so two
// first verifications racing on a shared trust anchor race on that cache.
// Filling it here, before the store is shared, leaves only reads. Call it
// once, on the thread that built the store.
void prepare_shared_root_store(X509_STORE* store);

// Makes `ctx` verify peers against `store`, taking a reference of its own.
void use_root_store(SSL_CTX* ctx, X509_STORE* store);

}  // namespace qv::tls_provider
