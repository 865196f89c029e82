/*
 * Converts between UTF-8 and code points by hand and calls on ICU only to change the case of
 * non-ASCII text. decode_one holds the rules for a well-formed sequence; decode_utf8 loops over
 * it, and upper and lower reach it through map_case. append_utf8 is the writing side, which
 * encode_utf8 loops over. The functions share no state.
 */
#include "zelvo/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zelvo::text {

bool is_ascii(std::string_view s) noexcept {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::size_t char_count(std::string_view utf8) noexcept {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes (10xxxxxx), so "ß" (C3 9F) counts once. A
    // stray continuation byte adds nothing here, though decode_utf8 turns it into one U+FFFD.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool is_space(char32_t c) noexcept {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool decode_one(std::string_view s, std::size_t& i, char32_t& out) noexcept {
    if (i >= s.size()) return false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        out = c;
        ++i;
        return true;
    }
    std::size_t len;
    char32_t cp, min;
    // `min` is the smallest value that needs `len` bytes. C0 and C1 match no branch, as they could
    // only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return false;
    // Subtracting cannot wrap, because i < s.size() was checked on entry.
    if (len > s.size() - i) return false;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (t & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800) and values past the Unicode range (F4
    // 90 80 80 gives 0x110000).
    if (cp < min || cp > 0x10FFFF) return false;
    out = cp;
    i += len;
    return true;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        if (decode_one(s, i, cp)) {
            out.push_back(cp);
        } else {
            out.push_back(0xFFFD);
            // Steps over one byte only, so that a valid character after a broken lead survives: C3
            // 41 gives U+FFFD, then "A".
            ++i;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC. Surrogates also take this branch, in the form decode_one reads
        // back.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out += "\xEF\xBF\xBD";
    }
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

namespace {

// Full case mapping without locale rules (the host's str.upper/str.lower).
std::string map_case(std::string_view s, bool to_upper) {
    if (is_ascii(s)) {
        std::string out(s);
        const char from = to_upper ? 'a' : 'A', to = to_upper ? 'A' : 'a';
        for (char& c : out)
            if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
        return out;
    }
    std::u32string cps = decode_utf8(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(cps.data()),
                                                         static_cast<int32_t>(cps.size()));
    // The root locale keeps the result independent of the process's locale, such as Turkish with
    // its dotted and dotless i.
    if (to_upper) u.toUpper(icu::Locale::getRoot());
    else u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string upper(std::string_view s) { return map_case(s, true); }

std::string lower(std::string_view s) { return map_case(s, false); }

}  // namespace zelvo::text
