#include "network_proxy/certs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "network_proxy/connect_policy.hpp"
#include "network_proxy/ip_address.hpp"
#include "tls_provider/tls_provider.hpp"

namespace qv::network_proxy {

namespace {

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
void CRYPTO_free_str(char* p) { OPENSSL_free(p); }
void CRYPTO_free_bytes(unsigned char* p) { OPENSSL_free(p); }
using ObjectStackPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;

// The library's queued errors, oldest first, emptied as they are read.
std::string openssl_error_text() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        if (!text.empty()) text += "; ";
        text += buffer.data();
    }
    return text.empty() ? std::string("unknown OpenSSL error") : text;
}

BioPtr memory_bio(std::string_view text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The subject-alternative-name entry for `host`: an IP address when the whole
// text is one, else a DNS name.
Result<GeneralNamesPtr> subject_alt_names(std::string_view host) {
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
    if (!sk_GENERAL_NAME_push(names.get(), name)) {
        GENERAL_NAME_free(name);
        return fail("{}", openssl_error_text());
    }
    return names;
}

bool add_extension(X509* cert, int nid, bool critical, void* value) {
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
    ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
    if (!extended || !server_auth || !sk_ASN1_OBJECT_push(extended.get(), OBJ_dup(server_auth)) ||
        !add_extension(cert, NID_ext_key_usage, false, extended.get())) {
        return fail("{}", openssl_error_text());
    }
    return {};
}

// The first 20 bytes of SHA-256 over the public key's bytes (the encoded EC
// point), top bit cleared so that the INTEGER is positive.
Result<void> set_serial_from_point(X509* cert, const std::array<unsigned char, 65>& point) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    if (!EVP_Digest(point.data(), point.size(), digest.data(), &digest_length, EVP_sha256(), nullptr)) {
        return fail("{}", openssl_error_text());
    }
    digest[0] &= 0x7F;
    BignumPtr serial(BN_bin2bn(digest.data(), 20, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
        return fail("{}", openssl_error_text());
    }
    return {};
}

// UTCTime through 2049, GeneralizedTime from 2050, as RFC 5280 asks.
bool set_time(ASN1_TIME* time, const char* text) { return ASN1_TIME_set_string_X509(time, text) == 1; }

// The digest that goes with the authority's key: an ECDSA key signs with the
// digest of its curve's strength (SHA-384 for P-384, SHA-512 for P-521), so a
// leaf is never weaker than its authority; RSA and P-256 with SHA-256; EdDSA
// without a separate digest.
const EVP_MD* signing_digest(EVP_PKEY* key) {
    int id = EVP_PKEY_get_base_id(key);
    if (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) return nullptr;
    if (id == EVP_PKEY_EC) {
        const int bits = EVP_PKEY_get_bits(key);
        if (bits > 384) return EVP_sha512();
        if (bits > 256) return EVP_sha384();
    }
    return EVP_sha256();
}

// PKCS#8 DER of a P-256 key: a fixed prefix, the 32-byte private scalar, a
// fixed middle and the 65-byte uncompressed public point. (The encoder
// framework of the library costs more than the rest of a leaf together.)
constexpr std::array<unsigned char, 36> P256_PKCS8_PREFIX = {
    0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::array<unsigned char, 5> P256_PKCS8_MIDDLE = {0xa1, 0x44, 0x03, 0x42, 0x00};
constexpr std::size_t P256_SCALAR_SIZE = 32;
constexpr std::size_t P256_POINT_SIZE = 65;
constexpr std::size_t P256_PKCS8_SIZE =
    P256_PKCS8_PREFIX.size() + P256_SCALAR_SIZE + P256_PKCS8_MIDDLE.size() + P256_POINT_SIZE;

std::string pem_block(std::string_view label, const unsigned char* der, std::size_t size) {
    std::string text = fmt::format("-----BEGIN {}-----\n", label);
    std::array<unsigned char, 65> line{};  // 48 bytes give 64 base64 characters and a NUL
    for (std::size_t at = 0; at < size; at += 48) {
        int chunk = static_cast<int>(std::min<std::size_t>(48, size - at));
        int written = EVP_EncodeBlock(line.data(), der + at, chunk);
        text.append(reinterpret_cast<const char*>(line.data()), static_cast<std::size_t>(written));
        text += '\n';
    }
    text += fmt::format("-----END {}-----\n", label);
    return text;
}

// A fresh P-256 key with its raw scalar and uncompressed point.
//
// Generated through the EC_KEY interface on purpose: with a key of that kind
// the certificate's public key is set by a plain encoding, while a key of the
// provider kind goes through the library's encoder and decoder framework,
// which alone costs several times the rest of a leaf.
struct LeafKey {
    PkeyPtr key;
    std::array<unsigned char, P256_SCALAR_SIZE> scalar{};
    std::array<unsigned char, P256_POINT_SIZE> point{};
    LeafKey() = default;
    LeafKey(LeafKey&&) = default;
    ~LeafKey() { OPENSSL_cleanse(scalar.data(), scalar.size()); }
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
struct EcKeyFree {
    void operator()(EC_KEY* key) const { EC_KEY_free(key); }
};

Result<LeafKey> generate_leaf_key() {
    std::unique_ptr<EC_KEY, EcKeyFree> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    if (!ec || EC_KEY_generate_key(ec.get()) != 1) return fail("{}", openssl_error_text());
    LeafKey out;
    if (BN_bn2binpad(EC_KEY_get0_private_key(ec.get()), out.scalar.data(), P256_SCALAR_SIZE) !=
            static_cast<int>(P256_SCALAR_SIZE) ||
        EC_POINT_point2oct(EC_KEY_get0_group(ec.get()), EC_KEY_get0_public_key(ec.get()),
                           POINT_CONVERSION_UNCOMPRESSED, out.point.data(), out.point.size(),
                           nullptr) != P256_POINT_SIZE) {
        return fail("{}", openssl_error_text());
    }
    out.key.reset(EVP_PKEY_new());
    if (!out.key || EVP_PKEY_assign_EC_KEY(out.key.get(), ec.get()) != 1) return fail("{}", openssl_error_text());
    ec.release();
    return out;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

std::string p256_pkcs8_pem(const LeafKey& key) {
    std::array<unsigned char, P256_PKCS8_SIZE> der{};
    unsigned char* out = std::copy(P256_PKCS8_PREFIX.begin(), P256_PKCS8_PREFIX.end(), der.begin());
    out = std::copy(key.scalar.begin(), key.scalar.end(), out);
    out = std::copy(P256_PKCS8_MIDDLE.begin(), P256_PKCS8_MIDDLE.end(), out);
    std::copy(key.point.begin(), key.point.end(), out);
    std::string pem = pem_block("PRIVATE KEY", der.data(), der.size());
    OPENSSL_cleanse(der.data(), der.size());
    return pem;
}

// The key of a PKCS#8 block of exactly the P-256 shape above, or null.
PkeyPtr p256_from_pkcs8(const unsigned char* der, std::size_t size) {
    if (size != P256_PKCS8_SIZE || !std::equal(P256_PKCS8_PREFIX.begin(), P256_PKCS8_PREFIX.end(), der)) return {};
    const unsigned char* scalar = der + P256_PKCS8_PREFIX.size();
    const unsigned char* middle = scalar + P256_SCALAR_SIZE;
    if (!std::equal(P256_PKCS8_MIDDLE.begin(), P256_PKCS8_MIDDLE.end(), middle)) return {};
    const unsigned char* point = middle + P256_PKCS8_MIDDLE.size();

    BignumPtr priv(BN_bin2bn(scalar, P256_SCALAR_SIZE, nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
    if (!priv || !build ||
        !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, P256_POINT_SIZE)) {
        return {};
    }
    std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
        return {};
    }
    return PkeyPtr(key);
}

// The first PEM block of `pem` that holds a private key of any kind (PKCS#8,
// SEC1, PKCS#1); blocks of other kinds are skipped.
PkeyPtr read_private_key(std::string_view pem) {
    BioPtr bio = memory_bio(pem);
    while (bio) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        std::unique_ptr<char, Deleter<CRYPTO_free_str>> owned_name(name);
        std::unique_ptr<char, Deleter<CRYPTO_free_str>> owned_header(header);
        std::unique_ptr<unsigned char, Deleter<CRYPTO_free_bytes>> owned_data(data);
        std::string_view label(name);
        if (label == PEM_STRING_PKCS8INF) {
            if (PkeyPtr fast = p256_from_pkcs8(data, static_cast<std::size_t>(length))) return fast;
        }
        if (label != PEM_STRING_PKCS8INF && label != PEM_STRING_PKCS8 && label != PEM_STRING_EVP_PKEY &&
            !label.ends_with(" PRIVATE KEY")) {
            continue;
        }
        // Any other private key: the library's general reader, on this block alone.
        BioPtr block(BIO_new(BIO_s_mem()));
        if (!block || PEM_write_bio(block.get(), name, header, data, length) <= 0) return {};
        return PkeyPtr(PEM_read_bio_PrivateKey(block.get(), nullptr, nullptr, nullptr));
    }
    ERR_clear_error();
    return {};
}

// Server preference: the first of ours that the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
    static constexpr unsigned char ours[] = "\x02h2\x08http/1.1";
    unsigned char* selected = nullptr;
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
    ERR_clear_error();
    BioPtr cert_bio = memory_bio(cert_pem);
    X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return std::unexpected(Error(openssl_error_text()).context("failed to parse CA cert PEM"));
    PkeyPtr key = read_private_key(key_pem);
    if (!key) return std::unexpected(Error(openssl_error_text()).context("failed to parse CA key PEM"));
    if (X509_check_ca(cert.get()) == 0) return fail("the CA certificate is not a certificate authority");
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return fail("the CA key does not belong to the CA certificate");
    }
    NamePtr issuer(X509_NAME_dup(X509_get_subject_name(cert.get())));
    if (!issuer) return fail("{}", openssl_error_text());
    return std::make_shared<const ManagedMitmCa>(std::shared_ptr<X509_NAME>(issuer.release(), X509_NAME_free),
                                                 std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free));
}

