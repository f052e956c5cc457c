/*
 * Lets a request that a reused upstream connection lost before its response head go out again on a
 * new connection. Resend::prepare moves the request body into a KeptBody that all attempts share,
 * and gives each attempt an AttemptBody tagged with its attempt number. The KeptBody lets only its
 * owning attempt read, and keeps the bytes read while keeping lasts, so that a later attempt can
 * replay them. The exchange's notes stop the keeping once the answer begins, or once too much has
 * been sent. Resend::again decides whether a loss may be resent; when there is a body, it hands
 * the body over to the next attempt first, waiting for any read in flight to end.
 */
#include "upstream/resend.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "await_tuple.hpp"
#include "base/log.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::upstream {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// One attempt's view of a KeptBody.
class AttemptBody final : public BodyReader {
public:
    // Every read goes through the shared body under this attempt's number, so a read by an attempt
    // that no longer owns the body fails instead of taking bytes meant for the next one.
    AttemptBody(std::shared_ptr<KeptBody> shared, int attempt) : shared_(std::move(shared)), attempt_(attempt) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        co_return co_await shared_->read_some(attempt_, buffer);
    }
    const http::fields& trailers() const override { return shared_->trailers(); }

private:
    std::shared_ptr<KeptBody> shared_;
    int attempt_;
};

}  // namespace

// Only these six verbs count as safe to resend after the origin may have acted on them; POST,
// PATCH and every other verb return false.
bool is_idempotent(http::verb method) {
    switch (method) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::options:
        case http::verb::trace:
        case http::verb::put:
        case http::verb::delete_:
            return true;
        default:
            return false;
    }
}

// start_read answers at once from a replay, an earlier end or an earlier failure; otherwise the
// real read runs with no lock held, and end_read records what it took.
asio::awaitable<Result<std::size_t>> KeptBody::read_some(int attempt, asio::mutable_buffer buffer) {
    if (auto answered = start_read(attempt, buffer)) co_return std::move(*answered);
    Result<std::size_t> got = std::unexpected(Error("no read"));
    try {
        got = co_await body_->read_some(buffer);
    } catch (...) {
        // Whatever the read took is gone, and a hand-over may be waiting
        // for it to end.
        end_read(std::unexpected(Error("request body read threw")), buffer);
        throw;
    }
    end_read(got, buffer);
    co_return got;
}

// An owner_ of 0 means no attempt has read yet, so the first reader claims the body.
std::optional<Result<std::size_t>> KeptBody::start_read(int attempt, asio::mutable_buffer buffer) {
    std::lock_guard lock(mutex_);
    if (owner_ == 0) owner_ = attempt;
    if (owner_ != attempt) {
        return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "request body taken by a later attempt"));
    }
    if (replaying_) {
        // Replays kept bytes before any new read: with 10 kept bytes and a 4-byte buffer, the
        // reads return 4, 4 and 2, and then kept_ is freed.
        const std::size_t count = std::min(buffer.size(), kept_.size() - replayed_);
        std::memcpy(buffer.data(), kept_.data() + replayed_, count);
        replayed_ += count;
        if (replayed_ == kept_.size()) {
            replaying_ = false;
            std::string().swap(kept_);
        }
        return count;
    }
    // An ended body keeps answering 0, the end of the body, to its owner.
    if (ended_) return std::size_t{0};
    if (failed_) return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "request body failed before"));
    reading_ = true;
    return std::nullopt;
}

// A read that fails marks the body failed, and a read of 0 marks it ended. Otherwise the bytes are
// kept only while the total stays within RESEND_KEPT_MOST; past that, keeping stops for good. The
// wake-up runs after the lock is released.
void KeptBody::end_read(const Result<std::size_t>& got, asio::mutable_buffer buffer) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        if (!got) {
            failed_ = true;
        } else if (*got == 0) {
            ended_ = true;
        } else {
            read_ += *got;
            if (keeping_ && kept_.size() + *got <= RESEND_KEPT_MOST) {
                kept_.append(static_cast<const char*>(buffer.data()), *got);
            } else if (keeping_) {
                drop_kept();
            }
        }
        wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
}

// Counts only the owning attempt's bytes, and only while it keeps; once more than
// RESEND_SENT_BOUND have gone out, keeping stops.
void KeptBody::sent(int attempt, std::size_t count) {
    std::lock_guard lock(mutex_);
    if (owner_ != attempt || !keeping_) return;
    sent_ += count;
    if (sent_ > RESEND_SENT_BOUND) drop_kept();
}

// An owner_ of 0 also stops keeping, since the answer may begin before any body byte was read.
void KeptBody::stop_keeping(int attempt) {
    std::lock_guard lock(mutex_);
    if (owner_ == attempt || owner_ == 0) drop_kept();
}

