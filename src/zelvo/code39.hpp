// Code 39 (ISO/IEC 16388): the one table the barcode writer and the reader of
// scanned mandates share, with the lookups both directions need.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelvo::code39 {

// The 43 data characters in the order of their check values (0..42).
inline constexpr std::string_view chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
inline constexpr char start_stop = '*';

struct Entry {
    char character;
    std::string_view pattern;  // 9 marks, 'n' narrow / 'w' wide, bar first
};
// 44 entries: the 43 data characters in check-value order, then '*'.
extern const Entry table[44];

// Pattern of a character, or an empty view when it has none.
std::string_view pattern(char c) noexcept;
// Character of a 9-mark pattern, or '\0' when no character has it.
char character(std::string_view pattern) noexcept;
// Check value of a data character (0..42), or -1 ('*' has none).
int check_value(char c) noexcept;
// Modulo-43 check character of `text`; ValueError "substring not found"
// when a character is outside the check alphabet.
char check_character(std::string_view text);

// The characters drawn for `text` (upper case already). With `iso` the text
// framed by start/stop characters with the check character before the stop:
// "*" + text + check + "*" (ValueError "substring not found" as above).
// Without, the text itself; KeyError naming the first character (UTF-8)
// that has no pattern.
std::string encode(std::string_view text, bool iso = false);

// The text of a scanned row of 9-mark patterns. With `iso` the row must
// start and end with the start/stop character and hold a correct check
// character, which are all removed. ValueError "unknown Code 39 pattern",
// "missing Code 39 start/stop character", "misplaced Code 39 start/stop
// character" or "wrong Code 39 check character".
std::string decode(std::span<const std::string_view> patterns, bool iso = false);

}  // namespace zelvo::code39