namespace {

// A signed leaf, its key and both as PEM texts.
struct IssuedLeaf {
    X509Ptr cert;
    HostCertificatePem pem;
};

Result<IssuedLeaf> issue_leaf(std::string_view host, const ManagedMitmCa& ca) {
    ERR_clear_error();
    // A host that cannot be dialled (non-ASCII, or holding "/", "@" and the
    // like) would be read back as a different host by whoever parses a URI
    // built from it, so no certificate is made for it.
    if (!is_dialable_host(host)) {
        return fail("failed to create cert params: {} is not a DNS name or an IP address", debug_quoted(host));
    }
    auto names = subject_alt_names(host);
    if (!names) return fail("failed to create cert params: {}", names.error().message());

    auto key = generate_leaf_key();
    if (!key) return fail("failed to generate host key pair: {}", key.error().message());

    X509Ptr cert(X509_new());
    if (!cert) return fail("failed to sign host cert: {}", openssl_error_text());
    auto sign_error = [] { return fail("failed to sign host cert: {}", openssl_error_text()); };
    if (!X509_set_version(cert.get(), X509_VERSION_3)) return sign_error();
    if (auto serial = set_serial_from_point(cert.get(), key->point); !serial) {
        return fail("failed to sign host cert: {}", serial.error().message());
    }
    if (!X509_set_issuer_name(cert.get(), ca.issuer_name().get())) return sign_error();
    if (!set_time(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
        !set_time(X509_getm_notAfter(cert.get()), "40960101000000Z")) {
        return sign_error();
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(LEAF_COMMON_NAME.data()),
                                    static_cast<int>(LEAF_COMMON_NAME.size()), -1, 0)) {
        return sign_error();
    }
    if (!X509_set_pubkey(cert.get(), key->key.get())) return sign_error();
    if (auto added = add_leaf_extensions(cert.get(), names->get()); !added) {
        return fail("failed to sign host cert: {}", added.error().message());
    }
    EVP_PKEY* signing_key = ca.signing_key().get();
    if (X509_sign(cert.get(), signing_key, signing_digest(signing_key)) <= 0) return sign_error();

    BioPtr cert_out(BIO_new(BIO_s_mem()));
    if (!cert_out || !PEM_write_bio_X509(cert_out.get(), cert.get())) return sign_error();
    HostCertificatePem pem{bio_text(cert_out.get()), p256_pkcs8_pem(*key)};
    return IssuedLeaf{std::move(cert), std::move(pem)};
}

// True when the first PEM block of `pem` is a certificate whose DER is
// exactly that of `cert`. (Decoding the certificate anew would decode its
// public key through the library's decoder framework, the slowest step of
// all; comparing the bytes proves the same round trip.)
bool pem_holds_certificate(std::string_view pem, X509* cert) {
    BioPtr bio = memory_bio(pem);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return false;
    std::unique_ptr<char, Deleter<CRYPTO_free_str>> owned_name(name);
    std::unique_ptr<char, Deleter<CRYPTO_free_str>> owned_header(header);
    std::unique_ptr<unsigned char, Deleter<CRYPTO_free_bytes>> owned_data(data);
    if (std::string_view(name) != PEM_STRING_X509) return false;
    unsigned char* der = nullptr;
    int der_length = i2d_X509(cert, &der);
    std::unique_ptr<unsigned char, Deleter<CRYPTO_free_bytes>> owned_der(der);
    return der_length == length && std::equal(der, der + der_length, data);
}

}  // namespace

