// Reader of ISO 20022 bank-to-customer statements: camt.052 account
// reports, camt.053 statements and camt.054 debit/credit notifications, in
// the versions .001.02, .001.04 and .001.08.
//
// The document is read by the XML layer (no entities, no network, its size
// caps) one entry at a time, so the whole tree never exists: construction
// makes one pass that reads the header, accounts and balances and checks
// every entry, and each pass over the entries parses the document again,
// handing out one complete entry after the other. Within an entry, the
// transaction details are reached by sibling links, so reading a statement
// costs time linear in its size. The reader only tells what the
// document says, as texts kept exactly as written (amounts stay decimal
// text) and dates; turning entries into transaction records, with the
// caller's seed values and attached notifications, is the binding's work.
//
// Elements are read by local name in their parent's namespace; an absent
// element reads as no text, and an element's text is all of its text nodes
// (processing instructions and comments inside it are passed over, not taken
// as its end). Where a newer version moved an element (BICFI for BIC,
// parties under Pty, Sts as a choice of Cd and Prtry), the newer place is
// read only when the older one gives nothing, so .001.02 documents read
// exactly as before.
//
// Amounts. An entry's transaction carries the amount, currency and
// direction the bank booked (Ntry/Amt, Ntry/CdtDbtInd) whenever it stands
// for the whole entry: an entry with one TxDtls takes that one's parties and
// references but never the TxDtls/Amt written beside them (which may be the
// instructed amount in another currency). Only the single transactions of a
// batch have amounts of their own:
// - AmtDtls/TxAmt/Amt (every version), which also makes one TxDtls a batch
//   of one;
// - failing that, in an entry of several TxDtls, the newer TxDtls/Amt
//   (.001.04 on);
// - in an entry of several TxDtls, the TxDtls/CdtDbtInd (.001.04 on) is the
//   direction of either amount (AmtDtls has no indicator of its own: its
//   amounts break down the same transaction), so that a netted batch (a
//   credit of sales less a debited fee) reads as it was booked, and the
//   parties come from the side that direction names, with an amount or
//   without one; without one, and in a batch of one, the entry's direction
//   applies;
// - a single transaction of several with neither has no amount (None): the
//   entry's total belongs to all of them, not to it. An entry of several
//   TxDtls is a batch whichever of them carry an amount: its payments are
//   never lost for want of one in the first.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/xml.hpp"

struct _xmlNode;

