// Requests per second and upload bytes per second through the interception
// session's HTTP/2 server core, in memory against an nghttp2 client session:
// the protocol work alone, without TLS or sockets.

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mitm/h2_core.hpp"

namespace {

using namespace qv::network_proxy::mitm;

// Holds an H2Core server and an nghttp2 client that pass bytes to each other in memory; the
// server's event lambdas and the client's user pointer both hold `this`, so the pair must stay at
// one address.
class InMemoryPair {
public:
    InMemoryPair() {
        // Without a started server there is nothing to measure.
        if (!server_.start()) std::abort();
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        // Each closed stream bumps completed_, which exchange watches to know its request was
        // answered.
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
                ++static_cast<InMemoryPair*>(user)->completed_;
                return 0;
            });
        nghttp2_session_client_new(&client_, callbacks, this);
        // The session keeps its own copy of the callbacks, so the set can be freed here.
        nghttp2_session_callbacks_del(callbacks);
        // The empty SETTINGS frame is only queued here and goes out on the first pump.
        nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~InMemoryPair() { nghttp2_session_del(client_); }

    // Sends one request (with `upload` body bytes) and runs both sides until it is answered.
    bool exchange(std::size_t upload) {
        // Static, so the header texts are built once for all benchmark iterations.
        static const std::string method = ":method", scheme = ":scheme", authority = ":authority", path = ":path";
        static const std::string get = "GET", post = "POST", https = "https", host = "example.com", slash = "/";
        auto field = [](const std::string& name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        // A nonzero upload makes a POST with a body from the data provider; zero makes a bodiless
        // GET.
        nghttp2_nv nva[] = {field(method, upload ? post : get), field(scheme, https), field(authority, host),
                            field(path, slash)};
        upload_left_ = upload;
        nghttp2_data_provider provider{};
        // Fills up to `length` bytes with 'x' and sets EOF once upload_left_ reaches zero; an
        // upload of 40000 read in 16384-byte chunks gives 16384, 16384, then 7232 with EOF.
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
            auto* self = static_cast<InMemoryPair*>(user);
            std::size_t count = std::min(length, self->upload_left_);
            std::memset(buffer, 'x', count);
            self->upload_left_ -= count;
            if (self->upload_left_ == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(count);
        };
        // Taken before submitting, so the loop ends when this request's stream closes.
        const int before = completed_;
        if (nghttp2_submit_request(client_, nullptr, nva, std::size(nva), upload ? &provider : nullptr, nullptr) < 0) {
            return false;
        }
        while (completed_ == before) {
            // A round with no progress fails the exchange instead of looping forever.
            if (!pump()) return false;
        }
        return true;
    }

    std::size_t received() const { return received_; }

private:
    // One round of bytes both ways; false when nothing moved or a side failed.
    bool pump() {
        bool moved = false;
        const std::uint8_t* data = nullptr;
        // Drains every byte the client has queued into the server; a zero return means nothing is
        // left to send.
        for (ssize_t n; (n = nghttp2_session_mem_send(client_, &data)) != 0;) {
            if (n < 0 || !server_.receive({data, static_cast<std::size_t>(n)})) return false;
            moved = true;
        }
        // Serving between the two directions queues the answers to requests that just arrived
        // before the server's output is read.
        serve();
        for (;;) {
            auto out = server_.output();
            // An empty optional is a server failure, while an empty buffer only means no more
            // output; written() marks each handed-over chunk as sent.
            if (!out) return false;
            if (out->empty()) break;
            if (nghttp2_session_mem_recv(client_, out->data(), out->size()) < 0) return false;
            server_.written();
            moved = true;
        }
        // Runs again so ids queued during this round are handled before the next one.
        serve();
        return moved || !changed_.empty();
    }

    void serve() {
        // std::exchange empties each queue before it is walked, so ids the server's events add
        // during serving wait for the next call.
        for (std::int32_t id : std::exchange(requests_, {})) {
            auto stream = server_.find(id);
            if (stream && server_.respond(*stream, 200, {{"content-type", "text/plain"}}, true)) changed_.insert(id);
        }
        for (std::int32_t id : std::exchange(changed_, {})) {
            auto stream = server_.find(id);
            if (!stream) continue;
            while (std::size_t n = server_.read_body(*stream, buffer_)) received_ += n;
            // Answered once the whole request is in, as an echo would be.
            if (stream->in_end && stream->unread() == 0 && stream->wants_response_data()) {
                // A complete stream is answered in two turns: the first pushes "ok", a later one
                // ends the response; pushed_ records which turn comes next.
                if (pushed_.insert(id).second) {
                    server_.push_response_data(*stream, std::vector<std::uint8_t>{'o', 'k'});
                } else {
                    server_.end_response(*stream, {});
                }
            }
            // Closed streams are released once their body has been read.
            if (stream->closed) server_.release(id);
        }
    }

    // The first event queues newly opened request streams for a 200 answer; the second marks
    // streams whose state changed.
    H2Core server_{H2Events{[this](std::int32_t id) { requests_.push_back(id); },
                            [this](std::int32_t id) { changed_.insert(id); }}};
    nghttp2_session* client_ = nullptr;
    std::vector<std::int32_t> requests_;
    std::set<std::int32_t> changed_;
    std::set<std::int32_t> pushed_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
    std::size_t upload_left_ = 0;
    std::size_t received_ = 0;
    // Counted only by the client's stream-close callback.
    int completed_ = 0;
};

// Measures requests per second with bodiless GETs, all on one connection.
void BM_H2CoreRequests(benchmark::State& state) {
    InMemoryPair pair;
    for (auto _ : state) {
        if (!pair.exchange(0)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_H2CoreRequests);

void BM_H2CoreUpload(benchmark::State& state) {
    InMemoryPair pair;
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        if (!pair.exchange(size)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    // Every uploaded byte must have reached the server's body reader; three iterations of 16 MiB
    // must give 50331648 bytes.
    if (pair.received() != size * state.iterations()) state.SkipWithError("bytes lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(pair.received()));
}
// 16 << 20 is 16 MiB of upload per request.
BENCHMARK(BM_H2CoreUpload)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