Result<HostCertificatePem> issue_host_certificate_pem(std::string_view host, const ManagedMitmCa& ca) {
    auto leaf = issue_leaf(host, ca);
    if (!leaf) return std::unexpected(leaf.error());
    return std::move(leaf->pem);
}

namespace {

// The one server context of every intercepted connection, built on first use.
Result<std::shared_ptr<boost::asio::ssl::context>> server_context() {
    static const Result<std::shared_ptr<boost::asio::ssl::context>> shared = []()
        -> Result<std::shared_ptr<boost::asio::ssl::context>> {
        std::shared_ptr<boost::asio::ssl::context> context;
        try {
            context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        } catch (const std::exception& error) {
            return std::unexpected(Error(error.what()).context("failed to build TLS server config"));
        }
        SSL_CTX* ctx = context->native_handle();
        if (auto policy = tls_provider::apply_tls_policy(ctx); !policy) {
            return std::unexpected(policy.error().context("failed to build TLS server config"));
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
        // No resumption: every intercepted connection is shown the leaf just
        // issued for its target, and no ticket or cached session is made for
        // a connection that will never be resumed.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        return context;
    }();
    return shared;
}

}  // namespace

Result<std::shared_ptr<const TlsServerSettings>> ManagedMitmCa::tls_acceptor_data_for_host(
    std::string_view host) const {
    auto leaf = issue_leaf(host, *this);
    if (!leaf) return std::unexpected(leaf.error());

    // Read back from the PEM texts: the handshake uses exactly what was written.
    X509Ptr cert = std::move(leaf->cert);
    if (!pem_holds_certificate(leaf->pem.cert_pem, cert.get())) {
        return std::unexpected(Error(openssl_error_text()).context("failed to parse host cert PEM"));
    }
    PkeyPtr key = read_private_key(leaf->pem.key_pem);
    if (!key) return std::unexpected(Error(openssl_error_text()).context("failed to parse host key PEM"));

    auto context = server_context();
    if (!context) return std::unexpected(context.error());
    return std::make_shared<const TlsServerSettings>(*context, std::shared_ptr<X509>(cert.release(), X509_free),
                                                     std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free));
}

TlsServerSettings::TlsServerSettings(std::shared_ptr<boost::asio::ssl::context> context, std::shared_ptr<X509> leaf,
                                     std::shared_ptr<EVP_PKEY> key)
    : context_(std::move(context)), leaf_(std::move(leaf)), key_(std::move(key)) {}

Result<void> TlsServerSettings::apply(SSL* ssl) const {
    ERR_clear_error();
    // No chain: the authority's certificate is not sent.
    if (SSL_use_cert_and_key(ssl, leaf_.get(), key_.get(), nullptr, 1) != 1) {
        return std::unexpected(Error(openssl_error_text()).context("failed to build TLS server config"));
    }
    return {};
}

}  // namespace qv::network_proxy
