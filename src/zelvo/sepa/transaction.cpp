// Transaction record fields, identifiers and amounts in cents.
#include "zelvo/sepa/transaction.hpp"

#include <cstdio>
#include <limits>
#include <vector>

#include "zelvo/sepa/tables.hpp"

namespace zelvo::sepa {

namespace {

// Each stored name is written out in full, in the form stored_field_name produces, so keywords can
// be matched against it: for class "SEPATransaction", "__iter_batch" becomes the last entry.
// Entries with a null property also have a null description. The order is part of the contract,
// because a record is made with its fields in this sequence.
constexpr TransactionField kFields[] = {
    {"_id", nullptr, FieldDefault::None, nullptr},
    {"_account", nullptr, FieldDefault::None, nullptr},
    {"_bank_reference", "bank_reference", FieldDefault::None,
     "The bank reference, used to uniquely identify a transaction."},
    {"_iban", "iban", FieldDefault::None, "The IBAN of the remote account (IBAN)."},
    {"_bic", "bic", FieldDefault::None, "The BIC of the remote account (BIC)."},
    {"_name", "name", FieldDefault::None, "The name of the remote account holder."},
    {"_country", "country", FieldDefault::None, "The country of the remote account holder."},
    {"_address", "address", FieldDefault::EmptyTuple,
     "A tuple which holds the address of the remote account holder."},
    {"_ultimate_name", "ultimate_name", FieldDefault::None,
     "The ultimate name of the remote account (ABWA/ABWE)."},
    {"_originator_id", "originator_id", FieldDefault::None,
     "The creditor or debtor id of the remote account (CRED/DEBT)."},
    {"_amount", "amount", FieldDefault::None,
     "The transaction amount of type :class:`Amount`. Debits are always signed negative."},
    {"_purpose", "purpose", FieldDefault::EmptyTuple, "A tuple of the transaction purpose (SVWZ)."},
    {"_date", "date", FieldDefault::None, "The booking date or appointed due date."},
    {"_valuta", "valuta", FieldDefault::None, "The value date."},
    {"_msgid", "msgid", FieldDefault::None, "The message id of the physical PAIN file."},
    {"_kref", "kref", FieldDefault::None, "The id of the logical PAIN file (KREF)."},
    {"_eref", "eref", FieldDefault::None, "The end-to-end reference (EREF)."},
    {"_mref", "mref", FieldDefault::None, "The mandate reference (MREF)."},
    {"_purpose_code", "purpose_code", FieldDefault::None, "The external purpose code (PURP)."},
    {"_cheque", "cheque", FieldDefault::None, "The cheque number."},
    {"_status", "status", FieldDefault::None, "The transaction status. A value of INFO, PDNG or BOOK."},
    {"_reversal", "reversal", FieldDefault::None, "The reversal indicator."},
    {"_info", "info", FieldDefault::None, "The transaction information (BOOKINGTEXT)."},
    {"_classification", "classification", FieldDefault::None,
     "The transaction classification. For German banks it is a tuple in the form of (SWIFTCODE, GVC, "
     "PRIMANOTA, TEXTKEY), otherwise a plain string."},
    {"_return_info", "return_info", FieldDefault::None, "A tuple of return code and reason."},
    {"_camt_reference", "camt_reference", FieldDefault::None, "The reference to a CAMT file."},
    {"_local_ultimate_name", nullptr, FieldDefault::None, nullptr},
    {"_batch", "batch", FieldDefault::False, "Flag which indicates a batch transaction."},
    {"_SEPATransaction__iter_batch", nullptr, FieldDefault::None, nullptr},
};

}  // namespace

// The span points at the static table, so it stays valid for the whole run and callers own
// nothing.
std::span<const TransactionField> transaction_fields() { return kFields; }

std::string stored_field_name(std::string_view class_name, std::string_view keyword) {
    std::string out;
    // The double underscore has to be tested first, since such a keyword also starts with a single
    // one and would otherwise be kept as it is.
    if (keyword.starts_with("__")) {
        out.push_back('_');
        out.append(class_name);
    } else if (!keyword.starts_with("_")) {
        out.push_back('_');
    }
    out.append(keyword);
    return out;
}

std::string transaction_id(const Uuid& ns, std::string_view iban, std::string_view eref,
                           std::string_view amount_text, std::string_view purpose,
                           std::optional<std::string_view> mref) {
    std::string joined;
    // The length is taken after normalisation and counts bytes. "X1" with "1.00" gives
    // "2:X14:1.00", while "X" with "11.00" gives "1:X5:11.00".
    auto item = [&joined](std::string_view text) {
        joined += std::to_string(text.size());
        joined += ':';
        joined += text;
    };
    item(uid_text(iban));
    item(uid_text(eref));
    item(uid_text(amount_text));
    item(uid_text(purpose));
    // An absent mandate adds nothing, whereas a present but empty one adds "0:", so the two join
    // to different texts.
    if (mref) {
        // Letter case makes no other mandate, white space does ("123aaa45678"
        // and "123AAA45678" are one mandate, "123aaa 45678" another).
        std::string text(*mref);
        // Comparing against plain ranges keeps this independent of the locale and leaves the bytes
        // of non-ASCII characters unchanged.
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        item(text);
    }
    // The items are already normalised one by one. Passing the joined text through uid instead
    // would strip the white space that tells mandates apart.
    return uid_exact(ns, joined);
}

// Only the modality and the due date enter besides the namespace, so payments that differ just in
// amount or remote account still share a reference.
std::string group_reference(const Uuid& ns, std::string_view modality, const Date& due) {
    return uid(ns, {modality, date_digits(due)});
}

// Every early return hands back what is known so far: the sign survives, and a finite kind without
// cents stands for malformed text as well as for a value that does not fit.
ParsedAmount parse_amount(std::string_view s) {
    ParsedAmount out;
    size_t i = 0;
    // The sign is kept apart from the cents because "-0.00" yields zero cents, which cannot carry
    // it.
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) out.negative = s[i++] == '-';
    std::string_view rest = s.substr(i);
    if (rest == "Infinity" || rest == "Inf" || rest == "inf" || rest == "infinity") {
        out.kind = ParsedAmount::Kind::Infinite;
        return out;
    }
    // Matching by prefix also accepts a NaN followed by diagnostic digits, such as "NaN123".
    if (rest.starts_with("NaN") || rest.starts_with("sNaN") || rest.starts_with("nan")) {
        out.kind = ParsedAmount::Kind::NaN;
        return out;
    }
    std::string digits;
    // Counts the digits before the decimal point; -1 means no point was seen, and a second point
    // ends the parse.
    long long point = -1;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.'); ++i) {
        if (s[i] == '.') {
            if (point >= 0) return out;
            point = static_cast<long long>(digits.size());
        } else {
            digits.push_back(s[i]);
        }
    }
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
        ++i;
        bool neg = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
        if (i >= s.size()) return out;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            exponent = exponent * 10 + (s[i] - '0');
            // The cap stops a long run of exponent digits from overflowing the counter.
            if (exponent > 100000) return out;
        }
        if (neg) exponent = -exponent;
    }
    // Trailing characters, or a text without digits such as ".", leave the cents unset.
    if (i != s.size() || digits.empty()) return out;
    // value = digits * 10^(exponent - decimals); cents = value * 100
    long long decimals = point < 0 ? 0 : static_cast<long long>(digits.size()) - point;
    // "12.50" has digits 1250 and two decimals, so the shift is 0 and the result 1250. "1E+2"
    // shifts by 4 to 10000, and "12.345" shifts by -1 and fails on the dropped 5.
    long long shift = exponent - decimals + 2;
    std::string all = digits;
    if (shift < 0) {
        // The dropped digits must be zero.
        for (long long k = 0; k < -shift; ++k) {
            // Running out of digits means all of them were zero, as in "0E-10"; the empty string
            // then counts as 0 below.
            if (all.empty()) break;
            if (all.back() != '0') return out;
            all.pop_back();
        }
    } else {
        // Any nonzero value shifted this far exceeds int64, so only zero survives, and no huge
        // string is built for it.
        if (shift > 40) {
            bool zero = all.find_first_not_of('0') == std::string::npos;
            if (!zero) return out;
            all.assign(1, '0');
        } else {
            all.append(static_cast<size_t>(shift), '0');
        }
    }
    std::int64_t v = 0;
    for (char c : all) {
        int d = c - '0';
        // Testing before multiplying keeps v within the int64 maximum, so the negation below
        // cannot overflow either.
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return out;
        v = v * 10 + d;
    }
    out.cents = out.negative ? -v : v;
    return out;
}

