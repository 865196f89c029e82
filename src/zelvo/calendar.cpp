/*
 * Converts between dates, day counts and wall-clock times, and supplies the current time. Date
 * arithmetic rests on one count, days since 1970-01-01, which ordinals, weekdays and add_days only
 * shift or reduce. The current time comes from a replaceable clock in a mutex-guarded slot, or
 * from the system clock while that slot is empty. The check functions throw ValueError, whereas
 * the noexcept conversions expect a valid date and check nothing.
 */
#include "zelvo/calendar.hpp"

#include <ctime>
#include <mutex>

namespace zelvo::calendar {

namespace {

// Days from 0001-01-01 (day 1) to 1970-01-01.
constexpr long long kEpochOrdinal = 719163;

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}

Clock& clock_slot() {
    static auto* c = new Clock();  // never destroyed: read until the process ends
    return *c;
}

DateTime from_tm(const std::tm& tm, int microsecond) {
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, microsecond};
}

}  // namespace

// The order matters: days_in_month is asked only once year and month are known to be in range,
// which also makes the narrowing cast lossless.
void check_date(long long year, long long month, long long day) {
    if (year < min_year || year > max_year) throw ValueError("year " + std::to_string(year) + " is out of range");
    if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
    if (day < 1 || day > days_in_month(year, static_cast<int>(month)))
        throw ValueError("day is out of range for month");
}

Date make_date(long long year, long long month, long long day) {
    check_date(year, month, day);
    return Date{static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

void check_time(long long hour, long long minute, long long second, long long microsecond) {
    if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
    if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
    if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
    if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
}

long long to_epoch_days(const Date& d) noexcept {
    long long y = d.year;
    const unsigned m = static_cast<unsigned>(d.month);
    const unsigned dd = static_cast<unsigned>(d.day);
    // Counting years from March puts the leap day at the very end. 1970-01-01 becomes year 1969,
    // era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468
    // gives 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + dd - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

Date from_epoch_days(long long z) noexcept {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing by 365. On the last day of an era,
    // 146096, this is (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Date{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

long long to_ordinal(const Date& d) noexcept { return to_epoch_days(d) + kEpochOrdinal; }

Date from_ordinal(long long ordinal) {
    if (ordinal < 1) throw ValueError("ordinal must be >= 1");
    Date d = from_epoch_days(ordinal - kEpochOrdinal);
    if (d.year > max_year) throw ValueError("year " + std::to_string(d.year) + " is out of range");
    return d;
}

// Monday is 0 and Sunday 6: 1970-01-01 has ordinal 719163 and gives 3, a Thursday.
int weekday(const Date& d) noexcept {
    // 0001-01-01 was a Monday.
    return static_cast<int>((to_ordinal(d) + 6) % 7);
}

Date add_days(const Date& d, long long n) {
    static const long long last = to_ordinal(Date{max_year, 12, 31});
    const long long o = to_ordinal(d);
    // Compares n with the room left instead of adding first, so a huge n cannot overflow. From
    // ordinal 2, -1 is accepted and -2 throws.
    if ((n > 0 && n > last - o) || (n < 0 && n < 1 - o)) throw OverflowError("date value out of range");
    return from_epoch_days(o + n - kEpochOrdinal);
}

// ---------------------------------------------------------------------------
void set_clock(Clock clock) {
    // Setting an empty clock brings the system clock back.
    std::lock_guard<std::mutex> lock(clock_mutex());
    clock_slot() = std::move(clock);
}

bool clock_is_set() {
    std::lock_guard<std::mutex> lock(clock_mutex());
    return static_cast<bool>(clock_slot());
}

namespace {

// Wall time of a system clock time, local or UTC, microseconds kept.
DateTime wall_time(std::chrono::system_clock::time_point when, bool local) {
    const auto us = std::chrono::floor<std::chrono::microseconds>(when).time_since_epoch().count();
    // Rounds down before 1970 too: -1 microsecond becomes second -1 with 999999 microseconds,
    // never a negative fraction.
    const auto secs = static_cast<std::time_t>(us >= 0 ? us / 1000000 : (us - 999999) / 1000000);
    std::tm tm{};
    if (local) localtime_r(&secs, &tm);
    else gmtime_r(&secs, &tm);
    return from_tm(tm, static_cast<int>(us - static_cast<long long>(secs) * 1000000));
}

}  // namespace

DateTime to_local(std::chrono::system_clock::time_point when) { return wall_time(when, true); }
DateTime to_utc(std::chrono::system_clock::time_point when) { return wall_time(when, false); }

std::tm to_tm(const DateTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // -1 lets mktime decide from the time zone's rules whether summer time applies.
    tm.tm_isdst = -1;
    return tm;
}

DateTime local_to_utc(const DateTime& local) {
    std::tm tm = to_tm(local);
    std::time_t secs = std::mktime(&tm);
    std::tm out{};
    gmtime_r(&secs, &out);
    return from_tm(out, local.microsecond);
}

DateTime now() {
    Clock clock;
    {
        // The clock is copied under the lock but called after it is released, so a clock that
        // itself calls now() or set_clock() does not deadlock.
        std::lock_guard<std::mutex> lock(clock_mutex());
        clock = clock_slot();
    }
    if (clock) return clock();
    return to_local(std::chrono::system_clock::now());
}

Date today() {
    DateTime n = now();
    return Date{n.year, n.month, n.day};
}

int local_hour() { return now().hour; }

DateTime utc_now() {
    // A clock that was set is read as local time and converted, so UTC and local time follow the
    // same source.
    if (clock_is_set()) return local_to_utc(now());
    return to_utc(std::chrono::system_clock::now());
}

}  // namespace zelvo::calendar
