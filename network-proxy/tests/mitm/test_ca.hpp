#pragma once
// The committed test authorities (made by tests/testdata/make-test-ca.sh).

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "network_proxy/certs.hpp"

namespace qv::network_proxy::testing {

inline std::string testdata_path(const std::string& name) { return std::string(QV_TESTDATA_DIR) + "/" + name; }

inline std::string read_testdata(const std::string& name) {
    std::ifstream in(testdata_path(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "ca" (P-256), "rsa-ca" (RSA 2048), "p384-ca" (P-384) or "p521-ca" (P-521).
inline std::shared_ptr<const ManagedMitmCa> load_test_ca(const std::string& stem = "ca") {
    auto ca = ManagedMitmCa::from_pem(read_testdata(stem + ".pem"), read_testdata(stem + ".key"));
    if (!ca) {
        ADD_FAILURE() << ca.error().full_chain();
        std::abort();
    }
    return *ca;
}

// The test authority's leaf for 127.0.0.1, as a loopback TLS server presents it.
inline std::shared_ptr<const TlsServerSettings> loopback_leaf_settings() {
    auto settings = load_test_ca()->tls_acceptor_data_for_host("127.0.0.1");
    if (!settings) std::abort();
    return *settings;
}

}  // namespace qv::network_proxy::testing
