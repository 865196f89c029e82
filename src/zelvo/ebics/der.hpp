// A reader of the few DER (ITU-T X.690) elements an X.509 certificate is
// taken apart into when the library's own certificate parser is not used:
// INTEGER, SEQUENCE and the two time types of a validity period.
//
// Every function reads exactly one complete element: a wrong tag, a length
// that is indefinite or runs past the data, and bytes after the element are
// ValueErrors, never a partial result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::ebics::der {

inline constexpr unsigned char tag_integer = 0x02;
inline constexpr unsigned char tag_sequence = 0x30;
inline constexpr unsigned char tag_utc_time = 0x17;
inline constexpr unsigned char tag_generalized_time = 0x18;

// The element that starts at `pos`: its first tag byte, the size of its tag
// and length bytes, and the size of its content. Tags of several bytes
// (low bits 11111) are read whole. Raises ValueError for a truncated
// element, the indefinite form and lengths beyond the data.
struct Element {
    unsigned char tag = 0;
    std::size_t header = 0;
    std::size_t length = 0;
    std::size_t size() const noexcept { return header + length; }
};
Element read_element(std::string_view data, std::size_t pos = 0);

// The integer of one DER INTEGER element, read as a signed (two's
// complement) big-endian number; non-negative values have their top bit
// clear or a leading 0x00 byte that adds nothing.
BigInt parse_integer(std::string_view value);

// The members of one DER SEQUENCE element, in order: INTEGER members as
// their integer, every other member as its complete encoding (tag, length,
// content), not decoded further.
using Member = std::variant<BigInt, std::string>;
std::vector<Member> parse_sequence(std::string_view value);

// The time of a UTCTime (years 50-99 in the 1900s, 00-49 in the 2000s) or
// GeneralizedTime element, to the second, as written (UTC, no conversion).
// ValueError "not a DER time value" for any other first byte (empty data
// included); the first 14 characters of the time text must read as
// YYYYMMDDHHMMSS, whatever follows them (a "Z", a fraction) is dropped.
DateTime parse_time(std::string_view value);

}  // namespace zelvo::ebics::der
