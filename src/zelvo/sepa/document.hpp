// SEPA payment documents: the rules of the pain schemes a document may be
// written in, the checks that keep caller data a scheme cannot carry out of
// a document, and the direct writer of pain.001 credit transfers and pain.008
// direct debits.
//
// The writer never returns a document its scheme's XSD refuses: every value
// is checked against the scheme as it is written (ValueError otherwise), and
// the documents check the same rules earlier, when the caller hands the data
// over, so that the error names the call that brought it in.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"

namespace zelvo::sepa {

// ---------------------------------------------------------------------------
// Schemes

enum class PainType { CreditTransfer, DirectDebit };

struct SchemeRules {
    std::string name;       // "pain.001.003.03", lower case
    PainType type = PainType::CreditTransfer;
    // The German variants (pain.001.003.03, pain.008.003.02): euro only,
    // restricted identifiers, the creditor's bank by BIC only. A scheme whose variant is neither the ISO one nor
    // the German one is held to these rules too.
    bool restricted = true;
    // The German predecessors (pain.001.002.03, pain.008.002.02): every bank
    // named by BIC, and direct debits of the types CORE and B2B only.
    bool bic_required = false;
    bool cor1 = true;
};

// The rules of a scheme the document admitted ("pain.001.001.03", ...).
SchemeRules scheme_rules(std::string_view scheme);

// A document's own account, and every payment's, must carry a BIC where the
// scheme names every bank by BIC: "BIC required by pain scheme '%s'".
void check_scheme_bic(const SchemeRules& rules, bool has_bic);
// A direct-debit type the scheme knows: "direct debit type '%s' not
// supported by pain scheme '%s'".
void check_scheme_type(const SchemeRules& rules, std::string_view type);

// The largest amount one transaction may carry, in cents: 999999999.99, the
// SEPA maximum of one payment. Every document written here is a SEPA one
// (service level SEPA), in the ISO schemes as in the German variants.
inline constexpr std::int64_t max_amount_cents = 99'999'999'999;
// The largest control sum (18 digits, two of them decimals), in cents.
inline constexpr std::int64_t max_control_sum_cents = 999'999'999'999'999'999;

// ---------------------------------------------------------------------------
// Checks of caller data (ValueError with the value named)

// ASCII upper case; other bytes unchanged.
std::string upper_ascii(std::string_view s);

// Three letters A-Z after upper-casing: "invalid currency '%s'".
void check_currency_code(std::string_view currency);
// The German variants carry euro only: "currency '%s' not supported by
// pain scheme '%s'".
void check_scheme_currency(const SchemeRules& rules, std::string_view currency);
// Two letters A-Z after upper-casing: "invalid country code '%s'".
std::string checked_country(std::string_view country);
// The IBAN upper-cased, of the XML form [A-Z]{2}[0-9]{2}[A-Z0-9]{1,30}:
// "invalid IBAN '%s'".
std::string checked_iban(std::string_view iban);
// The BIC upper-cased, of the XML form (8 or 11 characters): "invalid BIC '%s'".
std::string checked_bic(std::string_view bic);
// An amount up to max_amount_cents: "amount '%s' exceeds the maximum of pain
// scheme '%s'" above it.
void check_amount(const SchemeRules& rules, std::int64_t cents);
// That error, for an amount written as `amount_text` ("%.2f").
[[noreturn]] void refuse_amount_above_maximum(const SchemeRules& rules, std::string_view amount_text);
// A purpose code of one to four characters: "invalid purpose code '%s'".
void check_purpose_code(std::string_view code);
// The mandate reference: 1 to 35 characters; the German variants allow no
// blank and only the SEPA characters: "invalid mandate reference '%s' for
// pain scheme '%s': " and what is wrong with it.
void check_mandate_reference(const SchemeRules& rules, std::string_view mref);
// What keeps the scheme from carrying the reference (as the message above
// words it after the colon), or none.
std::optional<std::string> mandate_reference_fault(const SchemeRules& rules, std::string_view mref);
// The creditor identifier as the scheme writes it in CdtrSchmeId (direct
// debits) and the initiating party: "invalid creditor id '%s'".
void check_creditor_identifier(const SchemeRules& rules, std::string_view cid, bool scheme_id);

// Whether a purpose text is a well-formed ISO 11649 creditor reference that
// a structured remittance can carry: at most 35 characters; without blanks,
// "RF", two check digits and 1 to 21 letters or digits (any letter case),
// valid by MOD 97-10.
bool is_structured_reference(std::string_view purpose);

// ---------------------------------------------------------------------------
// The writer

// One account as a pain document names it. Values are as the account holds
// them; the writer upper-cases IBAN, BIC and country.
struct PartyData {
    std::string_view name;
    std::optional<std::string_view> country, street, postcode, city;
    std::string_view iban;
    std::optional<std::string_view> bic, ultimate_name;
};

struct PaymentData {
    std::string_view id;
    std::optional<std::string_view> eref;
    std::int64_t cents = 0;  // positive
    std::string_view currency;
    std::optional<std::string_view> local_ultimate_name;
    PartyData party;
    std::optional<std::string_view> purpose_code;
    std::string_view purpose;
    // Direct debits: the debtor's mandate.
    std::string_view mref;
    Date signed_on;
};

struct GroupData {
    std::string_view kref;
    std::string_view modality;  // NORM/HIGH, or the sequence type
    Date due;
    std::int64_t count = 0;
    std::int64_t cents = 0;     // the absolute control sum
};

struct DocumentData {
    SchemeRules rules;
    // The namespace of every element (the document's `_namespace`): XML
    // characters only (ValueError otherwise), written escaped. Without one,
    // the scheme's own ("urn:iso:std:iso:20022:tech:xsd:" and its name).
    std::optional<std::string_view> namespace_uri;
    std::string_view message_id;
    std::string_view created;       // YYYY-MM-DDTHH:MM:SSZ
    std::int64_t count = 0;
    std::int64_t cents = 0;
    bool batch = true;
    std::optional<std::string_view> category_purpose;
    std::string_view type;          // CORE, COR1, B2B (direct debits)
    PartyData account;
    char initiating_id = 0;         // 'P', 'O', or 0 for none
    std::optional<std::string_view> cid;
};

// Where a document is written: one contiguous area that grows as needed. A
// caller that supplies its own (the final object the document goes into)
// spares the copy out at the end.
class PainBuffer {
public:
    virtual ~PainBuffer() = default;
    // The area made `capacity` bytes long, its first `used` bytes kept;
    // returns its start.
    virtual char* resize(std::size_t used, std::size_t capacity) = 0;
};

// The output of a writer: the bytes written so far, in its buffer (or in a
// string of its own).
class PainOutput {
public:
    explicit PainOutput(PainBuffer* buffer = nullptr);
    PainOutput(PainOutput&&) noexcept = default;
    PainOutput& operator=(PainOutput&&) noexcept = default;
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    std::string str() const { return std::string(view()); }

