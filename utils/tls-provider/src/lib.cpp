#include "tls_provider/tls_provider.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tls_provider_internal.hpp"

namespace qv::tls_provider {

namespace {

std::mutex setup_mutex;
std::atomic<bool> setup_done{false};
std::atomic<std::size_t> setup_count{0};

// The library's last error as text, and whether it was a failed allocation.
struct OpensslFailure {
    std::string text;
    bool out_of_memory = false;
};

OpensslFailure take_openssl_error() {
    const unsigned long code = ERR_get_error();
    const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
    ERR_clear_error();
    return {reason != nullptr ? std::string(reason) : std::string("unknown TLS library error"),
            code != 0 && ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE};
}

std::string openssl_error_text() { return take_openssl_error().text; }

// The library's last error; one that the system reported (a file that could
// not be opened) as that system error, so that a caller can tell a want of
// descriptors from a file that is missing or not valid.
Error take_openssl_error_with_cause() {
    const unsigned long code = ERR_peek_error();
    if (code != 0 && ERR_SYSTEM_ERROR(code)) {
        ERR_clear_error();
        return Error::from_errno(ERR_GET_REASON(code));
    }
    return Error(openssl_error_text());
}

// A step of the policy that the library refused; an allocation that failed on
// the way is an out-of-memory error, not a refusal.
std::unexpected<Error> policy_failure(std::string_view step) {
    auto failure = take_openssl_error();
    auto message = fmt::format("{}: {}", step, failure.text);
    if (failure.out_of_memory) return std::unexpected(Error::io(IoErrorKind::OutOfMemory, std::move(message)));
    return std::unexpected(Error(std::move(message)));
}

Result<void> apply_policy_lists(SSL_CTX* ctx) {
    const std::string suites(TLS13_CIPHER_SUITES);
    const std::string ciphers(TLS12_CIPHER_LIST);
    const std::string groups(TLS_GROUPS);
    const std::string sigalgs(TLS_SIGNATURE_ALGORITHMS);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return policy_failure("set TLS protocol versions");
    }
    if (SSL_CTX_set_ciphersuites(ctx, suites.c_str()) != 1) {
        return policy_failure("set TLS 1.3 cipher suites");
    }
    if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
        return policy_failure("set TLS 1.2 cipher suites");
    }
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
        return policy_failure("set TLS key-exchange groups");
    }
    if (SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str()) != 1) {
        return policy_failure("set TLS signature algorithms");
    }
    return {};
}

[[noreturn]] void panic(const std::string& message) {
    std::fprintf(stderr, "TLS crypto provider set-up failed: %s\n", message.c_str());
    std::abort();
}

// The same for a step that failed with the library's last error as its cause.
// Nothing here allocates: the cause may be a shortage of memory. Without its
// text (strings not loaded) the code is given, which `openssl errstr` reads.
[[noreturn]] void panic_with_library_error(const char* what) {
    const unsigned long code = ERR_get_error();
    const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
    if (reason != nullptr) {
        std::fprintf(stderr, "TLS crypto provider set-up failed: %s: %s\n", what, reason);
    } else {
        std::fprintf(stderr, "TLS crypto provider set-up failed: %s: TLS library error %lX\n", what, code);
    }
    std::abort();
}

// False when the policy's check could not be made for want of memory: it is
// made by a later call instead. Nothing depends on it having been made, since
// every TLS configuration applies the policy itself and fails alone where
// memory is short. A library that cannot be initialised or refuses the policy
// stops the process: the library keeps the outcome of each of its
// initialisation steps, a failed one included, so a later call could not
// initialise it either.
bool set_up() {
    setup_count.fetch_add(1, std::memory_order_relaxed);
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        panic_with_library_error("the TLS library could not be initialised");
    }
    // The policy is checked on a scratch context once, so that a library that
    // lacks part of it (ecdsa_secp521r1_sha512 among the signature schemes,
    // say) is found here rather than by the first connection.
    SSL_CTX* probe = SSL_CTX_new(TLS_method());
    if (probe == nullptr) {
        ERR_clear_error();
        return false;
    }
    auto applied = apply_policy_lists(probe);
    SSL_CTX_free(probe);
    if (!applied && !applied.error().is_io(IoErrorKind::OutOfMemory)) panic(applied.error().full_chain());
    return applied.has_value();
}

// The system bundle once it has been read; owned for the life of the
// process. A read that fails keeps nothing: it may work at the next call (the
// read can fail only for want of a descriptor, say), and a failure kept for
// good would leave every later TLS connection unverifiable.
Result<X509_STORE*> process_root_store() {
    static std::mutex mutex;
    static X509_STORE* loaded = nullptr;
    std::lock_guard lock(mutex);
    if (loaded != nullptr) return loaded;
    ensure_tls_crypto_provider();
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return std::unexpected(Error("allocate the root store"));
    const std::string path(SYSTEM_ROOT_BUNDLE);
    if (X509_STORE_load_locations(store, path.c_str(), nullptr) != 1) {
        X509_STORE_free(store);
        return std::unexpected(take_openssl_error_with_cause().context(fmt::format("read root certificates from {}", path)));
    }
    prepare_shared_root_store(store);
    loaded = store;
    return loaded;
}

}  // namespace

namespace detail {
std::size_t setup_runs() { return setup_count.load(std::memory_order_relaxed); }
}  // namespace detail

void ensure_tls_crypto_provider() {
    if (setup_done.load(std::memory_order_acquire)) return;
    std::lock_guard lock(setup_mutex);
    if (setup_done.load(std::memory_order_relaxed)) return;
    if (set_up()) setup_done.store(true, std::memory_order_release);
}

Result<void> apply_tls_policy(SSL_CTX* ctx) {
    ensure_tls_crypto_provider();
    return apply_policy_lists(ctx);
}

Result<X509StorePtr> default_root_store() {
    auto store = process_root_store();
    if (!store) return std::unexpected(std::move(store.error()));
    X509_STORE_up_ref(*store);
    return X509StorePtr(*store);
}

void prepare_shared_root_store(X509_STORE* store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr) {
            // Purpose -1 checks nothing; it only fills the extension cache.
            X509_check_purpose(cert, -1, 0);
        }
    }
}

void use_root_store(SSL_CTX* ctx, X509_STORE* store) {
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

}  // namespace qv::tls_provider
