/*
 * Issues per-host leaf certificates signed by a managed CA and builds TLS server contexts around
 * them. from_pem parses and cross-checks the CA certificate and key, keeping only the issuer name
 * and signing key. issue_host_certificate_pem makes a fresh P-256 key and a version 3 certificate
 * whose serial comes from that key and whose SAN names the host, signs it with the CA key and
 * returns both as PEM. tls_acceptor_data_for_host reads that PEM back into a server context
 * limited to TLS 1.2–1.3 with ALPN. OpenSSL objects are held by unique_ptr aliases freeing them
 * with their matching routine, and failures carry the drained OpenSSL error queue as text.
 */
#include "network_proxy/certs.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "network_proxy/connect_policy.hpp"
#include "network_proxy/ip_address.hpp"

namespace qv::network_proxy {

namespace {

// Calls the free routine given as the template argument, so each alias below frees its object with
// its own OpenSSL function.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;
using ObjectStackPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;

// The library's queued errors, oldest first, emptied as they are read.
std::string openssl_error_text() {
    std::string text;
    // ERR_get_error returns 0 once the queue is empty; two queued errors give "first; second".
    while (unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        if (!text.empty()) text += "; ";
        text += buffer.data();
    }
    // An empty queue still yields a message, so no failure is reported with blank text.
    return text.empty() ? std::string("unknown OpenSSL error") : text;
}

BioPtr memory_bio(std::string_view text) {
    // A read-only memory BIO over the view's bytes, which must outlive the BIO.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer is into the BIO's own buffer, so it is copied out before the BIO is freed.
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The subject-alternative-name entry for `host`: an IP address when the whole
// text is one, else a DNS name.
Result<GeneralNamesPtr> subject_alt_names(std::string_view host) {
    // `names` is owned from the start; `name` is raw until pushed, so every failure path before
    // the push frees it by hand.
    GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!names) return fail("{}", openssl_error_text());
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!name) return fail("{}", openssl_error_text());
    if (std::optional<IpAddress> ip = parse_ip_literal(host)) {
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        if (!value || !ASN1_OCTET_STRING_set(value, ip->octets().data(), ip->is_v4() ? 4 : 16)) {
            ASN1_OCTET_STRING_free(value);
            GENERAL_NAME_free(name);
            return fail("{}", openssl_error_text());
        }
        // The set0 call hands ownership of `value` to `name`.
        GENERAL_NAME_set0_value(name, GEN_IPADD, value);
    } else {
        ASN1_IA5STRING* value = ASN1_IA5STRING_new();
        if (!value || !ASN1_STRING_set(value, host.data(), static_cast<int>(host.size()))) {
            ASN1_IA5STRING_free(value);
            GENERAL_NAME_free(name);
            return fail("{}", openssl_error_text());
        }
        GENERAL_NAME_set0_value(name, GEN_DNS, value);
    }
    // Once pushed, the stack owns `name` and frees it with `names`.
    if (!sk_GENERAL_NAME_push(names.get(), name)) {
        GENERAL_NAME_free(name);
        return fail("{}", openssl_error_text());
    }
    return names;
}

bool add_extension(X509* cert, int nid, bool critical, void* value) {
    // X509V3_EXT_i2d encodes `value` into a new extension; X509_add_ext appends a copy at the end
    // (-1), so ours is freed on return.
    ExtensionPtr extension(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// SAN (not critical), keyUsage (critical), extendedKeyUsage (not critical),
// in that order, and nothing else.
Result<void> add_leaf_extensions(X509* cert, GENERAL_NAMES* names) {
    if (!add_extension(cert, NID_subject_alt_name, false, names)) return fail("{}", openssl_error_text());

    BitStringPtr usage(ASN1_BIT_STRING_new());
    if (!usage || !ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) ||  // digitalSignature
        !ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) ||             // keyEncipherment
        !add_extension(cert, NID_key_usage, true, usage.get())) {
        return fail("{}", openssl_error_text());
    }

    ObjectStackPtr extended(sk_ASN1_OBJECT_new_null());
    // OBJ_nid2obj returns the library's shared table object, so the stack gets a duplicate that
    // EXTENDED_KEY_USAGE_free can release.
    ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
    if (!extended || !server_auth || !sk_ASN1_OBJECT_push(extended.get(), OBJ_dup(server_auth)) ||
        !add_extension(cert, NID_ext_key_usage, false, extended.get())) {
        return fail("{}", openssl_error_text());
    }
    return {};
}

// The first 20 bytes of SHA-256 over the public key's bytes (the encoded EC
// point), top bit cleared so that the INTEGER is positive.
Result<void> set_serial_from_key(X509* cert, EVP_PKEY* key) {
    std::size_t point_length = 0;
    // First call with no buffer only reports the length; the second fills the buffer.
    if (!EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", nullptr, 0, &point_length)) {
        return fail("{}", openssl_error_text());
    }
    std::vector<unsigned char> point(point_length);
    if (!EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(), &point_length)) {
        return fail("{}", openssl_error_text());
    }

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    if (!EVP_Digest(point.data(), point_length, digest.data(), &digest_length, EVP_sha256(), nullptr)) {
        return fail("{}", openssl_error_text());
    }
    // Clearing the top bit keeps the serial positive: a first byte of 0xC3 becomes 0x43.
    digest[0] &= 0x7F;
    // Only 20 of SHA-256's 32 bytes are read, big-endian; the same key always yields the same
    // serial.
    BignumPtr serial(BN_bin2bn(digest.data(), 20, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
        return fail("{}", openssl_error_text());
    }
    return {};
}

// UTCTime through 2049, GeneralizedTime from 2050, as RFC 5280 asks.
bool set_time(ASN1_TIME* time, const char* text) { return ASN1_TIME_set_string_X509(time, text) == 1; }

// EdDSA keys sign without a separate digest; every other kind with SHA-256.
const EVP_MD* signing_digest(EVP_PKEY* key) {
    int id = EVP_PKEY_get_base_id(key);
    // X509_sign takes a null digest for Ed25519 and Ed448 keys.
    return (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
}

// The first PEM block of `pem` that holds a private key of any kind.
PkeyPtr read_private_key(std::string_view pem) {
    BioPtr bio = memory_bio(pem);
    // A BIO that could not be made gives a null key, which callers report through the error queue.
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Server preference: the first of ours that the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
    // ALPN wire format, each name preceded by its length byte; sizeof - 1 drops the terminating
    // NUL.
    static constexpr unsigned char ours[] = "\x02h2\x08http/1.1";
    unsigned char* selected = nullptr;
    // Picks the first entry of our list that the client also offers; with no overlap the handshake
    // ends with a fatal alert.
    if (SSL_select_next_proto(&selected, out_length, ours, sizeof(ours) - 1, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ManagedMitmCa::ManagedMitmCa(std::shared_ptr<X509_name_st> issuer, std::shared_ptr<evp_pkey_st> signing_key)
    : issuer_(std::move(issuer)), signing_key_(std::move(signing_key)) {}

Result<std::shared_ptr<const ManagedMitmCa>> ManagedMitmCa::from_pem(std::string_view cert_pem,
                                                                     std::string_view key_pem) {
    // Cleared first, so any error text reported below comes from this call only.
    ERR_clear_error();
    BioPtr cert_bio = memory_bio(cert_pem);
    X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return std::unexpected(Error(openssl_error_text()).context("failed to parse CA cert PEM"));
    PkeyPtr key = read_private_key(key_pem);
    if (!key) return std::unexpected(Error(openssl_error_text()).context("failed to parse CA key PEM"));
    // X509_check_ca returns 0 for a certificate that cannot act as a CA.
    if (X509_check_ca(cert.get()) == 0) return fail("the CA certificate is not a certificate authority");
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        // The mismatch has its own message, so the queued errors are discarded rather than left
        // for a later call.
        ERR_clear_error();
        return fail("the CA key does not belong to the CA certificate");
    }
    // Only a copy of the subject name is kept as the issuer; the parsed certificate is freed on
    // return.
    NamePtr issuer(X509_NAME_dup(X509_get_subject_name(cert.get())));
    if (!issuer) return fail("{}", openssl_error_text());
    return std::make_shared<const ManagedMitmCa>(std::shared_ptr<X509_NAME>(issuer.release(), X509_NAME_free),
                                                 std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free));
}

// Fields are filled in, then signed, then written out; the signature covers everything set before
// it, so it must stay last.
Result<HostCertificatePem> issue_host_certificate_pem(std::string_view host, const ManagedMitmCa& ca) {
    ERR_clear_error();
    // A host that cannot be dialled (non-ASCII, or holding "/", "@" and the
    // like) would be read back as a different host by whoever parses a URI
    // built from it, so no certificate is made for it.
    if (!is_dialable_host(host)) {
        return fail("failed to create cert params: {} is not a DNS name or an IP address", debug_quoted(host));
    }
    auto names = subject_alt_names(host);
    if (!names) return fail("failed to create cert params: {}", names.error().message());

    // A new key on every call, so each certificate, and its key-derived serial, differs even for
    // the same host.
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail("failed to generate host key pair: {}", openssl_error_text());

    X509Ptr cert(X509_new());
    if (!cert) return fail("failed to sign host cert: {}", openssl_error_text());
    // Reads the error queue when it is called, so it reports the failure of the step just made.
    auto sign_error = [] { return fail("failed to sign host cert: {}", openssl_error_text()); };
    if (!X509_set_version(cert.get(), X509_VERSION_3)) return sign_error();
    if (auto serial = set_serial_from_key(cert.get(), key.get()); !serial) {
        return fail("failed to sign host cert: {}", serial.error().message());
    }
    // The CA's subject becomes the issuer, which links the leaf to the CA.
    if (!X509_set_issuer_name(cert.get(), ca.issuer_name().get())) return sign_error();
    if (!set_time(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
        !set_time(X509_getm_notAfter(cert.get()), "40960101000000Z")) {
        return sign_error();
    }
    // The common name is the same for every host; the host appears only in the SAN.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(LEAF_COMMON_NAME.data()),
                                    static_cast<int>(LEAF_COMMON_NAME.size()), -1, 0)) {
        return sign_error();
    }
    if (!X509_set_pubkey(cert.get(), key.get())) return sign_error();
    if (auto added = add_leaf_extensions(cert.get(), names->get()); !added) {
        return fail("failed to sign host cert: {}", added.error().message());
    }
    EVP_PKEY* signing_key = ca.signing_key().get();
    // X509_sign returns the signature length, so anything not above 0 is a failure.
    if (X509_sign(cert.get(), signing_key, signing_digest(signing_key)) <= 0) return sign_error();

    BioPtr cert_out(BIO_new(BIO_s_mem()));
    BioPtr key_out(BIO_new(BIO_s_mem()));
    // The private key is written without a cipher, as plain PEM.
    if (!cert_out || !key_out || !PEM_write_bio_X509(cert_out.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        return sign_error();
    }
    return HostCertificatePem{bio_text(cert_out.get()), bio_text(key_out.get())};
}

Result<std::shared_ptr<boost::asio::ssl::context>> ManagedMitmCa::tls_acceptor_data_for_host(
    std::string_view host) const {
    // Each call issues a new certificate and key; nothing here is cached.
    auto pem = issue_host_certificate_pem(host, *this);
    if (!pem) return std::unexpected(pem.error());

    // Read back from the PEM texts: the handshake uses exactly what was written.
    BioPtr cert_bio = memory_bio(pem->cert_pem);
    X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return std::unexpected(Error(openssl_error_text()).context("failed to parse host cert PEM"));
    PkeyPtr key = read_private_key(pem->key_pem);
    if (!key) return std::unexpected(Error(openssl_error_text()).context("failed to parse host key PEM"));

    auto build_error = [] {
        return std::unexpected(Error(openssl_error_text()).context("failed to build TLS server config"));
    };
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    // Only TLS 1.2 and 1.3 are negotiated.
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) {
        return build_error();
    }
    // No client certificate is asked for or checked.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // SSL_CTX_check_private_key confirms that the key loaded matches the certificate.
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        return build_error();
    }
    // No argument is passed, since select_alpn uses only its fixed list.
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return context;
}

}  // namespace qv::network_proxy
