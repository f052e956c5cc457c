// The system roots that the upstream client verifies origins and upstream
// proxies against, when they are first needed at a moment without any
// descriptor to read them with.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network_proxy/socket_util.hpp"
#include "network_proxy/upstream.hpp"
#include "tls_provider/tls_provider.hpp"
#include "upstream/pool.hpp"
#include "upstream/tls.hpp"
#include "../descriptor_ceiling.hpp"
#include "../test_support.hpp"
#include "coroutine_warnings.hpp"
#include "upstream_test_support.hpp"

namespace qv::network_proxy::upstream {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using network_proxy::testing::run_on;

int trust_anchors(const TlsRootStore& store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())); }
int trust_anchors(const Result<TlsRootStore>& store) { return store ? trust_anchors(*store) : 0; }

const std::string READ_FAILED =
    fmt::format("read root certificates from {}: Too many open files (os error 24)", tls_provider::SYSTEM_ROOT_BUNDLE);

// Whether the roots have been read in this process already; a read is tried
// while no descriptor is left, so that it cannot be the first to succeed.
bool roots_read_before() {
    DescriptorCeiling none;
    return trust_anchors(default_tls_root_store()) > 0;
}

// The connection that needs the roots first while no descriptor is left gets
// the read's error, not a store that verifies nothing; one that comes once
// descriptors are back gets the system's roots.
TEST(DefaultTlsRoots, ReadOnceDescriptorsAreBack) {
    // As a proxy has done by then, at its first upstream client.
    tls_provider::ensure_tls_crypto_provider();
    {
        DescriptorCeiling none;
        auto during = default_tls_root_store();
        // The roots, if this process has read them before.
        if (!during) {
            EXPECT_EQ(during.error().full_chain(), READ_FAILED);
        }
    }
    auto after = default_tls_root_store();
    ASSERT_TRUE(after) << after.error().full_chain();
    EXPECT_GT(trust_anchors(*after), 0);
}

struct FirstReadCase {
    const char* name;
    bool idle;  // an idle kept connection can give way to the read
    friend void PrintTo(const FirstReadCase& c, std::ostream* out) { *out << c.name; }
};

class FirstRootReadTest : public ::testing::TestWithParam<FirstReadCase> {};

// A GET of `target`, with its answer's body read to its end.
asio::awaitable<Result<std::string>> fetch(const UpstreamClient& client, std::string target) {
    UpstreamRequest request;
    request.head.method(http::verb::get);
    request.head.target(target);
    request.head.version(11);
    auto response = co_await client.serve(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (!response->body) co_return std::string();
    auto body = co_await testing::drain(*response->body);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return body->text;
}

// The first TLS request of the process comes while no descriptor is left.
// With an idle kept connection to give up, the roots are read all the same,
// and the dial goes on (to a port where nothing listens); with none, the
// request fails with the read's error, where it would otherwise have gone on
// with no roots to a handshake that no server can pass, and named that.
TEST_P(FirstRootReadTest, TlsRequestShortOfDescriptors) {
    const auto& c = GetParam();
    if (roots_read_before()) GTEST_SKIP() << "this process has read the system roots before; run the test alone";
    testing::TestOrigin plain;
    asio::io_context context;
    const std::uint16_t closed_port = [&] {
        auto listener = open_tcp_listener(context.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        return listener->local_endpoint().port();
    }();
    NetworkProxyConfig config = testing::config_with_domains({"*"});
    config.allow_local_binding = true;
    const auto client = UpstreamClient::direct(NetworkProxyState(ConfigState::build(std::move(config)), nullptr));
    // A plain request leaves its connection idle in the pool, and the loop
    // with its reactor.
    auto plain_answer = run_on(context, fetch(client, fmt::format("http://127.0.0.1:{}/hello", plain.port())));
    ASSERT_TRUE(plain_answer && *plain_answer);
    if (!c.idle) {
        ASSERT_EQ(run_on(context, give_up_idle_connections(*PoolBudget::process(), DESCRIPTOR_RELIEF)), true);
    }

    DescriptorCeiling none;
    auto answer = run_on(context, fetch(client, fmt::format("https://127.0.0.1:{}/", closed_port)));
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    const std::string error = answer->error().full_chain();
    if (c.idle) {
        EXPECT_EQ(error.find("root certificates"), std::string::npos) << error;
        EXPECT_EQ(answer->error().os_code(), ECONNREFUSED) << error;
        // The dial gave its descriptor back: the roots are read again only
        // if they were not read then.
        none.release();
        DescriptorCeiling again;
        EXPECT_GT(trust_anchors(default_tls_root_store()), 0) << "the roots were not read";
    } else {
        EXPECT_EQ(error, fmt::format("connect to 127.0.0.1:{}: {}", closed_port, READ_FAILED));
    }
}

INSTANTIATE_TEST_SUITE_P(Pool, FirstRootReadTest,
                         ::testing::Values(FirstReadCase{"IdleConnectionGivesWay", true},
                                           FirstReadCase{"NothingToGiveUp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The TLS library's allocations, made to fail on demand.
std::atomic<bool> library_memory_short{false};
void* library_malloc(std::size_t size, const char*, int) {
    return library_memory_short.load() ? nullptr : std::malloc(size);
}
void* library_realloc(void* pointer, std::size_t size, const char*, int) {
    return library_memory_short.load() ? nullptr : std::realloc(pointer, size);
}
void library_free(void* pointer, const char*, int) { std::free(pointer); }

using ClientTlsContextDeathTest = ::testing::Test;

// A client context that cannot be made for want of memory fails the request
// that wanted it (an exception its task catches) and not the process; the
// next request makes it. Run in a process of its own, where the library has
// allocated nothing yet, so that its allocations can be taken over.
TEST_F(ClientTlsContextDeathTest, ContextShortOfMemoryFailsTheRequestAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (CRYPTO_set_mem_functions(library_malloc, library_realloc, library_free) != 1) {
                std::fputs("the library allocated before the test\n", stderr);
                std::_Exit(3);
            }
            tls_provider::ensure_tls_crypto_provider();
            TlsRootStore store(X509_STORE_new(), X509_STORE_free);
            library_memory_short = true;
            try {
                (void)client_tls_context(store, TlsPeer::Origin);
                std::fputs("a context without memory\n", stderr);
                std::_Exit(2);
            } catch (const std::bad_alloc&) {
            }
            library_memory_short = false;
            std::_Exit(client_tls_context(store, TlsPeer::Origin) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::network_proxy::upstream
