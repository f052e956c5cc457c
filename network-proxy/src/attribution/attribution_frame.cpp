/*
 * Decodes an attribution frame in three steps: the magic bytes, a two-byte big-endian token
 * length, then the token itself. The reader asks wanted() how many bytes to read, reads exactly
 * that many and passes them to feed(), which checks them and moves to the next step; wanted()
 * returning 0 ends the loop. early_end() gives the error for a stream that ends mid-frame.
 */
#include "network_proxy/attribution_frame.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace qv::network_proxy {

// Always the exact byte count of the current step, so the reader never reads past the frame; 0
// once done.
std::size_t AttributionFrameDecoder::wanted() const {
    switch (step_) {
        case Step::Magic: return ATTRIBUTION_MAGIC.size();
        case Step::Length: return 2;
        case Step::Token: return length_;
        case Step::Done: return 0;
    }
    return 0;
}

// Each successful call advances exactly one step; on an error the step stays put and the reader
// stops.
Result<void> AttributionFrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != wanted() || step_ == Step::Done) {
        std::abort();  // the reader broke the exact-read contract
    }
    switch (step_) {
        case Step::Magic:
            if (!std::equal(bytes.begin(), bytes.end(), ATTRIBUTION_MAGIC.begin())) {
                return std::unexpected(
                    Error::io(IoErrorKind::InvalidData, "invalid network proxy attribution frame"));
            }
            step_ = Step::Length;
            return {};
        case Step::Length:
            // Big-endian: bytes 0x01 0x2C give 256 + 44 = 300.
            length_ = (static_cast<std::size_t>(bytes[0]) << 8) | bytes[1];
            // Checked before any buffer for the token exists.
            if (length_ == 0 || length_ > ATTRIBUTION_TOKEN_MAX) {
                return std::unexpected(
                    Error::io(IoErrorKind::InvalidData, "invalid network proxy attribution token length"));
            }
            step_ = Step::Token;
            return {};
        case Step::Token:
            token_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            // On invalid UTF-8 the token is cleared, so take_token() never yields rejected bytes.
            if (!utf8::is_valid(token_)) {
                token_.clear();
                return std::unexpected(
                    Error::io(IoErrorKind::InvalidData, "network proxy attribution token is not UTF-8"));
            }
            step_ = Step::Done;
            return {};
        case Step::Done: break;
    }
    return {};
}

Error AttributionFrameDecoder::early_end() const {
    // A stream ending during the length step gets the bare kind name; any other step gets "early
    // eof".
    if (step_ == Step::Length) {
        // The length field has no text of its own: the kind's description.
        return Error::io(IoErrorKind::UnexpectedEof, std::string(io_error_kind_name(IoErrorKind::UnexpectedEof)));
    }
    return Error::io(IoErrorKind::UnexpectedEof, "early eof");
}

}  // namespace qv::network_proxy
