// MT940/MT942 reader: a line-by-line state machine over UTF-8 text with
// hand-written scanners for the field values. Positions inside a field are
// counted in characters (code points), as the host counts them; every read
// past the end of a value is checked and reported as the host's IndexError.
#include "zelvo/swift/mt940.hpp"
#include "zelvo/calendar.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace zelvo::swift {

namespace {

using std::string;
using std::string_view;
constexpr size_t npos = string_view::npos;

// ---------------------------------------------------------------------------
// Errors

[[noreturn]] void parser_error(string message) {
    throw CustomError(parser_error_class, std::move(message));
}

[[noreturn]] void line_error(long line_no) {
    parser_error("Error parsing line " + std::to_string(line_no));
}

// Only C and D (and, in statement lines, RC, RD, EC and ED) say which way
// money moved: any other mark is a damaged statement, never a silent credit.
[[noreturn]] void mark_error(std::string_view mark, long line_no) {
    parser_error("Invalid debit/credit mark \"" + string(mark) + "\" at line " + std::to_string(line_no));
}

[[noreturn]] void index_error() { throw IndexError("string index out of range"); }

[[noreturn]] void no_statement(const char* what) {
    throw TypeError(string("'NoneType' object ") + what);
}

// Characters other than digits and blanks that the host's decimal reading
// takes into a number: signs, exponents, a decimal point, digit-group
// underscores.
inline bool in_number(char c) {
    switch (c) {
        case '+': case '-': case 'e': case 'E': case '.': case '_':
            return true;
        default:
            return false;
    }
}

[[noreturn]] void conversion_syntax() {
    throw InvalidOperation("[<class 'decimal.ConversionSyntax'>]");
}

// ---------------------------------------------------------------------------
// UTF-8 text helpers

inline bool is_cont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Byte offset `n` characters after byte offset `pos` (at most the end).
size_t cp_skip(string_view s, size_t pos, size_t n) {
    while (n > 0 && pos < s.size()) {
        ++pos;
        while (pos < s.size() && is_cont(s[pos])) ++pos;
        --n;
    }
    return pos;
}

// s[from:from+count] in characters.
string_view cp_sub(string_view s, size_t from, size_t count = npos) {
    size_t a = cp_skip(s, 0, from);
    size_t b = count == npos ? s.size() : cp_skip(s, a, count);
    return s.substr(a, b - a);
}

// Decodes the character that starts at byte `pos`; `len` gets its length in
// bytes. Malformed input decodes as one byte that is no space.
uint32_t decode_at(string_view s, size_t pos, size_t& len) {
    size_t next = pos;
    char32_t cp;
    if (!text::decode_one(s, next, cp)) {
        len = 1;
        return 0xFFFFFFFFu;
    }
    len = next - pos;
    return cp;
}

using text::is_space;

// Start of the last character of a non-empty text.
size_t last_char(string_view s) {
    size_t p = s.size() - 1;
    size_t steps = 0;
    while (p > 0 && is_cont(s[p]) && steps < 3) {
        --p;
        ++steps;
    }
    return p;
}

string_view rstrip(string_view s) {
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s.back());
        if (c < 0x80) {
            if (!is_space(c)) break;
            s.remove_suffix(1);
            continue;
        }
        size_t p = last_char(s);
        size_t len = 0;
        uint32_t cp = decode_at(s, p, len);
        if (p + len != s.size() || !is_space(cp)) break;
        s = s.substr(0, p);
    }
    return s;
}

string_view lstrip(string_view s) {
    while (!s.empty()) {
        size_t len = 0;
        uint32_t cp = decode_at(s, 0, len);
        if (!is_space(cp)) break;
        s.remove_prefix(len);
    }
    return s;
}

// Strict UTF-8 as the host's decoder accepts it (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid_utf8(string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + need >= n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k <= need; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += need + 1;
    }
    return true;
}

