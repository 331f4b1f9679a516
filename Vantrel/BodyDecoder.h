#pragma once
// A reply body as it arrives: gzip-decoded on the fly when the reply says so, and never more of it than a
// limit, which counts decoded bytes as they are decoded and the bytes on the wire too.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>

namespace vantrel::http {

class BodyDecoder {
public:
    enum class Problem { kGzip, kLimit };
    using Outcome = std::expected<void, std::pair<Problem, std::string>>;

    BodyDecoder(bool gzip, std::size_t limit) : gzip_(gzip), limit_(limit) {}
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;
    ~BodyDecoder();

    // Room for a body of the announced size (never more than the limit).
    void Reserve(std::size_t size) { text_.reserve(std::min(size, limit_)); }

    // The next bytes from the wire. Concatenated gzip members make one text.
    [[nodiscard]] Outcome Append(const char* data, std::size_t size);

    // The whole text; a gzip body that stops inside a member is corrupt. An empty body is an empty text.
    [[nodiscard]] std::expected<std::string, std::pair<Problem, std::string>> Finish();

    std::size_t WireSize() const { return wire_; }

    // The failure of a body beyond the limit, which names it ("reply body exceeds 16 MiB").
    [[nodiscard]] Outcome OverLimit() const;

private:
    Outcome Store(const char* data, std::size_t size);

    bool gzip_;
    std::size_t limit_;
    std::size_t wire_ = 0;
    bool started_ = false;
    bool member_done_ = false;
    z_stream stream_{};
    std::string text_;
};

}  // namespace vantrel::http
