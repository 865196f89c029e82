/*
 * Checks the SEPA helpers against fixed expectations: text folding, name-based UIDs, identifier
 * check digits, calendar and due-date arithmetic, and the built-in code tables. Most tests loop
 * over rows that pair an input with its result. Two pieces of process-wide state matter here: the
 * holiday cache, whose size is compared before and after calls, and the clock, which one test
 * replaces and then puts back. The due-date rows pass their own time, so they do not depend on
 * that clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "zelvo/sepa/tables.hpp"

namespace {

using zelvo::Date;
using zelvo::DateTime;
namespace sepa = zelvo::sepa;

TEST(SepaText, EncodeSepa) {
    // Literals such as "\x9F" "e" are split because a hex escape would otherwise swallow the
    // following hex digit. The rows also fix some subtle rules: CR LF counts as one break but two
    // LFs as two, and a dropped "&" leaves both its spaces. A precomposed ü becomes "ue", while u
    // plus a combining mark becomes plain "u".
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},
        {" \n\t ", ""},
        {"  M\xC3\xBCller  ", "Mueller"},
        {"Gr\xC3\xB6\xC3\x9F" "e", "Groesse"},
        {"\xC3\x84\xC3\x96\xC3\x9C", "AeOeUe"},
        {"Stra\xC3\x9F" "e 5\r\nHinterhaus", "Strasse 5, Hinterhaus"},
        {"a\n\nb", "a, , b"},
        {"Caf\xC3\xA9", "Cafe"},
        {"S\xC3\xB8ren", "Soren"},
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "Lodz"},
        {"M\xC3\xBCller GmbH & Co. KG", "Mueller GmbH  Co. KG"},
        {"100 \xE2\x82\xAC", "100"},
        {"\xC2\xA0x\xC2\xA0", "x"},
        {"\xEF\xBC\xAD\xC3\xBCller", "Mueller"},
        {"\xC2\xBD", "12"},
        {"u\xCC\x88", "u"},
        {"\xE1\xBA\x9E", "SS"},
        {"ab\xFF\xFE" "cd", "abcd"},          // invalid UTF-8 is dropped
        {"x\xED\xA0\x80y", "xy"},             // an encoded lone surrogate as well
        {"\xE2\x80\x83" "a\xE3\x80\x80", "a"},  // em space, ideographic space
    };
    for (auto [in, out] : rows) EXPECT_EQ(sepa::encode_sepa(in), out) << in;
    for (char c : sepa::encode_sepa("\x01 ABC\x7F _ ;%&\"")) EXPECT_NE(sepa::SEPA_CHARS.find(c), std::string::npos);
    EXPECT_EQ(sepa::SEPA_CHARS.size(), 73u);
}

// Letters of other scripts and those NFKD leaves outside the set are spelled
// in Latin, from many threads at once (each with transliterators of its own).
TEST(SepaText, EncodeSepaSpellsLettersInManyThreads) {
    const std::pair<const char*, const char*> rows[] = {
        {"\xC3\x86r\xC3\xB8 \xC3\x86" "bler ApS", "Aero Aebler ApS"},
        {"\xC3\x9E\xC3\xB3ra", "Thora"},
        {"\xCE\xA8\xCE\xB1\xCF\x81\xCF\x81\xCF\x8C\xCF\x82", "Psarros"},
        {"\xD0\x99\xD0\xBE\xD1\x80\xD0\xB4\xD0\xB0\xD0\xBD", "Yordan"},
        {"\xD0\xA9\xD0\xB5\xD1\x80\xD1\x8C\xD0\xBE", "Shteryo"},
    };
    // Mismatches go into an atomic counter and are asserted once after the joins. The lambdas
    // capture rows and wrong by reference, so every thread must be joined before the test returns.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&] {
            for (int n = 0; n < 200; ++n)
                for (auto [in, out] : rows)
                    if (sepa::encode_sepa(in) != out) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The count does not say which row failed, so this single-threaded pass names the input.
    for (auto [in, out] : rows) EXPECT_EQ(sepa::encode_sepa(in), out) << in;
}

TEST(SepaText, UpperAndSpaces) {
    EXPECT_EQ(sepa::upper("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(sepa::upper("abc-xyz"), "ABC-XYZ");
    // Unit separator, next line and narrow no-break space count as spaces; zero width space and
    // Mongolian vowel separator do not.
    EXPECT_TRUE(sepa::is_space(0x1F));
    EXPECT_TRUE(sepa::is_space(0x85));
    EXPECT_TRUE(sepa::is_space(0x202F));
    EXPECT_FALSE(sepa::is_space(0x200B));
    EXPECT_FALSE(sepa::is_space(0x180E));
    // A lead byte cut off from its continuation decodes to one replacement character instead of
    // raising an error.
    EXPECT_EQ(sepa::decode_utf8("\xC3"), std::u32string(1, 0xFFFD));
    EXPECT_EQ(sepa::encode_utf8(sepa::decode_utf8("a\xE2\x82\xAC\xF0\x9F\x98\x80")), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(SepaText, UidIsUuid5OfTheUpperCasedName) {
    // Namespace 6ba7b810-9dad-11d1-80b4-00c04fd430c8 (the DNS namespace).
    const std::array<unsigned char, 16> ns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    const std::vector<std::string> none, abc = {"a", "b c"}, street = {"Stra\xC3\x9F" "e", " 5"},
                                         host = {"python.org"};
    // Results are 32 upper-case hex digits without hyphens; the thirteenth digit is the UUID
    // version, 5.
    EXPECT_EQ(sepa::uid(ns, none), "4EBD020883285D698C44EC50939C0967");
    EXPECT_EQ(sepa::uid(ns, abc), "023B07AC415C5B40A2D6304BA342BE20");
    EXPECT_EQ(sepa::uid(ns, street), "2E8FDA78DDAA5BA4A7CDA6C9E89377A7");
    EXPECT_EQ(sepa::uid(ns, host), "83AF36B507D452A8B11BAD00B5DD942F");
}

TEST(SepaIdentifiers, CreditorId) {
    struct Row {
        const char* cid;
        std::optional<std::string_view> country;
        bool ok;
    };
    // The three characters after the check digits do not enter the checksum, so ZZZ and ABC both
    // pass. For the valid ID, 09999999999 followed by DE as 1314 and then 98 gives
    // 9999999999131498, which leaves 1 modulo 97. Letter case is ignored in the ID but not in the
    // country argument, and a space is accepted after ZZZ but not before it.
    const Row rows[] = {
        {"DE98ZZZ09999999999", std::nullopt, true},
        {"DE98ZZZ09999999999", "", true},
        {"DE98ZZZ09999999999", "DE", true},
        {"DE98ZZZ09999999999", "AT", false},
        {"DE98ZZZ09999999999", "de", false},
        {"de98zzz09999999999", std::nullopt, true},
        {"DE98ABC09999999999", std::nullopt, true},
        {"DE97ZZZ09999999999", std::nullopt, false},
        {"DE98ZZZ 09999999999", std::nullopt, true},
        {"DE98 ZZZ09999999999", std::nullopt, false},
        {"", std::nullopt, false},
        {"DE98ZZZ", std::nullopt, false},
        {"DE98ZZZ0999999999999999999999999999", std::nullopt, false},  // 36 characters
        // Characters, not bytes, count: 35 characters with umlauts in the
        // national part are computed (and fail), 36 are not.
        {"DE98ZZZ\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4" "09999999999",
         std::nullopt, true},
    };
    for (const auto& r : rows) EXPECT_EQ(sepa::check_creditor_id(r.cid, r.country), r.ok) << r.cid;
    // Eight characters without a letter or digit raise an exception instead of returning false, so
    // callers have to expect both outcomes.
    EXPECT_THROW(sepa::check_creditor_id("--------"), zelvo::ValueError);
}

TEST(SepaIdentifiers, CreditorReference) {
    // Moving RF18 to the end, with RF as 2715, gives 539007547034271518, which is 1 modulo 97;
    // with 19 the remainder is 2. Spaces between groups are accepted, but not between RF and the
    // check digits.
    const std::pair<const char*, bool> rows[] = {
        {"RF18539007547034", true}, {"rf18539007547034", true},   {"RF18 5390 0754 7034", true},
        {"RF 18539007547034", false}, {"RF19539007547034", false}, {"RF18", false},
        {"", false},                {"R", false},                  {"XX18539007547034", false},
    };
    for (auto [cref, ok] : rows) EXPECT_EQ(sepa::check_creditor_reference(cref), ok) << cref;
}

// Reference calculation kept in the test so that expected dates do not come from the library. For
// 2025, h is 23, l is 6 and m is 0; the sum 143 gives month 143 / 31 = 4 and day 143 % 31 + 1 =
// 20, so 20 April.
Date easter_meeus(int y) {
    int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4;
    int l = (32 + 2 * e + 2 * i - h - k) % 7, m = (a + 11 * h + 22 * l) / 451;
    return Date{y, (h + l - 7 * m + 114) / 31, (h + l - 7 * m + 114) % 31 + 1};
}

TEST(SepaDates, EasterOverTheWholeGregorianRange) {
    // 1583 is the first full Gregorian year. ASSERT stops at the first wrong year instead of
    // reporting thousands.
    for (int y = 1583; y <= 9999; ++y) ASSERT_EQ(sepa::easter_sunday(y), easter_meeus(y)) << y;
    // These are the earliest and latest possible Easter dates, then a year where m is 1 and pulls
    // 25 April back a week to 18 April.
    EXPECT_EQ(sepa::easter_sunday(2285), (Date{2285, 3, 22}));
    EXPECT_EQ(sepa::easter_sunday(1943), (Date{1943, 4, 25}));
    EXPECT_EQ(sepa::easter_sunday(2049), (Date{2049, 4, 18}));
    EXPECT_THROW(sepa::easter_sunday(0), zelvo::ValueError);
    EXPECT_THROW(sepa::easter_sunday(10000), zelvo::ValueError);
}

TEST(SepaDates, CalendarHelpers) {
    EXPECT_EQ(sepa::to_days(Date{1970, 1, 1}), 0);
    // Year 1 lies before day zero, so this round trip exercises negative day numbers.
    EXPECT_EQ(sepa::from_days(sepa::to_days(Date{1, 1, 1})), (Date{1, 1, 1}));
    EXPECT_EQ(sepa::from_days(sepa::to_days(Date{2024, 2, 29}) + 1), (Date{2024, 3, 1}));
    EXPECT_EQ(sepa::iso_weekday(Date{2025, 6, 7}), 6);
    EXPECT_EQ(sepa::iso_weekday(Date{1, 1, 1}), 1);
}

TEST(SepaDates, HolidaysAreCachedPerYear) {
    const auto& a = sepa::bank_holidays(2031);
    // Taken after the first call, because that call may add the year and earlier tests may have
    // filled other entries.
    size_t size = sepa::bank_holiday_cache_size();
    const auto& b = sepa::bank_holidays(2031);
    // Equal addresses show that the second call returned the stored list, not a rebuilt one.
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(sepa::bank_holiday_cache_size(), size);
    EXPECT_EQ(a.size(), 19u);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    const auto& y2008 = sepa::bank_holidays(2008);
    // In 2008 Ascension Day fell on 1 May, and the list keeps both entries. Code that counts
    // holidays must allow for duplicates.
    EXPECT_EQ(std::count(y2008.begin(), y2008.end(), (Date{2008, 5, 1})), 2);
    // Read again because the 2008 lookup may have enlarged the cache.
    size = sepa::bank_holiday_cache_size();
    EXPECT_THROW(sepa::bank_holidays(0), zelvo::ValueError);
    EXPECT_THROW(sepa::bank_holidays(10000), zelvo::ValueError);
    EXPECT_EQ(sepa::bank_holiday_cache_size(), size) << "a failed year is not cached";
}

TEST(SepaDates, DueDates) {
    struct Row {
        DateTime now;
        double lead;
        std::optional<double> cutoff;
        std::optional<Date> due;
    };
    // Saturday 7 June 2025 moves to Tuesday the 10th, past Whit Monday. A cutoff is already missed
    // at its exact time: with 10.0, 09:59:59 keeps the day and 10:00 loses it. Cutoffs above 24
    // span days, so 34.0 at 09:00 costs one day and at 10:00 two, while 0.0 acts like no cutoff.
    // 24 and 31 December are not business days. A negative or fractional lead, or a NaN cutoff,
    // yields no date.
    const Row rows[] = {
        {{2025, 6, 4, 12, 0}, 0, std::nullopt, Date{2025, 6, 4}},
        {{2025, 6, 7, 12, 0}, 0, std::nullopt, Date{2025, 6, 10}},
        {{2025, 6, 4, 10, 0}, 0, 10.0, Date{2025, 6, 5}},
        {{2025, 6, 4, 9, 59, 59}, 0, 10.0, Date{2025, 6, 4}},
        {{2025, 6, 4, 0, 0}, 0, 24.0, Date{2025, 6, 6}},
        {{2025, 6, 4, 9, 0}, 0, 34.0, Date{2025, 6, 5}},
        {{2025, 6, 4, 10, 0}, 0, 34.0, Date{2025, 6, 6}},
        {{2025, 6, 4, 23, 0}, 0, 0.0, Date{2025, 6, 4}},
        {{2025, 12, 29, 8, 0}, 2, std::nullopt, Date{2026, 1, 2}},
        {{2025, 12, 23, 8, 0}, 1, std::nullopt, Date{2025, 12, 29}},
        {{2025, 6, 4, 8, 0}, -1, std::nullopt, std::nullopt},
        {{2025, 6, 4, 8, 0}, 1.5, std::nullopt, std::nullopt},
        {{2025, 6, 4, 8, 0}, 0, std::nan(""), std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(sepa::get_due_date(r.lead, r.cutoff, r.now), r.due) << r.now.year << "-" << r.now.month << "-"
                                                                      << r.now.day << " " << r.lead;
    // Too few business days remain in 9999 for a lead of ten, so the search would leave the
    // supported range.
    EXPECT_THROW(sepa::get_due_date(10, std::nullopt, DateTime{9999, 12, 24}), zelvo::OverflowError);
    EXPECT_THROW(sepa::get_due_date(1e18, std::nullopt, DateTime{2025, 1, 1}), zelvo::OverflowError);
}

TEST(SepaDates, InjectedClock) {
    // Without an explicit time, get_due_date reads this clock, so the Saturday result from the
    // table above must come out again.
    sepa::set_clock([] { return DateTime{2025, 6, 7, 12, 0}; });
    EXPECT_EQ(sepa::get_due_date(0), (Date{2025, 6, 10}));
    EXPECT_EQ(sepa::local_now(), (DateTime{2025, 6, 7, 12, 0}));
    // An empty function brings back the real clock; otherwise later tests would keep seeing June
    // 2025.
    sepa::set_clock({});
    DateTime now = sepa::local_now();
    EXPECT_GE(now.year, 2024);
    EXPECT_TRUE(sepa::get_due_date(0).has_value());
}

TEST(SepaTables, Contents) {
    EXPECT_EQ(sepa::return_codes().size(), 65u);
    EXPECT_EQ(sepa::category_purpose_codes().size(), 27u);
    EXPECT_EQ(sepa::external_purpose_codes().size(), 159u);
    for (auto table : {sepa::return_codes(), sepa::category_purpose_codes(), sepa::external_purpose_codes()}) {
        std::set<std::string> keys;
        std::string last;
        for (const auto& row : table) {
            EXPECT_EQ(std::string_view(row.code).size(), 4u);
            // The strict comparison rejects a repeated code as well as a misplaced one, so new
            // rows must go in at their sorted position.
            EXPECT_GT(std::string(row.code), last) << "codes are sorted and unique";
            last = row.code;
        }
    }
    EXPECT_EQ(sepa::mandate_templates().size(), 12u);
    EXPECT_EQ(sepa::language_aliases().size(), 8u);
    // Template texts carry a line break at both ends, which edits to them have to preserve.
    for (const auto& t : sepa::mandate_templates()) {
        EXPECT_EQ(t.text.front(), '\n');
        EXPECT_EQ(t.text.back(), '\n');
    }
}

}  // namespace
