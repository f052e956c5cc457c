/*
 * Runs the server side of an HTTP/2 connection over an in-memory nghttp2 session: bytes come in
 * through receive and leave through output, and nghttp2 calls the H2Callbacks functions
 * synchronously while doing so. Those callbacks build one H2Stream record per request in streams_.
 * They raise events_.on_request once a head is complete and on_change whenever body bytes, ends or
 * closes arrive. The handler reads request bodies with read_body and answers with respond,
 * push_response_data and end_response; nghttp2 pulls the body back out through on_data_source.
 * start must run before anything else, and release drops a record once the handler is done. All of
 * this shares one buffered-byte count, a reset token bucket and a failure slot.
 */
#include "mitm/h2_core.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include <nghttp2/nghttp2.h>

#include "nghttp2_guard.hpp"

namespace qv::network_proxy::mitm {

namespace {

// The peak of any core's buffered_ count, shared by every core in the process; add_buffered raises
// it and the static accessors at the end read or clear it.
std::atomic<std::size_t> high_water{0};

// Reinterprets nghttp2's byte pointers as characters without copying, so the view is only good
// while the callback's buffer is.
std::string_view view(const std::uint8_t* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Lowers ASCII A–Z only and leaves every other byte as it is, so "Content-Type" becomes
// "content-type".
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// Fields that describe one HTTP/1.1 connection; HTTP/2 forbids them.
bool connection_specific(std::string_view lower_name) {
    // Whole names are compared, so "upgrade-insecure-requests" does not match "upgrade".
    for (std::string_view banned : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
        if (lower_name == banned) return true;
    }
    return false;
}

// The pair points into the strings' own storage, so both strings must stay alive until the submit
// call that reads the array returns.
nghttp2_nv name_value(const std::string& name, const std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// The response fields HTTP/2 may carry, names lower case.
std::vector<H2Field> sendable(const std::vector<H2Field>& fields) {
    // Skips empty names, pseudo-fields (the caller adds :status itself) and connection-specific
    // fields, keeping values untouched; {"Connection","close"},{"X-A","1"} yields only
    // {"x-a","1"}.
    std::vector<H2Field> out;
    out.reserve(fields.size());
    for (const auto& field : fields) {
        std::string name = lower(field.name);
        if (name.empty() || name.front() == ':' || connection_specific(name)) continue;
        out.push_back({std::move(name), field.value});
    }
    return out;
}

}  // namespace

// The nghttp2 callbacks, with access to the core.
struct H2Callbacks {
    // user is the pointer start passes to nghttp2_session_server_new2, which is this core.
    static H2Core& core(void* user) { return *static_cast<H2Core*>(user); }

    // What a callback threw (the events' handlers included) becomes the
    // session's failure.
    static void failed(void* user, std::string_view what) {
        // Kept apart from failure_ so that receive and output can report this message instead of
        // nghttp2's generic error code.
        core(user).callback_failure_ = Error("HTTP/2 request handling failed: " + std::string(what));
    }
    // Every callback registered in start, and the data source in respond, is handed to nghttp2
    // through this wrapper.
    template <auto Callback>
    static constexpr auto guarded = &GuardedCallback<Callback, &H2Callbacks::failed>::call;

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        // Only a request head opens a record; trailers and responses arrive on streams that
        // already have one.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        H2Core& self = core(user);
        // Streams the client reset still count while their answer is being
        // made, so resets cannot pile up work beyond the limit.
        if (self.streams_.size() >= H2_MAX_CONCURRENT_STREAMS) {
            // A refused stream never gets a record, so later header and data callbacks for its id
            // find nothing and do nothing; the refusal still takes a token from the reset bucket.
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            self.count_reset();
            return 0;
        }
        // Held through shared_ptr so that a handler keeping the record still has it after release
        // or close_stream erases the map entry.
        auto stream = std::make_shared<H2Stream>();
        stream->id = frame->hd.stream_id;
        self.streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto stream = core(user).find(frame->hd.stream_id);
        if (!stream || stream->oversized) return 0;
        stream->header_bytes += name_length + value_length + 32;
        if (stream->header_bytes > H2_MAX_HEADER_LIST_SIZE) {
            // Everything gathered so far is dropped and later fields are ignored; on_frame_recv
            // then answers 431 or refuses the trailers.
            stream->oversized = true;
            stream->fields.clear();
            stream->trailers.clear();
            stream->cookies.clear();
            return 0;
        }
        std::string_view key = view(name, name_length);
        std::string_view text = view(value, value_length);
        if (stream->head_done) {
            // head_done is only set once the head is complete, so any later field is a trailer,
            // kept verbatim, pseudo-fields included.
            stream->trailers.push_back({std::string(key), std::string(text)});
        } else if (key == ":method") {
            stream->method = text;
        } else if (key == ":scheme") {
            stream->scheme = text;
        } else if (key == ":authority") {
            stream->authority = std::string(text);
        } else if (key == ":path") {
            stream->path = text;
        } else if (key == "cookie") {
            // Cookie fields are kept apart so finish_head can join them into a single field.
            stream->cookies.emplace_back(text);
        } else if (!key.starts_with(':')) {
            stream->fields.push_back({std::string(key), std::string(text)});
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        H2Core& self = core(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            // Resetting streams whose answers are being made is the cheap
            // way to make the server work without limit.
            if (self.find(frame->hd.stream_id)) self.count_reset();
            return 0;
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto stream = self.find(frame->hd.stream_id);
        if (!stream) return 0;
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        // A non-request HEADERS block on a handed-over stream is its trailers.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat != NGHTTP2_HCAT_REQUEST && stream->oversized &&
            stream->handed_over && !stream->abandoned) {
            // Trailers past the limit: the request cannot go on whole, and
            // its body must not read as ended without them.
            stream->trailers_refused = true;
            self.abandon_body(*stream);
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_PROTOCOL_ERROR);
            // The handler learns of the change and finds abandoned set and trailers_refused true.
            if (self.events_.on_change) self.events_.on_change(stream->id);
            return 0;
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            // The stream is never handed over, so no on_request fires, and close_stream erases the
            // record once nghttp2 closes the stream.
            if (stream->oversized) {
                // Answered here: the handler never sees a head it cannot trust whole.
                stream->abandoned = true;
                const std::string status_name = ":status", status = "431";
                nghttp2_nv status_field = name_value(status_name, status);
                // With no data provider, the 431 head carries END_STREAM and the answer is
                // complete.
                nghttp2_submit_response(session, stream->id, &status_field, 1, nullptr);
                return 0;
            }
            // On false the stream is already reset and handed_over stays false, so its close
            // removes the record.
            if (!finish_head(session, *stream)) return 0;
            stream->head_done = true;
            // has_body is true exactly when the head did not carry END_STREAM.
            stream->has_body = !end;
            stream->in_end = end;
            stream->handed_over = true;
            if (self.events_.on_request) self.events_.on_request(stream->id);
            return 0;
        }
        // The end comes from the last DATA frame or from the trailers; in_end makes on_change fire
        // for it only once.
        if (end && !stream->in_end) {
            stream->in_end = true;
            if (stream->handed_over && self.events_.on_change) self.events_.on_change(stream->id);
        }
        return 0;
    }

    // Joins the cookies and reads the length; false when the stream was reset.
    static bool finish_head(nghttp2_session* session, H2Stream& stream) {
        // "a=1" and "b=2" become one field "a=1; b=2", appended after the other fields.
        if (!stream.cookies.empty()) {
            std::string joined;
            for (const auto& cookie : stream.cookies) {
                if (!joined.empty()) joined += "; ";
                joined += cookie;
            }
            stream.fields.push_back({"cookie", std::move(joined)});
            stream.cookies.clear();
        }
        // Every content-length field is checked, and repeats must agree: "10" twice passes, "10"
        // then "12" resets the stream. "", "+5", "5 " and values past 64 bits fail, because
        // from_chars must read digits that use up the whole value.
        for (const auto& field : stream.fields) {
            if (field.name != "content-length") continue;
            std::uint64_t length = 0;
            const char* first = field.value.data();
            const char* last = first + field.value.size();
            auto [end, error] = std::from_chars(first, last, length);
            if (field.value.empty() || error != std::errc{} || end != last ||
                (stream.content_length && *stream.content_length != length)) {
                stream.abandoned = true;
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_PROTOCOL_ERROR);
                return false;
            }
            stream.content_length = length;
        }
        return true;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t length, void* user) {
        H2Core& self = core(user);
        // Streams answered early whose request body is still arriving. Their bytes are consumed at
        // once to keep the window open, and after H2_DISCARD_LIMIT bytes the stream is reset with
        // NO_ERROR and no longer tracked.
        if (auto discarding = self.discarding_.find(id); discarding != self.discarding_.end()) {
            nghttp2_session_consume(session, id, length);
            discarding->second += length;
            if (discarding->second > H2_DISCARD_LIMIT) {
                self.discarding_.erase(discarding);
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            }
            return 0;
        }
        auto stream = self.find(id);
        // Bytes no handler will read are consumed right away so they do not hold the flow-control
        // window.
        if (!stream || stream->abandoned || !stream->handed_over || stream->closed) {
            nghttp2_session_consume(session, id, length);
            return 0;
        }
        // The bytes already read go before new ones come: a reader that keeps
        // pace without ever draining the buffer would otherwise leave the
        // whole body behind it, copied again at every growth.
        if (stream->in_offset > 0 && stream->in_offset >= stream->unread()) {
            stream->in.erase(0, stream->in_offset);
            stream->in_offset = 0;
        }
        stream->in.append(reinterpret_cast<const char*>(data), length);
        // These bytes count as buffered until read_body or abandon_body takes them off.
        self.add_buffered(static_cast<std::ptrdiff_t>(length));
        if (self.events_.on_change) self.events_.on_change(id);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        // A stream that closes stops being discarded; close_stream then marks or erases its
        // record.
        core(user).discarding_.erase(id);
        core(user).close_stream(id, code);
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        H2Core& self = core(user);
        // Only the first failure is kept. Any GOAWAY with an error code, whether queued by
        // receive, count_reset, terminate or nghttp2 itself, records one if none exists yet.
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !self.failure_) {
            self.failure_ = Error(nghttp2_http2_strerror(frame->goaway.error_code));
            return 0;
        }
        // A remote-close result of 0 means the client has not finished sending its request.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            // The answer is complete: a request body still coming is not
            // wanted (written()).
            self.answered_early_.push_back(frame->hd.stream_id);
        }
        return 0;
    }

    static ssize_t on_data_source(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source*, void* user) {
        H2Core& self = core(user);
        auto stream = self.find(id);
        // A record that release has already erased fails only this stream's data, not the whole
        // session.
        if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (stream->out_offset < stream->out.size()) {
            // Copies no more than nghttp2 offers; with 10000 unsent bytes and length 16384, all
            // 10000 go and the buffer is drained.
            std::size_t count = std::min(length, stream->out.size() - stream->out_offset);
            std::memcpy(buffer, stream->out.data() + stream->out_offset, count);
            stream->out_offset += count;
            self.add_buffered(-static_cast<std::ptrdiff_t>(count));
            if (stream->out_offset == stream->out.size()) {
                // The next bytes come in a buffer of their own.
                std::vector<std::uint8_t>().swap(stream->out);
                stream->out_offset = 0;
                // The body's end already known: it rides on its last bytes
                // rather than on an empty frame of its own.
                if (stream->out_end) {
                    finish_body(session, *stream, flags);
                } else if (self.events_.on_change) {
                    // The buffer is empty but the body is not finished, so the handler is asked
                    // for more bytes.
                    self.events_.on_change(id);
                }
            }
            return static_cast<ssize_t>(count);
        }
        // Nothing is left to send and the end is already known: this call's frame ends the body
        // with no bytes.
        if (stream->out_end) {
            finish_body(session, *stream, flags);
            return 0;
        }
        if (self.events_.on_change) self.events_.on_change(id);
        // DEFERRED parks the stream until push_response_data or end_response calls
        // nghttp2_session_resume_data.
        return NGHTTP2_ERR_DEFERRED;
    }

    // Marks the frame being made as the body's last; its trailers, when it
    // has any, follow it and end the stream instead.
    static void finish_body(nghttp2_session* session, H2Stream& stream, std::uint32_t* flags) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // Trailers are filtered the same way as response fields.
        auto trailers = sendable(stream.trailers_out);
        if (trailers.empty()) return;
        std::vector<nghttp2_nv> nva;
        for (const auto& field : trailers) nva.push_back(name_value(field.name, field.value));
        // When the trailers are queued, this DATA frame must not end the stream; if queuing fails,
        // the DATA frame ends it and the trailers are dropped.
        if (nghttp2_submit_trailer(session, stream.id, nva.data(), nva.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
};

H2Core::H2Core(H2Events events) : events_(std::move(events)) {}

// The core owns the session and deletes it exactly once.
H2Core::~H2Core() {
    if (session_ != nullptr) nghttp2_session_del(session_);
}

Result<void> H2Core::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    // Failures before the session exists return at once; the callback and option objects are freed
    // on each later path.
    if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) return fail("{}", nghttp2_strerror(rv));
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            H2Callbacks::guarded<H2Callbacks::on_begin_headers>);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, H2Callbacks::guarded<H2Callbacks::on_header>);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, H2Callbacks::guarded<H2Callbacks::on_frame_recv>);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              H2Callbacks::guarded<H2Callbacks::on_data_chunk>);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           H2Callbacks::guarded<H2Callbacks::on_stream_close>);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, H2Callbacks::guarded<H2Callbacks::on_frame_send>);

    nghttp2_option* option = nullptr;
    if (int rv = nghttp2_option_new(&option); rv != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return fail("{}", nghttp2_strerror(rv));
    }
    // The window goes back to the client only as the handler reads.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // nghttp2 keeps no state for streams that have closed.
    nghttp2_option_set_no_closed_streams(option, 1);
    // Caps the size of the header blocks this side sends.
    nghttp2_option_set_max_send_header_block_length(option, H2_MAX_HEADER_LIST_SIZE);
    // Floods end the session: queued SETTINGS/PING acknowledgements and
    // resets, SETTINGS entries, stream resets (token bucket: burst, per
    // second), CONTINUATION frames after one HEADERS.
    nghttp2_option_set_max_outbound_ack(option, 1000);
    nghttp2_option_set_max_settings(option, 32);
    // nghttp2's own reset limit only backs ours up: ours, which counts
    // refusals too, ends such a session first and says why.
    nghttp2_option_set_stream_reset_rate_limit(option, static_cast<std::uint64_t>(2 * H2_RESET_BURST),
                                               static_cast<std::uint64_t>(2 * H2_RESET_RATE));
    nghttp2_option_set_max_continuations(option, 8);
    // Passes this core as the user pointer that every callback receives.
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return fail("{}", nghttp2_strerror(rv));

    // Advertises the stream limit, the initial per-stream window and the header-list limit, and
    // turns off server push.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, H2_MAX_CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(H2_STREAM_WINDOW)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(H2_MAX_HEADER_LIST_SIZE)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); rv != 0) {
        return fail("{}", nghttp2_strerror(rv));
    }
    // Stream id 0 sets the connection-level receive window to H2_CONNECTION_WINDOW.
    if (rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, H2_CONNECTION_WINDOW); rv != 0) {
        return fail("{}", nghttp2_strerror(rv));
    }
    return {};
}

