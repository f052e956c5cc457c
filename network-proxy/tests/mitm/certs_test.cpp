// Leaf certificates are checked with the openssl command line, not with our
// own X509 code, so a fault in how we build them cannot hide itself.

#include "network_proxy/certs.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/testing/scratch_dir.hpp"
#include "network_proxy/socket_util.hpp"
#include "test_ca.hpp"
#include "../test_support.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

namespace asio = boost::asio;
using testing::load_test_ca;
using testing::run_command;
using testing::testdata_path;

// One host kind per case: `san_line` is the single Subject Alternative Name entry openssl should
// print, and `verify_flag` is the openssl verify option for that kind of name. `name` becomes the
// test-name suffix in the instantiation below, while `PrintTo` shows only the host in gtest's
// messages.
struct LeafCase {
    std::string name;
    std::string host;
    std::string san_line;     // as `openssl x509 -text` prints the one entry
    std::string verify_flag;  // -verify_hostname or -verify_ip
    friend void PrintTo(const LeafCase& c, std::ostream* out) { *out << c.host; }
};

// Each test gets a scratch directory of its own, so leaves issued by different tests never share
// file names.
class LeafTest : public ::testing::TestWithParam<LeafCase> {
protected:
    test_support::ScratchDir dir{std::filesystem::temp_directory_path(), "qv-certs"};

    // Issues a leaf for `host` and writes it; answers the certificate's path.
    std::string issue(const std::string& host, const std::string& stem = "leaf") {
        // On failure this records a non-fatal error and answers an empty path, so the openssl
        // commands that follow fail and report through their own assertions.
        auto pem = issue_host_certificate_pem(host, *load_test_ca());
        if (!pem) {
            ADD_FAILURE() << pem.error().full_chain();
            return {};
        }
        // The key and the certificate share `stem`, so a test can reach a leaf's key as `dir /
        // (stem + ".key")` from the stem alone.
        dir.write(stem + ".key", pem->key_pem);
        return dir.write(stem + ".pem", pem->cert_pem);
    }
};

