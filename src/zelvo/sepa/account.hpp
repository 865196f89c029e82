// Account: one party of a SEPA payment. The checks and the order they run
// in; the IBAN module is reached through IbanPort, so that the binding can
// call the host's zelvo.iban as it is at the time of the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"

namespace zelvo::sepa {

inline constexpr std::size_t max_name_length = 70;
inline constexpr std::size_t max_mref_length = 35;

// The IBAN and BIC services an account needs.
class IbanPort {
public:
    virtual ~IbanPort() = default;
    // create_iban(bank_code, account_number): the IBAN alone.
    virtual std::string create_iban(const std::string& bank_code, const std::string& account_number) = 0;
    // check_iban(iban, bic, country) without the SEPA reachability test.
    virtual bool check_iban(const std::string& iban, const std::optional<std::string>& bic,
                            const std::optional<std::string>& country) = 0;
    // Whether the bank-data library is loaded (zelvo.iban.kontocheck_version).
    virtual bool bank_data_loaded() = 0;
    virtual std::optional<std::string> get_bic(const std::string& iban) = 0;
};

// The first constructor argument: an IBAN, or the items of a tuple or list.
struct IbanArgument {
    std::optional<std::string> iban;        // a plain IBAN
    std::vector<std::string> items;         // tuple or list items otherwise
    bool is_list = false;                   // for the wording of IndexError
};

struct AccountFields {
    std::string iban;
    std::optional<std::string> bic;
    std::string name;
    std::optional<std::string> country;
    std::optional<std::string> city;
    std::optional<std::string> postcode;
    std::optional<std::string> street;
};

// The holder's name after encode_sepa: ValueError "missing name" when empty,
// "max length of name exceeded" beyond 70 characters.
std::string account_name(std::string_view name);

// ValueError "invalid country code" for a non-empty country that is not two
// characters long; nothing else about it is checked.
void check_country_code(const std::optional<std::string>& country);

// city, postcode, street: encode_sepa of a non-empty text, else unchanged.
std::optional<std::string> address_part(const std::optional<std::string>& value);

// The ultimate name after encode_sepa (may be empty); ValueError "max length
// of name exceeded" beyond 70 characters.
std::string ultimate_name(std::string_view name);

// ValueError "max length of mref exceeded" beyond 35 characters, "mref
// contains invalid characters" when encode_sepa changes it.
void check_mref(std::string_view mref);

// The date of signature, not after `today`: ValueError "invalid date of
// signature" otherwise.
Date signature_date(const Date& signed_on, const Date& today);

// The host's str.isdigit(): not empty, every character a digit.
bool is_digits(std::string_view text);

// The constructor's steps in order: name, country, the first argument
// (IBAN, (IBAN, BIC) or (account number, bank code)), check_iban, a missing
// BIC of a German IBAN looked up, the address encoded. Errors of the port
// pass through; a wrong number of pair items raises IndexError or
// ValueError as the host's indexing and unpacking do.
AccountFields make_account(const IbanArgument& iban, std::string_view name,
                           const std::optional<std::string>& country, const std::optional<std::string>& city,
                           const std::optional<std::string>& postcode, const std::optional<std::string>& street,
                           IbanPort& port);

// A party of a stored mandate record. Without a BIC the IBAN is taken alone;
// a stored BIC that no longer passes the check with its (valid) IBAN is kept
// as stored, with a WARNING naming the mandate reference, so that a record
// the library wrote stays readable. Everything else as make_account.
AccountFields load_party(const std::string& iban, const std::optional<std::string>& bic, std::string_view name,
                         const std::optional<std::string>& country, const std::optional<std::string>& city,
                         const std::optional<std::string>& postcode, const std::optional<std::string>& street,
                         std::string_view mref, IbanPort& port);

// set_creditor_id for a text: RuntimeError "cannot set creditor-id for debtor
// account" when the account has a mandate, then the identifier upper-cased
// and checked with the account's country (ValueError "invalid creditor id
// '%s'", also for any control character, Unicode Cc). Returns the
// upper-cased identifier.
std::string creditor_id(std::string_view cid, const std::optional<std::string>& country, bool has_mandate);

}  // namespace zelvo::sepa
