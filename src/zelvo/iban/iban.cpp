/*
 * Checks IBANs and BICs, splits an IBAN into its parts and passes questions that need a bank
 * directory to a BankData library. Input is upper-cased first, then the two country letters pick a
 * compiled format that fixes the length, the character class of each position and the bank and
 * account spans. check_iban ties this together: BIC, context country, SEPA membership, format and
 * finally the check digits, which the library judges when one is given and the local MOD 97 test
 * otherwise. The formats are compiled from a text table on first use and shared from then on. The
 * library pointer kept here is a separate setting, and the functions that need a library take it
 * as an argument.
 */
#include "zelvo/iban/iban.hpp"

#include <array>
#include <stdexcept>

#include "zelvo/core.hpp"

namespace zelvo::iban {

namespace {

// The pattern covers what follows the country letters and check digits: its first group is the
// bank part, its second the account part. Items outside a group, such as the a{1} of IT and SM,
// are checked but belong to neither part. The length that matches() tests is the one compile()
// counts from the pattern, for DE 4 + 8 + 10 = 22.
constexpr FormatRow kFormats[] = {
    {"AD", "(n{4}n{4})(c{12})", 24},
    {"AE", "(n{3})(n{16})", 23},
    {"AL", "(n{8})(c{16})", 28},
    {"AT", "(n{5})(n{11})", 20},
    {"AZ", "(a{4})(n{20})", 28},
    {"BA", "(n{3}n{3})(n{8}n{2})", 20},
    {"BE", "(n{3})(n{7}n{2})", 16},
    {"BG", "(a{4}n{4})(n{2}c{8})", 22},
    {"BH", "(a{4})(c{14})", 22},
    {"BR", "(n{8}n{5})(n{10}a{1}c{1})", 29},
    {"CH", "(n{5})(c{12})", 21},
    {"CR", "(n{3})(n{14})", 21},
    {"CY", "(n{3}n{5})(c{16})", 28},
    {"CZ", "(n{4})(n{6}n{10})", 24},
    {"DE", "(n{8})(n{10})", 22},
    {"DK", "(n{4})(n{9}n{1})", 18},
    {"DO", "(a{4})(n{20})", 28},
    {"EE", "(n{2})(n{2}n{11}n{1})", 20},
    {"ES", "(n{4}n{4})(n{1}n{1}n{10})", 24},
    {"FI", "(n{6})(n{7}n{1})", 18},
    {"FO", "(n{4})(n{9}n{1})", 18},
    {"FR", "(n{5}n{5})(c{11}n{2})", 27},
    {"GB", "(a{4}n{6})(n{8})", 22},
    {"GE", "(a{2})(n{16})", 22},
    {"GI", "(a{4})(c{15})", 23},
    {"GL", "(n{4})(n{9}n{1})", 18},
    {"GR", "(n{3}n{4})(c{16})", 27},
    {"GT", "(c{4})(c{20})", 28},
    {"HR", "(n{7})(n{10})", 21},
    {"HU", "(n{3}n{4})(n{1}n{15}n{1})", 28},
    {"IE", "(a{4}n{6})(n{8})", 22},
    {"IL", "(n{3}n{3})(n{13})", 23},
    {"IS", "(n{4}n{2})(n{6}n{10})", 26},
    {"IT", "a{1}(n{5}n{5})(c{12})", 27},
    {"KW", "(a{4})(c{22})", 30},
    {"KZ", "(n{3})(c{13})", 20},
    {"LB", "(n{4})(c{20})", 28},
    {"LI", "(n{5})(c{12})", 21},
    {"LT", "(n{5})(n{11})", 20},
    {"LU", "(n{3})(c{13})", 20},
    {"LV", "(a{4})(c{13})", 21},
    {"MC", "(n{5}n{5})(c{11}n{2})", 27},
    {"MD", "(c{2})(c{18})", 24},
    {"ME", "(n{3})(n{13}n{2})", 22},
    {"MK", "(n{3})(c{10}n{2})", 19},
    {"MR", "(n{5}n{5})(n{11}n{2})", 27},
    {"MT", "(a{4}n{5})(c{18})", 31},
    {"MU", "(a{4}n{2}n{2})(n{12}n{3}a{3})", 30},
    {"NL", "(a{4})(n{10})", 18},
    {"NO", "(n{4})(n{6}n{1})", 15},
    {"PK", "(a{4})(c{16})", 24},
    {"PL", "(n{8})(n{16})", 28},
    {"PS", "(a{4})(c{21})", 29},
    {"PT", "(n{4}n{4})(n{11}n{2})", 25},
    {"QA", "(a{4})(c{21})", 29},
    {"RO", "(a{4})(c{16})", 24},
    {"RS", "(n{3})(n{13}n{2})", 22},
    {"SA", "(n{2})(c{18})", 24},
    {"SE", "(n{3})(n{16}n{1})", 24},
    {"SI", "(n{5})(n{8}n{2})", 19},
    {"SK", "(n{4})(n{6}n{10})", 24},
    {"SM", "a{1}(n{5}n{5})(c{12})", 27},
    {"TN", "(n{2}n{3})(n{13}n{2})", 24},
    {"TR", "(n{5})(c{1}c{16})", 26},
    {"VG", "(a{4})(n{16})", 24},
};

// Holds territories that have no format row of their own, such as AX or RE: they arrive as a
// context country or from a BIC, while the IBAN itself starts with FI or FR.
constexpr std::string_view kSepaCountries[] = {
    "AT", "BE", "BG", "CH", "CY", "CZ", "DE", "DK", "EE", "ES", "FI", "AX", "FR", "GF", "GP",
    "MQ", "RE", "YT", "BL", "MF", "PM", "GB", "GI", "GR", "HR", "HU", "IE", "IS", "IT", "LI",
    "LT", "LU", "LV", "MC", "MT", "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK", "SM"};

// Context countries in which IBANs of France, Great Britain and Finland may stand.
constexpr std::string_view kTerritoryFR[] = {"FR", "GF", "GP", "MQ", "RE", "PF", "TF", "YT",
                                             "NC", "BL", "MF", "PM", "WF", "JE", "GG"};
// A context country listed here is still subject to the SEPA list: JE passes for a GB IBAN, but is
// refused when SEPA is asked for.
constexpr std::string_view kTerritoryGB[] = {"GB", "JE", "GG"};
constexpr std::string_view kTerritoryFI[] = {"FI", "AX"};

// Exact, case-sensitive comparison, so callers must pass the value in upper case.
template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view value) {
    for (auto item : list)
        if (item == value) return true;
    return false;
}

// Plain ASCII ranges, independent of the locale and well defined for negative char values, unlike
// std::isupper without a cast.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Character classes as bits: 1 for A-Z, 2 for 0-9; a format position of
// class 'a' takes 1, 'n' takes 2 and 'c' takes either (3).
constexpr std::array<unsigned char, 256> kClassBits = [] {
    // Bytes left at zero match no class, so punctuation, spaces and non-ASCII bytes fail at every
    // position.
    std::array<unsigned char, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 2;
    return t;
}();
constexpr std::array<unsigned char, 256> kWantedBits = [] {
    std::array<unsigned char, 256> t{};
    t['a'] = 1;
    t['n'] = 2;
    t['c'] = 3;
    return t;
}();
// The casts to unsigned char keep bytes from 0x80 up from becoming negative and indexing outside
// the tables.
bool in_class(char cls, char c) {
    return (kClassBits[static_cast<unsigned char>(c)] & kWantedBits[static_cast<unsigned char>(cls)]) != 0;
}

// 10^k mod 97 for every decimal place a rearranged IBAN can fill (a letter
// fills two).
constexpr std::size_t kMaxPlaces = 2 * 48;
// Each entry is ten times the one before, reduced by 97: 1, 10, 3, 30, 9, 90, 27 and so on.
constexpr std::array<unsigned char, kMaxPlaces> kPow10Mod97 = [] {
    std::array<unsigned char, kMaxPlaces> t{};
    unsigned p = 1;
    for (auto& v : t) {
        v = static_cast<unsigned char>(p);
        p = p * 10 % 97;
    }
    return t;
}();

// The MOD 97 test of an IBAN that matched its country format (upper-case
// letters and digits only): BBAN, country code and check digits read as one
// number, each letter as two digits (A = 10 ... Z = 35), leave 1. The digits
// are weighted by their place, so the only division is the last one.
bool mod97_valid(std::string_view iban) {
    // Bounds both the reads of the first four characters and the index into the power table, since
    // 48 letters fill at most 96 places. The sum stays small too: at most 48 * 35 * 96 = 161280.
    if (iban.size() < 4 || iban.size() > kMaxPlaces / 2) return false;
    unsigned sum = 0;
    std::size_t place = 0;
    // A letter's value is added once, weighted by its lower place, which accounts for both of its
    // digits. For "DE89" the sum is 9*1 + 8*10 + 14*3 + 13*9 = 248, and 248 % 97 = 54, the same as
    // 131489 % 97.
    auto add = [&](char c) {
        const bool letter = c >= 'A';
        const unsigned value = static_cast<unsigned>(static_cast<unsigned char>(c)) - (letter ? 'A' - 10 : '0');
        sum += value * kPow10Mod97[place];
        place += letter ? 2 : 1;
    };
    // Read from the last place to the first: check digits, country code, BBAN.
    for (std::size_t i = 4; i-- > 0;) add(iban[i]);
    for (std::size_t i = iban.size(); i-- > 4;) add(iban[i]);
    return sum % 97 == 1;
}

// Compiles "(n{4}n{4})(c{12})" into per-position classes and group spans.
CountryFormat compile(const FormatRow& row) {
    // Positions count from the start of the whole IBAN, hence the start at 4, and spans are
    // half-open. For DE "(n{8})(n{10})" the bank part is 4 to 12, the account part 12 to 22 and
    // the length 22. The classes string starts at the first position after the check digits, so
    // its index is the position minus 4.
    CountryFormat f;
    f.country[0] = row.country[0];
    f.country[1] = row.country[1];
    std::string_view s = row.bban;
    int group = 0;
    bool open = false;
    std::size_t pos = 4;
    // There is no step in the loop header: each branch must move i forward itself or throw.
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '(') {
            if (open) throw std::logic_error("nested group in IBAN format");
            open = true;
            ++group;
            (group == 1 ? f.bank_begin : f.account_begin) = pos;
            ++i;
        } else if (c == ')') {
            if (!open) throw std::logic_error("unbalanced IBAN format");
            open = false;
            (group == 1 ? f.bank_end : f.account_end) = pos;
            ++i;
        } else if ((c == 'a' || c == 'n' || c == 'c') && i + 1 < s.size() && s[i + 1] == '{') {
            std::size_t j = i + 2, count = 0;
            while (j < s.size() && is_digit(s[j])) count = count * 10 + static_cast<std::size_t>(s[j++] - '0');
            // A zero count is refused as well, so "n{}" and "n{0}" are errors rather than items
            // that match nothing.
            if (j >= s.size() || s[j] != '}' || count == 0) throw std::logic_error("bad IBAN format item");
            f.classes.append(count, c);
            pos += count;
            i = j + 1;
        } else {
            throw std::logic_error("bad IBAN format");
        }
    }
    // A third group would have overwritten the account span by now; the count check here turns
    // that into an error.
    if (open || group != 2) throw std::logic_error("IBAN format needs two groups");
    f.length = pos;
    return f;
}

