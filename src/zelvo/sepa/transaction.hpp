// SEPA transaction records and payment groups: the stored fields of a
// transaction record, the identifiers a document gives its transactions and
// groups, amounts as whole cents, and the data of one payment as the pain
// writers need it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelvo/core.hpp"

namespace zelvo::sepa {

// ---------------------------------------------------------------------------
// Transaction record fields

// The default of a stored field.
enum class FieldDefault { None, EmptyTuple, False };

struct TransactionField {
    const char* stored;       // "_iban"
    const char* property;     // "iban", or nullptr for a field without property
    FieldDefault initial;
    const char* doc;          // the property's description, or nullptr
};

// The 29 fields of a record, in the order a record is made with them.
std::span<const TransactionField> transaction_fields();

// The stored name a keyword of the record's constructor names: "__x" becomes
// "_<class>__x", "_x" stays, "x" becomes "_x".
std::string stored_field_name(std::string_view class_name, std::string_view keyword);

// ---------------------------------------------------------------------------
// Identifiers

using Uuid = std::array<unsigned char, 16>;

// The transaction identifier: uid over the document's UUID of the remote
// IBAN, the end-to-end reference (or "NOTPROVIDED"), the amount with two
// decimals, the reduced purpose and, for a direct debit, the mandate
// reference (two mandates are two collections). Each item counts as uid
// counts it (white space removed, upper-cased), except the mandate
// reference, of which only the letters a to z are upper-cased: white space
// in it tells one mandate from another, letter case does not. Each item is
// led by its length and a colon, so that two different item lists never
// join to the same text, whatever characters the items hold ("X1" and 1.00
// against "X" and 11.00).
std::string transaction_id(const Uuid& ns, std::string_view iban, std::string_view eref,
                           std::string_view amount_text, std::string_view purpose,
                           std::optional<std::string_view> mref = std::nullopt);

// The group reference: uid over the document's UUID of the modality and the
// due date as eight digits.
std::string group_reference(const Uuid& ns, std::string_view modality, const Date& due);

// ---------------------------------------------------------------------------
// Amounts in cents

// A decimal text as the host's Decimal writes it ("12.50", "-0.00", "1E+2",
// "Infinity", "NaN").
struct ParsedAmount {
    enum class Kind { Finite, Infinite, NaN } kind = Kind::Finite;
    bool negative = false;
    // Whole cents when the value has at most two decimal places and fits;
    // nullopt otherwise (more places, or beyond the int64 range).
    std::optional<std::int64_t> cents;
};
ParsedAmount parse_amount(std::string_view decimal_text);

// Cents as "%.2f" writes them: "-12.50", "0.75".
std::string format_cents(std::int64_t cents);

// "%Y%m%d" and "%Y-%m-%d" of a date (four-digit year, as the XML date type
// requires).
std::string date_digits(const Date& d);
std::string iso_date(const Date& d);

}  // namespace zelvo::sepa
