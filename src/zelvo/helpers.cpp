#include "zelvo/helpers.hpp"
#include "zelvo/calendar.hpp"
#include "zelvo/files.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/text.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

namespace zelvo {

namespace {

using text::append_utf8;
using text::decode_utf8;
using text::encode_utf8;
using text::is_ascii;
using text::upper;

bool py_isspace(char32_t c) { return text::is_space(c); }

// ---------------------------------------------------------------------------
// The host's int(text, base) for bases up to 36 (no prefixes), as digit
// values with a sign. Throws the host's ValueError for an invalid literal.

struct Digits {
    bool negative = false;
    std::vector<unsigned> values;  // most significant first
};

Digits parse_int(std::string_view value, int base, bool is_bytes) {
    // Text: non-ASCII whitespace counts as a blank and non-ASCII decimal
    // digits as their ASCII digit; any other non-ASCII character is invalid.
    std::string ascii;
    if (is_bytes || is_ascii(value)) {
        ascii.assign(value);
    } else {
        for (char32_t c : decode_utf8(value)) {
            if (c < 0x80) ascii.push_back(static_cast<char>(c));
            else if (py_isspace(c)) ascii.push_back(' ');
            else if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER)
                ascii.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
            else ascii.push_back('?');
        }
    }
    auto fail = [&]() -> Digits { throw host::int_literal_error(value, base, is_bytes); };
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t i = 0, n = ascii.size();
    while (i < n && space(ascii[i])) ++i;
    Digits d;
    if (i < n && (ascii[i] == '+' || ascii[i] == '-')) d.negative = ascii[i++] == '-';
    bool last_underscore = false;
    for (; i < n; ++i) {
        char c = ascii[i];
        if (c == '_') {
            if (d.values.empty() || last_underscore) return fail();
            last_underscore = true;
            continue;
        }
        unsigned v;
        if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'z') v = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A' + 10);
        else break;
        if (v >= static_cast<unsigned>(base)) break;
        d.values.push_back(v);
        last_underscore = false;
    }
    // As the host: in a base that is no power of two, too many digits are
    // refused by their count, before anything is converted (the conversion
    // takes time quadratic in the count).
    if (d.values.empty() || last_underscore) return fail();
    size_t end = i;
    while (end < n && space(ascii[end])) ++end;
    if ((base & (base - 1)) != 0) host::check_int_digits(d.values.size(), end == n);
    if (end != n) return fail();
    return d;
}

// ---------------------------------------------------------------------------
// Big-endian magnitudes

void strip_zeros(std::string& m) {
    size_t k = 0;
    while (k < m.size() && m[k] == '\0') ++k;
    m.erase(0, k);
}

// Conversions between digits and magnitudes work on 32-bit limbs (least
// significant first) and take as many digits in one step as a limb holds, so
// that a number of n digits costs about n*n/80 limb steps instead of n*n
// byte steps one digit at a time: a number of tens of thousands of digits,
// which a host with a raised digit limit converts in a few milliseconds, is
// not left to take seconds here. Still quadratic, as the host's own.
using Limbs = std::vector<std::uint32_t>;

Limbs limbs_of(std::string_view magnitude) {
    Limbs limbs((magnitude.size() + 3) / 4, 0);
    for (std::size_t i = 0; i < magnitude.size(); ++i)
        limbs[i / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(magnitude[magnitude.size() - 1 - i]))
                        << (8 * (i % 4));
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    return limbs;
}

std::string magnitude_of(const Limbs& limbs) {
    std::string m;
    m.reserve(limbs.size() * 4);
    for (std::size_t j = limbs.size(); j-- > 0;)
        for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<char>((limbs[j] >> shift) & 0xFF));
    strip_zeros(m);
    return m;
}

