// The host's own wording, in one place: the repr() of a text or bytes value,
// the int() literal error, and the codec errors of UTF-8, ASCII and the
// one-byte character maps. Messages built here read exactly as the host's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelvo/core.hpp"

namespace zelvo::host {

// The host's repr() of a text (UTF-8, non-printable characters escaped by
// the Unicode rules) or of bytes (b'...'). A non-zero `limit` cuts the result
// to that many characters, as the "%.200R" of the host's messages does.
std::string repr(std::string_view value, bool is_bytes = false, std::size_t limit = 0);

// The escape of one character inside a repr: "\x7f", "\u20ac", "\U0001f600".
std::string char_escape(char32_t cp);

// ValueError "invalid literal for int() with base 10: '12x'" (the value's
// repr cut to 200 characters).
ValueError int_literal_error(std::string_view value, int base = 10, bool is_bytes = false);

// The host's limit on the digits its int() converts from text in a base
// that is no power of two (sys.get_int_max_str_digits(); 0: no limit). A
// host setting, so it is read when it is used: the binding hands over the
// host's current value at the entry of every call into the library (one
// process-wide value, as the host's own). The host's default until then.
std::size_t int_max_str_digits();
void set_int_max_str_digits(std::size_t digits);

// The smallest limit the host accepts other than 0: a text of at most this
// many digits is never refused, whatever the setting.
inline constexpr std::size_t int_min_str_digits = 640;

// How the running host's int() refuses too many digits, which differs by
// its version: `limit_in_digits` words the limit "(4300 digits)" (3.11 on;
// before, "(4300)"), and `literal_first` looks at the whole text before the
// count, so that a text that is no literal is refused as such (3.12 on;
// before, the count of the run of digits is refused before what follows it
// is looked at). Set by the binding at start-up; 3.11's until then.
struct IntConventions {
    bool limit_in_digits = true;
    bool literal_first = false;
};
void set_int_conventions(IntConventions conventions);

// The host's int() refusing a text of `digits` digits (leading zeros
// counted, underscores not) in a base that is no power of two: raises
// int_digits_error when the count is above the limit. Every integer parse
// that reads host or document text as the host's int() does calls it, after
// the run of digits; `literal` says whether the whole text is a literal (the
// caller then refuses one that is not, where the host looks at that first).
void check_int_digits(std::size_t digits, bool literal = true);

// ValueError "Exceeds the limit (4300 digits) for integer string conversion:
// value has 5000 digits; use sys.set_int_max_str_digits() to increase the
// limit", the host's int() refusing text of too many digits (in the running
// host's wording).
ValueError int_digits_error(std::size_t digits, std::size_t limit);

// ValueError "'<codec>' codec can't decode byte 0xc3 in position 4: <reason>".
ValueError decode_error(std::string_view codec, unsigned char byte, std::size_t position,
                        std::string_view reason);

// The ASCII decoder's error for the first byte of `data` at or above 0x80;
// returns normally when every byte is ASCII.
void check_ascii_bytes(std::string_view data);

// ValueError "'<codec>' codec can't encode character '\xe4' in position 3:
// <reason>", or "... characters in position 3-5: ..." when last > first.
// `first` is the character position, `cp` the character at it.
ValueError encode_error(std::string_view codec, char32_t cp, std::size_t first, std::size_t last,
                        std::string_view reason);

// Bytes as the host's UTF-8 decoder with "backslashreplace" reads them:
// each byte outside a well-formed sequence (an encoded surrogate included)
// as "\xff", the rest as it is.
std::string backslash_replaced(std::string_view bytes);

// Reads one UTF-8 sequence at s[i] and advances `i`; encoded surrogates are
// accepted (the host's "surrogatepass"). Anything else malformed raises the
// UTF-8 decoder's ValueError ("... invalid start byte").
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace zelvo::host
