/*
 * Checks the IBAN and BIC functions with and without a bank-data library behind them. Passing a
 * null library makes the functions use their own format table and MOD 97 arithmetic, or raise an
 * error where only the library could answer. Passing a FakeBank scripts the library's answers and
 * logs the calls, so the tests can check the text handed over and the order of the questions.
 * Expected errors are compared as one string made of error kind and message. Many cases contain
 * line ends, zero bytes or multi-byte characters, because lengths and refusals depend on how these
 * are counted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include "zelvo/core.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/iban/iban.hpp"

namespace ib = zelvo::iban;

namespace {

// A scripted bank-data library that records its calls.
struct FakeBank : ib::BankData {
    // One entry per call, in order, with the arguments as received. Tests clear it between steps,
    // so that an expected list covers just the step at hand.
    std::vector<std::string> calls;
    bool iban_answer = true;
    std::string bic = "COBADEFFXXX";
    bool bic_error = false;
    bool listed = true;
    // Names are stored in lower case and compared exactly, so a scheme given as "SDD" is found
    // only if the caller lowers it first.
    std::set<std::string> schemes{"sct", "sdd", "b2b"};

    bool check_iban(const std::string& iban) override {
        calls.push_back("check_iban " + iban);
        return iban_answer;
    }
    BicMatch compare_bic(const std::string& iban, const std::string& bic11) override {
        // Logged under the same name as get_bic(), so the log alone does not tell a comparison
        // from a lookup.
        calls.push_back("get_bic " + iban);
        // The error flag goes before the comparison, so a test can have the library fail even
        // though the BIC would match.
        if (bic_error) return BicMatch::LibraryError;
        return bic == bic11 ? BicMatch::Same : BicMatch::Different;
    }
    Routing scl_routing(const std::string& b, std::string_view scheme) override {
        calls.push_back("scl_get_routing " + b + " " + std::string(scheme));
        // Not being listed wins over the scheme. An empty scheme asks only whether the bank is in
        // the directory, so a listed bank is then reachable.
        if (!listed) return Routing::NotListed;
        if (scheme.empty()) return Routing::Reachable;
        return schemes.count(std::string(scheme)) ? Routing::Reachable : Routing::NotReachable;
    }
    std::pair<std::string, std::string> create_iban(const std::string& code, const std::string& acc) override {
        calls.push_back("create_iban " + code + " " + acc);
        // The IBAN is fixed whatever the arguments are; tests of create_iban() check the arguments
        // through the call log.
        return {"DE89370400440532013000", bic};
    }
    std::string get_bic(const std::string& iban) override {
        calls.push_back("get_bic " + iban);
        return bic;
    }
    std::string get_name(const std::string& code) override {
        calls.push_back("get_name " + code);
        // The prefix differs from the "SCL " of scl_get_bankname(), so the returned name shows
        // which of the two lookups was used.
        return "Bank " + code;
    }
    std::string scl_get_bankname(const std::string& b) override {
        calls.push_back("scl_get_bankname " + b);
        return "SCL " + b;
    }
};

template <class F>
std::string error_of(F&& f) {
    // Turns the outcome into text such as "kind:message", so one comparison covers both. Only the
    // library's own errors are caught. The text for no error has no number and cannot equal an
    // expected error.
    try {
        f();
    } catch (const zelvo::Error& e) {
        return std::to_string(static_cast<int>(e.kind())) + ":" + e.message();
    }
    return "no error";
}

std::string value_error(const std::string& m) { return std::to_string(static_cast<int>(zelvo::ErrorKind::Value)) + ":" + m; }
std::string runtime_error(const std::string& m) { return std::to_string(static_cast<int>(zelvo::ErrorKind::Runtime)) + ":" + m; }

}  // namespace

TEST(IbanTable, EveryRowCompilesToItsPublishedLength) {
    ASSERT_EQ(ib::format_table().size(), 65u);
    std::set<std::string_view> seen;
    for (const auto& row : ib::format_table()) {
        // find_country() looks at the start of a text, so the country is followed by two
        // characters as in a real IBAN.
        std::string probe = std::string(row.country) + "00";
        const ib::CountryFormat* f = ib::find_country(probe);
        ASSERT_NE(f, nullptr) << row.country;
        EXPECT_EQ(f->length, row.length) << row.country;
        // One character class for each position after the country and the check digits: a German
        // IBAN of 22 characters has 18.
        EXPECT_EQ(f->classes.size(), row.length - 4) << row.country;
        EXPECT_LT(f->bank_begin, f->bank_end) << row.country;
        // The two parts must not overlap, but a gap between them is allowed. Some formats have
        // characters there, or before the bank part, that belong to neither.
        EXPECT_LE(f->bank_end, f->account_begin) << row.country;
        EXPECT_EQ(f->account_end <= row.length, true) << row.country;
        // insert() reports false for a country that is already in the set, so a duplicate row
        // fails here.
        EXPECT_TRUE(seen.insert(row.country).second) << row.country;
    }
    EXPECT_EQ(ib::sepa_countries().size(), 44u);
    // Territories such as GF and AX have no format of their own. Texts too short to hold a country
    // give a null pointer as well.
    for (const char* t : {"GF", "AX", "XK", "", "D"}) EXPECT_EQ(ib::find_country(t), nullptr) << t;
}

TEST(IbanParse, GroupsOfGermanItalianAndBrazilianIbans) {
    // Lower case is accepted and the parts come out in upper case. After DE and 89 follow 8 digits
    // of bank code and 10 digits of account.
    auto de = ib::parse_iban("de89370400440532013000");
    EXPECT_EQ(de.country, "DE");
    EXPECT_EQ(de.check_digits, "89");
    EXPECT_EQ(de.bank_code, "37040044");
    EXPECT_EQ(de.account, "0532013000");
    auto it = ib::parse_iban("IT60X0542811101000000123456");  // check letter X in no group
    EXPECT_EQ(it.bank_code, "0542811101");
    EXPECT_EQ(it.account, "000000123456");
    auto br = ib::parse_iban("BR1800360305000010009795493C1");
    EXPECT_EQ(br.bank_code, "0036030500001");
    EXPECT_EQ(br.account, "0009795493C1");
    // Wrong check digits are not tested here.
    EXPECT_EQ(ib::parse_iban("DE00370400440532013000").check_digits, "00");
}

TEST(IbanParse, Errors) {
    // The text is a string_view so that one case can include a zero byte: its length of 23 is the
    // 22 characters of the IBAN and the zero.
    struct Case { std::string_view text; std::string error; };
    const Case cases[] = {
        {"", "invalid country code in iban"},
        {"D", "invalid country code in iban"},
        {"GF7630006000011234567890189", "invalid country code in iban"},
        {"DE89 3704 0044 0532 0130 00", "invalid iban"},
        {"DE8937040044053201300", "invalid iban"},
        {"DE893704004405320130000", "invalid iban"},
        {"DE89370400440532013000\n", "invalid iban"},
        {std::string_view("DE89370400440532013000\0", 23), "invalid iban"},
        {"DE8937040044053201300O", "invalid iban"},
        {"ITX0X0542811101000000123456", "invalid iban"},
    };
    // The country is looked up first, so a text without a known one gets the country error
    // whatever follows. With a known country the rest must fit the format exactly: blanks are not
    // removed, a final newline counts as a character, and 21 or 23 characters are refused where
    // Germany has 22.
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { ib::parse_iban(c.text); }), value_error(c.error)) << c.text;
}

TEST(IbanCheck, ContextCountriesTerritoriesAndSepa) {
    const std::string fr = "FR1420041010050500013M02606";
    const std::string gb = "GB29NWBK60161331926819";
    const std::string fi = "FI2112345600000785";
    const std::string de = "DE89370400440532013000";
    // The country is the context in which the IBAN is used and may be a territory served by
    // another country's IBANs. JE, for example, takes both FR and GB but fails once sepa is asked
    // for. The row with an empty IBAN and sepa set shows that it answers false and does not raise
    // the missing-context error.
    struct Case { std::string iban, bic, country; bool sepa, expected; };
    const Case cases[] = {
        {de, "", "", false, true},
        {"de89370400440532013000", "", "", false, true},
        {de, "", "de", false, true},
        {de, "", "AT", false, false},
        {de, "", "D", false, true},  // a prefix of the IBAN stands for its country
        {fr, "", "GP", true, true},
        {fr, "", "PF", false, true},
        {fr, "", "PF", true, false},
        {fr, "", "JE", false, true},
        {gb, "", "JE", false, true},
        {fr, "", "JE", true, false},
        {gb, "", "JE", true, false},
        {gb, "", "FR", false, false},
        {fi, "", "AX", true, true},
        {fi, "", "SE", false, false},
        {de, "", "DE", true, true},
        {"", "", "", true, false},
        {de, "COBADEFFXXX", "", true, true},
        {de, "cobadeff", "", false, true},
        {de, "BKAUATWW", "", false, false},  // the BIC's country fails the territory test
        {de, "COBADEFF", "AT", false, false},
        {de, "COBADEF", "", false, false},
        {de, "COBADEFF\n", "", false, false},
        {"GF7630006000011234567890189", "", "GF", false, false},
        {"AX2112345600000785", "", "", false, false},
        {de + "\n", "", "", false, false},
        {de.substr(0, 21) + "1", "", "", false, false},
    };
    // No library is passed, so the answers come from the format, the territory rules and the
    // function's own MOD 97. The last row only changes the final digit from 0 to 1, which breaks
    // the check digits.
    for (const auto& c : cases)
        EXPECT_EQ(ib::check_iban(c.iban, c.bic, c.country, c.sepa, nullptr), c.expected)
            << c.iban << " " << c.bic << " " << c.country << " " << c.sepa;
}

// The IBAN check's own MOD 97 arithmetic agrees with the general check-digit
// helper on IBANs of every country's format, with random digits and letters
// and every check-digit pair a tenth of the time (so both answers occur).
TEST(IbanCheck, Mod97AgreesWithTheCheckDigitHelper) {
    // A fixed seed repeats the same IBANs on each run, so that a failure can be reproduced.
    std::mt19937 rng(20240611);
    auto pick = [&](std::string_view from) { return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]; };
    size_t valid = 0, total = 0;
    for (const auto& row : ib::format_table()) {
        const ib::CountryFormat* f = ib::find_country(row.country);
        ASSERT_NE(f, nullptr);
        for (int round = 0; round < 300; ++round) {
            std::string bban;
            // Builds the part after the check digits from the country's own classes: n gives a
            // digit, a gives a letter, and another class gives either.
            for (char cls : f->classes)
                bban += pick(cls == 'n' ? "0123456789" : cls == 'a' ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                    : "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
            // Right check digits, then some wrong ones.
            const std::string right = zelvo::mod97_check_digit(bban + std::string(row.country) + "00");
            // With 00 in place of the check digits the right pair is 98 minus the remainder: a
            // remainder of 9 gives 89. The remainder is 0 to 96, so the result lies between 2 and
            // 98.
            const int shown = 98 - std::stoi(right);
            // One right pair and two that move with the round. With 89 in round 0 these are 89, 90
            // and 0; the modulo keeps them to two digits. In round 99 the second is the right pair
            // again.
            for (int digits : {shown, (shown + 1 + round) % 100, round % 100}) {
                char cd[3];
                std::snprintf(cd, sizeof cd, "%02d", digits);
                const std::string iban = std::string(row.country) + cd + bban;
                // Computed for each pair and not assumed, since pairs that differ by 97 leave the
                // same remainder: where 98 is right, 01 passes too.
                const bool expected = zelvo::mod97_check_digit(bban + std::string(row.country) + cd) == "01";
                EXPECT_EQ(ib::check_iban(iban, "", "", false, nullptr), expected) << iban;
                valid += expected;
                ++total;
            }
        }
    }
    // The first pair of each round is right and already makes up a third. The bound is strict, so
    // some of the moving pairs must be valid as well, while the next line demands that some are
    // not.
    EXPECT_GT(valid, total / 3);
    EXPECT_LT(valid, total);
}

TEST(IbanCheck, SepaWithoutContextRaisesEvenForMalformedIbans) {
    // The missing context is noticed before the form is looked at, so "XX" raises the same error
    // as a correct IBAN.
    for (const char* iban : {"DE89370400440532013000", "XX", "DE89 3704"})
        EXPECT_EQ(error_of([&] { ib::check_iban(iban, "", "", true, nullptr); }),
                  value_error("bic or country required to check for sepa"));
}

TEST(IbanCheck, LibraryAnswersForGermanBicAndFinalCheck) {
    FakeBank bank;
    const std::string de = "DE89370400440532013000";
    // The library sees the IBAN in upper case, and "cobadeff" is padded to COBADEFFXXX before it
    // is compared. The BIC also serves as the context that sepa needs. The log below fixes the
    // order: BIC first, then the IBAN check.
    EXPECT_TRUE(ib::check_iban("de89370400440532013000", "cobadeff", "", true, &bank));
    EXPECT_EQ(bank.calls, (std::vector<std::string>{"get_bic " + de, "check_iban " + de}));

    bank.calls.clear();
    bank.iban_answer = false;  // the library's answer wins over MOD 97
    EXPECT_FALSE(ib::check_iban(de, "", "", false, &bank));
    // The library decides on IBANs of other countries too, so both calls appear in the log.
    EXPECT_FALSE(ib::check_iban("GB29NWBK60161331926819", "", "", false, &bank));
    EXPECT_EQ(bank.calls.size(), 2u);

    bank.iban_answer = true;
    EXPECT_TRUE(ib::check_iban("DE00370400440532013000", "", "", false, &bank));  // no MOD 97 on this path
    EXPECT_FALSE(ib::check_iban(de, "COBADEFF001", "", false, &bank));           // other BIC
    bank.bic_error = true;
    EXPECT_FALSE(ib::check_iban(de, "COBADEFFXXX", "", false, &bank));
    // A German IBAN with the library does not run check_bic nor compare the BIC's country.
    bank.bic_error = false;
    // The 1 in the seventh place would fail check_bic(), as the table for BicCheck shows for
    // DEUTDE1F. The true answer therefore shows that the form of the BIC was not tested on this
    // path.
    bank.bic = "COBADE1FXXX";
    EXPECT_TRUE(ib::check_iban(de, "COBADE1F", "", false, &bank));
    // The BIC is padded to 11 characters, not bytes.
    bank.bic = "COBADEFF\xC3\x84XX";
    EXPECT_TRUE(ib::check_iban(de, "COBADEFF\xC3\x84", "", false, &bank));
    // Malformed IBANs never reach the library's IBAN check.
    bank.calls.clear();
    EXPECT_FALSE(ib::check_iban(de + "\n", "", "", false, &bank));
    EXPECT_TRUE(bank.calls.empty());
}

TEST(BicCheck, PatternBranchAndLocationRules) {
    struct Case { std::string_view bic; bool expected; };
    // Four letters and a two-letter country come first, then two location characters and an
    // optional branch of three. The seventh character may not be 0 or 1, the eighth neither 0 nor
    // the letter O. A branch may start with X only as XXX, so 1XX passes and X12 does not.
    const Case cases[] = {
        {"DEUTDEFF", true},      {"deutdeff", true},       {"DEUTDEFFXXX", true},
        {"DEUTDEFF500", true},   {"NEDSZAJJXXX", true},    {"UNCRITMM", true},
        {"DEUTDEFFXAB", false},  // ninth X without XXX
        {"DEUTDEFFX12", false},  {"DEUTDEFF1XX", true},    {"DEUTDEFF12X", true},
        {"DEUTDE1F", false},     {"DEUTDE0F", false},      {"DEUTDEF0", false},
        {"DEUTDEFO", false},     {"DEUTDEF1", true},       {"DEUTDE2F", true},
        {"DEUTDEFFX", false},    {"DEUTDEFFXX", false},    {"DEUTDEFFXXXX", false},
        {"DEU1DEFF", false},     {"DEUTD1FF", false},      {"DEUTDEF", false},
        {"", false},             {"DEUTDEFF\n", false},    {"DEUTDEFFXXX\n", false},
        {"DEUT DEFF", false},    {"DEUTDEF-", false},      {std::string_view("DEUTDEFF\0", 9), false},
    };
    // The default directory test asks for no lookup, so a null library is accepted here.
    for (const auto& c : cases) EXPECT_EQ(ib::check_bic(c.bic, "", {}, nullptr), c.expected) << c.bic;
}

TEST(BicCheck, CountryAndDirectory) {
    EXPECT_TRUE(ib::check_bic("DEUTDEFF", "de", {}, nullptr));
    EXPECT_FALSE(ib::check_bic("DEUTDEFF", "AT", {}, nullptr));
    // The directory test needs the library and raises before the malformed text is looked at. An
    // empty BIC is answered with false even earlier, as the line after next shows.
    EXPECT_EQ(error_of([] { ib::check_bic("not a bic", "", {ib::SclTest::Listed, {}}, nullptr); }),
              runtime_error("kontocheck library not loaded"));
    EXPECT_FALSE(ib::check_bic("", "", {ib::SclTest::Listed, {}}, nullptr));

    FakeBank bank;
    EXPECT_TRUE(ib::check_bic("cobadeffxxx", "", {ib::SclTest::Listed, {}}, &bank));
    // The scheme is lowered before it reaches the library: "SDD" finds the stored "sdd", and the
    // log below shows "cor1" for "COR1".
    EXPECT_TRUE(ib::check_bic("COBADEFFXXX", "", {ib::SclTest::Scheme, "SDD"}, &bank));
    EXPECT_FALSE(ib::check_bic("COBADEFFXXX", "", {ib::SclTest::Scheme, "COR1"}, &bank));
    EXPECT_EQ(bank.calls.back(), "scl_get_routing COBADEFFXXX cor1");
    // Listed but malformed still fails the form tests afterwards.
    EXPECT_FALSE(ib::check_bic("COBADEF", "", {ib::SclTest::Listed, {}}, &bank));
    bank.listed = false;
    EXPECT_FALSE(ib::check_bic("COBADEFFXXX", "", {ib::SclTest::Listed, {}}, &bank));
}

TEST(GermanBankData, TextsWithNulNeverReachTheLibrary) {
    using namespace std::string_literals;
    FakeBank bank;
    // The calls are stored as functions because they differ in name and arguments but share the
    // same check. The s suffix on the literals keeps the zero byte and what follows it; a plain
    // literal would end there.
    struct Case {
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {[&] { ib::get_bic("DE89370400440532013000\0junk"s, &bank); }, value_error("invalid iban")},
        {[&] { ib::get_bic("de89370400440532013000\0"s, &bank); }, value_error("invalid iban")},
        {[&] { ib::get_bankname("COBADEFF\0"s, &bank); }, value_error("invalid bic")},
        {[&] { ib::get_bankname("\0"s, &bank); }, value_error("invalid bic")},
        {[&] { ib::get_bankname("DE89370400440532013000\0junk"s, &bank); }, value_error("invalid iban")},
        {[&] { ib::create_iban("37040044\0"s, "0532013000", &bank); }, value_error("invalid bankcode")},
        {[&] { ib::create_iban("37040044", "532013000\0"s, &bank); }, value_error("invalid account")},
    };
    for (auto& c : cases) EXPECT_EQ(error_of(c.call), c.error);
    // The checks answer false where the lookups above raise an error.
    EXPECT_FALSE(ib::check_iban("DE89370400440532013000\0junk"s, "", "", false, &bank));
    EXPECT_FALSE(ib::check_iban("DE89370400440532013000", "COBADEFF\0"s, "", false, &bank));
    EXPECT_FALSE(ib::check_bic("COBADEFFXXX\0"s, "", {ib::SclTest::Listed, {}}, &bank));
    // Only the BIC comparison of check_iban asks the library, for the IBAN.
    EXPECT_EQ(bank.calls, (std::vector<std::string>{"get_bic DE89370400440532013000"}));
}

TEST(GermanBankData, RequiresLibraryAndGermanIbans) {
    const std::string not_loaded = runtime_error("kontocheck library not loaded");
    // The missing library is reported before the country, so an Austrian IBAN gets this error and
    // not the one about German IBANs.
    EXPECT_EQ(error_of([] { ib::get_bic("AT611904300234573201", nullptr); }), not_loaded);
    EXPECT_EQ(error_of([] { ib::get_bankname("", nullptr); }), not_loaded);
    EXPECT_EQ(error_of([] { ib::create_iban("37040044", "532013000", nullptr); }), not_loaded);

    FakeBank bank;
    EXPECT_EQ(ib::get_bic("de89370400440532013000", &bank), "COBADEFFXXX");
    EXPECT_EQ(bank.calls.back(), "get_bic DE89370400440532013000");
    EXPECT_EQ(error_of([&] { ib::get_bic("AT611904300234573201", &bank); }), value_error("german iban required"));
    // The length decides how the text is read: up to 11 characters count as a BIC, longer texts as
    // an IBAN. Even an empty text therefore goes to the library as a BIC.
    EXPECT_EQ(ib::get_bankname("cobadeffxxx", &bank), "SCL cobadeffxxx");    // 11: BIC, case kept
    EXPECT_EQ(ib::get_bankname("", &bank), "SCL ");
    EXPECT_EQ(ib::get_bankname("DE89370400440532013000", &bank), "Bank 37040044");
    EXPECT_EQ(error_of([&] { ib::get_bankname("DE8937040044", &bank); }), value_error("invalid iban"));  // 12
    EXPECT_EQ(error_of([&] { ib::get_bankname("AT611904300234573201", &bank); }),
              value_error("german iban required"));
    // Six characters in 12 bytes. The answer from the BIC lookup shows that characters are
    // counted; by bytes this would be taken for an IBAN and refused.
    EXPECT_EQ(ib::get_bankname("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", &bank).substr(0, 4), "SCL ");
    // Bank code and account reach the library as given (no upper-casing, no trimming).
    EXPECT_EQ(ib::create_iban("37040044", " 532013000", &bank),
              (std::pair<std::string, std::string>{"DE89370400440532013000", "COBADEFFXXX"}));
    // The two blanks are the log's separator and the leading blank of the account, which was
    // passed on unchanged.
    EXPECT_EQ(bank.calls.back(), "create_iban 37040044  532013000");
    // get_bankname hands a BIC on as written; an IBAN's bank code is read off the upper-cased text.
    bank.calls.clear();
    EXPECT_EQ(ib::get_bankname("de89370400440532013000", &bank), "Bank 37040044");
    // A single call: the bank code is cut out of the IBAN directly, without asking the library for
    // the BIC first.
    EXPECT_EQ(bank.calls, (std::vector<std::string>{"get_name 37040044"}));
}