// The largest power of `base` a limb holds, and how many digits it spans.
std::pair<std::uint64_t, std::size_t> digits_per_limb(unsigned base) {
    std::uint64_t power = base;
    std::size_t count = 1;
    while (power * base <= 0xFFFFFFFFull) {
        power *= base;
        ++count;
    }
    return {power, count};
}

BigInt from_digits(const Digits& d, unsigned base) {
    const std::size_t per = digits_per_limb(base).second;
    const std::size_t n = d.values.size();
    Limbs limbs;
    // The first run takes what is left over, so that every later one is whole.
    std::size_t take = n % per == 0 ? per : n % per;
    for (std::size_t i = 0; i < n; i += take, take = per) {
        std::uint64_t run = 0, factor = 1;
        for (std::size_t k = 0; k < take; ++k) {
            run = run * base + d.values[i + k];
            factor *= base;
        }
        // limbs = limbs * factor + run; no step overflows 64 bits.
        std::uint64_t carry = run;
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t v = static_cast<std::uint64_t>(limb) * factor + carry;
            limb = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
    }
    BigInt out;
    out.magnitude = magnitude_of(limbs);
    out.negative = d.negative && !out.magnitude.empty();
    return out;
}

// The digits of a magnitude in `Base`, a run of `Per` digits (`Power`, the
// largest power a limb holds) per pass; the divisor is a constant, which the
// compiler turns into a multiplication.
template <unsigned Base, std::uint64_t Power, std::size_t Per>
std::string digits_of(Limbs limbs) {
    static_assert(Power <= 0xFFFFFFFFull && Power * Base > 0xFFFFFFFFull);
    std::string out;  // least significant digit first
    while (!limbs.empty()) {
        std::uint64_t rem = 0;
        for (std::size_t j = limbs.size(); j-- > 0;) {
            const std::uint64_t cur = (rem << 32) | limbs[j];
            limbs[j] = static_cast<std::uint32_t>(cur / Power);
            rem = cur % Power;
        }
        while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
        // A whole run of digits, leading zeros included, except for the most
        // significant one.
        for (std::size_t k = 0; k < Per && (rem != 0 || !limbs.empty()); ++k) {
            out.push_back(ASCII_CHARS[rem % Base]);
            rem /= Base;
        }
    }
    return out;
}

std::string to_base(const BigInt& n, unsigned base) {
    if (n.magnitude.empty()) return "0";
    Limbs limbs = limbs_of(n.magnitude);
    std::string out = base == 10 ? digits_of<10, 1000000000ull, 9>(std::move(limbs))
                                 : digits_of<36, 2176782336ull, 6>(std::move(limbs));
    if (n.negative) out.push_back('-');
    return std::string(out.rbegin(), out.rend());
}

}  // namespace

// ---------------------------------------------------------------------------
// Codings

std::string mod97_check_digit(std::string_view value) {
    std::string folded;
    if (!is_ascii(value)) {
        folded = upper(value);
        value = folded;
    }
    // Digits are gathered into a 64-bit accumulator and reduced modulo 97
    // only when it could overflow: far fewer divisions than one per digit.
    std::uint64_t acc = 0;
    bool any = false;
    for (char c : value) {
        unsigned digits;
        std::uint64_t scale;
        if (c >= '0' && c <= '9') {
            digits = static_cast<unsigned>(c - '0');
            scale = 10;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            digits = static_cast<unsigned>((c & ~0x20) - 'A' + 10);
            scale = 100;
        } else {
            continue;
        }
        if (acc >= 100000000000000000ULL) acc %= 97;  // keeps acc * 100 + 99 below 2^64
        acc = acc * scale + digits;
        any = true;
    }
    const unsigned remainder = static_cast<unsigned>(acc % 97);
    if (!any) throw ValueError("invalid literal for int() with base 10: ''");
    std::string out(2, '0');
    out[0] = static_cast<char>('0' + remainder / 10);
    out[1] = static_cast<char>('0' + remainder % 10);
    return out;
}

