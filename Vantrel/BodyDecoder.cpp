/*
 * Collects a reply body into one string, holding both the wire bytes and the stored bytes to one
 * limit. Append counts wire bytes first; plain bytes go straight to Store, while gzip bytes pass
 * through a zlib stream that starts on the first non-empty call and is reset after each finished
 * member. Store is the only place the text grows, so it never passes the limit. Finish is called
 * last and moves the text out.
 */
#include "BodyDecoder.h"

namespace vantrel::http {

namespace {

// "16 MiB" for a limit of whole mebibytes, else the count of bytes.
std::string SizeText(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // For 16 << 20 bytes this gives "16 MiB"; for 1000 it gives "1000 bytes".
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

BodyDecoder::Outcome Gzip(std::string message) {
    return std::unexpected(std::pair{BodyDecoder::Problem::kGzip, std::move(message)});
}

}  // namespace

BodyDecoder::~BodyDecoder() {
    if (started_) inflateEnd(&stream_);
}

BodyDecoder::Outcome BodyDecoder::Append(const char* data, std::size_t size) {
    // The bytes on the wire count too, so that a body that decodes to little or nothing still ends.
    wire_ += size;
    if (wire_ > limit_) return OverLimit();
    if (!gzip_) return Store(data, size);
    if (size == 0) return {};
    if (!started_) {
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return Gzip("gzip: cannot start decoding");
        started_ = true;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    char out[64 * 1024];
    do {
        if (member_done_) {
            inflateReset(&stream_);
            member_done_ = false;
        }
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = sizeof out;
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        const std::size_t produced = sizeof out - stream_.avail_out;
        // Decoded output counts as it is decoded, before it is stored.
        if (auto stored = Store(out, produced); !stored) return stored;
        if (rc == Z_STREAM_END) {
            member_done_ = true;
        } else if (rc == Z_BUF_ERROR) {
            // No output and no progress means the input is used up, so the loop stops.
            if (produced == 0) break;
        } else if (rc != Z_OK) {
            return Gzip(std::string("gzip: ") + (stream_.msg ? stream_.msg : "corrupt data"));
        }
    } while (stream_.avail_in > 0 || (stream_.avail_out == 0 && !member_done_));
    return {};
}

std::expected<std::string, std::pair<BodyDecoder::Problem, std::string>> BodyDecoder::Finish() {
    if (gzip_ && started_ && !member_done_)
        return std::unexpected(std::pair{Problem::kGzip, "gzip: unexpected end of data"});
    return std::move(text_);
}

BodyDecoder::Outcome BodyDecoder::OverLimit() const {
    return std::unexpected(std::pair{Problem::kLimit, "reply body exceeds " + SizeText(limit_)});
}

BodyDecoder::Outcome BodyDecoder::Store(const char* data, std::size_t size) {
    // Written as a subtraction, which cannot wrap because the text never exceeds the limit.
    if (size > limit_ - text_.size()) return OverLimit();
    text_.append(data, size);
    return {};
}

}  // namespace vantrel::http
