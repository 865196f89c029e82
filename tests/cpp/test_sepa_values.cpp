/*
 * Checks the value rules behind amounts, accounts and mandates: currency codes, numbers with two
 * places, the feed of exchange rates and when it is fetched again, the forms in which an account
 * can be given, and the sequence type and validity of a mandate. Many rows go through error_of,
 * which gives an exception as one text of type and message, so the exact wording is part of what
 * is tested. The account tests use a fake IBAN port that records its calls, which shows the order
 * of the checks.
 */
#include <gtest/gtest.h>

#include <map>

#include "zelvo/sepa/account.hpp"
#include "zelvo/sepa/amount.hpp"
#include "zelvo/sepa/mandate.hpp"
#include "zelvo/sepa/tables.hpp"
#include "test_support.hpp"

namespace {

using zelvo::Date;
using zelvo::DateTime;
namespace sepa = zelvo::sepa;

using zelvo::test_support::error_of;

// ---------------------------------------------------------------------------
// Amount

TEST(SepaAmount, CurrencyCodes) {
    EXPECT_EQ(sepa::check_currency("eur"), "EUR");
    EXPECT_EQ(sepa::check_currency("\xC3\xA4\xC3\xB6\xC3\xBC"), "\xC3\x84\xC3\x96\xC3\x9C");  // äöü
    // The three letters are counted before the change to upper case, so a code of three can come
    // back with four.
    EXPECT_EQ(sepa::check_currency("ab\xC3\x9F"), "ABSS");                                     // ß -> SS
    // The last one holds the UTF-8 form of a lone surrogate, which is no letter. Its literal is
    // split because A and B are hex digits and would be read as part of the escape before them.
    for (const char* bad : {"", "EU", "EURO", "EU1", "E R", "\xED\xA0\x80" "AB"})
        EXPECT_EQ(error_of([&] { sepa::check_currency(bad); }),
                  "ValueError: " + std::string("invalid currency '") + bad + "'");
}

TEST(SepaAmount, TwoPlaces) {
    // Rounding works on the stored binary value. 2.675 and 1.005 are stored slightly too low and
    // go down, and 0.005 slightly too high and goes up. 0.125 and 0.375 are exact ties and go to
    // the even digit, 0.12 and 0.38. A negative value that rounds to zero keeps its sign.
    const std::pair<double, const char*> rows[] = {
        {2.675, "2.67"}, {0.125, "0.12"}, {0.375, "0.38"}, {1.005, "1.00"}, {0.005, "0.01"},
        {-0.001, "-0.00"}, {1234567.5, "1234567.50"}, {5, "5.00"}, {1e300, nullptr},
    };
    for (auto [value, text] : rows) {
        // The row without a text is too long to spell out; its length is checked below.
        if (text) {
            EXPECT_EQ(sepa::format_2f(value), text) << value;
        }
    }
    // 301 digits before the point, the point, and two after it.
    EXPECT_EQ(sepa::format_2f(1e300).size(), 304u);
    // The sign of a NaN is dropped, while that of an infinity is kept.
    EXPECT_EQ(sepa::format_2f(-std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(sepa::format_2f(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(SepaAmount, FeedDates) {
    EXPECT_EQ(sepa::parse_feed_date("2024-03-01"), (Date{2024, 3, 1}));
    EXPECT_EQ(sepa::parse_feed_date("2024-3-1"), (Date{2024, 3, 1}));
    // A space may stand in place of the day's leading zero.
    EXPECT_EQ(sepa::parse_feed_date("2024-12- 9"), (Date{2024, 12, 9}));
    EXPECT_EQ(sepa::parse_feed_date("2024-02-29"), (Date{2024, 2, 29}));
    // The messages are those of Python's strptime. The day takes two digits at most, so of 123 the
    // 3 remains. 2023-02-29 fits the pattern and fails only as a date, hence its own message. A
    // text with an apostrophe is quoted with double quotes.
    const std::pair<const char*, const char*> bad[] = {
        {"2024-13-01", "time data '2024-13-01' does not match format '%Y-%m-%d'"},
        {"24-01-01", "time data '24-01-01' does not match format '%Y-%m-%d'"},
        {"", "time data '' does not match format '%Y-%m-%d'"},
        {"2024-01-123", "unconverted data remains: 3"},
        {"2024-01-01T00", "unconverted data remains: T00"},
        {"2023-02-29", "day is out of range for month"},
        {"it's", "time data \"it's\" does not match format '%Y-%m-%d'"},
    };
    for (auto [text, message] : bad)
        EXPECT_EQ(error_of([&] { sepa::parse_feed_date(text); }), "ValueError: " + std::string(message)) << text;
}

TEST(SepaAmount, RateSyntax) {
    // White space around the number is allowed, and an underscore only singly and between digits.
    for (const char* good : {"1.0813", " 1.1 ", "+7.45", "1_000.5", ".5", "5.", "1e3", "1E-2", "0.0001"})
        EXPECT_TRUE(sepa::is_positive_finite_decimal(good)) << good;
    // These are well-formed decimals, so the answer is false; text that is no decimal at all
    // throws, as the next rows show.
    for (const char* not_positive : {"0", "0.000", "-1.5", "0e5", "NaN", "-nan", "sNaN12", "Infinity", "-inf"})
        EXPECT_FALSE(sepa::is_positive_finite_decimal(not_positive)) << not_positive;
    for (const char* junk : {"", "1,5", "abc", "1__0", "_1", "1_", "1e", "1.2.3", "--1", "nanx", "1 2"})
        EXPECT_EQ(error_of([&] { sepa::is_positive_finite_decimal(junk); }),
                  "InvalidOperation: [<class 'decimal.ConversionSyntax'>]")
            << junk;
}

// The second argument is the raw attribute text of the dated Cube, so a test can spoil the date or
// leave it out altogether.
std::string feed(const std::string& cubes, const std::string& time = "time='2024-05-17'") {
    return "<?xml version='1.0' encoding='UTF-8'?>"
           "<gesmes:Envelope xmlns:gesmes='http://www.gesmes.org/xml/2002-08-01' "
           "xmlns='http://www.ecb.int/vocabulary/2002-08-01/eurofxref'>"
           "<gesmes:subject>Reference rates</gesmes:subject><Cube><Cube " +
           time + ">" + cubes + "</Cube></Cube></gesmes:Envelope>";
}

TEST(SepaAmount, FeedParsed) {
    auto f = sepa::parse_rate_feed(feed("<Cube currency='USD' rate='1.0867'/><Cube currency='JPY' rate='169.04'/>"
                                        "<Cube currency='USD' rate='1.10'/>"));
    EXPECT_EQ(f.effective_date, (Date{2024, 5, 17}));
    // USD comes twice in the feed but is held once: the later rate 1.10 replaces 1.0867 and keeps
    // the first place in the list.
    ASSERT_EQ(f.rates.size(), 2u);
    EXPECT_EQ(f.rates[0], (std::pair<std::string, std::string>{"USD", "1.10"}));
    EXPECT_EQ(f.rates[1], (std::pair<std::string, std::string>{"JPY", "169.04"}));
}

TEST(SepaAmount, FeedRefusedWhole) {
    // One bad entry refuses the whole feed, even after two good ones as in the row with GBP, so a
    // caller never gets half a table. The rate 1 written with many zeros is refused although its
    // value is in range, so the text itself is limited too.
    const std::pair<std::string, std::string> rows[] = {
        {"<a><b/></a>", "RuntimeError: invalid server respone"},
        {feed("", "x='1'"), "TypeError: strptime() argument 1 must be str, not None"},
        {feed("", "time='17.05.2024'"), "ValueError: time data '17.05.2024' does not match format '%Y-%m-%d'"},
        {feed("<Cube currency='usd' rate='1'/>"), "ValueError: invalid currency 'usd' in exchange rates"},
        {feed("<Cube rate='1'/>"), "ValueError: invalid currency None in exchange rates"},
        {feed("<Cube currency='USD'/>"), "TypeError: conversion from NoneType to Decimal is not supported"},
        {feed("<Cube currency='USD' rate='1'/><Cube currency='GBP' rate='0.8'/><Cube currency='JPY' rate='x'/>"),
         "InvalidOperation: [<class 'decimal.ConversionSyntax'>]"},
        {feed("<Cube currency='USD' rate='0'/>"), "ValueError: invalid exchange rate '0' for currency 'USD'"},
        {feed("<Cube currency='USD' rate='-1.5'/>"), "ValueError: invalid exchange rate '-1.5' for currency 'USD'"},
        {feed("<Cube currency='USD' rate='NaN'/>"), "ValueError: invalid exchange rate 'NaN' for currency 'USD'"},
        {feed("<Cube currency='USD' rate='Infinity'/>"), "ValueError: invalid exchange rate 'Infinity' for currency 'USD'"},
        // A dated Cube without rates is no answer.
        {feed(""), "RuntimeError: invalid server respone"},
        {feed("<Cube currency='USD' rate='1.0000000000000000000'/>"),
         "ValueError: invalid exchange rate '1.0000000000000000000' for currency 'USD'"},
        {feed("<Cube currency='USD' rate='1e10'/>"), "ValueError: invalid exchange rate '1e10' for currency 'USD'"},
        {feed("<Cube currency='USD' rate='1e-10'/>"), "ValueError: invalid exchange rate '1e-10' for currency 'USD'"},
    };
    for (const auto& [doc, expected] : rows)
        EXPECT_EQ(error_of([&] { sepa::parse_rate_feed(doc); }), expected) << doc;
    // Only the base type is asked for, since the wording for broken XML is not fixed here.
    EXPECT_THROW(sepa::parse_rate_feed("not xml"), zelvo::Error);
}

TEST(SepaAmount, RateRange) {
    // Both ends belong to the range. 1_000e-12 and 0.00100e-6 are both exactly 1e-9, so the value
    // decides and not the way it is written.
    for (const char* in : {"1e9", "1000000000", "1000000000.000", "0.000000001", "1E-9", "1_000e-12", "+5", " 42.5 ",
                           "0.00100e-6", "999999999.99999"})
        EXPECT_TRUE(sepa::rate_in_range(in)) << in;
    // 99999999999e-20 is just below 1e-9 in spite of its many digits. The last two exponents do
    // not fit in 64 bits and must count as out of range, not wrap round to a small number.
    for (const char* out : {"1000000000.5", "1000000001", "1e10", "0.0000000009", "1e-10", "99999999999e-20",
                            "1e99999999999999999999", "1e-99999999999999999999"})
        EXPECT_FALSE(sepa::rate_in_range(out)) << out;
}

TEST(SepaAmount, RefreshRule) {
    // Older than the days asked about below, so rates of this date are stale; whether they are
    // fetched again then hangs on the clock and the last fetch.
    const Date yesterday{2024, 5, 16};
    const DateTime fri_1359{2024, 5, 17, 13, 59, 0, 0}, fri_1400{2024, 5, 17, 14, 0, 0, 0};
    const DateTime sat_1500{2024, 5, 18, 15, 0, 0, 0};
    // Seconds on the same clock as the time of the last fetch; the tests only use the difference.
    const double now = 1'000'000.0;
    // Nothing held, or held without date or time of fetch: always.
    EXPECT_TRUE(sepa::rates_due(false, yesterday, now, fri_1359, now));
    EXPECT_TRUE(sepa::rates_due(true, std::nullopt, now, fri_1359, now));
    EXPECT_TRUE(sepa::rates_due(true, yesterday, std::nullopt, fri_1359, now));
    // Stale rates: weekdays from 14:00, more than 600 s after the last fetch.
    EXPECT_FALSE(sepa::rates_due(true, yesterday, now - 10000, fri_1359, now));
    EXPECT_TRUE(sepa::rates_due(true, yesterday, now - 600.5, fri_1400, now));
    // Exactly 600 seconds is not yet enough, while 600.5 above is.
    EXPECT_FALSE(sepa::rates_due(true, yesterday, now - 600, fri_1400, now));
    EXPECT_FALSE(sepa::rates_due(true, yesterday, now - 10000, sat_1500, now));
    // Rates that already carry today's date are not fetched again, even when the hour and the
    // waiting time would allow it.
    EXPECT_FALSE(sepa::rates_due(true, Date{2024, 5, 17}, now - 10000, fri_1400, now));
}

// ---------------------------------------------------------------------------
// Account

struct FakeIban : sepa::IbanPort {
    std::map<std::string, std::string> bics;  // IBAN -> the BIC that passes
    // When false, the account is made without looking up a BIC.
    bool loaded = true;
    std::vector<std::string> calls;
    std::string create_iban(const std::string& bank_code, const std::string& account) override {
        // The check digits are always 00 and not worked out, so a test has to list the made IBAN
        // in that form to let it pass.
        calls.push_back("create " + bank_code + " " + account);
        return "DE00" + bank_code + account;
    }
    bool check_iban(const std::string& iban, const std::optional<std::string>& bic,
                    const std::optional<std::string>& country) override {
        calls.push_back("check " + iban + " " + bic.value_or("None") + " " + country.value_or("None"));
        auto it = bics.find(iban);
        // An unknown IBAN fails. A missing or empty BIC passes on the IBAN alone, and any other
        // must equal the listed one.
        return it != bics.end() && (!bic || bic->empty() || *bic == it->second);
    }
    bool bank_data_loaded() override { return loaded; }
    std::optional<std::string> get_bic(const std::string& iban) override {
        calls.push_back("get_bic " + iban);
        // Throws for an IBAN that is not listed, so the check has to come before the lookup.
        return bics.at(iban);
    }
};

TEST(SepaAccount, NameCountryAndOrderOfChecks) {
    // The limit of 70 applies after umlauts are spelled out: 68 + 2 = 70 passes, and 67 + 4 = 71
    // in the next row does not.
    EXPECT_EQ(sepa::account_name(std::string(68, 'a') + "\xC3\xA4"), std::string(68, 'a') + "ae");
    EXPECT_EQ(error_of([] { sepa::account_name(std::string(67, 'a') + "\xC3\xA4\xC3\xA4"); }),
              "ValueError: max length of name exceeded");
    // The euro sign has no spelling that is kept, and with only spaces left the name counts as
    // missing.
    EXPECT_EQ(error_of([] { sepa::account_name("\xE2\x82\xAC  "); }), "ValueError: missing name");
    EXPECT_NO_THROW(sepa::check_country_code(std::string("de")));
    EXPECT_NO_THROW(sepa::check_country_code(std::string("")));
    EXPECT_NO_THROW(sepa::check_country_code(std::nullopt));
    EXPECT_EQ(error_of([] { sepa::check_country_code(std::string("DEU")); }),
              "ValueError: invalid country code");
    // The name is checked before the country, the country before the IBAN.
    FakeIban port;
    sepa::IbanArgument arg;
    arg.iban = "XX";
    // Name, country and IBAN are all bad here, so the message shows which check comes first. The
    // next call mends the name only.
    EXPECT_EQ(error_of([&] {
                  sepa::make_account(arg, "", std::string("D"), {}, {}, {}, port);
              }),
              "ValueError: missing name");
    EXPECT_EQ(error_of([&] {
                  sepa::make_account(arg, "N", std::string("D"), {}, {}, {}, port);
              }),
              "ValueError: invalid country code");
    // Neither failure got as far as the port, so no IBAN was checked for an account that was
    // refused anyway.
    EXPECT_TRUE(port.calls.empty());
    EXPECT_EQ(error_of([&] { sepa::make_account(arg, "N", {}, {}, {}, {}, port); }),
              "ValueError: invalid iban or bic");
}

TEST(SepaAccount, FirstArgumentForms) {
    FakeIban port;
    port.bics = {{"DE89370400440532013000", "COBADEFFXXX"}, {"DE0037040044532013000", "COBADEFFXXX"},
                 {"FR1420041010050500013M02606", "PSSTFRPPLIL"}};
    sepa::IbanArgument plain;
    plain.iban = "DE89370400440532013000";
    auto a = sepa::make_account(plain, "M\xC3\xBCller", std::string("DE"), std::string("K\xC3\xB6ln"), std::string(""),
                                std::nullopt, port);
    EXPECT_EQ(a.bic, "COBADEFFXXX");  // looked up
    EXPECT_EQ(a.name, "Mueller");
    EXPECT_EQ(a.city, "Koeln");
    // An empty postcode stays an empty text, while a street that was not given stays absent; the
    // two are kept apart.
    EXPECT_EQ(a.postcode, "");
    EXPECT_EQ(a.street, std::nullopt);

    sepa::IbanArgument number;
    // When the first item is all digits it is an account number and the second is the bank code. A
    // third item does no harm.
    number.items = {"532013000", "37040044", "ignored"};
    auto b = sepa::make_account(number, "N", {}, {}, {}, {}, port);
    EXPECT_EQ(b.iban, "DE0037040044532013000");
    // The last three calls belong to this account, and making the IBAN comes first. The port gets
    // the bank code before the account number, the reverse of the order in the list.
    EXPECT_EQ(port.calls.at(port.calls.size() - 3), "create 37040044 532013000");

    sepa::IbanArgument pair;
    // The first item is not all digits, so the two are taken as IBAN and BIC.
    pair.items = {"FR1420041010050500013M02606", "PSSTFRPPLIL"};
    EXPECT_EQ(sepa::make_account(pair, "N", {}, {}, {}, {}, port).bic, "PSSTFRPPLIL");

    // Without bank data no BIC can be looked up, and the account is made without one instead of
    // being refused.
    port.loaded = false;
    EXPECT_EQ(sepa::make_account(plain, "N", {}, {}, {}, {}, port).bic, std::nullopt);

    // Digits need a second item, so 123 alone runs out of items. Anything else must come as
    // exactly two, which gives the two messages about unpacking.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{}, "IndexError: tuple index out of range"},
        {{"123"}, "IndexError: tuple index out of range"},
        {{"DE89"}, "ValueError: not enough values to unpack (expected 2, got 1)"},
        {{"DE89", "B", "C"}, "ValueError: too many values to unpack (expected 2)"},
    };
    for (const auto& [items, expected] : bad) {
        sepa::IbanArgument arg;
        arg.items = items;
        EXPECT_EQ(error_of([&] { sepa::make_account(arg, "N", {}, {}, {}, {}, port); }), expected);
    }
    sepa::IbanArgument empty_list;
    // Changes only the word in the message, from tuple to list.
    empty_list.is_list = true;
    EXPECT_EQ(error_of([&] { sepa::make_account(empty_list, "N", {}, {}, {}, {}, port); }),
              "IndexError: list index out of range");
    EXPECT_TRUE(sepa::is_digits("\xD9\xA1\xD9\xA2"));  // Arabic-Indic digits
    // Like Python's isdigit, which takes a superscript as a digit though it is no decimal digit.
    // An empty text has no digit and gives false.
    EXPECT_TRUE(sepa::is_digits("\xC2\xB2"));          // superscript two
    EXPECT_FALSE(sepa::is_digits(""));
    EXPECT_FALSE(sepa::is_digits("12a"));
}

TEST(SepaAccount, StoredPartiesStayReadable) {
    FakeIban port;
    port.bics = {{"DE89370400440532013000", "COBADEFFXXX"}};
    // No BIC stored: the IBAN alone.
    auto a = sepa::load_party("DE89370400440532013000", std::nullopt, "N", {}, {}, {}, {}, "M1", port);
    EXPECT_EQ(a.bic, "COBADEFFXXX");
    // A BIC that no longer matches: kept as stored.
    auto b = sepa::load_party("DE89370400440532013000", std::string("OLDBICXXXXX"), "N", {}, {}, {}, {}, "M1", port);
    // The port refuses this pair but passes the IBAN alone, so a party stored with an old BIC can
    // still be loaded.
    EXPECT_EQ(b.bic, "OLDBICXXXXX");
    // An IBAN that fails on its own still fails.
    EXPECT_EQ(error_of([&] {
                  sepa::load_party("DE00", std::string("X"), "N", {}, {}, {}, {}, "M1", port);
              }),
              "ValueError: invalid iban or bic");
}

TEST(SepaAccount, MandateReferenceAndCreditorId) {
    EXPECT_NO_THROW(sepa::check_mref(std::string(35, 'A')));
    // An empty reference passes here, while sepa::check_mandate_reference refuses it when a file
    // is written.
    EXPECT_NO_THROW(sepa::check_mref(""));
    EXPECT_EQ(error_of([] { sepa::check_mref(std::string(36, 'A')); }),
              "ValueError: max length of mref exceeded");
    for (const char* bad : {" A", "A_B", "M\xC3\xBC"})
        EXPECT_EQ(error_of([&] { sepa::check_mref(bad); }), "ValueError: mref contains invalid characters");
    // The first date may not be later than the second; the same day is allowed, as the last line
    // of this group shows.
    EXPECT_EQ(error_of([] { sepa::signature_date(Date{2024, 5, 18}, Date{2024, 5, 17}); }),
              "ValueError: invalid date of signature");
    EXPECT_EQ(sepa::signature_date(Date{2024, 5, 17}, Date{2024, 5, 17}), (Date{2024, 5, 17}));

    EXPECT_EQ(sepa::creditor_id("de98zzz09999999999", std::string("DE"), false), "DE98ZZZ09999999999");
    // The identifier is put in upper case before the comparison but the country is not, so a
    // lower-case country never matches. The message shows the upper-case form.
    EXPECT_EQ(error_of([] { sepa::creditor_id("de98zzz09999999999", std::string("de"), false); }),
              "ValueError: invalid creditor id 'DE98ZZZ09999999999'");
    // The account's side is checked before the identifier, so the malformed text is not what the
    // error is about.
    EXPECT_EQ(error_of([] { sepa::creditor_id("bad", std::nullopt, true); }),
              "RuntimeError: cannot set creditor-id for debtor account");
}

// ---------------------------------------------------------------------------
// Mandate

TEST(SepaMandate, SequenceTypes) {
    using T = sepa::SequenceType;
    // A mandate that is not recurrent is one-off whatever the second flag says; for a recurrent
    // one that flag decides between first and following.
    EXPECT_EQ(sepa::initial_sequence_type(false, true), T::OOFF);
    EXPECT_EQ(sepa::initial_sequence_type(true, false), T::FRST);
    EXPECT_EQ(sepa::initial_sequence_type(true, true), T::RCUR);
    // The text is taken in any letter case. The second flag marks a one-off mandate, for which
    // OOFF is accepted and RCUR refused.
    EXPECT_EQ(sepa::sequence_type_for("fnal", false), T::FNAL);
    EXPECT_EQ(sepa::sequence_type_for("ooff", true), T::OOFF);
    EXPECT_EQ(error_of([] { sepa::sequence_type_for("RCUR", true); }), "ValueError: mandate is one off");
    EXPECT_EQ(error_of([] { sepa::sequence_type_for("", false); }), "ValueError: invalid sequence-type");
    // The transition table: state x (first=true, first=false, last=true, last=false).
    const std::pair<T, std::array<T, 4>> table[] = {
        {T::OOFF, {T::OOFF, T::FNAL, T::OOFF, T::FRST}},
        {T::FRST, {T::FRST, T::RCUR, T::OOFF, T::FRST}},
        {T::RCUR, {T::FRST, T::RCUR, T::FNAL, T::RCUR}},
        {T::FNAL, {T::OOFF, T::FNAL, T::FNAL, T::RCUR}},
    };
    // A type stands for two flags: OOFF is first and last, FRST only first, FNAL only last, RCUR
    // neither. Setting one flag must keep the other: FNAL is last, so making it first as well
    // gives OOFF, and taking last away gives RCUR.
    for (const auto& [state, next] : table) {
        EXPECT_EQ(sepa::sequence_type_of(true, sepa::is_last(state)), next[0]);
        EXPECT_EQ(sepa::sequence_type_of(false, sepa::is_last(state)), next[1]);
        EXPECT_EQ(sepa::sequence_type_of(sepa::is_first(state), true), next[2]);
        EXPECT_EQ(sepa::sequence_type_of(sepa::is_first(state), false), next[3]);
    }
}

TEST(SepaMandate, Validity) {
    const Date today{2024, 5, 17};
    sepa::Validity v;
    // Without a PDF there is no signature to ask for, so the mandate counts as valid.
    EXPECT_TRUE(sepa::mandate_is_valid(v, today));  // no PDF
    v.has_pdf = true;
    EXPECT_FALSE(sepa::mandate_is_valid(v, today));  // not signed
    v.is_signed = true;
    // Goes through day numbers, so that month lengths and the leap day need no care: 1080 days
    // before 2024-05-17 is 2021-06-02, the last day that still counts. One day earlier is refused
    // below.
    v.signed_on = sepa::from_days(sepa::to_days(today) - 1080);
    EXPECT_TRUE(sepa::mandate_is_valid(v, today));
    v.signed_on = sepa::from_days(sepa::to_days(today) - 1081);
    EXPECT_FALSE(sepa::mandate_is_valid(v, today));
    v.recurrent = true;
    // The signature is still 1081 days old at this point. The mandate is valid again because the
    // last use counts in its place.
    v.executed = sepa::from_days(sepa::to_days(today) - 1080);
    EXPECT_TRUE(sepa::mandate_is_valid(v, today));
    v.recurrent = false;
    EXPECT_FALSE(sepa::mandate_is_valid(v, today));  // one-off, used
    // Set back so that closed is the only thing left that can make the mandate invalid.
    v.recurrent = true;
    v.closed = true;
    EXPECT_FALSE(sepa::mandate_is_valid(v, today));
}

}  // namespace
