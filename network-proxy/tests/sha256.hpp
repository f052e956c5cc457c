#pragma once
// Incremental SHA-256 for the tests that check bytes end to end.

#include <openssl/evp.h>

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace qv::network_proxy::testing {

// Incremental SHA-256, hex digest.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    std::string hex() {
        unsigned char digest[32];
        unsigned length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        std::string out;
        for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    EVP_MD_CTX* context_;
};

}  // namespace qv::network_proxy::testing
