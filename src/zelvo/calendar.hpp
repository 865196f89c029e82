// The proleptic Gregorian calendar as the host's datetime module counts it
// (years 1..9999), and the one clock every module reads the time from.
//
// The checks raise the host's own errors ("year 0 is out of range", "month
// must be in 1..12", "day is out of range for month", "date value out of
// range"). The small pure helpers are inline: statement parsers call them
// for every line.
#pragma once

#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <string>

#include "zelvo/core.hpp"

namespace zelvo::calendar {

inline constexpr int min_year = 1;
inline constexpr int max_year = 9999;

constexpr bool is_leap(long long year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days in `month` (1..12) of `year`.
constexpr int days_in_month(long long year, int month) noexcept {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

constexpr bool valid_date(long long year, long long month, long long day) noexcept {
    return year >= min_year && year <= max_year && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, static_cast<int>(month));
}

// The host's date(year, month, day) checks: ValueError with its message for
// the first value out of range. Returns normally for a valid date.
void check_date(long long year, long long month, long long day);
// The checked date.
Date make_date(long long year, long long month, long long day);
// The host's time checks ("hour must be in 0..23", ... "microsecond must be
// in 0..999999").
void check_time(long long hour, long long minute, long long second, long long microsecond = 0);

// The host's date.toordinal(): 0001-01-01 is day 1. The date must be valid.
long long to_ordinal(const Date& d) noexcept;
// The host's date.fromordinal(): ValueError "ordinal must be >= 1" below 1,
// "year 10000 is out of range" beyond 9999-12-31.
Date from_ordinal(long long ordinal);

// Monday 0 .. Sunday 6 (the host's weekday()) and Monday 1 .. Sunday 7.
int weekday(const Date& d) noexcept;
inline int iso_weekday(const Date& d) noexcept { return weekday(d) + 1; }

// d + timedelta(days=n): OverflowError "date value out of range" outside
// 0001-01-01 .. 9999-12-31.
Date add_days(const Date& d, long long n);
// (to - from).days
inline long long days_between(const Date& from, const Date& to) noexcept { return to_ordinal(to) - to_ordinal(from); }

// Days since 1970-01-01 (negative before) and back, for any year.
long long to_epoch_days(const Date& d) noexcept;
Date from_epoch_days(long long days) noexcept;

// ---------------------------------------------------------------------------
// The clock. By default the system's: local wall time from the time zone
// rules of the process (TZ), UTC from the system clock. A test sets a fixed
// or scripted local time instead of waiting; every module then sees that
// time, and UTC follows from it through the local time zone rules. An empty
// function restores the system's clock. Safe to use from any thread.
using Clock = std::function<DateTime()>;
void set_clock(Clock clock);
bool clock_is_set();

DateTime now();       // local date and time (datetime.now())
Date today();         // local date (date.today())
int local_hour();     // hour of now()
DateTime utc_now();   // UTC date and time (datetime.utcnow())

// The UTC time of a local wall time, by the time zone rules of the process.
DateTime local_to_utc(const DateTime& local);

// The C library's broken-down time of a wall-clock time (daylight saving
// left for the library to decide), for mktime and strftime.
std::tm to_tm(const DateTime& t);
// A system clock time as local or UTC wall time (microseconds kept).
DateTime to_local(std::chrono::system_clock::time_point when);
DateTime to_utc(std::chrono::system_clock::time_point when);

}  // namespace zelvo::calendar
