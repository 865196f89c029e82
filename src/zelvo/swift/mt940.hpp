// SWIFT MT940 account statements and MT942 interim reports, with the German
// structured purpose field 86 and its SEPA keywords.
//
// The reader works on UTF-8 text and produces plain records; the binding
// turns them into the host's dictionaries. Every failure is a zelvo::Error of
// the kind the host raises for it (SWIFTParserError, ValueError, IndexError,
// TypeError, decimal.InvalidOperation).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/core.hpp"

namespace zelvo::swift {

// Qualified name of the module's exception class.
inline constexpr const char* parser_error_class = "zelvo.swift.SWIFTParserError";

// An ordered text-to-text mapping (insertion order, a repeated key keeps its
// place and takes the new value).
using Fields = std::vector<std::pair<std::string, std::string>>;

// Original amount (/OCMT/) or charges (/CHGS/) of a statement line.
struct Amount {
    std::string currency;
    DecimalText amount;
};

struct Balance {
    DecimalText amount;
    std::string currency;
    Date date;
};

struct Transaction {
    std::optional<std::string> description;
    Date valuta;
    std::optional<Date> date;
    DecimalText amount;
    bool reversal = false;
    std::string booking_key;
    std::optional<std::string> booking_text;
    std::string reference;
    std::string bank_reference;
    std::optional<std::string> gvcode;
    std::optional<std::string> primanota;
    std::optional<std::string> bankcode;
    std::optional<std::string> account;
    std::optional<std::string> iban;
    std::optional<Amount> amount_original;
    std::optional<Amount> charges;
    // Decimal integer text without leading zeros ("51", "-3"); any size.
    std::optional<std::string> textkey;
    std::vector<std::string> name;
    std::vector<std::string> purpose;
    // Further numeric subfields of field 86 by id, in order of appearance.
    Fields subfields;
    Fields sepa;
    // Field 86 lines gathered by the reader; consumed by parse_transactions.
    std::vector<std::string> collector;
};

// A deque: records never move once appended, however many a statement has.
using Transactions = std::deque<Transaction>;

struct Statement {
    std::string order_reference;
    std::optional<std::string> reference;
    std::optional<std::string> bankcode;
    std::optional<std::string> account;
    std::optional<std::string> number;
    std::optional<Balance> balance_open;
    std::optional<Balance> balance_close;
    std::optional<Balance> balance_booked;
    std::optional<Balance> balance_noted;
    Transactions transactions;
};

// How the input was given: text (UTF-8 of the host's str) or bytes (each
// line decoded by itself, strict UTF-8 else Latin-1).
enum class Input { Text, Bytes };

// Reads a whole MT940/MT942 message into its statements. One leading UTF-8
// byte-order mark is skipped; balances take only the marks C and D.
std::deque<Statement> parse_mt940(std::string_view data, Input kind);

// ---------------------------------------------------------------------------
// Building blocks of the reader, exposed for testing.

// YYMMDD (six characters) to a date: years 79..99 are 19xx, the rest 20xx; a
// day past the end of its month is the month's last day.
Date parse_date(std::string_view value);

// A SWIFT amount (digits, one decimal comma, optional decimals; at most 15
// characters, not counting zeros that pad it in front) to exact decimal
// text, negated when `debit` is set. Raises InvalidOperation for every other
// text: signs, exponents, points, blanks, "NaN", and an amount cut off
// before its comma. In a statement line the comma may be left out where the
// transaction type follows; the reader's errors name the line and field.
DecimalText parse_float(std::string_view value, bool debit = false);

// The host's int() of a decimal text (surrounding blanks, a sign and single
// underscores between digits allowed), as normalised decimal text.
std::string parse_int(std::string_view value);

// Reads the value of a field 61 tag line into a new record. The debit marks
// are D, RC (a credit taken back) and ED (an expected debit); C, RD and EC
// are credits; `reversal` is set for RC and RD. Any other mark raises
// SWIFTParserError naming `line_no`.
Transaction parse_statement_line(std::string_view value, long line_no);
void read_statement_line(std::string_view value, Transaction& into, long line_no);

// Applies a continuation line of field 61 (supplementary details).
void parse_supplementary(Transaction& t, std::string_view line, long line_no);

// Turns the collected field 86 lines of every record into its keys.
void parse_transactions(Transactions& transactions);

// Text-key tables: SEPA return reason code and sequence type (nullptr when
// the key has no entry).
const char* textkey_return_code(long key);
const char* textkey_sequence_type(long key);

}  // namespace zelvo::swift