// The lines of the extensions block of `openssl x509 -text`.
std::vector<std::string> extension_lines(const std::string& text) {
    // Keeps the block from the extensions heading to the next "Signature Algorithm", which is the
    // one printed over the signature after the extensions. Leading and trailing spaces are trimmed
    // and blank lines dropped. The text must contain the heading: otherwise `begin` is npos and
    // `substr` throws std::out_of_range.
    std::vector<std::string> lines;
    std::size_t begin = text.find("X509v3 extensions:");
    std::size_t end = text.find("Signature Algorithm", begin);
    std::istringstream block(text.substr(begin, end - begin));
    std::string line;
    // The first line read is the heading itself and is discarded.
    std::getline(block, line);
    while (std::getline(block, line)) {
        line.erase(0, line.find_first_not_of(' '));
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

TEST_P(LeafTest, OpensslSeesExactlyTheLeafFields) {
    const LeafCase& c = GetParam();
    std::string leaf = issue(c.host);
    auto text = run_command("openssl x509 -noout -text -in " + leaf);
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.output.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.output.find("Issuer: CN = qv-sandbox-exec test CA\n"), std::string::npos);
    EXPECT_NE(text.output.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos);
    EXPECT_NE(text.output.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos);
    EXPECT_NE(text.output.find("Subject: CN = qv-sandbox-exec network proxy\n"), std::string::npos);
    EXPECT_NE(text.output.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos);
    EXPECT_NE(text.output.find("NIST CURVE: P-256"), std::string::npos);
    // Names and values alternate, and the comparison is exact in order and count, so a reordered
    // extension or any extra one, such as basic constraints, fails it.
    std::vector<std::string> expected = {
        "X509v3 Subject Alternative Name:", c.san_line,
        "X509v3 Key Usage: critical",       "Digital Signature, Key Encipherment",
        "X509v3 Extended Key Usage:",       "TLS Web Server Authentication",
    };
    EXPECT_EQ(extension_lines(text.output), expected);

    // UTCTime through 2049, GeneralizedTime after.
    auto asn1 = run_command("openssl asn1parse -in " + leaf);
    // The two strings are the encoded Not Before (1975, a two-digit year) and Not After (4096, a
    // four-digit year).
    EXPECT_NE(asn1.output.find("UTCTIME           :750101000000Z"), std::string::npos) << asn1.output;
    EXPECT_NE(asn1.output.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << asn1.output;
}

// A leaf passes for its own host under ca.pem, and fails for another name of the same kind and
// under an authority that did not sign it.
TEST_P(LeafTest, VerifiesForItsHostUnderTheAuthorityOnly) {
    const LeafCase& c = GetParam();
    std::string leaf = issue(c.host);
    std::string base = "openssl verify -purpose sslserver " + c.verify_flag + " ";
    auto ok = run_command(base + c.host + " -CAfile " + testdata_path("ca.pem") + " " + leaf);
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_NE(ok.output.find(": OK"), std::string::npos) << ok.output;

    // The other name has the same form as the case's host, so the failure comes from the name not
    // matching. The IPv6 case also uses an IPv4 address here.
    std::string other = c.verify_flag == "-verify_ip" ? "127.0.0.2" : "other.example";
    auto wrong_host = run_command(base + other + " -CAfile " + testdata_path("ca.pem") + " " + leaf);
    EXPECT_NE(wrong_host.status, 0) << wrong_host.output;
    auto wrong_ca = run_command(base + c.host + " -CAfile " + testdata_path("rsa-ca.pem") + " " + leaf);
    EXPECT_NE(wrong_ca.status, 0) << wrong_ca.output;
}

// The expected serial is rebuilt from the key with openssl: SHA-256 of the EC point, cut to 20
// bytes, top bit cleared, leading zero bytes dropped and upper-cased. For example, a digest
// starting 80 05 masks to 00 05 and prints as "05...".
TEST_P(LeafTest, SerialIsTheDigestOfThePublicKeyAndNewForEveryLeaf) {
    const LeafCase& c = GetParam();
    auto serial_of = [](const std::string& path) {
        auto out = run_command("openssl x509 -noout -serial -in " + path);
        // openssl prints "serial=HEX" and a newline; this takes the text between the '=' and the
        // newline.
        return out.output.substr(out.output.find('=') + 1, out.output.find('\n') - out.output.find('=') - 1);
    };
    // The encoded EC point is the last 65 bytes of the DER public key.
    auto derived_of = [](const std::string& path) {
        auto out = run_command("openssl x509 -noout -pubkey -in " + path +
                               " | openssl pkey -pubin -outform DER | tail -c 65 | openssl dgst -sha256 -binary"
                               " | head -c 20 | od -An -tx1 | tr -d ' \\n'");
        std::string hex = out.output;
        // Clearing the top bit keeps the serial positive as a DER INTEGER, which openssl then
        // prints without a sign byte.
        int first = std::stoi(hex.substr(0, 2), nullptr, 16) & 0x7F;
        hex.replace(0, 2, fmt::format("{:02x}", first));
        while (hex.size() > 2 && hex.starts_with("00")) hex.erase(0, 2);
        std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
        return hex;
    };
    std::string first = issue(c.host, "first");
    std::string second = issue(c.host, "second");
    EXPECT_EQ(serial_of(first), derived_of(first));
    EXPECT_EQ(serial_of(second), derived_of(second));
    // Two leaves for the same host get different serials because each issue makes a new key, as
    // the key files compared next confirm.
    EXPECT_NE(serial_of(first), serial_of(second));
    EXPECT_NE(testing::run_command("cat " + dir / "first.key").output,
              testing::run_command("cat " + dir / "second.key").output);
}

// openssl prints IPv6 SAN entries fully expanded, hence the long form for "::1".
INSTANTIATE_TEST_SUITE_P(Hosts, LeafTest,
                         ::testing::Values(LeafCase{"dns", "example.com", "DNS:example.com", "-verify_hostname"},
                                           LeafCase{"ipv4", "127.0.0.1", "IP Address:127.0.0.1", "-verify_ip"},
                                           LeafCase{"ipv6", "::1", "IP Address:0:0:0:0:0:0:0:1", "-verify_ip"}),
                         [](const auto& info) { return info.param.name; });

// The key must pass openssl's own check, and openssl's rewrite of it must be byte-identical to the
// file. The certificate's public key must also equal the one derived from the key. The last
// comparison runs under bash for its process substitution.
TEST_F(LeafTest, KeyIsTheStandardPkcs8TextOfAValidP256Key) {
    std::string leaf = issue("example.com");
    std::string key = dir / "leaf.key";
    auto check = run_command("openssl pkey -check -noout -in " + key);
    EXPECT_EQ(check.status, 0) << check.output;
    // The library's own writer gives the same bytes.
    auto rewritten = run_command("openssl pkey -in " + key + " | cmp - " + key);
    EXPECT_EQ(rewritten.status, 0) << rewritten.output;
    EXPECT_EQ(run_command("bash -c '" + std::string("openssl x509 -noout -pubkey -in ") + leaf +
                          " | cmp - <(openssl pkey -pubout -in " + key + ")'")
                  .status,
              0);
}

// The leaf's signature follows the authority's key: an authority on a larger
// curve signs with the digest of that curve's strength.
struct AuthorityCase {
    // `stem` names both the authority loaded by `load_test_ca` and its `.pem` under testdata;
    // `algorithm` is the expected leaf signature name.
    std::string name;
    std::string stem;  // the authority under tests/testdata
    std::string algorithm;  // as `openssl x509 -text` names the leaf's signature

    friend void PrintTo(const AuthorityCase& c, std::ostream* out) { *out << c.name; }
};

class LeafSignatureTest : public ::testing::TestWithParam<AuthorityCase> {
protected:
    test_support::ScratchDir dir{std::filesystem::temp_directory_path(), "qv-certs-sig"};
};

TEST_P(LeafSignatureTest, FollowsTheAuthorityKeyAndVerifies) {
    const AuthorityCase& c = GetParam();
    auto pem = issue_host_certificate_pem("example.com", *load_test_ca(c.stem));
    ASSERT_TRUE(pem) << pem.error().full_chain();
    std::string leaf = dir.write("leaf.pem", pem->cert_pem);
    auto text = run_command("openssl x509 -noout -text -in " + leaf);
    ASSERT_EQ(text.status, 0) << text.output;
    // The trailing newline makes the match cover the whole algorithm name rather than a prefix of
    // a longer one.
    const std::string line = "Signature Algorithm: " + c.algorithm + "\n";
    // Once in the certificate body and once over the signature.
    std::size_t first = text.output.find(line);
    ASSERT_NE(first, std::string::npos) << text.output;
    // The second search starts past the first hit, so it finds a second occurrence only.
    EXPECT_NE(text.output.find(line, first + 1), std::string::npos) << text.output;
    // The leaf's own key stays P-256 whatever the authority's.
    EXPECT_NE(text.output.find("NIST CURVE: P-256"), std::string::npos) << text.output;

    // The leaf must verify under the same authority that signed it, whatever that authority's key
    // type.
    auto verified = run_command("openssl verify -purpose sslserver -verify_hostname example.com -CAfile " +
                                testdata_path(c.stem + ".pem") + " " + leaf);
    EXPECT_EQ(verified.status, 0) << verified.output;
}

// P-256 signs with SHA-256, P-384 with SHA-384, P-521 with SHA-512, and RSA-2048 with SHA-256.
INSTANTIATE_TEST_SUITE_P(
    Authorities, LeafSignatureTest,
    ::testing::Values(AuthorityCase{"P256", "ca", "ecdsa-with-SHA256"},
                      AuthorityCase{"P384", "p384-ca", "ecdsa-with-SHA384"},
                      AuthorityCase{"P521", "p521-ca", "ecdsa-with-SHA512"},
                      AuthorityCase{"Rsa2048", "rsa-ca", "sha256WithRSAEncryption"}),
    [](const auto& info) { return info.param.name; });

TEST(LeafErrors, HostsThatCannotBeNamedInACertificateAreRefused) {
    auto ca = load_test_ca();
    // Non-ASCII cannot be a DNS name; the others would name a different host
    // once written into a URI.
    for (std::string host : {"exämple.com", "[::1]", "evil.example/.example.com", "a@b", "", "a b"}) {
        // The message prefix shows each host is refused while building the certificate parameters.
        // The empty host and the bracketed IPv6 form are refused too.
        auto settings = ca->tls_acceptor_data_for_host(host);
        ASSERT_FALSE(settings) << host;
        EXPECT_TRUE(settings.error().message().starts_with("failed to create cert params: "))
            << settings.error().message();
    }
}

TEST(LeafErrors, AuthorityMustBeACaWithItsOwnKey) {
    // Both exact messages are compared: an EC authority paired with an RSA key, and text that is
    // not PEM at all.
    auto mismatched = ManagedMitmCa::from_pem(testing::read_testdata("ca.pem"), testing::read_testdata("rsa-ca.key"));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().message(), "the CA key does not belong to the CA certificate");
    auto garbage = ManagedMitmCa::from_pem("not a certificate", testing::read_testdata("ca.key"));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), "failed to parse CA cert PEM");
}

