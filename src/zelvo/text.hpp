// Unicode text as the host sees it: UTF-8 in the core, counted and
// classified by code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::text {

bool is_ascii(std::string_view s) noexcept;

// Length in code points of UTF-8 text (the host's len() of the same text).
std::size_t char_count(std::string_view utf8) noexcept;

// The host's str.isspace() for one character.
bool is_space(char32_t c) noexcept;

// Reads one UTF-8 sequence at s[i] into `cp` and advances `i`. Encoded
// surrogates (as the host's "surrogatepass" writes them) are accepted;
// returns false and leaves `i` unchanged on any other malformed sequence.
bool decode_one(std::string_view s, std::size_t& i, char32_t& cp) noexcept;

// UTF-8 to code points; malformed bytes become U+FFFD one at a time.
std::u32string decode_utf8(std::string_view s);

// Appends the UTF-8 form of `cp` (U+FFFD for values beyond U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view s);

// The host's str.upper(): full case mapping without locale rules, so one
// character may become several ("ß" -> "SS").
std::string upper(std::string_view s);
// The host's str.lower(), likewise.
std::string lower(std::string_view s);

}  // namespace zelvo::text
