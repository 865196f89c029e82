#include "zelvo/helpers.hpp"
#include "zelvo/calendar.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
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
    // takes time quadratic in the count) and before what follows them is
    // looked at.
    if (d.values.empty() || last_underscore) return fail();
    if ((base & (base - 1)) != 0) host::check_int_digits(d.values.size());
    while (i < n && space(ascii[i])) ++i;
    if (i != n) return fail();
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

ErrnoError::ErrnoError(int error_number, std::string filename)
    : OSError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) +
              (filename.empty() ? std::string() : ": " + host::repr(filename))),
      errno_(error_number),
      filename_(std::move(filename)) {}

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
// Lock file

std::string absolute_path(std::string_view path) {
    std::string joined;
    if (!path.empty() && path[0] == '/') {
        joined.assign(path);
    } else {
        std::vector<char> buf(4096);
        while (::getcwd(buf.data(), buf.size()) == nullptr) {
            if (errno != ERANGE) throw ErrnoError(errno, "");
            buf.resize(buf.size() * 2);
        }
        joined = buf.data();
        if (joined.empty() || joined.back() != '/') joined.push_back('/');
        joined += path;
    }
    // The host's posixpath.normpath.
    int initial = 0;
    if (!joined.empty() && joined[0] == '/')
        initial = (joined.size() > 1 && joined[1] == '/' && (joined.size() == 2 || joined[2] != '/')) ? 2 : 1;
    std::vector<std::string_view> comps;
    std::string_view rest = joined;
    while (true) {
        size_t pos = rest.find('/');
        std::string_view comp = rest.substr(0, pos);
        if (comp.empty() || comp == ".") {
        } else if (comp != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
            comps.push_back(comp);
        } else if (!comps.empty()) {
            comps.pop_back();
        }
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
    }
    std::string out(static_cast<size_t>(initial), '/');
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i) out.push_back('/');
        out += comps[i];
    }
    return out.empty() ? "." : out;
}

std::FILE* open_file(const std::string& path, std::string_view mode) {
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
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    int flags = O_CLOEXEC;
    std::string cmode;
    if (reading) { flags |= O_RDONLY; cmode = "r"; }
    if (writing) { flags |= O_WRONLY | O_CREAT | O_TRUNC; cmode = "w"; }
    if (appending) { flags |= O_WRONLY | O_CREAT | O_APPEND; cmode = "a"; }
    if (creating) { flags |= O_WRONLY | O_CREAT | O_EXCL; cmode = "w"; }
    if (updating) {
        flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        cmode += "+";
    }
    int fd;
    do fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ErrnoError(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw ErrnoError(EISDIR, path);
    }
    std::FILE* f = ::fdopen(fd, cmode.c_str());
    if (f == nullptr) {
        int e = errno;
        ::close(fd);
        throw ErrnoError(e, path);
    }
    return f;
}

namespace {

bool is_regular_file(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Holder of a lock directory: "<pid>\n<host name>\n" in the file "holder".

struct Holder {
    long long pid = 0;
    std::string host;
    friend bool operator==(const Holder&, const Holder&) = default;
};

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// The holder in the text of a record, or nothing when it is not exactly in
// the form written below (another program's lock, a torn write).
std::optional<Holder> parse_holder(int fd) {
    char buf[512];
    ssize_t n;
    do n = ::pread(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
    std::string_view text(buf, static_cast<size_t>(n));
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos || nl == 0 || nl > 18 || text.back() != '\n') return std::nullopt;
    Holder h;
    for (char c : text.substr(0, nl)) {
        if (c < '0' || c > '9') return std::nullopt;
        h.pid = h.pid * 10 + (c - '0');
    }
    h.host.assign(text.substr(nl + 1, text.size() - nl - 2));
    if (h.pid <= 0 || h.host.empty() || h.host.find('\n') != std::string::npos) return std::nullopt;
    return h;
}

// Records this process as the holder. Written beside and renamed into place,
// so a reader sees the whole record or none; the record is flocked before it
// appears, and the open file holding that lock goes to `*slot` (through
// set_held, closing what it held; -1 when writing failed: the lock is then
// without holder information, valid but never taken over).
void write_holder(const std::string& dir, int* slot) {
    const std::string text = std::to_string(::getpid()) + "\n" + host_name() + "\n";
    const std::string tmp = dir + "/" + LockFile::holder_name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    set_held(slot, fd);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (ok && file_faults::at("lock-recorded") != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), (dir + "/" + LockFile::holder_name).c_str()) != 0) {
        ::unlink(tmp.c_str());
        set_held(slot, -1);
    }
}