// Answers whether the body now belongs to attempt `next`. Without a replay, any byte read, or a
// read in flight, makes it false, because those bytes are gone. With a replay, it needs the body
// kept whole and not failed. While a read is in flight, it waits for end_read to wake it and then
// looks again. A cancelled coroutine answers false.
asio::awaitable<bool> KeptBody::hand_over(int next, bool replay) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // A wait that ends by an exception leaves no wake-up behind.
    struct Unregister {
        KeptBody& body;
        ~Unregister() {
            std::lock_guard lock(body.mutex_);
            body.wake_ = nullptr;
        }
    } unregister{*this};
    for (;;) {
        std::optional<bool> handed;
        {
            std::lock_guard lock(mutex_);
            if (!replay && (reading_ || read_ > 0)) {
                // What a read takes is gone.
                handed = false;
            } else if (!reading_) {
                handed = !failed_ && (read_ == 0 || (replay && kept_whole_));
                if (*handed) {
                    owner_ = next;
                    keeping_ = false;
                    replaying_ = !kept_.empty();
                    replayed_ = 0;
                }
            } else {
                // The read ends on its own strand; the timer is touched
                // on this one only.
                wake_ = [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); };
            }
        }
        if (handed) co_return *handed;
        // The timer is set to the far future, so only the cancel posted by the wake-up ends this
        // wait; use_tuple keeps the operation_aborted error from throwing.
        co_await timer->async_wait(use_tuple);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
    }
}

// Clearing kept_whole_ makes any later hand_over with replay refuse, unless nothing had been read.
void KeptBody::drop_kept() {
    keeping_ = false;
    kept_whole_ = false;
    // Bytes a later attempt still reads again stay until it has read them.
    if (!replaying_) std::string().swap(kept_);
}

// Once the answer begins, the request is never sent again, so answer_began drops what was kept;
// body_sent lets the sent bound end the keeping early.
void Resend::prepare(UpstreamRequest& request, ExchangeNote& note, int attempt, bool reused, bool http2) {
    // A request that a dialled connection loses is not sent again: only an
    // attempt on a reused one needs to be told of.
    if (!reused || !request.body) return;
    // Only an HTTP/2 origin can refuse a request whose body went out.
    kept_ = std::make_shared<KeptBody>(std::move(request.body), http2);
    request.body = std::make_unique<AttemptBody>(kept_, attempt);
    note.answer_began = [kept = kept_, attempt] { kept->stop_keeping(attempt); };
    note.body_sent = [kept = kept_, attempt](std::size_t count) { kept->sent(attempt, count); };
}

// The checks run from the cheapest to the one that may wait. Fate NotProcessed means the origin
// did not act on the request, so any method may go again, and the kept bytes may be replayed.
// Otherwise only an idempotent method qualifies, and only when no body byte had been read.
asio::awaitable<bool> Resend::again(UpstreamRequest& request, int attempt, const AttemptLoss& loss, std::string_view shown,
                                    const Error& error) {
    // A request that a dialled connection lost, or whose answer had begun,
    // is not sent again; nor is one whose client has left.
    if (!loss.reused || loss.fate == RequestFate::Failed) co_return false;
    const bool not_processed = loss.fate == RequestFate::NotProcessed;
    if (request.client_left && request.client_left()) {
        log::debug(UPSTREAM_LOG_TARGET,
                   "HTTP upstream reused connection ended before the response head; its client has left, not sent "
                   "again (target={})",
                   shown);
        co_return false;
    }
    if (!not_processed && !is_idempotent(request.head.method())) {
        log::debug(UPSTREAM_LOG_TARGET,
                   "HTTP upstream reused connection ended before the response head; the origin may have acted on the "
                   "request, not sent again (target={}, method={})",
                   shown, std::string_view(request.head.method_string()));
        co_return false;
    }
    if (kept_) {
        // Not inside a condition: GCC 12 miscompiles a co_await there.
        const bool handed = co_await kept_->hand_over(attempt + 1, not_processed);
        if (!handed) {
            log::debug(UPSTREAM_LOG_TARGET,
                       "HTTP upstream reused connection ended before the response head; its body cannot go again "
                       "whole, not sent again (target={})",
                       shown);
            co_return false;
        }
        // Re-tags the body for the next attempt; reads through the old attempt's AttemptBody now
        // fail, because owner_ has moved on.
        request.body = std::make_unique<AttemptBody>(kept_, attempt + 1);
    }
    log::debug(UPSTREAM_LOG_TARGET, "{}; sending again on a new connection (target={}, error={})",
               not_processed ? "HTTP upstream request not processed by the origin"
                             : "HTTP upstream reused connection ended before the response head",
               shown, error.full_chain());
    co_return true;
}

}  // namespace qv::network_proxy::upstream
