// The calendar and clock against the host's datetime module (the expected
// values were taken from it), the host wording helpers and Code 39 reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zelvo/calendar.hpp"
#include "zelvo/code39.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/sepa/tables.hpp"

namespace cal = zelvo::calendar;
using zelvo::Date;
using zelvo::DateTime;

namespace {

// Returns the message of the E that f throws, or "no error" if f returns normally. An exception
// that is not an E passes through and fails the test, so the type is checked along with the text.
template <class E, class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace

TEST(Calendar, OrdinalsAndWeekdaysMatchHost) {
    struct Case {
        Date date;
        long long ordinal;
        int weekday;
    };
    // The rows take both ends of the range, a leap day in a century year and the epoch. 1970-01-01
    // was a Thursday: weekday 3 with Monday as 0, so 4 in ISO counting.
    for (const Case& c : std::vector<Case>{{{1, 1, 1}, 1, 0},
                                           {{9999, 12, 31}, 3652059, 4},
                                           {{2000, 2, 29}, 730179, 1},
                                           {{1970, 1, 1}, 719163, 3},
                                           {{2024, 3, 1}, 738946, 4}}) {
        EXPECT_EQ(cal::to_ordinal(c.date), c.ordinal);
        EXPECT_EQ(cal::from_ordinal(c.ordinal), c.date);
        EXPECT_EQ(cal::weekday(c.date), c.weekday);
        EXPECT_EQ(cal::iso_weekday(c.date), c.weekday + 1);
        EXPECT_EQ(cal::from_epoch_days(cal::to_epoch_days(c.date)), c.date);
    }
    // Ordinals start at 1, so the distance between the two ends is 3652059 - 1 = 3652058.
    EXPECT_EQ(cal::days_between({1, 1, 1}, {9999, 12, 31}), 3652058);
    EXPECT_EQ(cal::add_days({2000, 2, 28}, 1), (Date{2000, 2, 29}));
    EXPECT_EQ(cal::add_days({1900, 2, 28}, 1), (Date{1900, 3, 1}));
    EXPECT_EQ(cal::add_days({9999, 12, 31}, -3652058), (Date{1, 1, 1}));
    // Stepping past either end is an OverflowError, while a bad ordinal is a ValueError. 3652060
    // is one more than the ordinal of 9999-12-31 and so already names year 10000.
    EXPECT_EQ(error_of<zelvo::OverflowError>([] { cal::add_days({9999, 12, 31}, 1); }), "date value out of range");
    EXPECT_EQ(error_of<zelvo::OverflowError>([] { cal::add_days({1, 1, 1}, -1); }), "date value out of range");
    EXPECT_EQ(error_of<zelvo::ValueError>([] { cal::from_ordinal(0); }), "ordinal must be >= 1");
    EXPECT_EQ(error_of<zelvo::ValueError>([] { cal::from_ordinal(3652060); }), "year 10000 is out of range");
}

TEST(Calendar, DateChecksUseTheHostsMessages) {
    struct Case {
        long long y, m, d;
        const char* message;
    };
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, whereas 2000 has one.
    for (const Case& c : std::vector<Case>{{1900, 2, 29, "day is out of range for month"},
                                           {0, 1, 1, "year 0 is out of range"},
                                           {10000, 1, 1, "year 10000 is out of range"},
                                           {2023, 13, 1, "month must be in 1..12"},
                                           {2023, 0, 5, "month must be in 1..12"},
                                           {2023, 4, 31, "day is out of range for month"},
                                           {2023, 4, 0, "day is out of range for month"},
                                           {2000, 2, 29, "no error"},
                                           {1, 1, 1, "no error"},
                                           {9999, 12, 31, "no error"}}) {
        EXPECT_EQ(error_of<zelvo::ValueError>([&] { cal::check_date(c.y, c.m, c.d); }), c.message)
            << c.y << "-" << c.m << "-" << c.d;
        // The same table drives both functions: valid_date must hold exactly where check_date did
        // not throw.
        EXPECT_EQ(cal::valid_date(c.y, c.m, c.d), std::string(c.message) == "no error");
    }
    EXPECT_TRUE(cal::is_leap(2000));
    EXPECT_FALSE(cal::is_leap(1900));
    EXPECT_EQ(cal::days_in_month(2024, 2), 29);
    EXPECT_EQ(error_of<zelvo::ValueError>([] { cal::check_time(24, 0, 0); }), "hour must be in 0..23");
    EXPECT_EQ(error_of<zelvo::ValueError>([] { cal::check_time(0, 0, 0, 1000000); }),
              "microsecond must be in 0..999999");
}

// The clock and TZ are process-wide, so both are put back at the end. The checks are EXPECT and
// not ASSERT, because a failed ASSERT would return before that.
TEST(Calendar, OneClockForEveryModule) {
    const char* old_tz = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old_tz
    // serves just as a null test.
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library reread TZ.
    tzset();
    // The clock supplies local time, from which the UTC readings below are derived.
    cal::set_clock([] { return DateTime{2024, 7, 1, 9, 30, 15, 250}; });
    EXPECT_TRUE(cal::clock_is_set());
    EXPECT_EQ(cal::today(), (Date{2024, 7, 1}));
    EXPECT_EQ(cal::local_hour(), 9);
    EXPECT_EQ(cal::utc_now(), (DateTime{2024, 7, 1, 7, 30, 15, 250}));  // summer time: UTC+2
    EXPECT_EQ(zelvo::iso_timestamp(), "2024-07-01T07:30:15Z");
    EXPECT_EQ(zelvo::sepa::local_now(), cal::now());  // the due-date clock is this clock
    // Setting the clock through sepa replaces the one set above, as the next line sees.
    zelvo::sepa::set_clock([] { return DateTime{2023, 12, 29, 16, 0, 0, 0}; });
    EXPECT_EQ(cal::today(), (Date{2023, 12, 29}));
    EXPECT_EQ(zelvo::sepa::get_due_date(1), (Date{2024, 1, 2}));  // 29 Dec counts; 30 Dec to 1 Jan do not
    // An empty function removes the fixed clock, and now() goes back to the system time.
    cal::set_clock({});
    EXPECT_FALSE(cal::clock_is_set());
    // 1.5 seconds before the epoch has to round down to -2 s plus 500000 microseconds. Rounding
    // towards zero would give -1 s and a negative fraction.
    const auto before_epoch = std::chrono::system_clock::time_point{} - std::chrono::microseconds(1500000);
    EXPECT_EQ(cal::to_utc(before_epoch), (DateTime{1969, 12, 31, 23, 59, 58, 500000}));
    EXPECT_EQ(cal::to_local(before_epoch), (DateTime{1970, 1, 1, 0, 59, 58, 500000}));  // winter: UTC+1
    const DateTime real = cal::now();
    EXPECT_GE(real.year, 2024);
    // An unset TZ differs from an empty one, which is why the pointer and not the saved text
    // decides here.
    if (old_tz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(HostText, ReprAndCodecMessages) {
    EXPECT_EQ(zelvo::host::repr("it's"), "\"it's\"");
    // The zero-width space is escaped as unprintable, while the printable letter after it stays as
    // its UTF-8 bytes.
    EXPECT_EQ(zelvo::host::repr("a\tb\xE2\x80\x8B\xC3\xA4"), "'a\\tb\\u200b\xC3\xA4'");
    EXPECT_EQ(zelvo::host::repr("\x01\xff", true), "b'\\x01\\xff'");
    // The third argument caps the length: 300 characters and two quotes would make 302.
    EXPECT_EQ(zelvo::host::repr(std::string(300, 'x'), false, 200).size(), 200u);
    EXPECT_EQ(zelvo::host::int_literal_error("12x").message(), "invalid literal for int() with base 10: '12x'");
    EXPECT_EQ(error_of<zelvo::ValueError>([] { zelvo::host::check_ascii_bytes("ab\xC3"); }),
              "'ascii' codec can't decode byte 0xc3 in position 2: ordinal not in range(128)");
    // First and last position are equal, so the message speaks of one character and not of a
    // range.
    EXPECT_EQ(zelvo::host::encode_error("charmap", 0x20AD, 4, 4, "character maps to <undefined>").message(),
              "'charmap' codec can't encode character '\\u20ad' in position 4: character maps to <undefined>");
    // Positions count characters, not bytes: the two letters take four bytes but are reported as
    // 1-2.
    EXPECT_EQ(error_of<zelvo::ValueError>([] { zelvo::ascii_text("a\xC3\xA4\xC3\xB6"); }),
              "'ascii' codec can't encode characters in position 1-2: ordinal not in range(128)");
}

TEST(Code39, EncodeAndDecodeAreInverse) {
    std::vector<std::string_view> row;
    const std::string drawn = zelvo::code39::encode("ABC-1", true);
    EXPECT_EQ(drawn, "*ABC-1R*");  // 10 + 11 + 12 + 36 + 1 = 70, 70 mod 43 = 27
    for (char c : drawn) row.push_back(zelvo::code39::pattern(c));
    // With true the check character is verified and dropped together with the asterisks; with
    // false the row comes back as drawn.
    EXPECT_EQ(zelvo::code39::decode(row, true), "ABC-1");
    EXPECT_EQ(zelvo::code39::decode(row, false), "*ABC-1R*");
    EXPECT_EQ(error_of<zelvo::KeyError>([] { zelvo::code39::encode("A\xC3\xA4"); }), "\xC3\xA4");
    std::vector<std::string_view> wrong = row;
    // Index 0 is the start asterisk, so this turns B into X. The sum becomes 10 + 33 + 12 + 36 + 1
    // = 92, and 92 mod 43 = 6 no longer matches R, which stands for 27.
    wrong[2] = zelvo::code39::pattern('X');
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { zelvo::code39::decode(wrong, true); }),
              "wrong Code 39 check character");
    wrong = {row.begin() + 1, row.end()};
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { zelvo::code39::decode(wrong, true); }),
              "missing Code 39 start/stop character");
    wrong = row;
    // A Code 39 character has three wide elements among its nine, so nine narrow ones match none.
    wrong[1] = "nnnnnnnnn";
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { zelvo::code39::decode(wrong); }), "unknown Code 39 pattern");
}
