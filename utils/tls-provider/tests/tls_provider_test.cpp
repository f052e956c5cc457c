#include "tls_provider/tls_provider.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tls_provider_internal.hpp"

namespace qv::tls_provider {
namespace {

struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// A self-signed P-256 certificate for "localhost", made afresh per run.
struct TestIdentity {
    KeyPtr key;
    CertPtr cert;
};

TestIdentity make_identity() {
    TestIdentity id;
    id.key.reset(EVP_EC_gen("P-256"));
    id.cert.reset(X509_new());
    X509* cert = id.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, id.key.get());
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, id.key.get(), EVP_sha256());
    return id;
}

struct HandshakeResult {
    bool ok = false;
    std::string version;
    std::string cipher;
    std::string group;
};

// Runs one handshake over a socket pair: the server in a thread, configured by
// `configure_server`; the client with the process policy, trusting only the
// test certificate and checking the name "localhost".
template <class Configure>
HandshakeResult handshake(const TestIdentity& id, Configure configure_server) {
    // The peers close on each other mid-handshake in the refusal cases.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);

    CtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(server_ctx.get(), id.cert.get());
    SSL_CTX_use_PrivateKey(server_ctx.get(), id.key.get());
    configure_server(server_ctx.get());
    std::thread server([&] {
        SslPtr ssl(SSL_new(server_ctx.get()));
        SSL_set_fd(ssl.get(), fds[1]);
        if (SSL_accept(ssl.get()) == 1) {
            char byte = 0;
            SSL_read(ssl.get(), &byte, 1);
            SSL_shutdown(ssl.get());
        }
        ::close(fds[1]);
    });

    HandshakeResult result;
    CtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_TRUE(apply_tls_policy(client_ctx.get()));
    X509StorePtr trusted(X509_STORE_new());
    X509_STORE_add_cert(trusted.get(), id.cert.get());
    use_root_store(client_ctx.get(), trusted.get());
    SslPtr ssl(SSL_new(client_ctx.get()));
    SSL_set1_host(ssl.get(), "localhost");
    SSL_set_fd(ssl.get(), fds[0]);
    if (SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK) {
        result.ok = true;
        result.version = SSL_get_version(ssl.get());
        result.cipher = SSL_get_cipher_name(ssl.get());
        SSL_write(ssl.get(), "x", 1);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    server.join();
    ::close(fds[0]);
    ERR_clear_error();
    return result;
}

bool in_list(std::string_view list, const std::string& name) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
}

TEST(TlsCryptoProvider, SetUpRunsOnceAcrossThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { ensure_tls_crypto_provider(); });
    for (auto& t : threads) t.join();
    ensure_tls_crypto_provider();
    EXPECT_EQ(detail::setup_runs(), 1u);
}

TEST(TlsCryptoProvider, ClientNegotiatesTls13) {
    const TestIdentity id = make_identity();
    auto result = handshake(id, [](SSL_CTX*) {});
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.version, "TLSv1.3");
    EXPECT_TRUE(in_list(TLS13_CIPHER_SUITES, result.cipher)) << result.cipher;
}

TEST(TlsCryptoProvider, ClientNegotiatesTls12WithAnAeadSuite) {
    const TestIdentity id = make_identity();
    auto result = handshake(id, [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); });
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.version, "TLSv1.2");
    EXPECT_TRUE(in_list(TLS12_CIPHER_LIST, result.cipher)) << result.cipher;
}

TEST(TlsCryptoProvider, ClientRefusesWhatThePolicyLeavesOut) {
    const TestIdentity id = make_identity();
    // TLS 1.1 only.
    EXPECT_FALSE(handshake(id, [](SSL_CTX* ctx) {
                     SSL_CTX_set_security_level(ctx, 0);
                     SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
                     SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
                     SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
                 }).ok);
    // TLS 1.2 with a suite outside the list (no forward secrecy).
    EXPECT_FALSE(handshake(id, [](SSL_CTX* ctx) {
                     SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
                     SSL_CTX_set_cipher_list(ctx, "AES128-GCM-SHA256");
                 }).ok);
    // Only a group outside the list.
    EXPECT_FALSE(handshake(id, [](SSL_CTX* ctx) { SSL_CTX_set1_groups_list(ctx, "P-521"); }).ok);
}

using TlsCryptoProviderDeathTest = ::testing::Test;

void* no_memory(std::size_t, const char*, int) { return nullptr; }
void* no_memory_again(void*, std::size_t, const char*, int) { return nullptr; }
void free_memory(void* pointer, const char*, int) { std::free(pointer); }

// The library keeps the outcome of each initialisation step, a failed one
// included (here: one that memory ran short for), so no later call could
// initialise it: the set-up stops the process with one line, rather than
// leaving every later TLS configuration to fail. The death test runs in a
// process of its own, where the library has allocated nothing yet.
TEST_F(TlsCryptoProviderDeathTest, LibraryThatCannotBeInitialisedStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            if (CRYPTO_set_mem_functions(no_memory, no_memory_again, free_memory) != 1) {
                std::fputs("the library allocated before the test\n", stderr);
                std::_Exit(0);
            }
            ensure_tls_crypto_provider();
        },
        "^TLS crypto provider set-up failed: the TLS library could not be initialised: ");
}

// Every descriptor the process may open is taken for the life of the object.
class AllDescriptorsTaken {
public:
    AllDescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const rlimit low{64, saved_.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    }
    ~AllDescriptorsTaken() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
    AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// A read of the bundle that fails for want of a descriptor is not the answer
// for good: once descriptors are back, the bundle is read.
TEST(TlsCryptoProvider, DefaultRootStoreIsReadAgainAfterAFailedRead) {
    ensure_tls_crypto_provider();
    {
        AllDescriptorsTaken none;
        // Fails, unless this process has read the bundle before; the error
        // tells a want of descriptors from a bundle that is not there.
        auto during = default_root_store();
        if (!during) {
            EXPECT_EQ(during.error().os_code(), EMFILE) << during.error().full_chain();
        }
    }
    auto after = default_root_store();
    ASSERT_TRUE(after) << after.error().full_chain();
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(after->get())), 0);
}

TEST(TlsCryptoProvider, DefaultRootStoreIsLoadedOnceAndShared) {
    auto first = default_root_store();
    ASSERT_TRUE(first) << first.error().full_chain();
    auto second = default_root_store();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(first->get())), 0);
}

}  // namespace
}  // namespace qv::tls_provider
