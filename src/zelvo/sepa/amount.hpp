// Amount: the parts of the money type that need no host object. The value
// itself is the host's decimal number and every operation on it goes through
// the host's number protocol (binding side); here are the currency code
// rule, the two-place text of the constructor, the euro reference-rate feed
// and the rule that decides when held rates are refreshed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/core.hpp"

namespace zelvo::sepa {

// The currency code of an Amount: exactly three letters of any script
// (Unicode categories Lu, Ll, Lt, Lm, Lo). Returns the code upper-cased by
// the full case mapping ("ß" gives "SS"); ValueError "invalid currency '%s'"
// with the code as given otherwise.
std::string check_currency(std::string_view code);

// "%.2f" of a double as the host writes it: correctly rounded, ties to even
// on the exact binary value; "inf", "-inf" and "nan" (never "-nan").
std::string format_2f(double value);

// ---------------------------------------------------------------------------
// Euro reference rates

// Where the rates are published (plain HTTP; the publisher redirects to HTTPS).
inline constexpr std::string_view default_rate_url =
    "http://www.ecb.europa.eu/stats/eurofxref/eurofxref-daily.xml";
// Seconds a whole fetch may take, and the largest body read.
inline constexpr double default_rate_timeout = 30.0;
inline constexpr std::size_t max_rate_feed_size = 16u << 20;
// The longest rate text taken (in characters), and the rates taken: 1e-9 to
// 1e9, both included.
inline constexpr std::size_t max_rate_length = 20;

// The feed, read and checked as a whole before anything is taken over.
struct RateFeed {
    Date effective_date;
    // Currency code (three upper-case ASCII letters) to the rate as the feed
    // writes it (a finite decimal number above zero, surrounding blanks
    // removed), in document order. A code listed twice keeps its last rate.
    std::vector<std::pair<std::string, std::string>> rates;
};

// Parses the feed document. Errors, none of which leaves anything half read:
// SyntaxError for a document that is not XML; RuntimeError "invalid server
// respone" without a dated Cube element or without any rate in it; for its "time" attribute the
// host's strptime errors (TypeError when absent, ValueError "time data '...'
// does not match format '%Y-%m-%d'", "unconverted data remains: ...", "day is
// out of range for month"); ValueError "invalid currency '%s' in exchange
// rates" for a code that is not three upper-case letters; for a rate, the
// decimal conversion's TypeError (absent) or InvalidOperation (not a decimal
// number), and ValueError "invalid exchange rate '%s' for currency '%s'" for
// a text of more than max_rate_length characters, zero, a negative rate, NaN,
// an infinity or a rate outside 1e-9 to 1e9.
RateFeed parse_rate_feed(std::string_view document);

// A date as strptime(text, "%Y-%m-%d").date() reads it (errors as above).
Date parse_feed_date(std::string_view text);

// Whether the text is a finite decimal number above zero as the host's
// decimal type reads it (blanks at both ends, a sign, digits with single
// underscores between them, a point, an exponent). InvalidOperation
// "[<class 'decimal.ConversionSyntax'>]" when it is no decimal number at all.
bool is_positive_finite_decimal(std::string_view text);

// Whether a positive finite decimal (as is_positive_finite_decimal accepts
// it) lies between 1e-9 and 1e9, both included, compared exactly.
bool rate_in_range(std::string_view text);

// The refresh rule of held rates. Rates are fetched when none are held, when
// their date or the time of the last fetch is unknown (a host edited the
// class state), or when all of: their date is before the date of `now`, `now`
// is Monday to Friday, its hour is 14 or later, and more than 600 seconds have
// passed since `last_update` (seconds since the epoch, like `epoch_now`).
bool rates_due(bool rates_held, const std::optional<Date>& effective_date,
               const std::optional<double>& last_update, const DateTime& now, double epoch_now);

}  // namespace zelvo::sepa
