// IBAN and BIC checks: the country format table, the territory groups, the
// SEPA countries, the hand-written IBAN and BIC matchers and the optional
// German bank data behind the abstract BankData interface.
//
// Every check upper-cases ASCII letters itself; callers that want the host's
// full Unicode upper-casing apply it first (the binding does). Only ASCII
// letters and digits ever match, and a value matches only when it ends where
// its format ends: a trailing line break makes it invalid.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zelvo/text.hpp"

namespace zelvo::iban {

// ---------------------------------------------------------------------------
// Tables

// One row of the IBAN format table as published: the BBAN format with its two
// groups (bank code, account number) and the IBAN length.
struct FormatRow {
    std::string_view country;
    std::string_view bban;  // "(n{8})(n{10})"
    std::size_t length;     // 4 + the sum of the counts
};

// The 65 rows, in table order.
std::span<const FormatRow> format_table();

// The 44 countries whose context passes the SEPA test.
std::span<const std::string_view> sepa_countries();
bool is_sepa_country(std::string_view country);

// A compiled country format: one character class per IBAN position after the
// first four ('a' A-Z, 'n' 0-9, 'c' A-Z0-9) and the spans of both groups.
struct CountryFormat {
    char country[2];
    std::size_t length = 0;
    std::string classes;              // length - 4 entries
    std::size_t bank_begin = 0, bank_end = 0;        // positions in the IBAN
    std::size_t account_begin = 0, account_end = 0;  // positions in the IBAN

    // Anchored match of a whole, upper-case IBAN.
    bool matches(std::string_view iban) const;
};

// The format of the country named by the first two characters, or null.
const CountryFormat* find_country(std::string_view iban);

// No IBAN has more than 34 characters and no BIC more than 11.
inline constexpr std::size_t kMaxIbanLength = 34;
inline constexpr std::size_t kMaxBicLength = 11;

// ---------------------------------------------------------------------------
// Bank data (the optional German bank-data library)

class BankData {
public:
    virtual ~BankData() = default;

    // The library's own IBAN check of an upper-case IBAN that matched its
    // country format.
    virtual bool check_iban(const std::string& iban) = 0;

    enum class BicMatch { Same, Different, LibraryError };
    // Compares the library's BIC of a German IBAN with `bic11`; LibraryError
    // when the lookup fails with the library's own error kind.
    virtual BicMatch compare_bic(const std::string& iban, const std::string& bic11) = 0;

    enum class Routing { NotListed, Reachable, NotReachable };
    // Looks a well-formed, upper-case BIC up in the SEPA Clearing Directory.
    // `scheme` is the lower-case scheme name, or empty when being listed is
    // enough.
    virtual Routing scl_routing(const std::string& bic, std::string_view scheme) = 0;

    // (IBAN, BIC) of a German bank code and account number.
    virtual std::pair<std::string, std::string> create_iban(const std::string& bankcode,
                                                            const std::string& account) = 0;
    virtual std::string get_bic(const std::string& iban) = 0;
    virtual std::string get_name(const std::string& bankcode) = 0;
    virtual std::string scl_get_bankname(const std::string& bic) = 0;
};

// The process-wide library, installed once by the module's start-up; null
// when the library is not available. Not owned.
BankData* bank_data() noexcept;
void set_bank_data(BankData* lib) noexcept;

// RuntimeError "kontocheck library not loaded" when `lib` is null.
void require_bank_data(const BankData* lib);

// ---------------------------------------------------------------------------
// Checks

std::string ascii_upper(std::string_view text);

struct IbanParts {
    std::string country, check_digits, bank_code, account;
};

// Splits an IBAN (upper-cased first); ValueError "invalid country code in
// iban" or "invalid iban". Check digits are not tested.
IbanParts parse_iban(std::string_view iban);

// Whether `iban` is valid, optionally in the context of a BIC and a country
// and as a SEPA IBAN. Empty `bic` and `country` count as not given.
bool check_iban(std::string_view iban, std::string_view bic, std::string_view country, bool sepa,
                BankData* lib);
inline bool check_iban(std::string_view iban, std::string_view bic = {}, std::string_view country = {},
                       bool sepa = false) {
    return check_iban(iban, bic, country, sepa, bank_data());
}

// The clearing-directory test of check_bic.
struct SclTest {
    enum Mode { Off, Listed, Scheme } mode = Off;
    std::string_view scheme;  // "SCT", "SDD", "COR1" or "B2B" when mode is Scheme
};

// Whether `bic` is a valid BIC, optionally of `country` and listed in the SEPA
// Clearing Directory. Only a BIC that passed every test of its form is looked
// up; any other text is answered as an unlisted BIC is (false). The directory
// test raises RuntimeError without the library, whatever the text's form.
bool check_bic(std::string_view bic, std::string_view country, SclTest scl, BankData* lib);
inline bool check_bic(std::string_view bic, std::string_view country = {}, SclTest scl = {}) {
    return check_bic(bic, country, scl, bank_data());
}

// ---------------------------------------------------------------------------
// German bank data

// The bank-data library reads C strings and stops at a NUL, so it would
// answer for the text before it ("DE89...000\0junk" has a BIC). A text
// holding a NUL never reaches it: ValueError "invalid <what>" instead, the
// answer for an invalid value.
void refuse_nul(std::string_view text, const char* what);

// ValueError "german iban required" unless `upper_iban` begins with "DE".
void require_german_iban(std::string_view upper_iban);

// The bank code of a German IBAN given to get_bankname (upper-cased here):
// ValueError "german iban required" or the errors of parse_iban.
std::string german_bank_code(std::string_view iban);

using text::char_count;

std::pair<std::string, std::string> create_iban(const std::string& bankcode, const std::string& account,
                                                BankData* lib);
std::string get_bic(std::string_view iban, BankData* lib);
std::string get_bankname(std::string_view iban_or_bic, BankData* lib);

}  // namespace zelvo::iban
