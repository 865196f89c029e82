// Shared helpers: codings, check digits, dates and the lock file.
#pragma once

#include <string>
#include <string_view>

#include "zelvo/core.hpp"

namespace zelvo {

// ISO 7064 MOD 97-10 remainder of `value` as two-digit text ("00".."96").
// The value is upper-cased, every character outside 0-9/A-Z is dropped and
// letters count as 10..35. Raises ValueError when nothing remains.
std::string mod97_check_digit(std::string_view value);

// Lower-case hexadecimal text, two characters per byte.
std::string hexlify(std::string_view data);

// Standard Base64 with "=" padding and no line breaks.
std::string b64encode(std::string_view data);

}  // namespace zelvo