// All formats in table order, plus a direct index by country letters. DE is found at 3 * 26 + 4 =
// 82. Slots are stored as signed char, so the table may grow to 128 rows before that type has to
// change.
struct Compiled {
    std::array<CountryFormat, std::size(kFormats)> formats;
    std::array<signed char, 26 * 26> index;  // country letters -> formats slot, -1 none
    Compiled() {
        index.fill(-1);
        for (std::size_t i = 0; i < std::size(kFormats); ++i) {
            formats[i] = compile(kFormats[i]);
            const auto& c = kFormats[i].country;
            index[static_cast<std::size_t>((c[0] - 'A') * 26 + (c[1] - 'A'))] = static_cast<signed char>(i);
        }
    }
};

// Built on the first call, once even when several threads arrive together. A malformed row makes
// that call throw std::logic_error. Pointers into the object stay valid until the program ends.
const Compiled& compiled() {
    static const Compiled c;
    return c;
}

// Not owned: nothing here deletes it, so whoever sets it must keep the object alive while it is in
// use.
BankData* g_bank_data = nullptr;

// Without a branch, so that copying loops stay straight.
char upper_char(char c) {
    // The subtraction wraps to an unsigned byte, so a single comparison covers both ends of the
    // range: 'a' to 'z' give 0 to 25, every other byte gives 26 or more and is left as it is.
    // Bytes of multi-byte characters therefore survive.
    return static_cast<char>(c - (static_cast<unsigned char>(c - 'a') < 26 ? 'a' - 'A' : 0));
}