TEST(MitmStateFormat, ShowsOnlyTheSwitches) {
    // The formatted text names only `inspect` and `max_body_bytes` and elides every other member
    // with "..".
    MitmState state{load_test_ca(), nullptr, true, true, 4096};
    EXPECT_EQ(fmt::format("{}", state), "MitmState { inspect: true, max_body_bytes: 4096, .. }");
}

// One TLS accept on loopback with the issued settings, answered to a real
// client (`openssl s_client`).
class LeafHandshake : public ::testing::Test {
protected:
    // Issues settings for `host`, accepts one connection on an ephemeral loopback port, applies
    // the settings to the SSL handle, and handshakes as server. `io` runs on a second thread while
    // `openssl s_client` runs here, and the client's output is answered.
    std::string handshake(const std::string& host, const std::string& client_args) {
        auto settings = load_test_ca()->tls_acceptor_data_for_host(host);
        if (!settings) {
            ADD_FAILURE() << settings.error().full_chain();
            return {};
        }
        asio::io_context io;
        // Port 0 lets the kernel choose a free port, which is read back next so the client command
        // can name it.
        auto listener = open_tcp_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!listener) {
            ADD_FAILURE() << listener.error().full_chain();
            return {};
        }
        std::uint16_t port = listener->local_endpoint().port();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto socket = co_await accept_tcp(*listener, io.get_executor());
                if (!socket) co_return;
                asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(*socket), (*settings)->context());
                // If the settings cannot be applied, the connection is dropped without a
                // handshake, and the client reports a failure.
                if (!(*settings)->apply(stream.native_handle())) co_return;
                auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
                if (!ec) co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
            },
            asio::detached);
        // `run_for` bounds the server side to 20 seconds in case the client never connects.
        std::thread server([&] { io.run_for(std::chrono::seconds(20)); });
        // `-servername` sends the host as SNI, and stdin from /dev/null lets s_client end right
        // after the handshake.
        auto out = run_command(fmt::format("openssl s_client -connect 127.0.0.1:{} -servername {} {} </dev/null", port,
                                           host, client_args));
        server.join();
        return out.output;
    }
};

