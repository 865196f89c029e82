/*
 * Wraps zlib's streaming calls in a compressor and a decompressor that take input piece by piece,
 * with one-shot functions on top. Input is cut into slices that fit zlib's counter, and output is
 * drained through a stack buffer until the slice is used up. Compressing needs a closing finish
 * call, because zlib may hold data back until then, and the object takes no input afterwards.
 * Decompressing notices the end of the stream by itself and keeps what follows as unused data; its
 * finish only checks that the end was reached.
 */
#include "zelvo/deflate.hpp"

#include <zlib.h>

#include <array>
#include <climits>
#include <new>

namespace zelvo::deflate {

namespace {

constexpr std::size_t kChunk = 65536;

// Negative window bits tell zlib to use raw deflate data, without the zlib header and checksum.
int window_bits(Format format) { return format == Format::Raw ? -MAX_WBITS : MAX_WBITS; }

// The host's zlib.error text for a zlib return code.
[[noreturn]] void zlib_error(int code, const z_stream& zs, const char* while_doing) {
    std::string reason;
    // The version error is named first; after that zlib's own message takes precedence over the
    // general texts.
    if (code == Z_VERSION_ERROR) reason = "library version mismatch";
    else if (zs.msg != nullptr) reason = zs.msg;
    else if (code == Z_BUF_ERROR) reason = "incomplete or truncated stream";
    else if (code == Z_STREAM_ERROR) reason = "inconsistent stream state";
    else if (code == Z_DATA_ERROR) reason = "invalid input data";
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    // Other codes (a stream that asks for a preset dictionary) go without a reason.
    throw ValueError("Error " + std::to_string(code) + " while " + while_doing + (reason.empty() ? "" : ": " + reason));
}

// Hands zlib the next slice of `data` (zlib counts in unsigned int).
void next_slice(z_stream& zs, std::string_view& data) {
    const std::size_t n = data.size() < UINT_MAX ? data.size() : UINT_MAX;
    // zlib does not write to its input; the cast only satisfies the non-const pointer type of
    // next_in.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(n);
    // The view moves past the slice, so the callers can loop until it is empty.
    data.remove_prefix(n);
}

}  // namespace

// ---------------------------------------------------------------------------
struct Compressor::State {
    // Zeroed, so that zlib uses its default allocators and deflateEnd on a stream that was never
    // set up finds no state to free.
    z_stream zs{};
    bool finished = false;
    ~State() { deflateEnd(&zs); }

