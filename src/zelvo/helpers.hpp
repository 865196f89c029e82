// Shared helpers: codings, check digits, dates and opening files.
//
// Text arguments are UTF-8; byte arguments are raw bytes in a std::string.
// Errors are the host's kinds and, where practical, its wording (the
// binascii, int(), datetime and codec messages).
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelvo/core.hpp"

namespace zelvo {

// The characters that count in mod97_check_digit and the digits of base 36.
inline constexpr std::string_view ASCII_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// ---------------------------------------------------------------------------
// Byte, text and number codings

// ISO 7064 MOD 97-10 remainder of `value` as two-digit text ("00".."96").
// The value is upper-cased by the Unicode rules (so "ß" counts as "SS"),
// every character outside 0-9/A-Z is dropped and letters count as 10..35.
// Raises ValueError when nothing remains.
std::string mod97_check_digit(std::string_view value);

// Lower-case hexadecimal text, two characters per byte.
std::string hexlify(std::string_view data);

// Bytes of hexadecimal `data` (either case). ValueError "Odd-length string"
// or "Non-hexadecimal digit found" as the host's binascii.
std::string unhexlify(std::string_view data);

// Standard Base64 with "=" padding and no line breaks.
std::string b64encode(std::string_view data);
// The same into `out`, whose contents are replaced (its storage is reused).
void b64encode(std::string_view data, std::string& out);

// Decodes Base64 as the host's non-strict binascii.a2b_base64: characters
// outside the alphabet are skipped, decoding stops at complete padding, and
// an unfinished quantum raises ValueError ("Incorrect padding", ...).
std::string b64decode(std::string_view data);

// The same decoder fed in pieces, for text that arrives in parts: the bytes
// appended over every feed() equal b64decode() of the pieces joined, and
// finish() raises exactly its errors. After the padding that ends the data,
// further pieces are ignored, as b64decode ignores the rest of its text.
class Base64Decoder {
public:
    // Appends the bytes decoded from `piece` to `out`.
    void feed(std::string_view piece, std::string& out);
    // Checks that the text ended on a whole quantum (b64decode's ValueError).
    void finish() const;
    bool done() const noexcept { return done_; }
    std::size_t total_out() const noexcept { return total_out_; }

private:
    int quad_pos_ = 0;
    int pads_ = 0;
    unsigned left_ = 0;
    bool done_ = false;
    std::size_t total_out_ = 0;
};

// Returns `text` unchanged when it is ASCII; otherwise raises the ValueError
// of the host's ASCII encoder ("'ascii' codec can't encode character ...").
// Text callers of unhexlify/b64decode pass their text through this first.
std::string_view ascii_text(std::string_view text);

// An integer of any size: a sign and the big-endian magnitude without leading
// zero bytes (empty for 0; zero is never negative).
struct BigInt {
    bool negative = false;
    std::string magnitude;

    static BigInt from_bytes(std::string_view big_endian);  // unsigned
    static BigInt from_hex(std::string_view hex);           // unsigned, no prefix
    static BigInt from_decimal(std::string_view text);      // optional "-", digits only
    // The host's int() of a text (UTF-8): blanks (Unicode white space)
    // around, a sign, decimal digits of any script with single underscores
    // between them; ValueError "invalid literal for int() with base 10: ..."
    static BigInt from_text(std::string_view text);
    // str(int(text)) of the same text, with the same errors, without
    // converting it: the digits as written, the sign and leading zeros
    // settled (a number of many digits is read in linear time).
    static std::string decimal_of_text(std::string_view text);
    bool is_zero() const { return magnitude.empty(); }
    std::string to_hex() const;      // lower case, no prefix, "-" for negative
    std::string to_decimal() const;  // "-" for negative
    friend bool operator==(const BigInt&, const BigInt&) = default;
};

// The unsigned integer whose big-endian bytes are `s` (empty gives 0).
BigInt bytes_to_long(std::string_view s);

// The shortest big-endian bytes of `n`; 0 or less gives empty bytes.
std::string long_to_bytes(const BigInt& n);

// Base-36 text of `number`, digits 0-9A-Z, no leading zeros; 0 gives "0".
// A negative number is written with a leading "-".
std::string b36encode(const BigInt& number);

// The integer written in base 36, as the host's int(text, 36): either letter
// case, an optional sign, surrounding whitespace, single underscores between
// digits. ValueError "invalid literal for int() with base 36: ..." otherwise.
// `is_bytes` selects the host's rules for bytes (ASCII whitespace only, the
// message shows b'...').
BigInt b36decode(std::string_view number, bool is_bytes = false);

// ---------------------------------------------------------------------------
// Dates, timestamps and block formatting

// The UTC time of the library's clock (calendar.hpp) as "YYYY-MM-DDTHH:MM:SSZ"
// (fraction of a second cut off); the second form formats a given time.
std::string iso_timestamp();
std::string iso_timestamp(std::chrono::system_clock::time_point when);

// Result of parse_iso8601: nothing (for an empty value), a date or a
// date-time without zone.
using IsoDate = std::variant<std::monostate, Date, DateTime>;

// Reads ISO 8601 text: exactly ten characters give a Date, any other length
// a DateTime whose hour, minute and second come from characters 12 to 19.
// A day beyond its month's end is lowered to the last day; every other
// invalid value raises ValueError (the host's int() and datetime messages;
// the wrong number of fields gives the host's TypeError, a number beyond the
// C int range its OverflowError). Empty text gives std::monostate.
IsoDate parse_iso8601(std::string_view text);
// The same for ASCII bytes (ValueError of the host's ASCII decoder otherwise).
IsoDate parse_iso8601_bytes(std::string_view data);

// Upper-cases `text`, pads it at the front with `fill` up to whole blocks
// (when fill is not empty), cuts it into blocks of `blocksize` characters
// joined by `separator` and, when `width` is not 0, wraps the result into
// lines of at most `width` characters as the host's textwrap.wrap does with
// its default settings, joined by "\n". Raises ZeroDivisionError (blocksize 0)
// and ValueError (negative width) as the host does.
std::string block_format(std::string_view text, long long blocksize,
                         std::string_view separator = " ", long long width = 0,
                         std::string_view fill = {});

// ---------------------------------------------------------------------------
// Files

// Opens `path` with a host open() mode ("r", "r+b", "w", "a+", "x", ...).
// ValueError "invalid mode: '...'" for a bad mode, ErrnoError when the file
// system refuses, including a directory (EISDIR) as the host does.
std::FILE* open_file(const std::string& path, std::string_view mode);
// The same for the entry `name` of the folder open at `folder`, never
// through a link (ErrnoError ELOOP for one); errors name `path`.
std::FILE* open_file(const std::string& path, std::string_view mode, int folder, const std::string& name);

}  // namespace zelvo

