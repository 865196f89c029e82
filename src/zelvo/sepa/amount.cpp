/*
 * Checks currency codes, writes doubles with two places, reads an exchange-rate document and
 * decides when held rates are due for a refresh. parse_rate_feed ties most of it together: it
 * takes the date through parse_feed_date, then puts each rate through a length limit,
 * is_positive_finite_decimal and rate_in_range. That order matters, because the range check relies
 * on syntax the one before it has accepted. Rates stay text throughout, so no digits are lost to
 * binary floating point. The functions share no state and report bad input by exception, so a
 * caller gets a whole feed or none.
 */
#include "zelvo/sepa/amount.hpp"

#include <charconv>

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>

#include "zelvo/calendar.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/text.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::sepa {

namespace {

// Combining marks are not letters here: an "e" followed by a separate U+0301 accent is two code
// points, and the second one fails.
bool is_letter(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's storage, so it must not outlive that text. Only ASCII
// blanks go; a no-break space stays and fails the later syntax checks.
std::string_view strip(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string check_currency(std::string_view code) {
    std::u32string cps = text::decode_utf8(code);
    bool ok = cps.size() == 3 && text::char_count(code) == 3;
    for (char32_t c : cps) ok = ok && is_letter(c);
    if (!ok) throw ValueError("invalid currency '" + std::string(code) + "'");
    // The count of three was taken before upper-casing, so the returned code can be longer than
    // three characters.
    return text::upper(code);
}

std::string format_2f(double value) {
    // Tested before any formatting, so the sign bit of a NaN never reaches the output.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // As "%.2f" writes it (exact value, ties to even), without printf.
    char buf[400];
    // The largest double has 309 digits before the point; with a sign, the point and two places
    // that makes 313 characters, which fits the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    if (r.ec != std::errc()) {
        int n = std::snprintf(buf, sizeof buf, "%.2f", value);
        return std::string(buf, static_cast<std::size_t>(n));
    }
    return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------------------

Date parse_feed_date(std::string_view text) {
    // The pattern strptime builds for "%Y-%m-%d": four digits, a dash, a month
    // (1[0-2]|0[1-9]|[1-9]), a dash, a day (3[01]|[12]\d|0[1-9]|[1-9]| [1-9]),
    // each alternative tried in this order.
    auto no_match = [&] {
        return ValueError("time data " + host::repr(text) + " does not match format '%Y-%m-%d'");
    };
    std::size_t i = 0;
    // Reads past the end give '\0', which matches no digit, dash or blank, so the tests below can
    // look ahead without checking the length.
    auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    for (; i < 4; ++i)
        if (!digit(at(i))) throw no_match();
    int year = std::stoi(std::string(text.substr(0, 4)));
    if (at(i++) != '-') throw no_match();
    int month;
    // The dash is part of each month test because the pattern must be able to fall back: in
    // "2024-1-05" the "1" is not followed by 0 to 2, so the one-digit branch takes it.
    // "2024-13-05" fits no branch.
    if (at(i) == '1' && at(i + 1) >= '0' && at(i + 1) <= '2' && at(i + 2) == '-') {
        month = 10 + (at(i + 1) - '0');
        i += 2;
    } else if (at(i) == '0' && at(i + 1) >= '1' && at(i + 1) <= '9' && at(i + 2) == '-') {
        month = at(i + 1) - '0';
        i += 2;
    } else if (at(i) >= '1' && at(i) <= '9' && at(i + 1) == '-') {
        month = at(i) - '0';
        i += 1;
    } else {
        throw no_match();
    }
    ++i;  // the dash
    int day;
    // Nothing has to follow the day, so a shorter alternative may match and leave a rest. In
    // "2024-01-32" the "32" is no two-digit day, so day 3 is taken and the "2" is reported below
    // as unconverted data.
    char a = at(i), b = at(i + 1);
    if (a == '3' && (b == '0' || b == '1')) {
        day = 30 + (b - '0');
        i += 2;
    } else if ((a == '1' || a == '2') && digit(b)) {
        day = (a - '0') * 10 + (b - '0');
        i += 2;
    } else if (a == '0' && b >= '1' && b <= '9') {
        day = b - '0';
        i += 2;
    } else if (a >= '1' && a <= '9') {
        day = a - '0';
        i += 1;
    } else if (a == ' ' && b >= '1' && b <= '9') {
        day = b - '0';
        i += 2;
    } else {
        throw no_match();
    }
    if (i < text.size()) throw ValueError("unconverted data remains: " + std::string(text.substr(i)));
    // The pattern lets day 31 through for any month; the length of the month plays no part until
    // here.
    return calendar::make_date(year, month, day);
}

bool is_positive_finite_decimal(std::string_view text) {
    auto syntax = [] { return InvalidOperation("[<class 'decimal.ConversionSyntax'>]"); };
    std::string_view s = strip(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Infinity and NaN are decimal numbers, but no rate.
    std::string lower;
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "inf" || lower == "infinity") return false;
    std::string_view l(lower);
    if (l.starts_with("nan") || l.starts_with("snan")) {
        // Digits may follow the NaN name: "nan12" is a number and gives false, while "nanx" is a
        // syntax error.
        std::string_view payload = l.substr(l.starts_with("nan") ? 3 : 4);
        for (char c : payload)
            if (!digit(c)) throw syntax();
        return false;
    }
    // Digits with single underscores between them.
    bool nonzero = false;
    // Advances i over one run of digits and sets any if there was at least one. An underscore
    // passes only between two digits, so "1_000" is read whole, but "1__0" stops at the first
    // underscore and fails the final length check.
    auto digits = [&](std::size_t& i, bool& any) {
        any = false;
        while (i < s.size()) {
            if (digit(s[i])) {
                nonzero = nonzero || s[i] != '0';
                any = true;
                ++i;
            } else if (s[i] == '_' && any && i + 1 < s.size() && digit(s[i + 1])) {
                ++i;
            } else {
                break;
            }
        }
    };
    std::size_t i = 0;
    bool int_part = false, frac_part = false;
    digits(i, int_part);
    if (i < s.size() && s[i] == '.') {
        ++i;
        digits(i, frac_part);
    }
    // One side of the point is enough: "5." and ".5" pass, "." does not.
    if (!int_part && !frac_part) throw syntax();
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // The digits lambda also sets nonzero, and exponent digits must not count: without the
        // restore, "0e5" would pass as above zero.
        bool saved = nonzero, exp_digits = false;
        digits(i, exp_digits);
        nonzero = saved;
        if (!exp_digits) throw syntax();
    }
    if (i != s.size()) throw syntax();
    // Reached only by well-formed numbers, so zero and negative values give false rather than an
    // exception.
    return nonzero && !negative;
}

bool rate_in_range(std::string_view text) {
    // A positive finite decimal (checked before): digits, a point, underscores
    // between digits and an exponent. Its value is D * 10^k with D the digits
    // without leading zeros; it lies in [10^m, 10^(m+1)) with m = len(D) + k - 1.
    std::string_view s = strip(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::string digits;
    long long exponent = 0, places = 0;
    bool after_point = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') after_point = true;
        else if (digit(s[i])) {
            if (after_point) ++places;
            // Leading zeros are dropped, but those after the point have already been counted in
            // places: "0.0012" gives digits "12" and places 4.
            if (!digits.empty() || s[i] != '0') digits.push_back(s[i]);
        }
    }
    if (i < s.size()) {
        std::string e;
        for (char c : s.substr(i + 1))
            if (c != '_') e.push_back(c);
        // std::from_chars accepts a minus sign but no plus sign.
        if (!e.empty() && e.front() == '+') e.erase(0, 1);
        auto r = std::from_chars(e.data(), e.data() + e.size(), exponent);
        if (r.ec != std::errc()) return false;  // beyond any range
    }
    if (digits.empty()) return false;
    // For "0.0012" this is 2 + 0 - 4 - 1 = -3, and the value is 1.2 * 10^-3.
    const long long m = static_cast<long long>(digits.size()) + exponent - places - 1;
    if (m < -9 || m > 9) return false;
    return m < 9 || digits.find_first_not_of('0', 1) == std::string::npos;
}

RateFeed parse_rate_feed(std::string_view document) {
    xml::Element root = xml::XML(document);
    std::optional<xml::Element> dated = root.find("Cube/Cube");
    if (!dated) throw RuntimeError("invalid server respone");
    std::optional<std::string> time = dated->get("time");
    if (!time) throw TypeError("strptime() argument 1 must be str, not None");
    RateFeed feed;
    feed.effective_date = parse_feed_date(*time);
    // Holds indexes rather than pointers, since feed.rates may move its elements as it grows.
    std::unordered_map<std::string, std::size_t> place;  // currency: its place in feed.rates
    for (const xml::Element& cube : dated->findall("Cube")) {
        std::optional<std::string> code = cube.get("currency");
        std::optional<std::string> rate = cube.get("rate");
        // The size is in bytes, which is enough because only A to Z pass the loop below.
        bool code_ok = code && code->size() == 3;
        if (code_ok)
            for (char c : *code) code_ok = code_ok && c >= 'A' && c <= 'Z';
        if (!code_ok)
            throw ValueError("invalid currency " + (code ? host::repr(*code) : std::string("None")) +
                             " in exchange rates");
        if (!rate) throw TypeError("conversion from NoneType to Decimal is not supported");
        // The length includes surrounding blanks. Text that is no number leaves here as the
        // InvalidOperation of is_positive_finite_decimal, not as this ValueError.
        if (text::char_count(*rate) > max_rate_length || !is_positive_finite_decimal(*rate) || !rate_in_range(*rate))
            throw ValueError("invalid exchange rate " + host::repr(*rate) + " for currency '" + *code + "'");
        std::string value(strip(*rate));
        // A repeated currency takes its later rate, in its first place.
        auto [at, added] = place.try_emplace(*code, feed.rates.size());
        if (added) feed.rates.emplace_back(*code, std::move(value));
        else feed.rates[at->second].second = std::move(value);
    }
    // A day without rates is no answer: the held rates stay.
    if (feed.rates.empty()) throw RuntimeError("invalid server respone");
    return feed;
}

bool rates_due(bool rates_held, const std::optional<Date>& effective_date,
               const std::optional<double>& last_update, const DateTime& now, double epoch_now) {
    // Must come first, as the lines below dereference both optionals.
    if (!rates_held || !effective_date || !last_update) return true;
    Date today{now.year, now.month, now.day};
    if (!(*effective_date < today)) return false;
    if (calendar::weekday(today) >= 5) return false;
    // 13:59 is still too early, 14:00 is not. Rates dated Friday therefore stay in use until
    // Monday at 14:00.
    if (now.hour <= 13) return false;
    // While a feed keeps an older date, the tests above go on passing; this wait is what spaces
    // out the fetches. Exactly 600 seconds is not yet enough, nor is a clock set back before
    // last_update.
    return epoch_now - *last_update > 600.0;
}

}  // namespace zelvo::sepa
