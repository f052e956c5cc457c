// A TLS origin for the upload benchmark (mitm_upload.sh): it reads every
// request's body to its end, keeps nothing of it, and only then answers 200
// with the number of body bytes it received as the response body, so that the
// caller can tell a whole upload from a cut one.
//   qv_network_proxy_upload_origin CERT_PEM KEY_PEM [--http1-only]
// Listens on 127.0.0.1 on a port of the kernel's choice and prints that port
// as its first line. ALPN: "h2" (unless --http1-only) and "http/1.1". One
// thread per connection with blocking sockets; its HTTP/2 side opens windows
// of 16 MiB and gives them back as soon as it has the bytes, so that the
// origin is never what an upload waits for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::int32_t WINDOW = 16 * 1024 * 1024;
bool http1_only = false;

// ALPN callback that picks by the server's preference, h2 then http/1.1, whatever order the client
// lists them in. `in` is the client's list in wire format, each name led by its length byte, and
// the inner loop steps by that byte. For example, with "\x08http/1.1\x02h2" (12 bytes), h2 is
// tried first: i=0 holds 8 and does not match, i=9 holds 2, 9+1+2 <= 12 and the bytes match, so h2
// is chosen. With neither name offered it answers NOACK, and the handshake goes on without a
// protocol.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned int in_length, void*) {
    // Wire-format names: a length byte, then the name; the literal's trailing NUL is never read.
    static constexpr unsigned char h2[] = "\x02h2";
    static constexpr unsigned char http11[] = "\x08http/1.1";
    for (const unsigned char* wanted : {h2, http11}) {
        if (wanted == h2 && http1_only) continue;
        const unsigned int length = wanted[0];
        for (unsigned int i = 0; i < in_length; i += in[i] + 1u) {
            // The bounds test keeps a malformed length byte from reading past the client's list.
            if (in[i] == length && i + 1 + length <= in_length && std::memcmp(in + i + 1, wanted + 1, length) == 0) {
                *out = in + i + 1;
                *out_length = static_cast<unsigned char>(length);
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// Loops because SSL_write may take less than asked; each call is capped at 1 MiB so the size fits
// the int it takes. Any result of zero or less ends the connection, with no retry.
bool write_all(SSL* ssl, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const int n = SSL_write(ssl, bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// --- HTTP/1.1 -------------------------------------------------------------

class Http1Reader {
public:
    // Keeps what it has read but not consumed in buffer_, from offset_ on, across calls, so a line
    // or body split over TLS records is joined.
    explicit Http1Reader(SSL* ssl) : ssl_(ssl) {}

    // The next line without its CRLF; false at the end of the connection.
    bool line(std::string& out) {
        for (;;) {
            const auto end = buffer_.find("\r\n", offset_);
            if (end != std::string::npos) {
                out.assign(buffer_, offset_, end - offset_);
                offset_ = end + 2;
                return true;
            }
            // A CRLF split across two reads is found after the refill, since the partial line
            // stays in the buffer and the search starts again from offset_.
            if (!fill()) return false;
        }
    }

    // Drops `count` bytes; false when the connection ends first.
    bool skip(std::uint64_t count) {
        while (count > 0) {
            // Refills only once everything buffered is consumed, so a body passes through at most
            // one 64 KiB chunk at a time and is never kept.
            if (offset_ == buffer_.size() && !fill()) return false;
            const auto take = std::min<std::uint64_t>(count, buffer_.size() - offset_);
            offset_ += static_cast<std::size_t>(take);
            count -= take;
        }
        return true;
    }

private:
    // Erases the consumed prefix before reading, so buffer_ holds only unconsumed bytes plus the
    // new chunk and does not grow with the body.
    bool fill() {
        if (offset_ > 0) {
            buffer_.erase(0, offset_);
            offset_ = 0;
        }
        char chunk[64 * 1024];
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    SSL* ssl_;
    std::string buffer_;
    std::size_t offset_ = 0;
};

// Lowercases only the text's ASCII letters, so the prefix must already be lowercase.
bool lower_starts_with(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// Serves requests one after another on the same connection until a read or write fails. The
// request line is read and ignored, and the body is consumed without being stored.
void serve_http1(SSL* ssl) {
    Http1Reader reader(ssl);
    std::string line;
    for (;;) {
        if (!reader.line(line)) return;
        // Skips blank lines ahead of a request line.
        if (line.empty()) continue;
        std::uint64_t length = 0;
        bool chunked = false;
        bool expects_continue = false;
        for (;;) {
            if (!reader.line(line)) return;
            if (line.empty()) break;
            if (lower_starts_with(line, "content-length:")) {
                std::string_view value(line);
                // 15 is the length of "content-length:". If the value does not parse, from_chars
                // leaves length at 0 and the request counts as bodiless.
                value.remove_prefix(15);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                std::from_chars(value.data(), value.data() + value.size(), length);
            } else if (lower_starts_with(line, "transfer-encoding:") && line.find("chunked") != std::string::npos) {
                // The "chunked" test is case-sensitive and matches anywhere on the line; when a
                // request is chunked, that takes precedence over any Content-Length.
                chunked = true;
            } else if (lower_starts_with(line, "expect:") && line.find("100-continue") != std::string::npos) {
                expects_continue = true;
            }
        }
        // As any origin that wants the body does: the client need not wait
        // for its own time limit before sending it.
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (expects_continue && !write_all(ssl, go_on.data(), go_on.size())) return;
        std::uint64_t received = 0;
        if (chunked) {
            for (;;) {
                if (!reader.line(line)) return;
                std::uint64_t size = 0;
                // Chunk sizes are hex, and from_chars stops at a ';' extension, so "1a;x" gives
                // 26. A line that does not parse gives 0 and is taken as the last chunk.
                std::from_chars(line.data(), line.data() + line.size(), size, 16);
                if (size == 0) {
                    // Reads trailer lines up to the blank line that ends them.
                    while (reader.line(line) && !line.empty()) {
                    }
                    break;
                }
                // Drops the chunk's data, then the CRLF after it. With "5\r\nhello\r\n0\r\n\r\n",
                // received becomes 5 and the answer body is "5" with Content-Length 1.
                if (!reader.skip(size) || !reader.line(line)) return;
                received += size;
            }
        } else {
            if (!reader.skip(length)) return;
            received = length;
        }
        const std::string body = std::to_string(received);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!write_all(ssl, answer.data(), answer.size())) return;
    }
}

// --- HTTP/2 ---------------------------------------------------------------

struct H2Connection {
    // Entries are made on first use by operator[], so a stream without DATA counts 0.
    std::map<std::int32_t, std::uint64_t> received;  // body bytes per open stream
    std::map<std::int32_t, std::string> answers;     // response bodies being sent
};

// Hands nghttp2 the answer in pieces of at most `length`, erasing what it copies, and sets EOF
// once the string is empty. A stream without an entry sends an empty body.
ssize_t answer_source(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                      nghttp2_data_source*, void* user) {
    auto& answer = static_cast<H2Connection*>(user)->answers[id];
    const std::size_t count = std::min(length, answer.size());
    std::memcpy(buffer, answer.data(), count);
    answer.erase(0, count);
    if (answer.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& connection = *static_cast<H2Connection*>(user);
    // A request ends with END_STREAM on HEADERS (no body or trailers) or on its last DATA frame;
    // only then is the count final and the response submitted.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    const std::int32_t id = frame->hd.stream_id;
    // The count moves into answers, which must outlive this call until answer_source has drained
    // it; on_stream_close removes it.
    connection.answers[id] = std::to_string(connection.received[id]);
    connection.received.erase(id);
    // Static, so the pointers in fields stay valid; nghttp2_submit_response copies names and
    // values unless told not to.
    static const std::string status_name = ":status", status = "200", type_name = "content-type", type = "text/plain";
    nghttp2_nv fields[] = {
        {reinterpret_cast<std::uint8_t*>(const_cast<char*>(status_name.data())),
         reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())), status_name.size(), status.size(),
         NGHTTP2_NV_FLAG_NONE},
        {reinterpret_cast<std::uint8_t*>(const_cast<char*>(type_name.data())),
         reinterpret_cast<std::uint8_t*>(const_cast<char*>(type.data())), type_name.size(), type.size(),
         NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider provider{};
    provider.read_callback = answer_source;
    nghttp2_submit_response(session, id, fields, std::size(fields), &provider);
    return 0;
}

// Counts and discards the bytes. The session's automatic WINDOW_UPDATE gives the window back as
// the data is processed.
int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*, std::size_t length,
                  void* user) {
    static_cast<H2Connection*>(user)->received[id] += length;
    return 0;
}

// Runs for finished and reset streams alike, so neither map keeps entries for closed streams.
int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& connection = *static_cast<H2Connection*>(user);
    connection.received.erase(id);
    connection.answers.erase(id);
    return 0;
}

// Drives one nghttp2 server session over the blocking TLS connection: flush all pending output,
// then block on one read, feed it in, and repeat.
void serve_http2(SSL* ssl) {
    H2Connection connection;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, &connection);
    // The session keeps its own copy of the callbacks, so they can be freed here.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, WINDOW}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Raises the connection-level window (stream 0) to WINDOW as well; the SETTINGS frame alone
    // changes only the per-stream windows.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, WINDOW);
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t length = 0;
        bool failed = false;
        // Output is flushed before each blocking read: the settings, window updates and responses
        // would otherwise wait behind a read the client may never answer.
        while ((length = nghttp2_session_mem_send(session, &data)) > 0) {
            if (!write_all(ssl, data, static_cast<std::size_t>(length))) {
                failed = true;
                break;
            }
        }
        if (failed || length < 0) break;
        // Both are false once the session has finished, for example after a GOAWAY.
        if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) break;
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        if (nghttp2_session_mem_recv(session, buffer.data(), static_cast<std::size_t>(n)) < 0) break;
    }
    nghttp2_session_del(session);
}

// Runs on its own detached thread and owns the descriptor and SSL object; both are released on
// every path, and a failed handshake skips straight to that.
void serve(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl, &protocol, &length);
        // With no protocol chosen, the length is 0 and the view is empty, so the connection is
        // served as HTTP/1.1.
        if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
            serve_http2(ssl);
        } else {
            serve_http1(ssl);
        }
        // Sends close_notify once, without waiting for the peer's.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "--http1-only")) {
        std::fprintf(stderr, "usage: %s CERT_PEM KEY_PEM [--http1-only]\n", argv[0]);
        return 2;
    }
    // Set before the listener opens, so select_protocol only ever reads it.
    http1_only = argc == 4;
    // A client that leaves mid-answer ends its connection, not the origin.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    SSL_CTX_set_alpn_select_cb(context, select_protocol, nullptr);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port is left at 0, so bind takes a port of the kernel's choice and getsockname reads it
    // back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    // Flushed at once so that a caller reading through a pipe gets the port before any connection.
    std::fflush(stdout);
    for (;;) {
        // A failed accept is retried; the shared context is used by every thread and never freed.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, context, fd).detach();
    }
}
