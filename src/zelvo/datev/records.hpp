// DATEV export: the record vocabulary (the keywords of accounting entries and
// core-data records with their value types) and the encoders that turn one
// record into KNE data sets.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/calendar.hpp"
#include "zelvo/core.hpp"

namespace zelvo::datev {

enum class RecordType { Account, Core };

// "ACCOUNT" or "CORE".
const char* record_type_name(RecordType type) noexcept;

// One keyword of the vocabulary with its value types, written the way the
// binding's argument checker reads a type text.
struct Keyword {
    const char* name;
    const char* types;
};

// The keywords of a record type, in their documented order
// (15 for accounting entries, 19 for core data).
std::span<const Keyword> keywords(RecordType type) noexcept;
bool has_keyword(RecordType type, std::string_view name) noexcept;

// TypeError "unexpected keyword arguments: a, b" for the names that the
// record type does not know; nothing when all are known.
void check_keywords(RecordType type, const std::vector<std::string>& names);

// An accounting entry. Integers are decimal texts (any size); free texts are
// UTF-8. An absent optional is a keyword left out or given as None;
// `currency` keeps "EUR" unless the caller gives another text or None.
struct Booking {
    Date date;
    double amount = 0.0;
    std::string creditaccount;
    std::string debitaccount;
    std::optional<std::string> accountingkey;  // written only when not 0
    std::optional<std::string> voucherfield1;
    std::optional<std::string> voucherfield2;
    std::optional<std::string> costcenter1;
    std::optional<std::string> costcenter2;
    std::optional<double> discount;
    std::optional<std::string> postingtext;
    std::optional<std::string> vatid;
    std::optional<double> eutaxrate;
    std::optional<std::string> currency = std::string("EUR");
    std::optional<double> exchangerate;
};

// A debtor or creditor core-data record. `account` is a decimal text; the
// other values are UTF-8 texts (a title code or an integer customer id in
// their decimal form).
struct CoreRecord {
    std::string account;
    std::optional<std::string> name1;
    std::optional<std::string> customerid;
    std::optional<std::string> postcode;
    std::optional<std::string> city;
    std::optional<std::string> street;
    std::optional<std::string> title;
    std::optional<std::string> bankname;
    std::optional<std::string> bankaccount;
    std::optional<std::string> bankcode;
    std::optional<std::string> name2;
    std::optional<std::string> vatid;
    std::optional<std::string> postbox;
    std::optional<std::string> country;
    std::optional<std::string> phone;
    std::optional<std::string> fax;
    std::optional<std::string> email;
    std::optional<std::string> iban;
    std::optional<std::string> bic;
};

// Field encoders. `tag` and the results are bytes of the file.
// Text field: tag, prepared text (cut to `length` unless 0), 0x1C.
std::string text_field(std::string_view tag, std::string_view text, std::size_t length = 0);
// Numeric field: tag and the digits of |value * factor| as printf's "%.0f"
// writes them. A value that is not finite, or whose product is not, fails
// with ValueError "invalid <name>".
std::string numeric_field(std::string_view tag, double value, double factor, std::string_view name);
// Master-data field: "t", the field number, 0x1E, prepared text, 0x1C, "y".
std::string master_field(std::string_view number, std::string_view text, std::size_t length = 0);

// The digits of |value| rounded as "%.0f" does (half to even on the exact
// binary value).
std::string round_digits(double value);

// A valid data set: 1 to 250 bytes ending with "y", or the end record "z".
bool valid_data_set(std::string_view set) noexcept;

// The booking record of an entry: one data set. Checks the numbers
// (ValueError "invalid amount" and so on for values that are not finite).
std::string encode_booking(const Booking& b);

// The master-data fields of a record, in order, the absent ones left out.
std::vector<std::string> encode_core(const CoreRecord& r);

// A calendar date from the host's form of a date text: the first 10
// characters, split at "-" into three decimal integers. Only plain ASCII
// digits are read here; nullopt means the text needs the host's own integer
// reading (signs, blanks, other digits) or is not in that form at all. A
// value outside the calendar fails with the host's date messages.
std::optional<Date> parse_date_text(std::string_view text);

// A calendar date from year, month and day, checked as the host's date type
// checks them (ValueError "year 0 is out of range", "month must be in
// 1..12", "day is out of range for month").
using calendar::make_date;

}  // namespace zelvo::datev