std::string hexlify(std::string_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string unhexlify(std::string_view data) {
    if (data.size() % 2 != 0) throw ValueError("Odd-length string");
    std::string out(data.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(data[2 * i]), lo = hex_value(data[2 * i + 1]);
        if (hi < 0 || lo < 0) throw ValueError("Non-hexadecimal digit found");
        out[i] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

void b64encode(std::string_view data, std::string& out) {
    // EVP_EncodeBlock counts in int and ends its output with a NUL: encode
    // in pieces of whole quanta small enough for both, so that data of
    // 2 GiB and more is not cut short.
    constexpr size_t piece = size_t{3} << 28;
    out.resize(4 * ((data.size() + 2) / 3) + 1);
    size_t at = 0;
    for (size_t from = 0; from < data.size(); from += piece) {
        const size_t len = std::min(piece, data.size() - from);
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + at,
                                      reinterpret_cast<const unsigned char*>(data.data()) + from,
                                      static_cast<int>(len));
        at += static_cast<size_t>(n);
    }
    out.resize(at);
}

std::string b64encode(std::string_view data) {
    std::string out;
    b64encode(data, out);
    return out;
}

namespace {

const std::array<signed char, 256>& base64_table() {
    static const auto table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] =
                static_cast<signed char>(i);
        return t;
    }();
    return table;
}

}  // namespace

