// The system roots that the upstream client verifies origins and upstream
// proxies against, when they are first needed at a moment without any
// descriptor to read them with.

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "tls_provider/tls_provider.hpp"
#include "upstream/tls.hpp"
#include "../descriptor_ceiling.hpp"

namespace qv::network_proxy::upstream {
namespace {

int trust_anchors(const TlsRootStore& store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())); }

// The connection that needs the roots first while no descriptor is left gets
// a store that verifies no server; one that comes once descriptors are back
// gets the system's roots.
TEST(DefaultTlsRoots, ReadOnceDescriptorsAreBack) {
    // As a proxy has done by then, at its first upstream client.
    tls_provider::ensure_tls_crypto_provider();
    {
        DescriptorCeiling none;
        // Empty, unless this process has read the roots before.
        EXPECT_NE(default_tls_root_store(), nullptr);
    }
    EXPECT_GT(trust_anchors(default_tls_root_store()), 0);
}

}  // namespace
}  // namespace qv::network_proxy::upstream
