#pragma once
// A request that a reused upstream connection lost before its answer began:
// whether it goes once more, on a connection dialled for it, and what is kept
// of its body so that it can go whole.
//
// An origin may close a kept connection at any moment, and the close can
// cross a request on its way out. Such a request goes again when it can be
// sent whole and its client is still there: any request the origin did not
// process (its head never went out whole, the origin refused its HTTP/2
// stream, or a GOAWAY left the stream out), and one it may have processed
// only when its method is idempotent and nothing of its body was read. An
// interim 1xx answer is not the answer: an origin may still refuse the
// stream after it.
//
// An origin refuses a stream as its HEADERS come, and until it opens the
// stream window further it can have received no more of the body than the
// window it granted. So a body that went out in part goes again whole when
// no more than RESEND_SENT_BOUND of it went out: until then, and until an
// answer begins, what is read is kept, including what the connection read
// ahead and had not sent yet.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "network_proxy/upstream.hpp"
#include "upstream/transport.hpp"

namespace qv::network_proxy::upstream {

// The most of a body that may have gone out for the request to go again
// after a refusal: the default HTTP/2 stream window (65,535 bytes) and
// nginx's (65,536) fit.
inline constexpr std::size_t RESEND_SENT_BOUND = 64 * 1024;
// The most a connection reads of a body ahead of what it has sent (the
// HTTP/2 session's buffer of four DATA frames fits).
inline constexpr std::size_t RESEND_READ_AHEAD = 64 * 1024;
// The most kept of one request's body: 128 KiB a request, while its body
// goes out on a reused HTTP/2 connection and no answer began.
inline constexpr std::size_t RESEND_KEPT_MOST = RESEND_SENT_BOUND + RESEND_READ_AHEAD;

// Methods whose intended effect is the same however often a request is made:
// such a request may go again when the origin may have acted on it already.
bool is_idempotent(boost::beast::http::verb method);

// A request body that a request sent again may take over. The first read
// claims it for its attempt; a later attempt takes it over through
// hand_over only, once no read of an earlier attempt is under way, and only
// when it can send the body whole: nothing of it has been read, or (when the
// origin refused the request) all that was read is kept. While it keeps,
// what is read is kept until an answer begins, or until more than
// RESEND_SENT_BOUND has been sent, or more than RESEND_KEPT_MOST read; then
// nothing is. An abandoned attempt (an HTTP/2 stream of a connection that
// went away can still ask for its body) finds the body taken and never reads
// it again.
//
// Attempts read on their connections' strands, which differ: the state is
// guarded by a mutex held across no suspension, and the body itself is read
// by one read at a time.
class KeptBody {
public:
    // `keep`: whether what is read is kept (only an HTTP/2 origin can refuse
    // a request whose body went out).
    KeptBody(BodyReaderPtr body, bool keep) : body_(std::move(body)), keeping_(keep), kept_whole_(keep) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(int attempt, boost::asio::mutable_buffer buffer);

    const boost::beast::http::fields& trailers() const { return body_->trailers(); }

    // `count` more bytes of what `attempt` read went to its origin.
    void sent(int attempt, std::size_t count);

    // An answer to `attempt` began: the request will not go again, and
    // nothing is kept any more.
    void stop_keeping(int attempt);

    // Hands the body to attempt `next`: when nothing of it has been read (nor
    // is being read), or (`replay`) when all that was read is kept, once the
    // read under way has ended; the kept bytes are then read first. False
    // when the body cannot go whole, or the caller was cancelled meanwhile.
    // The caller's executor runs one handler at a time (a strand, or a
    // context of one thread).
    boost::asio::awaitable<bool> hand_over(int next, bool replay);

private:
    std::optional<Result<std::size_t>> start_read(int attempt, boost::asio::mutable_buffer buffer);
    void end_read(const Result<std::size_t>& got, boost::asio::mutable_buffer buffer);
    void drop_kept();

    std::mutex mutex_;
    BodyReaderPtr body_;
    int owner_ = 0;              // the attempt the body is with; 0 until the first read
    bool reading_ = false;       // a read of body_ is under way
    bool ended_ = false;         // body_ answered its end
    bool failed_ = false;        // a read of body_ failed, or threw
    std::uint64_t read_ = 0;     // bytes read from body_
    std::uint64_t sent_ = 0;     // bytes the owner sent while keeping
    bool keeping_;               // what is read is added to kept_
    bool kept_whole_;            // kept_ holds every byte read
    std::string kept_;
    bool replaying_ = false;     // the owner reads kept_ from replayed_ first
    std::size_t replayed_ = 0;
    std::function<void()> wake_;  // wakes a hand-over that waits for the read under way
};

// How an attempt that failed before its answer ended.
struct AttemptLoss {
    bool reused = false;                     // its connection came from the pool
    RequestFate fate = RequestFate::Failed;  // what the exchange told of the request
};

// The attempts of one request, as far as sending it again goes.
class Resend {
public:
    // Before attempt `attempt` goes out on a connection, `reused` or dialled
    // for it, HTTP/2 or not: a body sent on a reused connection is read
    // through a KeptBody, and the note tells it what went out and when an
    // answer began.
    void prepare(UpstreamRequest& request, ExchangeNote& note, int attempt, bool reused, bool http2);

    // Whether `request`, whose attempt `attempt` failed with `error` as
    // `loss` tells, goes once more; when it does, its body is the next
    // attempt's. Not for a request that was called off: the caller's
    // cancellation would throw here. `shown` names the target in the log
    // lines.
    boost::asio::awaitable<bool> again(UpstreamRequest& request, int attempt, const AttemptLoss& loss,
                                       std::string_view shown, const Error& error);

private:
    std::shared_ptr<KeptBody> kept_;
};

}  // namespace qv::network_proxy::upstream