namespace zelvo::sepa::camt {

using Text = std::optional<std::string>;
using Node = _xmlNode*;

// Messages of the reader.
inline constexpr const char* not_camt_message = "not a camt document";
inline constexpr const char* different_ibans_message = "document with different IBANs not supported";
inline constexpr const char* ntry_details_message = "document with more than one NtryDtls node not supported";

// A text that is None or "".
inline bool is_empty(const Text& t) { return !t || t->empty(); }

// An amount as the document writes it: the text of an Amt element (None
// without the element, "" for an element without text) and its Ccy
// attribute (None when absent).
struct Money {
    Text value;
    Text currency;
};

// An opening or closing balance.
struct Balance {
    Money amount;
    Text indicator;      // CdtDbtInd
    Text date_time;      // Dt/DtTm
    Text date;           // Dt/Dt, a zone designator removed
};

// The sign of a balance: -1 for the indicator "DBIT", 1 for "CRDT";
// RuntimeError "Invalid indicator "%s"" for any other text or none, as for
// an entry.
int balance_sign(const Balance& b);

// An amount text (entry, balance or transaction) checked as the schema's
// non-negative decimal: XML white space around it, an optional "+", ASCII
// digits with at most one point and at least one digit; and as a value the
// two-place Amount holds exactly (no non-zero digit after the second
// decimal, at most 15 significant digits, the same value after the trip
// through a double that the constructor makes). Returns the value written
// with two places and without leading zeros ("007.5" gives "7.50");
// ValueError "invalid amount '%s'" with the text as written otherwise.
std::string amount_text(std::string_view text);

// The balance's date: Dt/DtTm when not empty, otherwise Dt/Dt (ISO 8601
// errors as parse_iso8601 raises them).
IsoDate balance_date(const Balance& b);

// An xs:date text without its zone designator ("2024-03-05Z",
// "2024-03-05+01:00" and "2024-03-05-05:00" give "2024-03-05"); other texts
// unchanged.
std::string strip_date_zone(std::string_view text);

// A Dt text read as a date (None when empty), zone designator removed.
IsoDate date_value(const Text& text);

// An entry's booking or value date: a Dt text as date_value() reads it, a
// DtTm text as its calendar date as written (no conversion between zones:
// "2024-03-05T23:30:00-05:00" is 5 March; "2024-03-05T24:00:00", the end of
// the day, is 5 March too).
IsoDate day_value(const Text& text);

// A DtTm text (a balance's, the document's creation, its period) read as a
// date-time (None when empty), XML white space around it removed; the end of a day, "YYYY-MM-DDT24:00:00" (a fraction of zeros
// and a zone allowed), reads as 23:59:59 of that day.
IsoDate date_time_value(const Text& text);

// How an entry's transaction is made.
enum class Shape {
    Batch,    // several TxDtls, or one with AmtDtls/TxAmt/Amt: a batch expander
    Single,   // exactly one TxDtls without it: one transaction from it
    Bare,     // no TxDtls (fees, interest, a Btch reference, a notification
              // reference): the entry's own values only
};

// What one booking entry (Ntry) says.
struct Entry {
    Node node = nullptr;
    int sign = 1;  // -1 debit, 1 credit
    Text bank_reference;          // AcctSvcrRef
    Money amount;                 // Amt
    Text info;                    // AddtlNtryInf
    std::optional<bool> reversal; // RvslInd: "true" and "1" (XML white space around them) are true; None without the element
    Text date;                    // BookgDt/Dt, or BookgDt/DtTm (see day_value)
    Text valuta;                  // ValDt/Dt, or ValDt/DtTm
    Text status;                  // Sts (or Sts/Cd, Sts/Prtry)
    Text kref;                    // NtryDtls/Btch/PmtInfId
    Text msgid;                   // NtryDtls/Btch/MsgId; None when equal to the document's own message id
    Text classification;          // BkTxCd/Prtry/Cd
    bool has_batch = false;       // NtryDtls/Btch present
    Shape shape = Shape::Bare;
    Node first_tx = nullptr;      // NtryDtls/TxDtls
    std::size_t tx_count = 0;     // number of TxDtls (not counted for a single one)
    Text first_tx_msgid;          // Refs/MsgId of the first TxDtls
    Text first_tx_kref;           // Refs/PmtInfId of the first TxDtls
    Text reference_name;          // AddtlInfInd/MsgNmId
    Text reference_id;            // AddtlInfInd/MsgId
};

// The bank transaction code of a transaction after the ZKA rule.
using Classification = std::variant<std::monostate, std::string, std::array<Text, 4>>;

// What one TxDtls element says, after the party roles, the remittance rule,
// the ZKA rule and the return information. A Text left None means "the
// entry's value stays" for the fields marked so.
struct TxDetails {
    Text bic, iban, name, country;
    std::vector<Text> address;
    Text ultimate_name, originator_id, local_ultimate_name;
    Money amount;                 // its value is None without an own amount
    int sign = 1;                 // the direction of that amount and of the parties' roles
    Text bank_reference;          // None: the entry's stays
    Text info;                    // None: the entry's stays
    Text eref, mref;
    Text msgid, kref;             // None: the entry's stays
    Text id, cheque, purpose_code;
    std::vector<std::string> purpose;
    Classification classification;  // std::monostate for None
    std::optional<std::pair<Text, Text>> return_info;  // nullopt: not set
    // A ZKA code outside the four-part form (kept as text), to be reported
    // with report_nonstandard() once the transaction's values are taken.
    Text nonstandard_zka;
};

// Logs "non-standard ZKA classification: %s" at WARNING on the "zelvo.sepa"
// logger when the details hold such a code.
void report_nonstandard(const TxDetails& d);

// Logs at WARNING on the "zelvo.sepa" logger that statement entry `number`
// (counted from 1 over the document, its signed amount as `amount`) names
// the notification `notification` but none of its entries fits it (the same
// amount, direction and currency, not merged into an earlier entry), so
// that the entry is kept as the statement books it.
void report_unmerged(std::size_t number, const std::string& amount, const Text& bank_reference,
                     const Text& notification);

// What a pass over the TxDtls of an entry needs of that entry.
struct TxBase {
    int sign = 1;
    bool reversal = false;  // the entry's reversal indicator was true
    Text classification;    // the entry's bank transaction code
    bool several = false;   // the entry has more than one TxDtls (a batch of several)
};

// Reads one TxDtls element.
TxDetails read_transaction(Node tx, const TxBase& base);

// The transaction details of an entry, copied out of a pass to be read after
// it has moved on: `first` is the copy of the given TxDtls, followed by its
// siblings.
struct KeptDetails {
    std::optional<xml::Element> tree;  // holds the copy alive
    Node first = nullptr;
};
KeptDetails keep_details(Node first_tx);

// The ZKA rule on a code (exposed for tests): the classification and, when a
// fifth part was removed after the swap, that part.
struct ZkaResult {
    Classification classification;
    std::optional<std::string> fifth;
};
ZkaResult split_zka(const std::string& code);

// The following TxDtls (or Ntry, or sheet) sibling of the same name, or null.
Node next_same(Node n);

// ---------------------------------------------------------------------------

enum class Kind { Report, Statement, Notification };

// One parsed document with everything the constructor reads.
class Document {
public:
    // Parses bytes (`is_text` false) or UTF-8 text, whose declaration names
    // the encoding it is read in. Errors: the parse's SyntaxError, ValueError
    // "not a camt document", RuntimeError for different IBANs and for
    // several NtryDtls, ValueError for sheets of different currencies,
    // ISO 8601 errors of the period. Every pass parses the bytes again: the
    // document keeps a copy of them, or, given `keep` (which holds bytes
    // `xml` unchanged and alive), reads them in place.
    static std::shared_ptr<const Document> read(std::string_view xml, bool is_text,
                                                std::shared_ptr<const void> keep = nullptr);