void Base64Decoder::feed(std::string_view piece, std::string& out) {
    // The host's lenient decoder: skip what is not in the alphabet, stop at
    // the padding that completes a quantum, refuse an unfinished quantum.
    if (done_) return;
    const auto& table = base64_table();
    const std::size_t before = out.size();
    out.resize(before + piece.size() / 4 * 3 + 3);
    char* w = out.data() + before;
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t n = piece.size();
    std::size_t i = 0;
    while (i < n) {
        if (quad_pos_ == 0) {
            // Whole quanta of four alphabet characters, three bytes at a time.
            while (i + 4 <= n) {
                const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
                if ((a | b | c | d) < 0) break;
                w[0] = static_cast<char>((a << 2) | (b >> 4));
                w[1] = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
                w[2] = static_cast<char>(((c & 0x03) << 6) | d);
                w += 3;
                i += 4;
                pads_ = 0;
            }
            if (i == n) break;
        }
        const unsigned char ch = p[i++];
        if (ch == '=') {
            if (quad_pos_ >= 2 && quad_pos_ + ++pads_ >= 4) {
                done_ = true;
                quad_pos_ = 0;
                break;
            }
            continue;
        }
        int v = table[ch];
        if (v < 0) continue;
        pads_ = 0;
        unsigned u = static_cast<unsigned>(v);
        switch (quad_pos_) {
            case 0: quad_pos_ = 1; left_ = u; break;
            case 1: quad_pos_ = 2; *w++ = static_cast<char>((left_ << 2) | (u >> 4)); left_ = u & 0x0F; break;
            case 2: quad_pos_ = 3; *w++ = static_cast<char>((left_ << 4) | (u >> 2)); left_ = u & 0x03; break;
            default: quad_pos_ = 0; *w++ = static_cast<char>((left_ << 6) | u); left_ = 0; break;
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    total_out_ += out.size() - before;
}

void Base64Decoder::finish() const {
    if (quad_pos_ == 1)
        throw ValueError("Invalid base64-encoded string: number of data characters (" +
                         std::to_string(total_out_ / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
    if (quad_pos_ != 0) throw ValueError("Incorrect padding");
}

std::string b64decode(std::string_view data) {
    Base64Decoder decoder;
    std::string out;
    decoder.feed(data, out);
    decoder.finish();
    return out;
}

std::string_view ascii_text(std::string_view text) {
    if (is_ascii(text)) return text;
    std::u32string s = decode_utf8(text);
    size_t first = 0;
    while (s[first] < 0x80) ++first;
    size_t last = first;
    while (last + 1 < s.size() && s[last + 1] >= 0x80) ++last;
    throw host::encode_error("ascii", s[first], first, last, "ordinal not in range(128)");
}

BigInt BigInt::from_bytes(std::string_view big_endian) {
    BigInt n;
    n.magnitude.assign(big_endian);
    strip_zeros(n.magnitude);
    return n;
}

BigInt BigInt::from_hex(std::string_view hex) {
    std::string even(hex.size() % 2, '0');
    even.append(hex);
    return from_bytes(unhexlify(even));
}

BigInt BigInt::from_decimal(std::string_view text) {
    return from_digits(parse_int(text, 10, true), 10);
}

BigInt BigInt::from_text(std::string_view text) {
    return from_digits(parse_int(text, 10, false), 10);
}

std::string BigInt::decimal_of_text(std::string_view text) {
    const Digits d = parse_int(text, 10, false);
    size_t first = 0;
    while (first + 1 < d.values.size() && d.values[first] == 0) ++first;
    std::string out = d.negative && (d.values.size() > first + 1 || d.values[first] != 0) ? "-" : "";
    out.reserve(out.size() + d.values.size() - first);
    for (size_t i = first; i < d.values.size(); ++i) out.push_back(static_cast<char>('0' + d.values[i]));
    return out;
}

std::string BigInt::to_hex() const {
    if (magnitude.empty()) return "0";
    std::string h = hexlify(magnitude);
    if (h[0] == '0') h.erase(0, 1);
    return negative ? "-" + h : h;
}

std::string BigInt::to_decimal() const { return to_base(*this, 10); }

BigInt bytes_to_long(std::string_view s) { return BigInt::from_bytes(s); }

std::string long_to_bytes(const BigInt& n) { return n.negative ? std::string() : n.magnitude; }

std::string b36encode(const BigInt& number) { return to_base(number, 36); }

BigInt b36decode(std::string_view number, bool is_bytes) {
    return from_digits(parse_int(number, 36, is_bytes), 36);
}

// ---------------------------------------------------------------------------
// Dates and timestamps

std::string iso_timestamp() {
    DateTime t = calendar::utc_now();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

std::string iso_timestamp(std::chrono::system_clock::time_point when) {
    auto secs = std::chrono::floor<std::chrono::seconds>(when);
    std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

namespace {

// A number read by the host's int(): its value when it fits a C long.
struct Num {
    long long value = 0;
    bool too_large = false;  // beyond the C long range
};

Num read_number(const std::u32string& piece) {
    Digits d = parse_int(encode_utf8(piece), 10, false);
    constexpr unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
    unsigned __int128 m = 0;
    for (unsigned v : d.values) {
        m = m * 10 + v;
        if (m > cap) m = cap;
    }
    Num n;
    constexpr unsigned __int128 lmax = static_cast<unsigned long long>(INT64_MAX);
    if (m > lmax + (d.negative ? 1 : 0)) {
        n.too_large = true;
    } else {
        n.value = d.negative ? static_cast<long long>(-static_cast<__int128>(m)) : static_cast<long long>(m);
    }
    return n;
}

std::vector<Num> read_numbers(const std::u32string& part, char32_t sep) {
    std::vector<Num> out;
    size_t start = 0;
    for (;;) {
        size_t pos = part.find(sep, start);
        out.push_back(read_number(part.substr(start, pos == std::u32string::npos ? pos : pos - start)));
        if (pos == std::u32string::npos) return out;
        start = pos + 1;
    }
}

int days_in_month(long long y, long long m) { return calendar::days_in_month(y, static_cast<int>(m)); }

// The host's date(*nums) or datetime(*nums) with its argument checks.
IsoDate build(const std::vector<Num>& nums, bool with_time) {
    static const char* const names[] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
    const size_t n = nums.size();
    if (!with_time && n > 3)
        throw TypeError("function takes at most 3 arguments (" + std::to_string(n) + " given)");
    if (with_time && n > 8)
        throw TypeError("function takes at most 8 positional arguments (" + std::to_string(n) + " given)");
    long long v[7] = {0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < (with_time ? 7u : 3u); ++i) {
        if (i >= n) {
            if (i < 3)
                throw TypeError(std::string("function missing required argument '") + names[i] + "' (pos " +
                                std::to_string(i + 1) + ")");
            break;
        }
        if (nums[i].too_large) throw OverflowError("Python int too large to convert to C long");
        if (nums[i].value > INT32_MAX) throw OverflowError("signed integer is greater than maximum");
        if (nums[i].value < INT32_MIN) throw OverflowError("signed integer is less than minimum");
        v[i] = nums[i].value;
    }
    const Date date = calendar::make_date(v[0], v[1], v[2]);
    if (!with_time) return date;
    calendar::check_time(v[3], v[4], v[5], v[6]);
    if (n == 8) throw TypeError("tzinfo argument must be None or of a tzinfo subclass, not type 'int'");
    return DateTime{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                    static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]),
                    static_cast<int>(v[6])};
}

IsoDate parse_iso8601_text(const std::u32string& text) {
    if (text.empty()) return std::monostate{};
    std::vector<Num> nums = read_numbers(text.substr(0, 10), U'-');
    bool with_time = text.size() != 10;
    if (with_time) {
        std::u32string time = text.size() > 11 ? text.substr(11, 8) : std::u32string();
        for (const Num& t : read_numbers(time, U':')) nums.push_back(t);
    }
    try {
        return build(nums, with_time);
    } catch (const ValueError& first) {
        // A day beyond its month's end is lowered to the month's last day.
        // Only the ValueError of this first building is repaired; a month
        // outside 1..12 keeps it.
        long long year = nums[0].value, month = nums[1].value, day = nums[2].value;
        if (year < calendar::min_year || year > calendar::max_year) calendar::check_date(year, 1, 1);
        if (month > 12 || month < -11) throw;
        if (month < 1) month += 12;  // the table is indexed from its end
        int last = days_in_month(year, month);
        if (day <= last) throw;
        nums[2].value = last;
        return build(nums, with_time);
    }
}

}  // namespace

IsoDate parse_iso8601(std::string_view text) { return parse_iso8601_text(decode_utf8(text)); }

IsoDate parse_iso8601_bytes(std::string_view data) {
    host::check_ascii_bytes(data);
    return parse_iso8601_text(decode_utf8(data));
}

// ---------------------------------------------------------------------------
// Block formatting

namespace {

// Character classes of the host's regular expressions on text.
bool re_word(char32_t c) {  // \w
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    UChar32 u = static_cast<UChar32>(c);
    return u_isalpha(u) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool re_digit(char32_t c) {  // \d
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}
bool re_letter(char32_t c) { return re_word(c) && !re_digit(c); }
bool re_word_punct(char32_t c) {
    return re_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}

// The chunks of textwrap's word splitting with break_on_hyphens: runs of
// blanks, words, and the parts of hyphenated words and em-dashes.
std::vector<std::u32string> split_chunks(const std::u32string& t) {
    const size_t n = t.size();
    auto at = [&](size_t i) -> char32_t { return i < n ? t[i] : 0; };
    auto ws = [&](size_t i) { return i < n && (t[i] == U' ' || (t[i] >= U'\t' && t[i] <= U'\r')); };
    // At i: two or more hyphens followed by a word character.
    auto dashes_then_word = [&](size_t i) {
        size_t j = i;
        while (j < n && t[j] == U'-') ++j;
        return j - i >= 2 && j < n && re_word(t[j]);
    };
    std::vector<std::u32string> chunks;
    size_t i = 0;
    while (i < n) {
        size_t end;
        if (ws(i)) {
            end = i;
            while (ws(end)) ++end;
        } else if (i > 0 && re_word_punct(t[i - 1]) && dashes_then_word(i)) {
            end = i;
            while (t[end] == U'-') ++end;
        } else {
            end = n;
            for (size_t j = i + 1; j <= n; ++j) {
                // hyphenated word: "-" after two letters (or letter-letter-),
                // followed by letter, optional "-", letter
                if (at(j) == U'-' &&
                    ((j >= 2 && re_letter(t[j - 2]) && re_letter(t[j - 1])) ||
                     (j >= 3 && re_letter(t[j - 3]) && t[j - 2] == U'-' && re_letter(t[j - 1]))) &&
                    j + 1 < n && re_letter(t[j + 1]) &&
                    (re_letter(at(j + 2)) || (at(j + 2) == U'-' && j + 3 < n && re_letter(t[j + 3])))) {
                    end = j + 1;
                    break;
                }
                if (j == n || ws(j)) {
                    end = j;
                    break;
                }
                if (re_word_punct(t[j - 1]) && dashes_then_word(j)) {
                    end = j;
                    break;
                }
            }
        }
        chunks.push_back(t.substr(i, end - i));
        i = end;
    }
    return chunks;
}

// The host's textwrap.wrap(text, width) with its default settings.
std::vector<std::u32string> wrap(std::u32string text, long long width) {
    if (width <= 0) throw ValueError("invalid width " + std::to_string(width) + " (must be > 0)");
    // expandtabs(8), then every whitespace character becomes a blank.
    std::u32string expanded;
    size_t col = 0;
    for (char32_t c : text) {
        if (c == U'\t') {
            size_t spaces = 8 - col % 8;
            expanded.append(spaces, U' ');
            col += spaces;
            continue;
        }
        expanded.push_back(c);
        col = (c == U'\n' || c == U'\r') ? 0 : col + 1;
    }
    for (char32_t& c : expanded)
        if (c == U'\n' || c == U'\x0b' || c == U'\x0c' || c == U'\r') c = U' ';
    std::vector<std::u32string> chunks = split_chunks(expanded);
    auto all_space = [](const std::u32string& s) {
        for (char32_t c : s)
            if (!py_isspace(c)) return false;
        return true;
    };
    const size_t w = static_cast<size_t>(width);
    std::vector<std::u32string> lines;
    size_t next = 0;  // chunks[next..] are still to place
    while (next < chunks.size()) {
        std::vector<std::u32string> line;
        size_t len = 0;
        if (!lines.empty() && all_space(chunks[next])) ++next;
        while (next < chunks.size() && len + chunks[next].size() <= w) {
            len += chunks[next].size();
            line.push_back(std::move(chunks[next++]));
        }
        if (next < chunks.size() && chunks[next].size() > w) {
            // A chunk too long for any line is broken, after its last hyphen
            // when one fits.
            size_t space_left = w - len;
            std::u32string& chunk = chunks[next];
            size_t end = space_left;
            if (chunk.size() > space_left && space_left > 0) {
                size_t hyphen = chunk.rfind(U'-', space_left - 1);
                if (hyphen != std::u32string::npos && hyphen > 0 &&
                    chunk.find_first_not_of(U'-') < hyphen)
                    end = hyphen + 1;
            }
            line.push_back(chunk.substr(0, end));
            chunk.erase(0, end);
        }
        if (!line.empty() && all_space(line.back())) line.pop_back();
        if (!line.empty()) {
            std::u32string joined;
            for (auto& part : line) joined += part;
            lines.push_back(std::move(joined));
        }
    }
    return lines;
}

}  // namespace

std::string block_format(std::string_view text, long long blocksize, std::string_view separator,
                         long long width, std::string_view fill) {
    if (blocksize == 0) throw CustomError("builtins.ZeroDivisionError", "integer modulo by zero");
    std::u32string s = decode_utf8(upper(text));
    const long long len = static_cast<long long>(s.size());
    long long rest = len % blocksize;
    if (rest != 0 && (rest < 0) != (blocksize < 0)) rest += blocksize;  // the host's modulo
    if (!fill.empty() && rest != 0 && blocksize - rest > 0) {
        std::u32string f = decode_utf8(fill), pad;
        for (long long i = 0; i < blocksize - rest; ++i) pad += f;
        s = pad + s;
    }
    std::u32string sep = decode_utf8(separator), joined;
    if (blocksize > 0) {
        const size_t bs = static_cast<size_t>(blocksize);
        for (size_t i = 0; i < s.size(); i += bs) {
            if (i) joined += sep;
            joined += s.substr(i, bs);
        }
    }
    if (width == 0) return encode_utf8(joined);
    std::string out;
    bool first = true;
    for (auto& line : wrap(std::move(joined), width)) {
        if (!first) out.push_back('\n');
        first = false;
        out += encode_utf8(line);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Files

namespace {

// A host open() mode parsed: the open(2) flags and the stdio mode.
struct OpenMode {
    int flags;
    std::string cmode;
};

OpenMode parse_open_mode(std::string_view mode) {
    bool creating = false, reading = false, writing = false, appending = false, updating = false,
         text = false, binary = false;
    for (size_t i = 0; i < mode.size(); ++i) {
        char c = mode[i];
        bool known = true;
        switch (c) {
            case 'x': creating = true; break;
            case 'r': reading = true; break;
            case 'w': writing = true; break;
            case 'a': appending = true; break;
            case '+': updating = true; break;
            case 't': text = true; break;
            case 'b': binary = true; break;
            default: known = false; break;
        }
        if (!known || mode.find(c, i + 1) != std::string_view::npos)
            throw ValueError("invalid mode: '" + std::string(mode) + "'");
    }
    if (text && binary) throw ValueError("can't have text and binary mode at once");
    int kinds = creating + reading + writing + appending;
    if (kinds > 1) throw ValueError("must have exactly one of create/read/write/append mode");
    if (kinds == 0)
        throw ValueError("Must have exactly one of create/read/write/append mode and at most one plus");
    int flags = O_CLOEXEC;
    // The stream's mode: one letter, then '+' when updating (chosen whole: a string built up
    // from short literals makes GCC 12 warn about overlapping copies that cannot happen).
    const char* cmode = nullptr;
    if (reading) { flags |= O_RDONLY; cmode = updating ? "r+" : "r"; }
    if (writing) { flags |= O_WRONLY | O_CREAT | O_TRUNC; cmode = updating ? "w+" : "w"; }
    if (appending) { flags |= O_WRONLY | O_CREAT | O_APPEND; cmode = updating ? "a+" : "a"; }
    if (creating) { flags |= O_WRONLY | O_CREAT | O_EXCL; cmode = updating ? "w+" : "w"; }
    if (updating) flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
    return {flags, std::string(cmode)};
}

std::FILE* open_file_in(int folder, const std::string& name, int extra, const std::string& path,
                        std::string_view mode) {
    const OpenMode how = parse_open_mode(mode);
    if (path.find('\0') != std::string::npos || name.find('\0') != std::string::npos)
        throw ValueError("embedded null byte");
    const std::string cmode = how.cmode;
    const int flags = how.flags | extra;
    int fd;
    do fd = ::openat(folder, name.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ErrnoError(errno, path);
    UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) throw ErrnoError(EISDIR, path);
    std::FILE* f = ::fdopen(fd, cmode.c_str());
    if (f == nullptr) throw ErrnoError(errno, path);
    opened.release();  // now the stream's
    return f;
}

}  // namespace

std::FILE* open_file(const std::string& path, std::string_view mode) {
    return open_file_in(AT_FDCWD, path, 0, path, mode);
}

std::FILE* open_file(const std::string& path, std::string_view mode, int folder, const std::string& name) {
    return open_file_in(folder, name, O_NOFOLLOW, path, mode);
}

}  // namespace zelvo