    // Room for `n` more bytes.
    void reserve(std::size_t n) {
        if (n > capacity_ - size_) grow(n);
    }
    void append(std::string_view s) {
        reserve(s.size());
        if (!s.empty()) std::memcpy(data_ + size_, s.data(), s.size());
        size_ += s.size();
    }
    void append(char c) {
        reserve(1);
        data_[size_++] = c;
    }
    // Space for `n` bytes right after the output, to be written and then
    // taken with commit(n).
    char* room(std::size_t n) {
        reserve(n);
        return data_ + size_;
    }
    void commit(std::size_t n) { size_ += n; }

private:
    struct OwnBuffer;
    void grow(std::size_t more);
    std::unique_ptr<PainBuffer> own_;
    PainBuffer* buffer_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Writes one document: header first, then each group with its payments.
// The counts and sums of the header must be those of the groups that follow.
class PainWriter {
public:
    // `buffer`: where the document is written (nullptr: a string of the
    // output's own).
    explicit PainWriter(const DocumentData& doc, PainBuffer* buffer = nullptr);
    void group(const GroupData& group);
    void payment(const PaymentData& payment);
    PainOutput finish();

private:
    void open(std::string_view tag, int depth);
    void close(std::string_view tag, int depth);
    void leaf(std::string_view tag, std::string_view text, int depth);
    void text(std::string_view tag, std::string_view value, std::size_t max_chars, int depth);
    void party(std::string_view tag, const PartyData& p, int depth);
    void account(std::string_view tag, const PartyData& p, int depth);
    void agent(std::string_view tag, const PartyData& p, int depth, bool bic_only);
    void remittance(std::string_view purpose, int depth);
    void close_group();

    DocumentData doc_;
    PainOutput out_;
    std::string_view root_child_;
    bool group_open_ = false;
};

}  // namespace zelvo::sepa