// The client offers http/1.1 before h2, yet h2 is expected, so the choice follows the server's
// preference.
TEST_F(LeafHandshake, ClientTrustingTheAuthorityGetsOneCertificateAndH2) {
    std::string out = handshake("example.com", "-CAfile " + testdata_path("ca.pem") +
                                                    " -verify_hostname example.com -verify_return_error -showcerts"
                                                    " -alpn http/1.1,h2");
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
    EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
    // With -showcerts each sent certificate prints one PEM block, so exactly one block means the
    // chain is the leaf alone.
    std::size_t blocks = 0;
    for (std::size_t at = out.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = out.find("BEGIN CERTIFICATE", at + 1)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 1u) << out;
}

// `-tls1_2` caps the client at TLS 1.2, and only http/1.1 is offered over ALPN.
TEST_F(LeafHandshake, Tls12AndHttp11AreServed) {
    std::string out =
        handshake("example.com", "-CAfile " + testdata_path("ca.pem") + " -tls1_2 -alpn http/1.1");
    EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
    EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
}

// rsa-ca.pem did not sign the leaf, and `-verify_return_error` makes s_client stop on the
// verification error instead of continuing.
TEST_F(LeafHandshake, ClientNotTrustingTheAuthorityRejects) {
    std::string out = handshake("example.com", "-CAfile " + testdata_path("rsa-ca.pem") +
                                                    " -verify_hostname example.com -verify_return_error");
    EXPECT_EQ(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find("verify error"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::network_proxy