// Whether a process of this host exists; a zombie counts as ended, as it can
// never release anything again.
bool process_exists(long long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// What a waiter finds in one record file of a lock directory.
enum class Record {
    missing,  // no such file
    blank,    // a regular file without a whole record (being written, or its writer was killed)
    ended,    // a record of this host whose holder has ended
    kept,     // anything else: a live holder, another host, not a regular file
};

// Reads the record `name` in the lock folder open at `dfd` without blocking
// and without following links; only a regular file counts (anything else
// planted there holds the lock as a record of another program does). Its
// holder has ended when the record can be flocked; where flock is refused,
// when its process no longer exists.
Record read_record(int dfd, const char* name, Holder& holder) {
    int fd = ::openat(dfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Record::missing : Record::kept;
    struct stat st{};
    Record out = Record::kept;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::optional<Holder> h = parse_holder(fd);
        if (!h) {
            out = Record::blank;
        } else if (h->host == host_name()) {
            int r;
            while ((r = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
            }
            if (r == 0 || (errno != EWOULDBLOCK && !process_exists(h->pid))) {
                out = Record::ended;
                holder = *h;
            }
        }
    }
    ::close(fd);  // drops the probe's lock
    return out;
}

// A lock directory that was made in place (where renames that never replace
// are missing) carries the sticky bit from its mkdir on: it is this
// library's, not another program's empty lock. Its maker holds a shared
// flock on the folder from before the mkdir until the record has its final
// name, so a half-made lock whose folder can be flocked exclusively has no
// live maker.
constexpr mode_t made_in_place = S_ISVTX;

// Clears the mark of a lock made in place that stays without a record while
// its holder lives: such a lock is never broken.
void unmark(const std::string& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & made_in_place))
        ::chmod(dir.c_str(), st.st_mode & 0777);
}

// A lock that may be taken over: the holder recorded in the lock directory
// `dir` ran on this host and has ended (pid 0: the lock was made in place
// and has no whole record, which counts only under the folder's exclusive
// flock, see take_over_stale).
struct Stale {
    Holder holder;
    bool half_made = false;
};

// The holder of the lock directory `dir`, when it may be taken over. The
// record is "holder"; while it is missing, the record being written
// ("holder.tmp", flocked before it is written) stands for it.
std::optional<Stale> stale_lock(const std::string& dir) {
    // A lock that is a link is not this library's: it is never followed.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return std::nullopt;
    file_faults::at("lock-probe");
    Stale out;
    Record r = read_record(dfd, LockFile::holder_name, out.holder);
    // A "holder" without a whole record is another program's.
    if (r == Record::missing) {
        r = read_record(dfd, (std::string(LockFile::holder_name) + ".tmp").c_str(), out.holder);
        if (r == Record::missing || r == Record::blank) {
            struct stat st{};
            out.half_made = ::fstat(dfd, &st) == 0 && (st.st_mode & made_in_place) != 0;
            out.holder = Holder{};
            r = out.half_made ? Record::ended : Record::kept;
        }
    }
    // What was read is the folder opened, which the lock's name may no
    // longer lead to: its holder may have released it meanwhile (moved away,
    // its record removed: an empty marked folder) and another locker made a
    // lock of his own under the name. Only the folder still standing under
    // the name counts; held open, its inode number is not given to another.
    if (r == Record::ended) {
        struct stat opened{}, named{};
        if (::fstat(dfd, &opened) != 0 || ::lstat(dir.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
            opened.st_ino != named.st_ino)
            r = Record::kept;
    }
    ::close(dfd);
    if (r != Record::ended) return std::nullopt;
    return out;
}

// Removes the record (with `half_made`, also one being written) from the
// lock folder that was moved to `dir`, then the folder itself; a link moved
// there is never followed (nor removed). Returns rmdir's errno (0 when
// removed; ENOTDIR for a link).
int remove_lock_folder(const std::string& dir, bool half_made) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return errno == ENOENT ? ENOENT : ENOTDIR;
    ::unlinkat(dfd, LockFile::holder_name, 0);
    if (half_made) ::unlinkat(dfd, (std::string(LockFile::holder_name) + ".tmp").c_str(), 0);
    ::close(dfd);
    return ::rmdir(dir.c_str()) == 0 ? 0 : errno;
}

std::string parent_dir(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

const log::Logger& package_logger() {
    static const log::Logger logger("zelvo");
    return logger;
}

}  // namespace

