// Deflate compression on zlib: the zlib format (as the host's
// zlib.compress/zlib.decompress read and write it) and raw deflate data.
// Streaming objects feed data in pieces; the one-shot helpers wrap them.
// Decompression takes an optional limit on the output, so a small hostile
// input cannot make the process allocate without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo/core.hpp"

namespace zelvo::deflate {

enum class Format {
    Zlib,  // two-byte header and Adler-32 trailer (RFC 1950)
    Raw,   // bare deflate data (RFC 1951), as ZIP entries hold it
};

// Output beyond a Decompressor's limit: a ValueError "decompressed data
// exceeds N bytes" that a caller can tell from damaged data and report in
// its own words.
struct OutputLimitError : ValueError {
    explicit OutputLimitError(std::size_t limit)
        : ValueError("decompressed data exceeds " + std::to_string(limit) + " bytes"), limit(limit) {}
    std::size_t limit;
};

// The host's zlib.Z_DEFAULT_COMPRESSION; levels 0 (store) .. 9 (smallest).
inline constexpr int default_level = -1;

// Compressed bytes come out in pieces as zlib produces them; finish() ends
// the stream. ValueError "Bad compression level" for a level outside
// -1..9, and for feed()/finish() after finish().
class Compressor {
public:
    explicit Compressor(int level = default_level, Format format = Format::Zlib);
    ~Compressor();
    Compressor(Compressor&&) noexcept;
    Compressor& operator=(Compressor&&) noexcept;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    std::string feed(std::string_view data);
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decompressed bytes come out as they are ready, either returned or handed to
// a sink piece by piece. Errors are ValueError with the host's zlib.error
// texts ("Error -3 while decompressing data: incorrect header check");
// finish() on a stream that has not ended raises "Error -5 while
// decompressing data: incomplete or truncated stream". Output beyond
// `max_output` bytes raises OutputLimitError before it is produced. Data after the end of the stream is kept in
// unused_data() and otherwise ignored, as the host's decompressobj does.
class Decompressor {
public:
    using Sink = std::function<void(std::string_view)>;

    explicit Decompressor(Format format = Format::Zlib, std::optional<std::size_t> max_output = std::nullopt);
    ~Decompressor();
    Decompressor(Decompressor&&) noexcept;
    Decompressor& operator=(Decompressor&&) noexcept;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    std::string feed(std::string_view data);
    // Hands every decompressed piece to `sink` instead of collecting them.
    void feed(std::string_view data, const Sink& sink);
    // Checks that the stream is complete.
    void finish() const;

    bool eof() const noexcept;
    std::size_t total_out() const noexcept;
    const std::string& unused_data() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One shot: the whole compressed data.
std::string compress(std::string_view data, int level = default_level, Format format = Format::Zlib);

// One shot, as the host's zlib.decompress: the stream must be complete; data
// after its end is ignored.
std::string decompress(std::string_view data, Format format = Format::Zlib,
                       std::optional<std::size_t> max_output = std::nullopt);

}  // namespace zelvo::deflate
