// Bank holidays (Gauss's Easter formula) and due dates.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "zelvo/sepa/tables.hpp"

namespace zelvo::sepa {

namespace {

[[noreturn]] void year_out_of_range(long long year) {
    throw ValueError("year " + std::to_string(year) + " is out of range");
}

// The host's float floor division (sign and infinities included).
double floor_div(double vx, double wx) {
    // fmod gives a remainder with the sign of vx, so one whose sign differs from wx means the
    // quotient was cut towards zero and has to drop by one. For -5 and 24, mod is -5 and div is 0,
    // which becomes -1.
    double mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod != 0.0) {
        if ((wx < 0) != (mod < 0)) div -= 1.0;
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, vx / wx);
    }
    return floordiv;
}

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

std::map<int, std::vector<Date>>& cache() {
    // The map is allocated once and never freed, and map nodes stay in place when others are
    // added. bank_holidays relies on both, since its references are used after the lock is
    // released.
    static auto* c = new std::map<int, std::vector<Date>>();
    return *c;
}

Date add_days(const Date& d, long long n) { return calendar::add_days(d, n); }

}  // namespace

Date easter_sunday(int x) {
    if (x < 1 || x > 9999) year_out_of_range(x);
    const int k = x / 100;
    const int m = 15 + (3 * k + 3) / 4 - (8 * k + 13) / 25;
    const int s = 2 - (3 * k + 3) / 4;
    const int a = x % 19;
    const int d = (19 * a + m) % 30;
    // r is 1 when d is 29, or when d is 28 and a is above 10, and 0 otherwise. For 2025, a is 11,
    // d is 23 and og is 44; sz is 2 and oe is 7, so os is 51, which is 20 April.
    const int r = d / 29 + (d / 28 - d / 29) * (a / 11);
    const int og = 21 + d - r;
    const int sz = 7 - (x + x / 4 + s) % 7;
    const int oe = 7 - (og - sz) % 7;
    const int os = og + oe;
    if (os > 31) return Date{x, 4, os - 31};
    return Date{x, 3, os};
}

const std::vector<Date>& bank_holidays(int year) {
    {
        std::lock_guard<std::mutex> lock(cache_mutex());
        auto it = cache().find(year);
        if (it != cache().end()) return it->second;
    }
    const Date e = easter_sunday(year);  // checks the range
    // Seven days from 16 November hold exactly one Wednesday, so the search ends by the 22nd.
    Date repentance{year, 11, 16};
    while (iso_weekday(repentance) != 3) repentance = add_days(repentance, 1);
    std::vector<Date> list = {
        {year, 1, 1},          {year, 1, 6},          add_days(e, -2),       e,
        add_days(e, 1),        {year, 5, 1},          add_days(e, 39),       add_days(e, 49),
        add_days(e, 50),       add_days(e, 60),       {year, 8, 15},         {year, 10, 3},
        {year, 10, 31},        {year, 11, 1},         repentance,            {year, 12, 24},
        {year, 12, 25},        {year, 12, 26},        {year, 12, 31},
    };
    // get_due_date looks days up by binary search and needs this order.
    std::sort(list.begin(), list.end());
    std::lock_guard<std::mutex> lock(cache_mutex());
    // A concurrent first call may have stored the same list already.
    return cache().emplace(year, std::move(list)).first->second;
}

size_t bank_holiday_cache_size() {
    std::lock_guard<std::mutex> lock(cache_mutex());
    return cache().size();
}

std::optional<Date> get_due_date(double lead_days, std::optional<double> cutoff, const DateTime& now) {
    double lead = lead_days;
    if (cutoff && *cutoff != 0.0) {
        // A cutoff outside 0 to 24 hours shifts whole days into the lead: 30 adds a day and leaves
        // 6 o'clock, -5 takes one off and leaves 19 o'clock.
        const double days = floor_div(*cutoff, 24.0);
        const double hour = *cutoff - 24.0 * days;
        lead += days;
        if (now.hour + now.minute / 60.0 >= hour) lead += 1;
    }
    if (now.year < 1 || now.year > 9999) year_out_of_range(now.year);
    long long day = to_days(Date{now.year, now.month, now.day});
    static const long long last = to_days(Date{9999, 12, 31});
    int loaded = 0;
    const std::vector<Date>* holidays = nullptr;
    // Each banking day, today included, takes one off the lead: a lead of 1 on a working Friday is
    // 0 after it, skips the weekend and returns a working Monday. A lead of -1 or less skips the
    // loop, and one with a fraction steps past 0 without meeting it.
    while (lead > -1) {
        const Date candidate = from_days(day);
        if (candidate.year > loaded) {
            holidays = &bank_holidays(candidate.year);
            loaded = candidate.year;
        }
        if (!std::binary_search(holidays->begin(), holidays->end(), candidate) && iso_weekday(candidate) < 6) {
            if (lead == 0) return candidate;
            lead -= 1;
        }
        if (day >= last) throw OverflowError("date value out of range");
        ++day;
    }
    return std::nullopt;
}

std::optional<Date> get_due_date(double lead_days, std::optional<double> cutoff) {
    return get_due_date(lead_days, cutoff, local_now());
}

}  // namespace zelvo::sepa