// ASCII upper-case copy that stays on the stack for IBAN- and BIC-sized text.
class Upper {
public:
    explicit Upper(std::string_view text) : size_(text.size()) {
        char* out = buf_;
        if (text.size() > sizeof buf_) {
            heap_.resize(text.size());
            out = heap_.data();
        }
        for (std::size_t i = 0; i < text.size(); ++i) out[i] = upper_char(text[i]);
    }
    Upper(const Upper&) = delete;
    Upper& operator=(const Upper&) = delete;
    // Points into this object, so the view must not outlive it. The size alone decides which
    // buffer holds the text; the part of buf_ beyond it is uninitialised.
    std::string_view view() const { return {size_ > sizeof buf_ ? heap_.data() : buf_, size_}; }
    std::string str() const { return std::string(view()); }

private:
    char buf_[48];
    std::string heap_;
    std::size_t size_;
};

}  // namespace

std::span<const FormatRow> format_table() { return kFormats; }
std::span<const std::string_view> sepa_countries() { return kSepaCountries; }
bool is_sepa_country(std::string_view country) { return contains(kSepaCountries, country); }

// Needs upper-case input. The length test comes first because it makes the indexing below valid.
// Which country the letters name is not compared; the caller picks the format through
// find_country.
bool CountryFormat::matches(std::string_view iban) const {
    if (iban.size() != length) return false;
    if (!is_upper(iban[0]) || !is_upper(iban[1]) || !is_digit(iban[2]) || !is_digit(iban[3])) return false;
    // No early exit: one pass of table look-ups without a branch per character.
    bool ok = true;
    for (std::size_t i = 4; i < length; ++i) ok &= in_class(classes[i - 4], iban[i]);
    return ok;
}

