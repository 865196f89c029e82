/*
 * Builds the host's escaped text forms and error messages, and keeps the process-wide settings
 * that decide when and how an over-long integer is refused. The escape of a single character
 * serves both the quoted form and the backslash replacement, and the quoted form in turn serves
 * the integer literal error. The error builders return a ValueError and leave the throw to their
 * caller, while the two checks and the code point reader throw themselves. The integer settings
 * are separate relaxed atomics, so another thread may see one of them changed before the next.
 */
#include "zelvo/host_text.hpp"

#include <atomic>

#include <unicode/uchar.h>

#include <cstdio>

#include "zelvo/text.hpp"

namespace zelvo::host {

namespace {

// The host's str.isprintable() for one character.
bool is_printable(char32_t c) {
    // ASCII is settled before ICU is asked, because the plain space counts as printable while the
    // other space separators below do not: U+0020 stays as it is, U+00A0 is escaped.
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_hex(std::string& out, unsigned long v, int digits) {
    static const char hex[] = "0123456789abcdef";
    // Writes the highest hex digit first: 0x20ac with 4 digits is shifted by 12, 8, 4 and 0 and
    // gives "20ac". Bits above the requested width are dropped, so the caller must pick a width
    // that fits.
    for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(v >> (4 * i)) & 15]);
}

}  // namespace

std::string char_escape(char32_t c) {
    std::string out;
    if (c <= 0xFF) {
        out += "\\x";
        append_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
        out += "\\u";
        append_hex(out, c, 4);
    } else {
        out += "\\U";
        append_hex(out, c, 8);
    }
    return out;
}

std::string repr(std::string_view value, bool is_bytes, std::size_t limit) {
    std::u32string s;
    if (is_bytes) {
        // Each byte becomes one code point from 0 to 255 without decoding; reading it as unsigned
        // keeps 0x80 and above from turning negative.
        for (unsigned char c : value) s.push_back(c);
    } else {
        s = text::decode_utf8(value);
    }
    bool has_single = s.find(U'\'') != std::u32string::npos;
    bool has_double = s.find(U'"') != std::u32string::npos;
    // Double quotes are chosen only when they avoid escaping: it's becomes "it's", but a value
    // holding both kinds is put in single quotes with its single quotes escaped.
    char quote = has_single && !has_double ? '"' : '\'';
    std::string out = is_bytes ? "b" : "";
    out.push_back(quote);
    for (char32_t c : s) {
        if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (is_bytes ? (c < 0x20 || c >= 0x7F) : !is_printable(c)) {
            out += char_escape(c);
        } else {
            text::append_utf8(out, c);
        }
    }
    out.push_back(quote);
    // The limit counts the finished form, with prefix, quotes and escapes, so a cut result loses
    // its closing quote. Cutting code points instead of bytes keeps a multi-byte character whole.
    if (limit != 0 && text::char_count(out) > limit) {
        std::u32string r = text::decode_utf8(out);
        out = text::encode_utf8(r.substr(0, limit));
    }
    return out;
}

ValueError int_literal_error(std::string_view value, int base, bool is_bytes) {
    return ValueError("invalid literal for int() with base " + std::to_string(base) + ": " +
                      repr(value, is_bytes, 200));
}

namespace {
std::atomic<std::size_t> int_digits_limit{4300};
std::atomic<bool> int_limit_in_digits{true};
std::atomic<bool> int_literal_first{false};
}  // namespace

void set_int_conventions(IntConventions conventions) {
    int_limit_in_digits.store(conventions.limit_in_digits, std::memory_order_relaxed);
    int_literal_first.store(conventions.literal_first, std::memory_order_relaxed);
}

std::size_t int_max_str_digits() { return int_digits_limit.load(std::memory_order_relaxed); }

void set_int_max_str_digits(std::size_t digits) {
    // Called at the entry of every call: written only when it changes, so
    // that threads calling in at once do not fight over the cache line.
    if (int_digits_limit.load(std::memory_order_relaxed) != digits)
        int_digits_limit.store(digits, std::memory_order_relaxed);
}

void check_int_digits(std::size_t digits, bool literal) {
    if (digits <= int_min_str_digits) return;
    if (!literal && int_literal_first.load(std::memory_order_relaxed)) return;
    const std::size_t limit = int_max_str_digits();
    // With a limit of 4300, 4300 digits pass and 4301 are refused.
    if (limit != 0 && digits > limit) throw int_digits_error(digits, limit);
}

ValueError int_digits_error(std::size_t digits, std::size_t limit) {
    const char* unit = int_limit_in_digits.load(std::memory_order_relaxed) ? " digits" : "";
    return ValueError("Exceeds the limit (" + std::to_string(limit) + unit +
                      ") for integer string conversion: value has " + std::to_string(digits) +
                      " digits; use sys.set_int_max_str_digits() to increase the limit");
}

ValueError decode_error(std::string_view codec, unsigned char byte, std::size_t position,
                        std::string_view reason) {
    // The fixed text with its two hex digits takes 43 characters plus the terminator. The parts of
    // unknown length are appended to the string instead.
    char buf[48];
    std::snprintf(buf, sizeof buf, "' codec can't decode byte 0x%02x in position ", byte);
    std::string msg(1, '\'');
    msg.append(codec).append(buf).append(std::to_string(position)).append(": ").append(reason);
    return ValueError(std::move(msg));
}

void check_ascii_bytes(std::string_view data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) throw decode_error("ascii", c, i, "ordinal not in range(128)");
    }
}

ValueError encode_error(std::string_view codec, char32_t cp, std::size_t first, std::size_t last,
                        std::string_view reason) {
    std::string msg(1, '\'');
    msg.append(codec).append("' codec can't encode ");
    // `last` is inclusive, so 3 and 5 print as "3-5"; `cp` is used only in the single-character
    // form.
    if (last <= first)
        msg += "character '" + char_escape(cp) + "' in position " + std::to_string(first);
    else
        msg += "characters in position " + std::to_string(first) + "-" + std::to_string(last);
    msg.append(": ").append(reason);
    return ValueError(std::move(msg));
}

std::string backslash_replaced(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t at = i;
        char32_t cp;
        // The decoder lets encoded surrogates through, so they are sorted out here.
        if (text::decode_one(bytes, i, cp) && (cp < 0xD800 || cp > 0xDFFF)) {
            out.append(bytes.substr(at, i - at));
        } else {
            out += char_escape(static_cast<unsigned char>(bytes[at]));
            // Only one byte is consumed on failure, so the bytes after it get their own attempt:
            // ED A0 80 comes out as three separate escapes.
            i = at + 1;
        }
    }
    return out;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    char32_t cp;
    // `i` must be below s.size(), since the error path reads the byte at `i`.
    if (text::decode_one(s, i, cp)) return cp;
    throw decode_error("utf-8", static_cast<unsigned char>(s[i]), i, "invalid start byte");
}

}  // namespace zelvo::host
