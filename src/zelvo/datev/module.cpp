/*
 * Turns UTF-8 text into single-byte fields and supplies the helpers that cut, strip and fill them.
 * Text is decoded one code point at a time, white space is collapsed, and other characters are
 * looked up in a reversed code page table. Malformed UTF-8 does not fail: each bad byte is read as
 * U+FFFD and ends as "?" in prepared text. Prepared text has one byte per character, so its length
 * can be counted in bytes.
 */
#include "zelvo/datev/module.hpp"

#include <array>

#include "zelvo/core.hpp"
#include "zelvo/text.hpp"

namespace zelvo::datev {

namespace {

// Code page 850, bytes 0x80 to 0xFF.
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

constexpr char32_t kTableEnd = 0x2600;  // every code point of the table lies below

// Indexed by code point, with the code page byte as value: U+00E4 gives 0x84. All entries start as
// '?', so control characters below 0x20 and gaps in the code page need no test of their own.
struct EncodeTable {
    std::array<unsigned char, kTableEnd> bytes{};
    EncodeTable() {
        bytes.fill('?');
        for (char32_t c = 0x20; c < 0x80; ++c) bytes[c] = static_cast<unsigned char>(c);
        for (int i = 0; i < 128; ++i) bytes[kCp850High[i]] = static_cast<unsigned char>(0x80 + i);
    }
};

// Built on the first call; the language guarantees that a local static is initialised once, even
// with several threads.
const EncodeTable& encode_table() {
    static const EncodeTable table;
    return table;
}

// One code point from UTF-8 at `pos`; malformed bytes give U+FFFD one at a
// time. Surrogate code points in three-byte form are decoded as such.
char32_t next_char(std::string_view s, std::size_t& pos) noexcept {
    char32_t cp;
    if (text::decode_one(s, pos, cp)) return cp;
    ++pos;
    return 0xFFFD;
}

// UTF-8 continuation bytes have the top bits 10; any other byte starts a character.
bool is_lead(unsigned char b) noexcept { return (b & 0xC0) != 0x80; }

}  // namespace

const std::string& product_name() {
    static const std::string name = std::string("Zelvo ") + version_text;
    return name;
}

unsigned char cp850_byte(char32_t c) noexcept {
    // This guards the array index, as code points run far beyond the table.
    if (c >= kTableEnd) return '?';
    return encode_table().bytes[c];
}

std::string prepare_text(std::string_view text, std::size_t length) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (length != 0 && out.size() >= length) break;
        char32_t c = next_char(text, pos);
        if (is_space(c)) {
            // The blank is only noted here and written once another character follows, so white
            // space at the end vanishes. With no output yet it is not even noted, which drops it
            // at the start.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out.push_back(' ');
            pending_blank = false;
            // The blank counts towards the length and may be the last byte: "ab cd" cut to 3 gives
            // "ab ".
            if (length != 0 && out.size() >= length) break;
        }
        out.push_back(static_cast<char>(cp850_byte(c)));
    }
    return out;
}

std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_lead(static_cast<unsigned char>(s[i]))) {
            // The cut falls just before the lead byte of character n + 1, so no character is
            // split. The result is a view into s and lives no longer than its text.
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

std::string_view strip(std::string_view s) noexcept {
    // Leading white space.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!is_space(next_char(s, next))) break;
        start = next;
    }
    // Trailing white space: walk forward, remember the end of the last
    // character that is not white space.
    std::size_t end = start, pos = start;
    while (pos < s.size()) {
        char32_t c = next_char(s, pos);
        if (!is_space(c)) end = pos;
    }
    return s.substr(start, end - start);
}

std::string zero_fill(std::string_view text, std::size_t n) {
    std::string s(text);
    if (s.size() < n) {
        // Zeros go behind a sign: "-5" filled to 4 gives "-005".
        std::size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        s.insert(at, n - s.size(), '0');
    }
    // The text has at least n bytes by now, so the subtraction cannot wrap. Longer text loses its
    // front: "2024" with n = 2 gives "24".
    return s.substr(s.size() - n);
}

std::string pad_right(std::string text, std::size_t n) {
    if (text.size() < n) text.append(n - text.size(), ' ');
    return text;
}

}  // namespace zelvo::datev