LockFile::LockFile(std::string path, std::string mode, double timeout)
    : path_(std::move(path)), mode_(std::move(mode)), timeout_(timeout) {
    if (!is_regular_file(path_)) throw ValueError("file does not exist");
    // Named after the file itself, whatever name reached it: every link
    // followed, ".." taken after the link before it. A file removed since
    // the test above no longer exists either.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr), &std::free);
    if (real == nullptr) throw ValueError("file does not exist");
    lock_dir_ = std::string(real.get()) + ".lock";
    close_in_children(&record_fd_);
}

LockFile::~LockFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    bool held;
    {
        std::lock_guard<std::mutex> guard(state_);
        held = count_ > 0;
        count_ = 0;
    }
    if (held) {
        try {
            release_directory();
        } catch (...) {
        }
    }
    // Also the record of a lock that could not be removed.
    set_held(&record_fd_, -1);
    stop_closing_in_children(&record_fd_);
}

bool LockFile::locked() const {
    std::lock_guard<std::mutex> guard(state_);
    return count_ > 0;
}

std::size_t LockFile::hold_count() const {
    std::lock_guard<std::mutex> guard(state_);
    return count_;
}

// Takes over the lock when its recorded holder ran on this host and has
// ended. Takeovers of the locks in one folder are serialised by an advisory
// lock on the folder, which the system drops when its process dies; under
// it the holder is read again, so of several waiters only the first renames
// the stale directory away, and none ever moves a lock that a live process
// has taken since. The same exclusive flock waits for no one: a locker
// half-way through making a lock in place holds it shared, so a lock made
// in place without a whole record is stale only when that flock is had.
bool LockFile::take_over_stale() {
    if (!stale_lock(lock_dir_)) return false;
    int guard = ::open(parent_dir(lock_dir_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (guard < 0) return false;
    if (::flock(guard, LOCK_EX | LOCK_NB) != 0) {
        ::close(guard);
        return false;
    }
    std::optional<Stale> stale = stale_lock(lock_dir_);
    // Moved away under a leftover's name: should this process die before the
    // folder is gone, the next locker removes it.
    const std::string away = temp_name(lock_dir_);
    const bool moved = stale && ::rename(lock_dir_.c_str(), away.c_str()) == 0;
    ::close(guard);  // releases the folder lock
    if (!moved) return false;
    remove_lock_folder(away, true);
    if (stale->half_made)
        package_logger().warning("removed stale lock %s, which a process that no longer exists made without "
                                 "recording itself",
                                 lock_dir_);
    else
        package_logger().warning("removed stale lock %s of process %s on %s, which no longer exists", lock_dir_,
                                 stale->holder.pid, stale->holder.host);
    return true;
}

void LockFile::lock(const std::function<void()>& between_attempts) {
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(state_);
        if (count_ > 0 && owner_ == me) {
            ++count_;
            return;
        }
    }
    // The deadline is taken once on a monotonic clock, so a change of the
    // wall-clock time neither shortens nor prolongs the wait. A NaN timeout
    // counts as 0 rather than waiting for ever.
    const double start = monotonic_seconds();
    const double timeout = timeout_;
    const double deadline = std::isnan(timeout) ? start : start + timeout;
    // What killed lockers left: private folders never renamed into place.
    remove_leftovers(lock_dir_);
    // The lock appears with its holder record in it, or not at all: it is
    // built as a private folder beside it and renamed to the lock's name by a
    // rename that never replaces. Where that rename is missing, the folder
    // is made in place and the record written into it.
    const std::string record = std::to_string(::getpid()) + "\n" + host_name() + "\n";
    std::string built;
    // The record of the private folder, flocked from the start.
    ForkClosedFd building;
    int& held = building.fd;
    auto drop = [&]() noexcept {
        if (!built.empty()) remove_private_dir(built);
        built.clear();
        set_held(&held, -1);
    };
    for (;;) {
        int e = 0;
        if (!mkdir_only_) {
            if (built.empty()) {
                built = make_private_dir(lock_dir_, record, held);
                if (int f = file_faults::at("lock-built")) {
                    drop();
                    throw ErrnoError(f, lock_dir_);
                }
            }
            e = file_faults::at("lock-rename");
            if (e == 0) e = rename_noreplace(built, lock_dir_);
            if (e == 0) {
                built.clear();
                move_held(&record_fd_, &held);  // flocked since the record was made
                break;
            }
            // EPERM too: a system call filter that does not know the call.
            if (e == EINVAL || e == ENOSYS || e == EPERM) {
                drop();
                mkdir_only_ = true;
                continue;
            }
            if (e == ENOTEMPTY) e = EEXIST;
        } else {
            // Made in place: marked, and made under a shared flock on the
            // folder that lasts until the record has its final name (see
            // take_over_stale). Where the folder cannot be flocked the lock
            // is made unmarked: a maker killed before its record then leaves
            // a lock that is never broken. So it is where the folder is
            // flocked exclusively: by a takeover (for a moment; it moves only
            // a lock that exists, so none made meanwhile) or by anyone else
            // who may read the folder, for as long as he likes, who must not
            // keep every locker out.
            ForkClosedFd folder(::open(parent_dir(lock_dir_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            int f = -1;
            if (folder.fd >= 0)
                while ((f = ::flock(folder.fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
                }
            if (::mkdir(lock_dir_.c_str(), f == 0 ? (0777 | made_in_place) : 0777) == 0) {
                if (int fault = file_faults::at("lock-made")) {
                    ::rmdir(lock_dir_.c_str());
                    throw ErrnoError(fault, lock_dir_);
                }
                write_holder(lock_dir_, &record_fd_);
                if (record_fd_ < 0) unmark(lock_dir_);  // valid all the same, never taken over
                break;
            } else {
                e = errno;
            }
        }
        if (e == EINTR) continue;
        if (e != EEXIST) {
            drop();
            throw ErrnoError(e, lock_dir_);
        }
        if (take_over_stale()) continue;
        if (monotonic_seconds() > deadline) {
            drop();
            throw RuntimeError("could not acquire lock");
        }
        if (between_attempts) {
            try {
                between_attempts();
            } catch (...) {
                drop();
                throw;
            }
        }
        std::this_thread::sleep_for(poll_interval);
    }
    std::lock_guard<std::mutex> guard(state_);
    owner_ = me;
    count_ = 1;
}

void LockFile::unlock() {
    {
        std::lock_guard<std::mutex> guard(state_);
        if (count_ == 0 || --count_ > 0) return;
        owner_ = std::thread::id();
    }
    release_directory();
}

// The lock is moved away first, so it is either whole or free: a holder
// killed while releasing leaves a private folder for the next locker to
// remove, never a lock without its record. A folder into which someone put
// something else is moved back and its removal error raised.
void LockFile::release_directory() {
    // The record's flock ends with the lock (after its record is removed), so
    // a waiter never sees a free record in a lock that still stands. It is
    // taken from this object before the lock is moved away: another thread
    // of this object may take the lock, with a record of its own, as soon
    // as the lock is gone.
    ForkClosedFd record;
    move_held(&record.fd, &record_fd_);
    struct stat st {};
    if (::lstat(lock_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const std::string away = temp_name(lock_dir_);
    if (::rename(lock_dir_.c_str(), away.c_str()) != 0) {
        const int e = errno;
        if (e == ENOENT) return;
        throw ErrnoError(e, lock_dir_);
    }
    if (const int e = remove_lock_folder(away, false)) {
        // Gone: the next locker took the moved folder for a leftover. A link
        // put in the lock's place: the lock is gone all the same.
        if (e == ENOENT || e == ENOTDIR) return;
        // It goes back with a record, or no one could ever take it over; the
        // record stays held by this object (until it is destroyed or locks
        // again), as the lock was before, unless the lock was taken meanwhile.
        write_holder(away, &record.fd);
        if (record.fd < 0) unmark(away);
        int back = rename_noreplace(away, lock_dir_);
        if ((back == EINVAL || back == ENOSYS) && ::lstat(lock_dir_.c_str(), &st) != 0)
            back = ::rename(away.c_str(), lock_dir_.c_str()) == 0 ? 0 : errno;
        if (back == 0) move_held(&record_fd_, &record.fd);
        throw ErrnoError(e, lock_dir_);
    }
}

std::FILE* LockFile::enter() {
    lock();
    if (mode_.empty()) return nullptr;
    // Entered again by the holding thread: the file already open.
    if (file_ != nullptr) return file_;
    try {
        file_ = open_file(path_, mode_);
        file_level_ = hold_count();
    } catch (...) {
        // Opening failed: release this level before the error propagates.
        try {
            unlock();
        } catch (...) {
        }
        throw;
    }
    return file_;
}

void LockFile::exit() {
    std::exception_ptr error;
    if (file_ != nullptr && hold_count() <= file_level_) {
        std::FILE* f = file_;
        file_ = nullptr;
        file_level_ = 0;
        if (std::fclose(f) != 0) error = std::make_exception_ptr(ErrnoError(errno, ""));
    }
    try {
        unlock();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

LockFile::Scope::~Scope() {
    if (lock_ == nullptr) return;
    try {
        lock_->exit();
    } catch (...) {
    }
}

void LockFile::Scope::close() {
    LockFile* l = lock_;
    lock_ = nullptr;
    file_ = nullptr;
    if (l != nullptr) l->exit();
}

}  // namespace zelvo