// Reads only the first two characters, which must already be upper case. Returns nullptr for
// shorter text, other characters or a country without a row; a result says nothing yet about the
// rest of the IBAN.
const CountryFormat* find_country(std::string_view iban) {
    if (iban.size() < 2 || !is_upper(iban[0]) || !is_upper(iban[1])) return nullptr;
    const Compiled& c = compiled();
    int slot = c.index[static_cast<std::size_t>((iban[0] - 'A') * 26 + (iban[1] - 'A'))];
    return slot < 0 ? nullptr : &c.formats[static_cast<std::size_t>(slot)];
}

BankData* bank_data() noexcept { return g_bank_data; }
void set_bank_data(BankData* lib) noexcept { g_bank_data = lib; }

void require_bank_data(const BankData* lib) {
    if (lib == nullptr) throw RuntimeError("kontocheck library not loaded");
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper_char(c);
    return out;
}

// Tests the country format but not the check digits, so a mistyped digit still yields parts.
// DE89370400440532013000 gives DE, 89, 37040044 and 0532013000. The parts are copies, as the
// upper-cased text dies with this call.
IbanParts parse_iban(std::string_view iban_in) {
    const Upper upper(iban_in);
    const std::string_view iban = upper.view();
    const CountryFormat* f = find_country(iban);
    if (f == nullptr) throw ValueError("invalid country code in iban");
    if (!f->matches(iban)) throw ValueError("invalid iban");
    return IbanParts{std::string(iban.substr(0, 2)), std::string(iban.substr(2, 2)),
                     std::string(iban.substr(f->bank_begin, f->bank_end - f->bank_begin)),
                     std::string(iban.substr(f->account_begin, f->account_end - f->account_begin))};
}

bool check_iban(std::string_view iban_in, std::string_view bic_in, std::string_view country_in, bool sepa,
                BankData* lib) {
    if (iban_in.empty()) return false;
    const Upper upper(iban_in);
    const std::string_view iban = upper.view();
    std::string country = std::string(country_in);
    if (!bic_in.empty()) {
        const Upper bic_upper(bic_in);
        const std::string_view bic = bic_upper.view();
        // For a German IBAN with a library, the BIC must be the one the library holds for that
        // IBAN. An 8-character BIC is compared in its 11-character form, COBADEFF as COBADEFFXXX.
        // In other cases the BIC is only checked for itself.
        if (lib != nullptr && iban.starts_with("DE")) {
            // Padded to 11 characters, not bytes.
            std::string bic11(bic);
            const std::size_t chars = char_count(bic11);
            if (chars < 11) bic11.append(11 - chars, 'X');
            if (lib->compare_bic(std::string(iban), bic11) != BankData::BicMatch::Same) return false;
        } else if (!check_bic(bic, country_in, SclTest{}, lib)) {
            return false;
        }
        // An explicit country wins over the one in the BIC. The length guard matters because the
        // German path has not checked the form of the BIC here, and substr throws when it starts
        // beyond the end.
        if (country.empty()) country = bic.size() > 4 ? std::string(bic.substr(4, 2)) : std::string();
    }
    // An IBAN may serve territories whose code differs from its own: an FR IBAN goes with a BIC
    // from RE, where a plain prefix comparison would refuse it. Other IBANs must start with the
    // context country.
    if (!country.empty()) {
        for (char& c : country) c = upper_char(c);
        bool ok;
        if (iban.starts_with("FR")) ok = contains(kTerritoryFR, country);
        else if (iban.starts_with("GB")) ok = contains(kTerritoryGB, country);
        else if (iban.starts_with("FI")) ok = contains(kTerritoryFI, country);
        else ok = iban.starts_with(country);
        if (!ok) return false;
        // Tests the context country, not the IBAN's letters: an FR IBAN in PF passes without the
        // SEPA demand and fails with it.
        if (sepa && !is_sepa_country(country)) return false;
    } else if (sepa) {
        // Reached before the format test, so a malformed IBAN also raises this error instead of
        // returning false.
        throw ValueError("bic or country required to check for sepa");
    }
    // The format must hold before the final test, because mod97_valid assumes upper-case letters
    // and digits only. With a library, its verdict replaces the local calculation.
    const CountryFormat* f = find_country(iban);
    if (f == nullptr || !f->matches(iban)) return false;
    if (lib != nullptr) return lib->check_iban(std::string(iban));
    return mod97_valid(iban);
}

