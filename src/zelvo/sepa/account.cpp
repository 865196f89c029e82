/*
 * Checks and normalises the data of one payment party and hands it back as a plain AccountFields
 * value. Both make_account and load_party test the name first, then the country, then the IBAN
 * through the port, and leave the BIC lookup and address to finish. A failed check throws, so a
 * caller gets a filled record or none. The remaining functions are independent checks for single
 * values such as a mandate reference, a signature date or a creditor identifier.
 */
#include "zelvo/sepa/account.hpp"

#include <unicode/uchar.h>

#include "zelvo/sepa/tables.hpp"
#include "zelvo/text.hpp"

namespace zelvo::sepa {

namespace {

const log::Logger& logger() {
    // Built on the first call, so it does not depend on the initialisation order of other static
    // objects.
    static const log::Logger l("zelvo.sepa");
    return l;
}

// Step 7 and 8 of the constructor: a missing BIC of a German IBAN, the address.
void finish(AccountFields& f, const std::optional<std::string>& country, const std::optional<std::string>& city,
            const std::optional<std::string>& postcode, const std::optional<std::string>& street, IbanPort& port) {
    // Runs after check_iban, so a BIC found here does not pass through that check. An empty BIC
    // counts as missing and is replaced by whatever the port returns, which may be nullopt.
    if ((!f.bic || f.bic->empty()) && f.iban.starts_with("DE") && port.bank_data_loaded())
        f.bic = port.get_bic(f.iban);
    f.country = country;
    f.city = address_part(city);
    f.postcode = address_part(postcode);
    f.street = address_part(street);
}

}  // namespace

std::string account_name(std::string_view name) {
    std::string encoded = encode_sepa(name);
    if (encoded.empty()) throw ValueError("missing name");
    // The limit applies to the encoded text, which is what gets stored: 70 characters pass, 71
    // throw.
    if (text::char_count(encoded) > max_name_length) throw ValueError("max length of name exceeded");
    return encoded;
}

void check_country_code(const std::optional<std::string>& country) {
    if (country && !country->empty() && text::char_count(*country) != 2) throw ValueError("invalid country code");
}

std::optional<std::string> address_part(const std::optional<std::string>& value) {
    if (value && !value->empty()) return encode_sepa(*value);
    return value;
}

std::string ultimate_name(std::string_view name) {
    std::string encoded = encode_sepa(name);
    if (text::char_count(encoded) > max_name_length) throw ValueError("max length of name exceeded");
    return encoded;
}

void check_mref(std::string_view mref) {
    if (text::char_count(mref) > max_mref_length) throw ValueError("max length of mref exceeded");
    // The reference is compared, not replaced, so a caller never ends up with a silently altered
    // mref.
    if (encode_sepa(mref) != mref) throw ValueError("mref contains invalid characters");
}

Date signature_date(const Date& signed_on, const Date& today) {
    if (signed_on > today) throw ValueError("invalid date of signature");
    return signed_on;
}

bool is_digits(std::string_view s) {
    if (text::is_ascii(s)) {
        // The only ASCII characters of the Unicode digit classes.
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return !s.empty();
    }
    std::u32string cps = text::decode_utf8(s);
    if (cps.empty()) return false;
    for (char32_t c : cps) {
        auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
        // Superscript two has numeric type digit and is accepted; one half is only numeric and is
        // refused.
        if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return false;
    }
    return true;
}

AccountFields make_account(const IbanArgument& arg, std::string_view name,
                           const std::optional<std::string>& country, const std::optional<std::string>& city,
                           const std::optional<std::string>& postcode, const std::optional<std::string>& street,
                           IbanPort& port) {
    AccountFields f;
    f.name = account_name(name);
    check_country_code(country);
    if (arg.iban) {
        f.iban = *arg.iban;
    } else {
        const auto& items = arg.items;
        auto out_of_range = [&] { return IndexError(arg.is_list ? "list index out of range" : "tuple index out of range"); };
        if (items.empty()) throw out_of_range();
        // Tested before the item count: with a digit-only first item, anything after the second is
        // ignored, while an IBAN needs exactly two items.
        if (is_digits(items[0])) {
            if (items.size() < 2) throw out_of_range();
            // The pair holds the account number first, but the port takes the bank code first,
            // hence the swapped indexes.
            f.iban = port.create_iban(items[1], items[0]);
        } else if (items.size() != 2) {
            if (items.size() < 2)
                throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
            throw ValueError("too many values to unpack (expected 2)");
        } else {
            f.iban = items[0];
            f.bic = items[1];
        }
    }
    if (!port.check_iban(f.iban, f.bic, country)) throw ValueError("invalid iban or bic");
    finish(f, country, city, postcode, street, port);
    return f;
}

AccountFields load_party(const std::string& iban, const std::optional<std::string>& bic, std::string_view name,
                         const std::optional<std::string>& country, const std::optional<std::string>& city,
                         const std::optional<std::string>& postcode, const std::optional<std::string>& street,
                         std::string_view mref, IbanPort& port) {
    IbanArgument arg;
    if (!bic) {
        arg.iban = iban;
        return make_account(arg, name, country, city, postcode, street, port);
    }
    arg.items = {iban, *bic};
    // An all-digit first item is an account number: the constructor's own rule.
    if (is_digits(iban)) return make_account(arg, name, country, city, postcode, street, port);
    // Repeats make_account's steps in the same order, because a failed BIC check must not be fatal
    // here.
    AccountFields f;
    f.name = account_name(name);
    check_country_code(country);
    f.iban = iban;
    f.bic = bic;
    if (!port.check_iban(iban, bic, country)) {
        // The second check drops the BIC to tell a bad IBAN, which still throws, from a mere BIC
        // mismatch, which is only logged.
        if (!port.check_iban(iban, std::nullopt, country)) throw ValueError("invalid iban or bic");
        logger().warning("mandate %s: the stored BIC %s no longer matches IBAN %s; the party is loaded as stored",
                         std::string(mref), *bic, iban);
    }
    finish(f, country, city, postcode, street, port);
    return f;
}

std::string creditor_id(std::string_view cid, const std::optional<std::string>& country, bool has_mandate) {
    if (has_mandate) throw RuntimeError("cannot set creditor-id for debtor account");
    std::string upper = text::upper(cid);
    // Separators are part of the identifier as people write it; a control
    // character (a line feed, say) would break the line it is stored in.
    auto control = [](std::string_view t) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so this test matches
            // real ASCII control characters only.
            if (c < 0x20 || c == 0x7F) return true;
            // U+0080 to U+009F
            if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F) return true;
        }
        return false;
    };
    if (control(cid)) throw ValueError("invalid creditor id '" + upper + "'");
    // An absent country selects the overload without one; an empty string is still passed on as a
    // country.
    bool ok = country ? check_creditor_id(upper, std::string_view(*country)) : check_creditor_id(upper);
    if (!ok) throw ValueError("invalid creditor id '" + upper + "'");
    return upper;
}

}  // namespace zelvo::sepa