// Works in integers throughout, so no rounding occurs. The sign is written separately because the
// whole part can be zero: -5 becomes "-0.05".
std::string format_cents(std::int64_t cents) {
    bool neg = cents < 0;
    // Avoid overflow on the most negative value.
    unsigned long long v = neg ? 0ull - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
    std::string whole = std::to_string(v / 100);
    unsigned long long frac = v % 100;
    std::string out;
    out.reserve(whole.size() + 4);
    if (neg) out.push_back('-');
    out += whole;
    out.push_back('.');
    out.push_back(static_cast<char>('0' + frac / 10));
    out.push_back(static_cast<char>('0' + frac % 10));
    return out;
}

std::string date_digits(const Date& d) {
    // Handles values that fit their fixed widths without snprintf; this is a width check, not a
    // calendar check. Others take the path below, where the widths are only minimums.
    if (d.year >= 0 && d.year <= 9999 && d.month >= 0 && d.month <= 99 && d.day >= 0 && d.day <= 99) {
        std::string out(8, '0');
        auto put = [&](std::size_t end, int v, int width) {
            // Fills from the last position leftwards, so month 7 ends as "07" at positions 4 and
            // 5.
            for (int i = 0; i < width; ++i, v /= 10) out[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        };
        put(3, d.year, 4);
        put(5, d.month, 2);
        put(7, d.day, 2);
        return out;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.year, d.month, d.day);
    return buf;
}

std::string iso_date(const Date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

}  // namespace zelvo::sepa