void latin1_to_utf8(string_view s, string& out) {
    out.clear();
    out.reserve(s.size() * 2);
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// Length of the line boundary at `i` (0 when there is none). Bytes break at
// LF, CR and CR LF; text also at VT, FF, FS, GS, RS, NEL, LS and PS.
inline size_t boundary(string_view s, size_t i, Input kind) {
    char c = s[i];
    if (c == '\n') return 1;
    if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (kind == Input::Bytes) return 0;
    switch (c) {
        case '\x0b': case '\x0c': case '\x1c': case '\x1d': case '\x1e':
            return 1;
        case '\xc2':
            return (i + 1 < s.size() && s[i + 1] == '\x85') ? 2 : 0;
        case '\xe2':
            return (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9'))
                       ? 3
                       : 0;
        default:
            return 0;
    }
}

bool ends_with(string_view s, string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool all_digits(string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

void set_field(Fields& f, string_view key, string_view value) {
    for (auto& kv : f)
        if (kv.first == key) {
            kv.second.assign(value);
            return;
        }
    f.emplace_back(string(key), string(value));
}

string* find_field(Fields& f, string_view key) {
    for (auto& kv : f)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Dates

struct Ymd {
    long year;
    long month;
    long day;
};

long month_length(long y, long m) {
    // Month 0 reads December, as the host's list does for index -1.
    return calendar::days_in_month(y, m == 0 ? 12 : static_cast<int>(m));
}

using calendar::valid_date;

[[noreturn]] void date_value_error(long y, long m) {
    calendar::check_date(y, m, 0);  // day 0 is never valid: raises the host's message
    throw ValueError("day is out of range for month");
}

// A date from its three numbers; a day past the end of its month becomes the
// month's last day. Other impossible dates are a ValueError, month 13 and up
// "month must be in 1..12" as for every date read.
Date resolve_date(const Ymd& v) {
    if (valid_date(v.year, v.month, v.day))
        return Date{static_cast<int>(v.year), static_cast<int>(v.month), static_cast<int>(v.day)};
    if (v.month > 12) date_value_error(v.year, v.month);
    if (v.month == 2 && (v.year < 1 || v.year > 9999)) date_value_error(v.year, 3);
    long last = month_length(v.year, v.month);
    if (v.day > last) {
        if (valid_date(v.year, v.month, last))
            return Date{static_cast<int>(v.year), static_cast<int>(v.month), static_cast<int>(last)};
        date_value_error(v.year, v.month);
    }
    date_value_error(v.year, v.month);
}

long small_int(string_view text) {
    string n = parse_int(text);
    // At most four characters go in, so the number is small.
    return std::stol(n);
}

// The three numbers of a YYMMDD text, with its century.
Ymd date_parts(string_view value) {
    if (text::char_count(value) != 6) throw ValueError("invalid date value \"" + string(value) + "\"");
    string text = (value > string_view("79") ? "19" : "20") + string(value);
    if (value.find('-') != npos) throw ValueError("too many values to unpack (expected 3)");
    Ymd r{};
    r.year = small_int(cp_sub(text, 0, 4));
    r.month = small_int(cp_sub(text, 4, 2));
    r.day = small_int(cp_sub(text, 6, 2));
    return r;
}

long days_from_civil(const Date& d) {
    long y = d.year - (d.month <= 2 ? 1 : 0);
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long mp = (d.month + 9) % 12;
    long doy = (153 * mp + 2) / 5 + d.day - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

// The entry date of a statement line carries no year: take the one of the
// previous, the same or the next year that lies nearest the value date.
Date entry_date(string_view text, const Date& valuta) {
    Ymd parts = date_parts(text);
    Date best = resolve_date(parts);
    long target = days_from_civil(valuta);
    long best_gap = std::labs(days_from_civil(best) - target);
    for (long delta : {-1L, 1L}) {
        Ymd other{best.year + delta, parts.month, parts.day};
        if (other.year < 1 || other.year > 9999) continue;
        Date d = resolve_date(other);
        long gap = std::labs(days_from_civil(d) - target);
        if (gap < best_gap) {
            best = d;
            best_gap = gap;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Amounts: SWIFT writes them as digits with one decimal comma, the comma
// included in the field's 15 characters. Zeros that pad an amount in front
// are no part of those 15 (some banks fill a balance's amount up to a fixed
// width). The comma may be left out only where the amount's end is shown
// by what follows it (a statement line's transaction type): at the end of a
// field an amount without its comma may be one cut off.

constexpr size_t kMaxAmountLength = 15;

// The decimal text of a SWIFT amount, or nothing where `value` is no amount.
std::optional<DecimalText> amount_text(string_view value, bool debit, bool end_shown) {
    const size_t comma = value.find(',');
    if (value.empty() || comma == 0 || (comma == npos && !end_shown)) return std::nullopt;
    for (size_t i = 0; i < value.size(); ++i)
        if (i != comma && !is_digit(value[i])) return std::nullopt;
    // The padding zeros go, down to the one digit before the comma.
    const size_t whole = comma == npos ? value.size() : comma;
    size_t from = 0;
    while (from + 1 < whole && value[from] == '0') ++from;
    value.remove_prefix(from);
    if (value.size() > kMaxAmountLength) return std::nullopt;
    string text;
    text.reserve(value.size() + 1);
    if (debit) text += '-';
    if (comma == npos) {
        text.append(value);
    } else {
        text.append(value.substr(0, whole - from));
        text += '.';
        text.append(value.substr(whole - from + 1));
    }
    return DecimalText{std::move(text)};
}

// The amount `value` of the field `field` on line `line_no`; what is no
// amount is refused as the host's decimal reading refuses it, naming where.
DecimalText field_amount(string_view value, bool debit, bool end_shown, string_view field, long line_no) {
    if (auto a = amount_text(value, debit, end_shown)) return std::move(*a);
    throw InvalidOperation("Invalid amount \"" + string(value) + "\" in field " + string(field) + " at line " +
                           std::to_string(line_no));
}

// ---------------------------------------------------------------------------
// Field 86

constexpr std::array<string_view, 20> sepa_keywords{
    "EREF", "KREF", "MREF", "CRED", "DEBT", "COAM", "OAMT", "SVWZ", "ABWA", "ABWE",
    "IBAN", "BIC",  "PURP", "MDAT", "SQTP", "ORCR", "ORMR", "DDAT", "BREF", "RREF"};

bool is_sepa_keyword(string_view s) {
    for (auto k : sepa_keywords)
        if (k == s) return true;
    return false;
}

void subfield(Transaction& r, string_view piece) {
    string_view id = cp_sub(piece, 0, 2);
    string_view value = piece.substr(id.size());
    if (id == "00") {
        r.booking_text.emplace(value);
    } else if (id == "10") {
        r.primanota.emplace(value);
    } else if ((id >= "20" && id <= "29") || (id >= "60" && id <= "63")) {
        if (r.purpose.empty()) r.purpose.reserve(8);
        r.purpose.emplace_back(value);
    } else if (id == "30") {
        r.bankcode.emplace(value);
    } else if (id == "31") {
        r.account.emplace(value);
    } else if (id == "32" || id == "33") {
        r.name.emplace_back(value);
    } else if (id == "34") {
        r.textkey = parse_int(value);
    } else if (id == "38") {
        r.iban.emplace(value);
    } else if (all_digits(id)) {
        set_field(r.subfields, id, value);
    } else {
        parser_error("invalid structured field \"" + string(id) + "\"");
    }
}

void structured(Transaction& r, const std::vector<string>& lines, string& t) {
    t.clear();
    for (auto& l : lines) t += l;
    size_t s0 = cp_skip(t, 0, 3);
    // A field of the code alone carries no subfields.
    if (s0 >= t.size()) return;
    size_t s1 = cp_skip(t, s0, 1);
    string_view text(t);
    string_view sep = text.substr(s0, s1 - s0);
    size_t pos = text.find(sep);
    while (pos != npos) {
        size_t start = pos + sep.size();
        size_t next = text.find(sep, start);
        size_t end = next == npos ? text.size() : next;
        subfield(r, text.substr(start, end - start));
        pos = next;
    }
}

void sepa_fields(Transaction& r) {
    string keyword;
    for (const string& line : r.purpose) {
        size_t plus = line.find('+');
        if (plus != npos && plus + 1 < line.size() && is_sepa_keyword(string_view(line).substr(0, plus))) {
            keyword.assign(line, 0, plus);
            if (r.sepa.empty()) r.sepa.reserve(8);
            set_field(r.sepa, keyword, string_view(line).substr(plus + 1));
        } else if (!keyword.empty()) {
            find_field(r.sepa, keyword)->append(line);
        }
    }
    if (!r.textkey) return;
    const string& key = *r.textkey;
    if (key.size() > 4 || !all_digits(key)) return;
    long k = std::stol(key);
    if (const char* code = textkey_return_code(k)) {
        set_field(r.sepa, "_RTCD", code);
    } else if (const char* seq = textkey_sequence_type(k)) {
        string* have = find_field(r.sepa, "SQTP");
        if (have == nullptr || have->empty()) set_field(r.sepa, "SQTP", seq);
    }
}

// ---------------------------------------------------------------------------
// Balances

Balance parse_balance(string_view value, string_view tag, long line_no) {
    if (value.empty()) index_error();
    if (value[0] != 'C' && value[0] != 'D') mark_error(cp_sub(value, 0, 1), line_no);
    Balance b;
    b.amount = field_amount(cp_sub(value, 10), value[0] == 'D', false, tag, line_no);
    b.currency.assign(cp_sub(value, 7, 3));
    b.date = parse_date(cp_sub(value, 1, 6));
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public building blocks

std::string parse_int(std::string_view value) {
    string_view s = rstrip(lstrip(value));
    auto fail = [&]() -> std::string {
        throw host::int_literal_error(value);
    };
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    string digits;
    bool prev_digit = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (is_digit(c)) {
            digits += c;
            prev_digit = true;
        } else if (c == '_' && prev_digit && i + 1 < s.size() && is_digit(s[i + 1])) {
            prev_digit = false;
        } else {
            break;
        }
    }
    if (digits.empty()) return fail();
    // Too many digits are refused by their count, leading zeros included,
    // as the host's int() refuses them.
    host::check_int_digits(digits.size(), i == s.size());
    if (i != s.size()) return fail();
    size_t nz = digits.find_first_not_of('0');
    if (nz == npos) return "0";
    digits.erase(0, nz);
    return negative ? "-" + digits : digits;
}

Date parse_date(std::string_view value) { return resolve_date(date_parts(value)); }

DecimalText parse_float(std::string_view value, bool debit) {
    if (auto a = amount_text(value, debit, false)) return std::move(*a);
    conversion_syntax();
}

Transaction parse_statement_line(std::string_view v, long line_no) {
    Transaction t;
    read_statement_line(v, t, line_no);
    return t;
}

void read_statement_line(std::string_view v, Transaction& t, long line_no) {
    t.valuta = parse_date(cp_sub(v, 0, 6));
    size_t p = cp_skip(v, 0, 6);
    if (p >= v.size()) index_error();
    size_t mark = p;
    if (is_digit(v[p])) {
        string text(cp_sub(v, 0, 2));
        text += cp_sub(v, 6, 4);
        t.date = entry_date(text, t.valuta);
        mark = cp_skip(v, 0, 10);
    }
    if (mark >= v.size()) index_error();
    // A reversal (R) or an MT942 expected entry (E) has a two-character mark.
    t.reversal = v[mark] == 'R';
    size_t after = cp_skip(v, mark, t.reversal || v[mark] == 'E' ? 2 : 1);
    string_view m = v.substr(mark, after - mark);
    if (after >= v.size()) index_error();
    if (m != "C" && m != "D" && m != "RC" && m != "RD" && m != "EC" && m != "ED") mark_error(m, line_no);
    // RC takes a credit back: it is a debit entry; RD takes a debit back: a
    // credit. EC and ED are an interim report's expected credit and debit.
    bool debit = m == "D" || m == "RC" || m == "ED";
    // The funds code is one capital letter: a sign, a blank or a comma there
    // belongs to the amount (and is refused with it), never skipped.
    size_t i = after;
    if (v[i] >= 'A' && v[i] <= 'Z') ++i;
    size_t start = i;
    // The amount runs up to its transaction type letter; what the host's
    // decimal reading would take into a number (a sign, an exponent, a
    // point, an underscore, a blank) is part of it, so that it is refused
    // whole rather than read as the digits before it.
    for (;;) {
        if (i >= v.size()) index_error();
        if (is_digit(v[i]) || v[i] == ',' || in_number(v[i])) {
            ++i;
            continue;
        }
        size_t len = 0;
        if (!is_space(decode_at(v, i, len))) break;
        i += len;
    }
    string_view amount = v.substr(start, i - start);
    string_view rest = v.substr(cp_skip(v, i, 1));  // after the transaction type letter
    // An amount without its comma is read only where the line shows both
    // its ends: the mark or a funds code letter before it, and after it the
    // rest of a statement line's shape, the transaction type (N, F or S)
    // and its code of three letters or digits. A letter inside an amount
    // (12N,50) is no transaction type: what follows it is no code.
    auto is_code_char = [](char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const bool end_shown = (v[i] == 'N' || v[i] == 'F' || v[i] == 'S') && rest.size() >= 3 &&
                           std::all_of(rest.begin(), rest.begin() + 3, is_code_char);
    t.amount = field_amount(amount, debit, end_shown, "61", line_no);
    string_view key = cp_sub(rest, 0, 3);
    t.booking_key.assign(key);
    rest.remove_prefix(key.size());
    size_t slash = rest.find("//");
    if (slash == npos) {
        t.reference.assign(rest);
    } else {
        t.reference.assign(rest.substr(0, slash));
        t.bank_reference.assign(rest.substr(slash + 2));
    }
}

void parse_supplementary(Transaction& t, std::string_view line, long line_no) {
    if (line.empty() || line[0] != '/') {
        if (!t.description) t.description.emplace();
        t.description->append(line);
        return;
    }
    string_view s = line;
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    string joined;
    joined.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        joined += s[i];
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
    }
    std::vector<string_view> parts;
    string_view rest = joined;
    for (;;) {
        size_t slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == npos) break;
        rest.remove_prefix(slash + 1);
    }
    for (size_t k = 0; k < parts.size(); k += 2) {
        if (k + 1 >= parts.size()) line_error(line_no);
        Amount a;
        a.currency.assign(cp_sub(parts[k + 1], 0, 3));
        a.amount = field_amount(cp_sub(parts[k + 1], 3), false, false, "61 (" + string(parts[k]) + ")", line_no);
        if (parts[k] == "OCMT") t.amount_original = std::move(a);
        else if (parts[k] == "CHGS") t.charges = std::move(a);
    }
}

void parse_transactions(Transactions& transactions) {
    string scratch;
    for (auto& r : transactions) {
        std::vector<string> lines = std::move(r.collector);
        r.collector.clear();
        r.sepa.clear();
        // Field 86 is optional: a record without it keeps its initial keys.
        if (lines.empty()) continue;
        string code(cp_sub(lines[0], 0, 3));
        if (!all_digits(code)) {
            r.gvcode = "999";
            r.purpose = std::move(lines);
        } else if (code[0] == '9') {
            r.gvcode = std::move(code);
            lines[0].erase(0, cp_skip(lines[0], 0, 3));
            r.purpose = std::move(lines);
        } else {
            r.gvcode = std::move(code);
            structured(r, lines, scratch);
        }
        sepa_fields(r);
    }
}

const char* textkey_return_code(long key) {
    static constexpr std::array<const char*, 33> codes{
        "AC01", "AC04", "AC06", "AG01", "AG02", "AM04", "AM05", "BE04", "MD01", "MD02", "FF01",
        "MD06", "MD07", "NARR", "RC01", "TM01", "RR04", "SL01", "FOCR", "DUPL", "TECH", "FRAD",
        "AGNT", "CURR", "CUST", "CUTA", "UPAY", "BE05", nullptr, "AC13", "FF05", "DNOR", "CNOR"};
    if (key < 901 || key > 933) return nullptr;
    return codes[static_cast<size_t>(key - 901)];
}

const char* textkey_sequence_type(long key) {
    switch (key) {
        case 991: return "FRST";
        case 992: return "RCUR";
        case 993: return "OOFF";
        case 994: return "FNAL";
        default: return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The reader

namespace {

// A closing line: "-" or "-}", the latter also with the FIN trailer blocks
// that follow the end of the text block on the same line ("-}{5:{CHK:...}}",
// "{S:...}" too, any number of them, braces nested inside).
bool is_closing_line(string_view line) {
    if (line == "-" || line == "-}") return true;
    if (line.substr(0, 2) != "-}") return false;
    string_view rest = line.substr(2);
    while (!rest.empty()) {
        if (rest.size() < 3 || rest[0] != '{' || (rest[1] != '5' && rest[1] != 'S') || rest[2] != ':') return false;
        size_t depth = 0, i = 0;
        for (; i < rest.size(); ++i) {
            if (rest[i] == '{') ++depth;
            else if (rest[i] == '}' && --depth == 0) break;
        }
        if (i == rest.size()) return false;  // a block left open
        rest.remove_prefix(i + 1);
    }
    return true;
}

}  // namespace

std::deque<Statement> parse_mt940(std::string_view data, Input kind) {
    std::deque<Statement> sheets;  // the last one is the open statement while `open`
    bool open = false;
    string last_field;
    bool has_last = false;
    bool intermediate = false;  // the open statement's last closing balance is a 62M
    long line_no = 0;
    string decoded;

    auto close = [&] {
        parse_transactions(sheets.back().transactions);
        open = false;
        intermediate = false;
    };
    auto sheet = [&](const char* what) -> Statement& {
        if (!open) no_statement(what);
        return sheets.back();
    };
    constexpr const char* assign = "does not support item assignment";
    constexpr const char* subscript = "is not subscriptable";

    // Files saved by common Windows tools begin with a UTF-8 byte-order mark.
    size_t pos = data.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (pos < data.size()) {
        size_t end = pos;
        size_t brk = 0;
        while (end < data.size() && (brk = boundary(data, end, kind)) == 0) ++end;
        string_view line = data.substr(pos, end - pos);
        pos = end + brk;

        if (kind == Input::Bytes && !valid_utf8(line)) {
            latin1_to_utf8(line, decoded);
            line = decoded;
        }
        line = rstrip(line);
        ++line_no;
        if (line.empty()) continue;

        if (line[0] == ':') {
            size_t colon = line.find(':', 1);
            if (colon == npos) throw ValueError("not enough values to unpack (expected 3, got 2)");
            string_view tag = line.substr(1, colon - 1);
            string_view value = line.substr(colon + 1);
            if (tag == "20") {
                if (open) close();
                sheets.emplace_back();
                sheets.back().order_reference.assign(value);
                open = true;
            } else if (tag == "21") {
                sheet(assign).reference.emplace(value);
            } else if (tag == "25") {
                size_t slash = value.find('/');
                if (slash != npos) {
                    if (value.find('/', slash + 1) != npos)
                        throw ValueError("too many values to unpack (expected 2)");
                    Statement& st = sheet(assign);
                    st.bankcode.emplace(value.substr(0, slash));
                    st.account.emplace(value.substr(slash + 1));
                } else {
                    sheet(assign).account.emplace(value);
                }
            } else if (tag == "28C" || tag == "28") {
                sheet(assign).number.emplace(value);
            } else if (tag == "60F" || tag == "60M") {
                Balance b = parse_balance(value, tag, line_no);
                Statement& st = sheet(assign);
                // An opening balance within one message after entries of the
                // statement, or an intermediate one after an intermediate
                // closing balance (62M, 60M), continues the statement: it
                // opens with its first opening balance and closes with its
                // last one.
                const bool continues =
                    st.balance_open && (!st.transactions.empty() || (tag == "60M" && intermediate));
                if (!continues) st.balance_open = std::move(b);
                intermediate = false;
            } else if (tag == "62F" || tag == "62M") {
                Balance b = parse_balance(value, tag, line_no);
                sheet(assign).balance_close = std::move(b);
                intermediate = tag == "62M";
            } else if (tag == "64") {
                Balance b = parse_balance(value, tag, line_no);
                sheet(assign).balance_booked = std::move(b);
            } else if (tag == "65") {
                Balance b = parse_balance(value, tag, line_no);
                sheet(assign).balance_noted = std::move(b);
            } else if (tag == "61") {
                if (!open) {
                    Transaction t = parse_statement_line(value, line_no);
                    no_statement(subscript);
                }
                // Read in place; a failure ends the whole call anyway.
                Transaction& t = sheets.back().transactions.emplace_back();
                read_statement_line(value, t, line_no);
            } else if (tag == "86") {
                if (!has_last || last_field != "61" || !open || sheets.back().transactions.empty())
                    parser_error("Field \"86\" not supported in this context at line " +
                                 std::to_string(line_no));
                auto& collector = sheets.back().transactions.back().collector;
                if (collector.empty()) collector.reserve(4);
                collector.emplace_back(value);
            } else if (tag == "34F" || tag == "13D" || tag == "90D" || tag == "90C" || tag == "940") {
                // MT942 summary fields and the message type: nothing to keep.
            } else {
                parser_error("Unknown MT940 field \"" + string(tag) + "\" at line " +
                             std::to_string(line_no));
            }
            last_field.assign(tag);
            has_last = true;
            continue;
        }

        if (!open) {
            if (line[0] == '{' && (ends_with(line, "{4:") || ends_with(line, "}"))) continue;
            if (!sheets.empty()) line_error(line_no);
            parser_error("Seems not to be a MT94x message");
        }
        if (is_closing_line(line)) {
            close();
            has_last = false;
            last_field.clear();
            continue;
        }
        Statement& st = sheets.back();
        if (st.transactions.empty()) line_error(line_no);
        if (has_last && last_field == "61") {
            parse_supplementary(st.transactions.back(), line, line_no);
        } else if (has_last && last_field == "86") {
            st.transactions.back().collector.emplace_back(line);
        } else {
            line_error(line_no);
        }
    }
    if (open) close();
    return sheets;
}

}  // namespace zelvo::swift
