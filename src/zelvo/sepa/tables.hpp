// zelvo.sepa foundations: the fixed contents of the code tables, the SEPA
// character set with encode_sepa, the name-based identifiers of uid, the
// creditor identifier and reference checks, bank holidays and due dates.
//
// The code tables below are only the contents the module starts from. The
// host may edit or rebind the module attributes built from them, so every
// check against a table reads the module attribute at call time (binding
// side); nothing here is consulted for such checks.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/calendar.hpp"
#include "zelvo/core.hpp"
#include "zelvo/text.hpp"

namespace zelvo::sepa {

// ---------------------------------------------------------------------------
// Code tables

struct CodeText {
    const char* code;
    const char* text;
};

std::span<const CodeText> return_codes();            // RETURN_CODES, 65 entries
std::span<const CodeText> category_purpose_codes();  // CATEGORY_PURPOSE_CODES, 27 entries
std::span<const CodeText> external_purpose_codes();  // EXTERNAL_PURPOSE_CODES, 159 entries

struct MandateTemplate {
    std::string scheme;    // "CORE" or "B2B"
    std::string language;  // "de", "en", "es", "fr", "it", "nl"
    std::string text;      // UTF-8, with the 16 placeholders in braces
};

// The twelve mandate texts: "CORE" first, then "B2B", each in the language
// order de, en, es, fr, it, nl.
const std::vector<MandateTemplate>& mandate_templates();

struct LanguageAlias {
    const char* alias;
    const char* source;
};

// Country codes that share the text of a language, in the order they are added.
std::span<const LanguageAlias> language_aliases();

// ---------------------------------------------------------------------------
// SEPA text and identifiers

// The 73 characters a SEPA text may hold.
inline constexpr std::string_view SEPA_CHARS =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz':?,-(+.)/ ";

using text::decode_utf8;
using text::encode_utf8;
using text::char_count;
using text::is_space;
using text::upper;

// Reduces a text to the SEPA character set: strip, transliterate umlauts,
// sharp s and line feeds (a CR LF as one), apostrophes and quotes as "'",
// dashes and hyphens as "-", other white space as a blank, letters of other
// scripts to Latin, NFKD (which takes the accents off), every other letter
// outside SEPA_CHARS by its Latin spelling, drop whatever is still outside
// SEPA_CHARS, strip.
std::string encode_sepa(std::string_view text);

// A text as a printed form shows it in its standard fonts (Windows-1252):
// white space as a blank and other controls left out, the characters those
// fonts have as they are (after composing a letter typed with separate
// accents), and each run of the others as encode_sepa spells it
// ("\u0141ukasz \u017b\u00f3\u0142kiewski" as "Lukasz Z\u00f3lkiewski").
std::string form_text(std::string_view text);

// Version 5 UUID (SHA-1) of the joined `parts`, white space removed and
// upper-cased, under `namespace_bytes`: 32 upper-case hexadecimal digits.
std::string uid(const std::array<unsigned char, 16>& namespace_bytes,
                std::span<const std::string> parts);
std::string uid(const std::array<unsigned char, 16>& namespace_bytes,
                std::initializer_list<std::string_view> parts);
// One part as uid counts it: white space removed, upper-cased.
std::string uid_text(std::string_view part);
// The name-based identifier of `name` taken as it is (no white space
// removed, no letter case changed): what uid makes of a name reduced before.
std::string uid_exact(const std::array<unsigned char, 16>& namespace_bytes, std::string_view name);

// SEPA creditor identifier check; an empty `country` counts as none.
// Raises ValueError when the checked part holds no digit and no letter.
bool check_creditor_id(std::string_view cid, std::optional<std::string_view> country = std::nullopt);

// ISO 11649 structured creditor reference ("RF...") check.
bool check_creditor_reference(std::string_view cref);

// ---------------------------------------------------------------------------
// Bank holidays and due dates

// Easter Sunday of a Gregorian year (1..9999; ValueError outside).
Date easter_sunday(int year);

// The 19 bank holidays of `year`, sorted (a date may appear twice). Computed
// once per year and kept for the life of the process; the reference stays
// valid. ValueError "year %d is out of range" outside 1..9999.
const std::vector<Date>& bank_holidays(int year);

// Number of years held by the holiday cache.
size_t bank_holiday_cache_size();

// The (lead_days + 1)-th business day counted from the date of `now`
// inclusive; a cut-off hour (multiples of 24 count as extra days) reached by
// `now` counts one day more. nullopt when the count never reaches zero
// (negative or fractional counts). OverflowError "date value out of range"
// when the count runs past 9999-12-31.
std::optional<Date> get_due_date(double lead_days, std::optional<double> cutoff, const DateTime& now);

// The same on the current local time (see set_clock).
std::optional<Date> get_due_date(double lead_days, std::optional<double> cutoff = std::nullopt);

// The clock get_due_date reads is the library's one clock (calendar.hpp):
// local time by default; tests install a fixed clock, an empty function
// restores the local clock.
using calendar::Clock;
using calendar::set_clock;
inline DateTime local_now() { return calendar::now(); }

// Calendar helpers.
using calendar::iso_weekday;                                                // Monday 1 .. Sunday 7
inline long long to_days(const Date& d) { return calendar::to_epoch_days(d); }  // days since 1970-01-01
inline Date from_days(long long days) { return calendar::from_epoch_days(days); }

}  // namespace zelvo::sepa
