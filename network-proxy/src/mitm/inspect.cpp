/*
 * Wraps request and response bodies so that one info line is logged once a body has been read to
 * its end. The line holds host, method and path (plus status for responses), the total length and
 * whether that length exceeded the inspection limit. InspectStream passes every read and the
 * trailers straight through to the wrapped reader and only counts bytes; a failed read writes no
 * line. A null body is logged at once with length zero and returned unwrapped.
 */
#include "network_proxy/mitm_inspect.hpp"

#include <limits>
#include <optional>

#include <boost/beast/http/status.hpp>

#include "base/log.hpp"

namespace qv::network_proxy {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

void write_line(const RequestLogContext& context, std::uint64_t body_len, bool truncated) {
    log::info(MITM_LOG_TARGET,
              "MITM inspected request body (host={}, method={}, path={}, body_len={}, truncated={})", context.host,
              context.method, context.path, body_len, truncated);
}

void write_line(const ResponseLogContext& context, std::uint64_t body_len, bool truncated) {
    log::info(MITM_LOG_TARGET,
              "MITM inspected response body (host={}, method={}, path={}, status={}, body_len={}, truncated={})",
              context.host, context.method, context.path, status_text(context.status), body_len, truncated);
}

template <class Context>
class InspectStream final : public BodyReader {
public:
    InspectStream(BodyReaderPtr inner, std::uint64_t max_body_bytes, Context context)
        : inner_(std::move(inner)), log_context_(std::move(context)), max_body_bytes_(max_body_bytes) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        auto read = co_await inner_->read_some(buffer);
        if (!read) co_return read;  // cut short: no line
        if (*read > 0) {
            // Saturates at the uint64 maximum instead of wrapping, so an enormous body still
            // reports as truncated.
            body_len_ = *read > std::numeric_limits<std::uint64_t>::max() - body_len_
                            ? std::numeric_limits<std::uint64_t>::max()
                            : body_len_ + *read;
        } else if (buffer.size() > 0 && log_context_) {
            // The end: one line, however often the end is reported.
            write_line(*log_context_, body_len_, body_len_ > max_body_bytes_);
            // Clearing the context is what keeps later end reads from logging again.
            log_context_.reset();
        }
        co_return read;
    }

    const http::fields& trailers() const override { return inner_->trailers(); }

private:
    BodyReaderPtr inner_;
    std::optional<Context> log_context_;
    std::uint64_t body_len_ = 0;
    std::uint64_t max_body_bytes_;
};

}  // namespace

std::string status_text(unsigned status) {
    // A code beast does not know, such as 799, becomes "799 <unknown status code>"; a known one
    // gets its reason phrase, as in "404 Not Found".
    if (http::int_to_status(status) == http::status::unknown) return fmt::format("{} <unknown status code>", status);
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    return fmt::format("{} {}", status, reason);
}

BodyReaderPtr inspect_body(BodyReaderPtr body, std::uint64_t max_body_bytes, RequestLogContext context) {
    if (!body) {
        // Nothing will be read: the empty body has already reached its end.
        write_line(context, 0, false);
        return body;
    }
    return std::make_unique<InspectStream<RequestLogContext>>(std::move(body), max_body_bytes, std::move(context));
}

BodyReaderPtr inspect_response_body(BodyReaderPtr body, std::uint64_t max_body_bytes, ResponseLogContext context) {
    if (!body) {
        write_line(context, 0, false);
        return body;
    }
    return std::make_unique<InspectStream<ResponseLogContext>>(std::move(body), max_body_bytes, std::move(context));
}

}  // namespace qv::network_proxy
