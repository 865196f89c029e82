// DATEV export: the product label and the one conversion of free text into
// the character set of the KNE files (code page 850).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelvo/text.hpp"

namespace zelvo::datev {

// "Zelvo <version>", written into the application name field of every
// data-file header.
const std::string& product_name();

using text::is_space;

// Code page 850 byte for a code point, or '?' when the code page lacks it.
// C0 control characters (other than white space, which the preparation
// collapses before) also give '?': a NUL or another control byte inside a
// text would end or break a data set for DATEV's readers.
unsigned char cp850_byte(char32_t c) noexcept;

// Free text to the bytes of a KNE file: white space trimmed at both ends,
// every inner run of white space reduced to one blank, every character
// replaced by its code page 850 byte ("?" where there is none), and then,
// when `length` is not 0, cut to `length` characters. `text` is UTF-8
// (surrogate code points encoded like any other are accepted); the result
// holds one byte per character.
std::string prepare_text(std::string_view text, std::size_t length = 0);

using text::char_count;
std::string_view first_chars(std::string_view utf8, std::size_t n) noexcept;
// White space (is_space) removed at both ends, as the host's str.strip().
std::string_view strip(std::string_view utf8) noexcept;

// The host's str.zfill(n), then the last n characters: zeros go behind a
// leading sign. `text` is ASCII.
std::string zero_fill(std::string_view text, std::size_t n);

// `text` padded on the right with blanks to n bytes (never cut).
std::string pad_right(std::string text, std::size_t n);

}  // namespace zelvo::datev