Result<void> H2Core::receive(std::span<const std::uint8_t> bytes) {
    // After a failed receive, every later call returns the same error without touching the
    // session.
    if (receive_failed_) return std::unexpected(*failure_);
    auto used = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    if (used >= 0) return {};
    const int code = static_cast<int>(used);
    receive_failed_ = true;
    // A guarded callback's message takes the place of nghttp2's generic error.
    failure_ = callback_failure_ ? *callback_failure_ : Error(nghttp2_strerror(code));
    // Only nghttp2's own flood detections mark the session as flooded; callback failures never do.
    flooded_ = !callback_failure_ && (code == NGHTTP2_ERR_FLOODED || code == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS);
    // This only queues a GOAWAY; output still has to be called to send it.
    nghttp2_session_terminate_session(session_,
                                      code == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    return std::unexpected(*failure_);
}

Result<std::span<const std::uint8_t>> H2Core::output() {
    const std::uint8_t* data = nullptr;
    // The bytes belong to nghttp2 and stay valid only until the next call; an empty span means
    // nothing is waiting to be sent.
    auto length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) {
        if (!failure_) {
            failure_ = callback_failure_ ? *callback_failure_ : Error(nghttp2_strerror(static_cast<int>(length)));
        }
        return std::unexpected(*failure_);
    }
    return std::span<const std::uint8_t>(data, static_cast<std::size_t>(length));
}

