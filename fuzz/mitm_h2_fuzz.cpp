// The interception session's HTTP/2 server core on any client bytes, driven
// as the Asio server drives it: request bodies read (or dropped), every
// request answered with a short body in pieces, streams released once closed.
// The first byte picks the size of the pieces the rest is fed in and whether
// bodies are read.
// Checked: no more streams alive than the limit; the bytes held never exceed
// the connection window plus one response chunk per stream; every request
// handed over has a method; a failed session stays failed.

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "mitm/h2_core.hpp"

namespace {

using namespace qv::network_proxy::mitm;

struct Driver {
    H2Core core{H2Events{[this](std::int32_t id) { requests.insert(id); }, [this](std::int32_t id) { changed.insert(id); }}};
    std::set<std::int32_t> requests;  // handed over, not yet answered
    std::set<std::int32_t> changed;
    std::set<std::int32_t> serving;
    std::set<std::int32_t> pushed;
    bool read_bodies = true;

    void check() const {
        qv::fuzz::check(core.live_streams() <= H2_MAX_CONCURRENT_STREAMS, "streams alive stay within the limit");
        qv::fuzz::check(core.buffered_bytes() <= std::size_t(H2_CONNECTION_WINDOW) + 65535 +
                                                     H2_MAX_CONCURRENT_STREAMS * H2_RESPONSE_CHUNK,
                        "held bytes stay within the windows and one chunk per stream");
    }

    void serve() {
        for (std::int32_t id : std::exchange(requests, {})) {
            auto stream = core.find(id);
            if (!stream) continue;
            qv::fuzz::check(!stream->method.empty(), "a request handed over has a method");
            if (!read_bodies) core.abandon_body(*stream);
            if (core.respond(*stream, 200, {{"Content-Type", "text/plain"}, {"Connection", "close"}}, true)) {
                serving.insert(id);
            } else {
                core.release(id);
            }
        }
        std::vector<std::uint8_t> buffer(4096);
        for (std::int32_t id : std::exchange(changed, {})) {
            if (!serving.contains(id)) continue;
            auto stream = core.find(id);
            if (!stream) continue;
            if (read_bodies) {
                while (core.read_body(*stream, buffer) > 0) {
                }
            }
            if (stream->wants_response_data()) {
                if (pushed.insert(id).second) {
                    core.push_response_data(*stream, std::vector<std::uint8_t>{'o', 'k'});
                } else {
                    core.end_response(*stream, {{"x-done", "1"}});
                }
            }
            if (stream->closed) {
                serving.erase(id);
                core.release(id);
            }
        }
    }

    void flush() {
        for (int i = 0; i < 64; ++i) {
            auto out = core.output();
            if (!out || out->empty()) return;
            core.written();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Driver driver;
    driver.read_bodies = (data[0] & 1) == 0;
    const std::size_t piece = 1 + (data[0] >> 1) * 8;
    if (!driver.core.start()) return 0;
    driver.flush();
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        auto now = rest.first(std::min(piece, rest.size()));
        rest = rest.subspan(now.size());
        const bool failed = !driver.core.receive(now);
        if (failed) qv::fuzz::check(!driver.core.receive(rest), "a failed session stays failed");
        driver.check();
        for (int round = 0; round < 4; ++round) {
            driver.serve();
            driver.flush();
            driver.serve();
        }
        driver.check();
        if (failed) break;
    }
    // Everything still open is let go, as when the connection ends.
    for (std::int32_t id : driver.serving) driver.core.release(id);
    driver.flush();
    return 0;
}