    // Precondition: the input slice is already set in zs. On return zlib has taken all of it, so
    // the next slice may replace it.
    void run(int flush, std::string& out) {
        std::array<unsigned char, kChunk> buf;
        for (;;) {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            int rc = ::deflate(&zs, flush);
            // Z_BUF_ERROR is no failure here: it only says that this call could make no progress,
            // and the exit test below deals with it.
            if (rc == Z_STREAM_ERROR) zlib_error(rc, zs, "compressing data");
            out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
            // Finishing goes on until zlib reports the end of the stream. Otherwise a full buffer
            // may mean that more output is waiting, so the loop ends only with room to spare and
            // no input left.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_out != 0 && zs.avail_in == 0)) return;
        }
    }
};

Compressor::Compressor(int level, Format format) {
    // -1 is zlib's own default level.
    if (level < -1 || level > 9) throw ValueError("Bad compression level");
    auto state = std::make_unique<State>();
    int rc = deflateInit2(&state->zs, level, Z_DEFLATED, window_bits(format), 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        state->finished = true;
        zlib_error(rc, state->zs, "compressing data");
    }
    state_ = std::move(state);
}

// Defaulted here and not in the class, because State is a complete type only in this file.
Compressor::~Compressor() = default;
// A move passes on only the pointer. The z_stream keeps its address, which matters because zlib's
// internal state points back to it.
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

std::string Compressor::feed(std::string_view data) {
    // A moved-from object has no state and is treated like a finished one.
    if (!state_ || state_->finished) throw ValueError("the compressor has been finished");
    std::string out;
    if (data.empty()) return out;
    while (!data.empty()) {
        next_slice(state_->zs, data);
        state_->run(Z_NO_FLUSH, out);
    }
    return out;
}

std::string Compressor::finish() {
    if (!state_ || state_->finished) throw ValueError("the compressor has been finished");
    std::string out;
    // The pointer still refers to the caller's last piece, which may be gone by now.
    state_->zs.next_in = nullptr;
    state_->zs.avail_in = 0;
    state_->run(Z_FINISH, out);
    state_->finished = true;
    return out;
}

// ---------------------------------------------------------------------------
struct Decompressor::State {
    z_stream zs{};
    bool ended = false;
    // No value means no limit. With one, total never exceeds it, so the subtractions in feed
    // cannot wrap.
    std::optional<std::size_t> max_output;
    std::size_t total = 0;
    std::string unused;
    ~State() { inflateEnd(&zs); }
};

Decompressor::Decompressor(Format format, std::optional<std::size_t> max_output) {
    auto state = std::make_unique<State>();
    state->max_output = max_output;
    int rc = inflateInit2(&state->zs, window_bits(format));
    if (rc != Z_OK) zlib_error(rc, state->zs, "creating decompression object");
    state_ = std::move(state);
}

Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

void Decompressor::feed(std::string_view data, const Sink& sink) {
    State& st = *state_;
    if (st.ended) {
        // Once the stream has ended, later pieces are not looked at by zlib but collected as
        // unused data.
        st.unused.append(data);
        return;
    }
    std::array<unsigned char, kChunk> buf;
    while (!data.empty()) {
        next_slice(st.zs, data);
        for (;;) {
            // With a limit, never ask zlib for more than one byte beyond it.
            std::size_t room = buf.size();
            // With a limit of 10 and 4 bytes delivered, room is 7: six more bytes pass, and a
            // seventh proves the limit exceeded. Comparing before adding 1 keeps a huge limit from
            // overflowing.
            if (st.max_output && *st.max_output - st.total < room) room = *st.max_output - st.total + 1;
            st.zs.next_out = buf.data();
            st.zs.avail_out = static_cast<uInt>(room);
            int rc = inflate(&st.zs, Z_NO_FLUSH);
            // Z_BUF_ERROR passes because it also occurs when the last output exactly filled the
            // buffer and no input is left.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                zlib_error(rc, st.zs, "decompressing data");
            const std::size_t got = room - st.zs.avail_out;
            // Thrown before the sink is called, so it never receives a byte beyond the limit.
            if (st.max_output && got > *st.max_output - st.total)
                throw OutputLimitError(*st.max_output);
            st.total += got;
            if (got != 0) sink(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
            if (rc == Z_STREAM_END) {
                st.ended = true;
                // next_in points into the caller's data, so the rest is copied before returning.
                st.unused.assign(reinterpret_cast<const char*>(st.zs.next_in), st.zs.avail_in);
                st.unused.append(data);  // slices not yet handed to zlib
                return;
            }
            // Without input left and with room to spare, zlib needs more data.
            if (st.zs.avail_in == 0 && st.zs.avail_out != 0) break;
        }
    }
}

std::string Decompressor::feed(std::string_view data) {
    std::string out;
    // If a later piece fails, the output gathered in this call is lost with the exception; the
    // sink form has delivered it by then.
    feed(data, [&out](std::string_view piece) { out.append(piece); });
    return out;
}

void Decompressor::finish() const {
    // -5 is the value of Z_BUF_ERROR, and the text matches what zlib_error builds for it.
    if (!state_->ended)
        throw ValueError("Error -5 while decompressing data: incomplete or truncated stream");
}

bool Decompressor::eof() const noexcept { return state_->ended; }
std::size_t Decompressor::total_out() const noexcept { return state_->total; }
const std::string& Decompressor::unused_data() const noexcept { return state_->unused; }

// ---------------------------------------------------------------------------
std::string compress(std::string_view data, int level, Format format) {
    Compressor c(level, format);
    std::string out = c.feed(data);
    out += c.finish();
    return out;
}

std::string decompress(std::string_view data, Format format, std::optional<std::size_t> max_output) {
    Decompressor d(format, max_output);
    std::string out = d.feed(data);
    // Turns a truncated input into an error where the result would otherwise just be short.
    d.finish();
    return out;
}

}  // namespace zelvo::deflate
