/*
 * Turns one accounting entry or one core-data record into the byte strings that a data file
 * stores, and holds the keyword lists against which argument names are checked. An entry becomes a
 * single set that opens with the signed amount; a core-data record becomes one set for each field
 * present. Both use the same text encoder, while the numbers of an entry are scaled by a fixed
 * factor and written as whole digits. No state is kept between calls.
 */
#include "zelvo/datev/records.hpp"

#include <cmath>
#include <cstdio>

#include "zelvo/datev/module.hpp"

namespace zelvo::datev {

namespace {

constexpr Keyword kAccountKeywords[] = {
    {"date", "str|date|datetime"},
    {"amount", "float"},
    {"creditaccount", "int"},
    {"debitaccount", "int"},
    {"accountingkey", "int|None"},
    {"voucherfield1", "str|int|None"},
    {"voucherfield2", "str|int|None"},
    {"costcenter1", "int|None"},
    {"costcenter2", "int|None"},
    {"discount", "float|None"},
    {"postingtext", "str|None"},
    {"vatid", "str|None"},
    {"eutaxrate", "float|None"},
    {"currency", "str|None"},
    {"exchangerate", "float|None"},
};

constexpr Keyword kCoreKeywords[] = {
    {"account", "int"},
    {"name1", "str"},
    {"customerid", "str|int|None"},
    {"postcode", "str|None"},
    {"city", "str|None"},
    {"street", "str|None"},
    {"title", "1|2|3|4|5|6|7|None"},
    {"bankname", "str|None"},
    {"bankaccount", "str|None"},
    {"bankcode", "str|None"},
    {"name2", "str|None"},
    {"vatid", "str|None"},
    {"postbox", "str|None"},
    {"country", "str|None"},
    {"phone", "str|None"},
    {"fax", "str|None"},
    {"email", "str|None"},
    {"iban", "str|None"},
    {"bic", "str|None"},
};

// Tags of the booking record (bytes of code page 850 / Latin-1).
constexpr std::string_view kTagVoucher1 = "\xBD";
constexpr std::string_view kTagVoucher2 = "\xBE";
constexpr std::string_view kTagCost1 = "\xBB";
constexpr std::string_view kTagCost2 = "\xBC";
constexpr std::string_view kTagPostingText = "\x1E";
constexpr std::string_view kTagVatId = "\xBA";
constexpr std::string_view kTagCurrency = "\xB3";

void two_digits(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

const char* record_type_name(RecordType type) noexcept {
    return type == RecordType::Core ? "CORE" : "ACCOUNT";
}

// The spans point into constant arrays, so they stay valid for the whole run.
std::span<const Keyword> keywords(RecordType type) noexcept {
    if (type == RecordType::Core) return kCoreKeywords;
    return kAccountKeywords;
}

bool has_keyword(RecordType type, std::string_view name) noexcept {
    for (const auto& k : keywords(type))
        if (name == k.name) return true;
    return false;
}

void check_keywords(RecordType type, const std::vector<std::string>& names) {
    // Unknown names are gathered in the order given, repeats included, so that one error lists
    // them all.
    std::string bad;
    for (const auto& n : names) {
        if (has_keyword(type, n)) continue;
        if (!bad.empty()) bad += ", ";
        bad += n;
    }
    if (!bad.empty()) throw TypeError("unexpected keyword arguments: " + bad);
}

// Text that prepares to nothing still gives the tag and the terminator. The text cannot contain a
// 0x1C of its own, since the preparation turns control characters into blanks or "?".
std::string text_field(std::string_view tag, std::string_view text, std::size_t length) {
    std::string out(tag);
    out += prepare_text(text, length);
    out.push_back('\x1C');
    return out;
}

std::string round_digits(double value) {
    // The sign is dropped, so a caller that needs it must write it separately. Infinity and NaN
    // would come out as letters and have to be ruled out beforehand.
    double v = std::fabs(value);
    // The first call only measures, as a large double can have hundreds of digits. The second
    // needs one more byte for its closing NUL, which the resize then removes.
    int n = std::snprintf(nullptr, 0, "%.0f", v);
    if (n <= 0) throw ValueError("invalid number");
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), "%.0f", v);
    s.resize(static_cast<std::size_t>(n));
    return s;
}

std::string numeric_field(std::string_view tag, double value, double factor, std::string_view name) {
    double product = value * factor;
    // The product is tested as well because scaling can overflow: 1e307 is finite, but times 100
    // it is not.
    if (!std::isfinite(value) || !std::isfinite(product)) throw ValueError("invalid " + std::string(name));
    std::string out(tag);
    out += round_digits(product);
    return out;
}

// Number "107" with the text "Berlin" gives "t107", 0x1E, "Berlin", 0x1C, "y".
std::string master_field(std::string_view number, std::string_view text, std::size_t length) {
    std::string out = "t";
    out += number;
    out += text_field("\x1E", text, length);
    out.push_back('y');
    return out;
}

bool valid_data_set(std::string_view set) noexcept {
    // The limit must agree with kMaxDataSet of the data file, which relies on a valid set fitting
    // into an empty block.
    if (set.empty() || set.size() > 250) return false;
    return set.back() == 'y' || set == "z";
}

// The order of the fields is fixed by the order of the statements. An amount of -12.5 on 3 May
// with credit 10000, debit 8400 and no optional field, currency included, gives
// "-1250a10000d0305e8400y".
std::string encode_booking(const Booking& b) {
    std::string out;
    out.reserve(64);
    // The tag carries the sign because the digits have none. A tiny negative amount gives "-0",
    // which the running total of the data file reproduces.
    out += numeric_field(b.amount < 0 ? "-" : "+", b.amount, 100, "amount");
    // A key of "0" counts as no key. A single digit gets a leading zero, so "9" is written as
    // "l09".
    if (b.accountingkey && !b.accountingkey->empty() && *b.accountingkey != "0") {
        out.push_back('l');
        if (b.accountingkey->size() < 2) out.push_back('0');
        out += *b.accountingkey;
    }
    out.push_back('a');
    out += b.creditaccount;
    if (b.voucherfield1) out += text_field(kTagVoucher1, *b.voucherfield1, 12);
    if (b.voucherfield2) out += text_field(kTagVoucher2, *b.voucherfield2, 12);
    // Only day and month are written. The year stands in the file header, which is why
    // DataFile::add refuses a booking from another year.
    out.push_back('d');
    two_digits(out, b.date.day);
    two_digits(out, b.date.month);
    out.push_back('e');
    out += b.debitaccount;
    if (b.costcenter1) out += text_field(kTagCost1, *b.costcenter1, 8);
    if (b.costcenter2) out += text_field(kTagCost2, *b.costcenter2, 8);
    // The factor sets the implied decimal places: a discount of 2.5 becomes "h250", and an
    // exchange rate of 1.2345 further down becomes "n1234500".
    if (b.discount) out += numeric_field("h", *b.discount, 100, "discount");
    if (b.postingtext) out += text_field(kTagPostingText, *b.postingtext, 30);
    if (b.vatid) out += text_field(kTagVatId, *b.vatid, 15);
    if (b.eutaxrate) out += numeric_field("j", *b.eutaxrate, 100, "eutaxrate");
    if (b.currency) out += text_field(kTagCurrency, *b.currency, 4);
    if (b.exchangerate) out += numeric_field("n", *b.exchangerate, 1000000, "exchangerate");
    out.push_back('y');
    return out;
}

std::vector<std::string> encode_core(const CoreRecord& r) {
    std::vector<std::string> sets;
    // Two fixed sets and 18 optional ones make 20 at most.
    sets.reserve(20);
    // An absent value gives no set, but a present and empty one still gives a set with empty text.
    auto add = [&](std::string_view number, const std::optional<std::string>& value, std::size_t length) {
        if (value) sets.push_back(master_field(number, *value, length));
    };
    sets.push_back(master_field("101", "2"));
    // No length is passed, so the account is not cut.
    sets.push_back(master_field("102", r.account));
    add("103", r.name1, 20);
    add("104", r.customerid, 15);
    add("106", r.postcode, 10);
    add("107", r.city, 30);
    add("108", r.street, 36);
    add("109", r.title, 1);
    add("130", r.bankname, 27);
    add("132", r.bankaccount, 10);
    add("133", r.bankcode, 8);
    add("203", r.name2, 20);
    add("500", r.vatid, 15);
    add("700", r.postbox, 10);
    add("702", r.country, 3);
    add("710", r.phone, 20);
    add("711", r.fax, 20);
    add("712", r.email, 60);
    add("815", r.iban, 34);
    add("816", r.bic, 11);
    return sets;
}

// Reads year, month and day in that order, without fixed widths: "2024-3-5" is accepted.
// "2024-03-05T10:00" works because the time lies behind the tenth character, whereas "2024-3-5T10"
// brings the "T" into the part read and gives nullopt.
std::optional<Date> parse_date_text(std::string_view text) {
    // The first 10 characters; a non-ASCII byte among them needs the host.
    std::string_view head = text.substr(0, 10);
    long long parts[3] = {0, 0, 0};
    int index = 0;
    std::size_t digits = 0;
    for (char ch : head) {
        if (ch == '-') {
            // A dash needs at least one digit before it, and a third dash is refused; the latter
            // also keeps index within parts.
            if (digits == 0 || index == 2) return std::nullopt;
            ++index;
            digits = 0;
        } else if (ch >= '0' && ch <= '9') {
            if (++digits > 9) return std::nullopt;
            parts[index] = parts[index] * 10 + (ch - '0');
        } else {
            return std::nullopt;
        }
    }
    // The last part has no dash behind it to check it, so "2024-03-" is caught here.
    if (index != 2 || digits == 0) return std::nullopt;
    return make_date(parts[0], parts[1], parts[2]);
}

}  // namespace zelvo::datev