bool check_bic(std::string_view bic_in, std::string_view country, SclTest scl, BankData* lib) {
    if (bic_in.empty()) return false;
    // Asking for a directory look-up without a library is an error even if the BIC would turn out
    // malformed.
    if (scl.mode != SclTest::Off) require_bank_data(lib);
    const Upper bic_upper(bic_in);
    const std::string bic = bic_upper.str();
    // ([A-Z]{4})([A-Z]{2})([A-Z0-9]{2})([A-Z0-9]{3})? up to the very end
    if (bic.size() != 8 && bic.size() != kMaxBicLength) return false;
    for (std::size_t i = 0; i < bic.size(); ++i)
        if (i < 6 ? !is_upper(bic[i]) : !in_class('c', bic[i])) return false;
    // A branch code may start with X only as the full XXX: DEUTDEFFXXX passes here, DEUTDEFFXAB
    // does not.
    if (bic.size() == kMaxBicLength && bic[8] == 'X' && bic.substr(8) != "XXX") return false;
    // The last two tests differ: the eighth character may be neither the digit zero nor the letter
    // O.
    if (bic[6] == '0' || bic[6] == '1' || bic[7] == '0' || bic[7] == 'O') return false;
    if (!country.empty() && std::string_view(bic).substr(4, 2) != ascii_upper(country)) return false;
    // Only a well-formed BIC is looked up: the directory's library copies
    // what it is given into a buffer sized for a BIC.
    if (scl.mode != SclTest::Off) {
        // The scheme name goes to the library in lower case, and as an empty string in a mode
        // other than Scheme. Any answer but Reachable counts as failure.
        std::string scheme = scl.mode == SclTest::Scheme ? std::string(scl.scheme) : std::string();
        for (char& c : scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lib->scl_routing(bic, scheme) != BankData::Routing::Reachable) return false;
    }
    return true;
}

// A string here can carry a NUL in its middle, while code that reads C strings stops there and
// would act on a shortened value. The second argument only names the input in the error message.
void refuse_nul(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) throw ValueError(std::string("invalid ") + what);
}

void require_german_iban(std::string_view upper_iban) {
    if (!upper_iban.starts_with("DE")) throw ValueError("german iban required");
}

// The format check in parse_iban guarantees that the result is exactly eight digits; anything else
// throws ValueError.
std::string german_bank_code(std::string_view iban_in) {
    std::string iban = ascii_upper(iban_in);
    require_german_iban(iban);
    return parse_iban(iban).bank_code;
}

// A missing library is reported before bad input. Beyond the NUL check, bank code and account
// reach the library as given.
std::pair<std::string, std::string> create_iban(const std::string& bankcode, const std::string& account,
                                                BankData* lib) {
    require_bank_data(lib);
    refuse_nul(bankcode, "bankcode");
    refuse_nul(account, "account");
    return lib->create_iban(bankcode, account);
}

std::string get_bic(std::string_view iban_in, BankData* lib) {
    require_bank_data(lib);
    std::string iban = ascii_upper(iban_in);
    require_german_iban(iban);
    // Only the DE prefix has been checked so far, not length or characters, so a NUL could still
    // be present.
    refuse_nul(iban, "iban");
    return lib->get_bic(iban);
}

std::string get_bankname(std::string_view iban_or_bic, BankData* lib) {
    require_bank_data(lib);
    // Length alone tells the two inputs apart, counted in characters: up to the longest BIC it is
    // a BIC, passed on without a change of case; anything longer must be a German IBAN. That
    // branch needs no NUL check, since the format admits only letters and digits.
    if (char_count(iban_or_bic) <= kMaxBicLength) {
        refuse_nul(iban_or_bic, "bic");
        return lib->scl_get_bankname(std::string(iban_or_bic));
    }
    return lib->get_name(german_bank_code(iban_or_bic));
}

}  // namespace zelvo::iban