void H2Core::written() {
    // The list is emptied first, so closes made inside the loop start a fresh one.
    for (std::int32_t id : std::exchange(answered_early_, {})) {
        // The client finished its body in the meantime, so there is nothing to discard.
        if (nghttp2_session_get_stream_remote_close(session_, id) != 0) continue;
        discarding_.emplace(id, 0);
        if (auto stream = find(id)) abandon_body(*stream);
        close_stream(id, NGHTTP2_NO_ERROR);
    }
}

bool H2Core::finished() const {
    // True once nghttp2 wants neither to read nor to write, for example after a GOAWAY has gone
    // out.
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

// When the code is not NO_ERROR, on_frame_send records it as the failure once the GOAWAY is sent.
void H2Core::terminate(std::uint32_t code) { nghttp2_session_terminate_session(session_, code); }

std::shared_ptr<H2Stream> H2Core::find(std::int32_t id) const {
    auto it = streams_.find(id);
    // Returns a copy of the shared_ptr, so the caller keeps the record even if a callback erases
    // it.
    return it == streams_.end() ? nullptr : it->second;
}

std::size_t H2Core::read_body(H2Stream& stream, std::span<std::uint8_t> buffer) {
    // Returns 0 when nothing is buffered; that does not mean the body has ended, which in_end
    // tells.
    std::size_t count = std::min(buffer.size(), stream.unread());
    if (count == 0) return 0;
    std::memcpy(buffer.data(), stream.in.data() + stream.in_offset, count);
    stream.in_offset += count;
    if (stream.in_offset == stream.in.size()) {
        // A drained buffer gives its memory back once it has grown.
        if (stream.in.capacity() > H2_RESPONSE_CHUNK) {
            std::string().swap(stream.in);
        } else {
            stream.in.clear();
        }
        stream.in_offset = 0;
    }
    add_buffered(-static_cast<std::ptrdiff_t>(count));
    // A closed stream's bytes still hold the connection window; consume
    // gives back what exists.
    nghttp2_session_consume(session_, stream.id, count);
    return count;
}

void H2Core::abandon_body(H2Stream& stream) {
    stream.abandoned = true;
    // The unread count is taken before the buffer is freed; data arriving later is consumed by
    // on_data_chunk as it comes.
    std::size_t unread = stream.unread();
    std::string().swap(stream.in);
    stream.in_offset = 0;
    if (unread > 0) {
        add_buffered(-static_cast<std::ptrdiff_t>(unread));
        nghttp2_session_consume(session_, stream.id, unread);
    }
}

Result<void> H2Core::respond(H2Stream& stream, unsigned status, const std::vector<H2Field>& fields, bool with_body) {
    // Fails for a stream that has already closed; otherwise the response is queued through
    // nghttp2_submit_response.
    if (stream.closed) return fail("{}", "stream closed");
    const std::string status_name = ":status";
    const std::string status_text = std::to_string(status);
    auto sent = sendable(fields);
    std::vector<nghttp2_nv> nva;
    nva.reserve(sent.size() + 1);
    nva.push_back(name_value(status_name, status_text));
    for (const auto& field : sent) nva.push_back(name_value(field.name, field.value));
    nghttp2_data_provider provider{};
    provider.read_callback = H2Callbacks::guarded<H2Callbacks::on_data_source>;
    // Without a body the head carries END_STREAM; with one, on_data_source pulls the body from
    // stream.out.
    int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    if (rv != 0) return fail("{}", nghttp2_strerror(rv));
    stream.responded = true;
    stream.out_end = !with_body;
    return {};
}

void H2Core::push_response_data(H2Stream& stream, std::vector<std::uint8_t>&& bytes) {
    if (stream.closed || bytes.empty()) return;
    const auto size = static_cast<std::ptrdiff_t>(bytes.size());
    // If unsent bytes remain (for example 8 held at offset 3), the new ones are appended. If the
    // buffer is drained, the vector is taken over without copying.
    if (stream.out_offset < stream.out.size()) {
        stream.out.insert(stream.out.end(), bytes.begin(), bytes.end());
    } else {
        stream.out = std::move(bytes);
        stream.out_offset = 0;
    }
    add_buffered(size);
    // Wakes a data source that returned DEFERRED.
    nghttp2_session_resume_data(session_, stream.id);
}

void H2Core::end_response(H2Stream& stream, std::vector<H2Field> trailers) {
    if (stream.closed) return;
    stream.out_end = true;
    // The trailers wait until finish_body sends them after the last body bytes.
    stream.trailers_out = std::move(trailers);
    nghttp2_session_resume_data(session_, stream.id);
}

void H2Core::reset(H2Stream& stream, std::uint32_t code) {
    if (stream.closed) return;
    // The record is marked closed only when nghttp2 reports the close through on_stream_close.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
}

void H2Core::release(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto stream = it->second;
    abandon_body(*stream);
    // Unsent response bytes are taken off the buffered count before they are dropped.
    add_buffered(-static_cast<std::ptrdiff_t>(stream->out.size() - stream->out_offset));
    stream->out.clear();
    stream->out_offset = 0;
    // The record is erased before the reset, so the close callback that follows finds nothing to
    // update.
    streams_.erase(it);
    if (!stream->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// Called by nghttp2's close callback and by written(). A handed-over record stays, with
// close_code, until release; any other record is erased at once.
void H2Core::close_stream(std::int32_t id, std::uint32_t code) {
    auto stream = find(id);
    if (!stream) return;
    stream->closed = true;
    stream->close_code = code;
    // Unsent response bytes will never go.
    add_buffered(-static_cast<std::ptrdiff_t>(stream->out.size() - stream->out_offset));
    stream->out.clear();
    stream->out_offset = 0;
    if (!stream->handed_over) {
        abandon_body(*stream);
        streams_.erase(id);
        return;
    }
    if (events_.on_change) events_.on_change(id);
}

void H2Core::count_reset() {
    auto now = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed = now - reset_refilled_;
    reset_refilled_ = now;
    // Token bucket: tokens refill at H2_RESET_RATE per second up to H2_RESET_BURST, and each reset
    // or refusal takes one. At a rate of 2 per second, 0.4 tokens plus 0.3 s elapsed gives 1.0, so
    // the reset passes and leaves 0.
    reset_tokens_ = std::min(H2_RESET_BURST, reset_tokens_ + elapsed.count() * H2_RESET_RATE);
    if (reset_tokens_ >= 1) {
        reset_tokens_ -= 1;
        return;
    }
    // The session is terminated only once, however many resets follow.
    if (calmed_) return;
    calmed_ = true;
    // An earlier failure is kept, and flooded_ is left as it was.
    if (!failure_) {
        failure_ = Error("too many streams reset or refused (GOAWAY ENHANCE_YOUR_CALM)");
        flooded_ = true;
    }
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

void H2Core::add_buffered(std::ptrdiff_t delta) {
    // delta is negative when bytes leave; the signed arithmetic keeps buffered_ exact as a size_t.
    buffered_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(buffered_) + delta);
    std::size_t seen = high_water.load(std::memory_order_relaxed);
    // The compare-exchange loop raises the shared peak only while this core's count is above it;
    // each failed exchange reloads seen.
    while (buffered_ > seen && !high_water.compare_exchange_weak(seen, buffered_, std::memory_order_relaxed)) {
    }
}

// Reads the peak shared by every core in the process.
std::size_t H2Core::buffered_high_water() { return high_water.load(); }

// Clears the shared peak for every core in the process.
void H2Core::reset_buffered_high_water() { high_water.store(0); }

}  // namespace qv::network_proxy::mitm