    Kind kind() const { return kind_; }
    bool is_notification() const { return kind_ == Kind::Notification; }
    const std::string& type() const { return type_; }
    const Text& message_id() const { return message_id_; }
    const IsoDate& created() const { return created_; }
    const Text& info() const { return info_; }
    const Text& iban() const { return iban_; }
    const Text& bic() const { return bic_; }
    const Text& name() const { return name_; }
    const Text& currency() const { return currency_; }
    std::size_t count() const { return count_; }
    // The period as FrToDt gives it (None without); the binding completes it
    // from the balances.
    const IsoDate& date_from() const { return date_from_; }
    const IsoDate& date_to() const { return date_to_; }
    const std::optional<Balance>& opening() const { return opening_; }
    const std::optional<Balance>& closing() const { return closing_; }

    // Entries whose AddtlInfInd/MsgId is `message_id` (a notification that
    // refers to the statement of that id).
    std::size_t references_to(const std::string& message_id) const;

    // Reads one entry (RuntimeError "Invalid indicator "%s"" first).
    Entry read_entry(Node ntry) const;

    // A pass over the entries of every sheet, in order, parsing the document
    // as it goes. Holds the document alive.
    class Cursor {
    public:
        explicit Cursor(std::shared_ptr<const Document> doc);
        // The next Ntry element, valid until the next call (keep_details()
        // copies what a caller needs longer), or null at the end.
        Node next();
        // Whether next() answers without parsing; fill() parses until it
        // does (the time-consuming part, to run without the host's lock).
        bool ready() const { return reader_ && reader_->ready(); }
        void fill();
        const Document& document() const { return *doc_; }

    private:
        bool is_entry(Node ntry);
        xml::RecordReader& reader();
        std::shared_ptr<const Document> doc_;
        std::optional<xml::RecordReader> reader_;  // made by the first call
        Node kind_element_ = nullptr;  // the last one seen and whether it is the document's
        bool kind_matches_ = false;
    };

private:
    Document() = default;
    std::string owned_;  // the bytes, unless kept by `keep_`
    std::shared_ptr<const void> keep_;
    std::string_view data_;
    size_t kind_index_ = 0;         // the kind element's place among the root's child elements
    const char* kind_element_ = nullptr;
    const char* sheet_ = nullptr;
    std::unordered_map<std::string, std::size_t> references_;  // AddtlInfInd/MsgId of the entries
    Kind kind_ = Kind::Statement;
    std::string type_;
    Text message_id_;
    IsoDate created_;
    Text info_, iban_, bic_, name_, currency_;
    std::size_t count_ = 0;
    IsoDate date_from_, date_to_;
    std::optional<Balance> opening_, closing_;
};

}  // namespace zelvo::sepa::camt
