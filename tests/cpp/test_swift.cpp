/*
 * Checks the MT940 reader from its smallest parsers up to whole statements. Tables pair a value
 * with the date, amount text, mark or error kind expected of it, and kind_of turns a throw into a
 * value that can be compared. Later tests pass whole messages to swift::parse_mt940 as text and as
 * bytes. The fuzz tests at the end send truncated, edited and random data through run, which
 * accepts a finished result or an error that documented admits; their generators have constant
 * seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "zelvo/swift/mt940.hpp"

namespace {

using namespace zelvo;
using swift::Input;

// Binary mode keeps the line ends and non-ASCII bytes as stored. A file that cannot be opened
// yields an empty string here, and the failure shows in the tests that use it.
std::string sample() {
    std::ifstream in(std::string(ZELVO_TEST_DATA) + "/mt940_sparkasse.sta", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the kind of the Error that fn throws. When nothing is thrown it records a failure and
// still returns a kind, since gtest's FAIL cannot be used in a function with a result. Exceptions
// of other types pass through.
ErrorKind kind_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return ErrorKind::Runtime;
}

TEST(SwiftDate, CenturyAndMonthEnd) {
    // The century turns between 78 and 79: "781231" is 2078, "790101" is 1979. A day past the end
    // of its month becomes the last day, so "170230" gives 28 February and "160230", in a leap
    // year, the 29th.
    struct Case {
        const char* text;
        Date expected;
    } cases[] = {
        {"991231", {1999, 12, 31}}, {"790101", {1979, 1, 1}},  {"781231", {2078, 12, 31}},
        {"000229", {2000, 2, 29}},  {"160230", {2016, 2, 29}}, {"170230", {2017, 2, 28}},
        {"160431", {2016, 4, 30}},
    };
    for (auto& c : cases) EXPECT_EQ(swift::parse_date(c.text), c.expected) << c.text;
}

TEST(SwiftDate, Failures) {
    // The clipping of days has limits: month 13, month 00 and day 00 are refused, as are five or
    // seven characters and a sign among the digits.
    struct Case {
        const char* text;
        ErrorKind kind;
    } cases[] = {
        {"15010", ErrorKind::Value},   {"1501021", ErrorKind::Value}, {"151301", ErrorKind::Value},
        {"150001", ErrorKind::Value},  {"150100", ErrorKind::Value},  {"15AB01", ErrorKind::Value},
        {"15-101", ErrorKind::Value},  {"", ErrorKind::Value},
    };
    for (auto& c : cases) EXPECT_EQ(kind_of([&] { swift::parse_date(c.text); }), c.kind) << c.text;
    try {
        swift::parse_date("15010");
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid date value \"15010\"");
    }
}

TEST(SwiftFloat, KeepsDigitsAndSign) {
    // The result is text, so "5," keeps its bare point and zero its debit sign. The limit of 15
    // characters includes the comma and applies after leading zeros go: "00012345678901234," has
    // 18 characters but 15 once three zeros are dropped.
    struct Case {
        const char* text;
        bool debit;
        const char* expected;
    } cases[] = {
        {"1234,56", false, "1234.56"}, {"1234,56", true, "-1234.56"},        {"5,", false, "5."},
        {"0,00", true, "-0.00"},       {"12345678901,23", false, "12345678901.23"},
        {"12345678901234,", false, "12345678901234."},
        {"0000000000000487,50", false, "487.50"}, {"0000000000000000,00", true, "-0.00"},
        {"00012345678901234,", false, "12345678901234."},
    };
    for (auto& c : cases) EXPECT_EQ(swift::parse_float(c.text, c.debit).text, c.expected) << c.text;
}

TEST(SwiftFloat, OnlyDigitsWithOneComma) {
    // Everything the host's decimal reading would take but SWIFT does not
    // write: exponents, signs, points, blanks, underscores, non-finite forms,
    // an amount cut off before its comma, and more than 15 characters.
    for (const char* bad : {"", "1,234,56", ",", ",5", "9", "1E3", "9E5,", "9e5", "-90,00", "+1,0", "90.00",
                            " 1,0", "1,0 ", "9_000,00", "1\xe3\x80\x80" "1,0", "\xef\xbc\x91,0", "nan", "NaN",
                            "sNaN", "Inf", "-Infinity", "abc", "1 2", "1234567890123456,", "12345678901234,5"}) {
        // Both signs are tried, so a refusal cannot depend on the debit flag.
        for (bool debit : {false, true})
            EXPECT_EQ(kind_of([&] { swift::parse_float(bad, debit); }), ErrorKind::DecimalInvalidOperation)
                << bad;
    }
}

TEST(SwiftInt, HostIntegerRules) {
    // Integers stay text as well, which lets 23 digits through unharmed. Leading zeros, a plus
    // sign, outer blanks and single underscores between digits disappear.
    EXPECT_EQ(swift::parse_int("051"), "51");
    EXPECT_EQ(swift::parse_int(" +1_0 "), "10");
    EXPECT_EQ(swift::parse_int("-0"), "0");
    EXPECT_EQ(swift::parse_int("12345678901234567890123"), "12345678901234567890123");
    for (const char* bad : {"", " ", "1__0", "_1", "1_", "+ 1", "1a", "--1"})
        EXPECT_EQ(kind_of([&] { swift::parse_int(bad); }), ErrorKind::Value) << bad;
}

TEST(SwiftStatementLine, Examples) {
    // Read from the left: value date 150102, booking date 0102, mark D, funds code R, amount
    // 123,45, type N with key TRF, then the reference up to "//" and the bank's reference after
    // it.
    auto t = swift::parse_statement_line("1501020102DR123,45NTRFNONREF//BANK-REF-1", 1);
    EXPECT_EQ(t.valuta, (Date{2015, 1, 2}));
    ASSERT_TRUE(t.date);
    EXPECT_EQ(*t.date, (Date{2015, 1, 2}));
    EXPECT_EQ(t.amount.text, "-123.45");
    EXPECT_FALSE(t.reversal);
    EXPECT_EQ(t.booking_key, "TRF");
    EXPECT_EQ(t.reference, "NONREF");
    EXPECT_EQ(t.bank_reference, "BANK-REF-1");
    // The booking date has no year of its own: 0102 beside a value date of 31 December 2015 falls
    // in 2016.
    t = swift::parse_statement_line("1512310102RC5,NMSC", 1);
    EXPECT_EQ(*t.date, (Date{2016, 1, 2}));
    EXPECT_TRUE(t.reversal);
    EXPECT_EQ(t.amount.text, "-5.");  // a credit taken back
    // Positions count characters: the two-byte "ä" is one character of the
    // reference, and one of a transaction type.
    t = swift::parse_statement_line("150102CR" "7,NTRF\xc3\xa4\xc3\xb6X", 1);
    EXPECT_EQ(t.amount.text, "7.");
    EXPECT_EQ(t.booking_key, "TRF");
    EXPECT_EQ(t.reference, "\xc3\xa4\xc3\xb6X");
    // Here "ä" fills the one-character place before the key. Counting bytes would shift the key by
    // one and lose "TRF".
    t = swift::parse_statement_line("150102C7,\xc3\xa4TRFX", 1);
    EXPECT_EQ(t.amount.text, "7.");
    EXPECT_EQ(t.booking_key, "TRF");
    EXPECT_EQ(t.reference, "X");
    // The funds code is one capital letter: anything else there is the
    // amount's, refused with it.
    for (const char* v : {"150102C\xc3\xa4" "7,NTRF", "150102Cr7,NTRF", "150102C-7,NTRF", "150102C 7,NTRF",
                          "150102C,7,NTRF"})
        EXPECT_EQ(kind_of([&] { swift::parse_statement_line(v, 1); }), ErrorKind::DecimalInvalidOperation) << v;
    // Without a comma where the transaction type shows the amount's end.
    t = swift::parse_statement_line("1407290729C500NTRFNONREF", 1);
    EXPECT_EQ(t.amount.text, "500");
    EXPECT_EQ(t.booking_key, "TRF");
}

TEST(SwiftStatementLine, ShortValuesAreIndexErrors) {
    // Each value ends before a part that must follow. "150102C12,50 -" has two characters after
    // the amount, where "NTRF" would take four.
    for (const char* v : {"150102", "1501020102", "150102R", "150102C", "150102C12,50", "150102CR", "150102C12,50 -",
                          "150102C\xe3\x80\x80"})
        EXPECT_EQ(kind_of([&] { swift::parse_statement_line(v, 1); }), ErrorKind::Index) << v;
}

// A leading R turns the sign round and sets reversal: RC is negative, RD positive. A leading E
// changes neither.
TEST(SwiftStatementLine, OnlyTheKnownMarks) {
    struct Case {
        const char* mark;
        const char* amount;
        bool reversal;
    } good[] = {{"C", "10.00", false}, {"D", "-10.00", false}, {"RC", "-10.00", true},
                {"RD", "10.00", true},  {"EC", "10.00", false}, {"ED", "-10.00", false}};
    for (auto& c : good) {
        auto t = swift::parse_statement_line(std::string("150102") + c.mark + "10,00NTRF", 1);
        EXPECT_EQ(t.amount.text, c.amount) << c.mark;
        EXPECT_EQ(t.reversal, c.reversal) << c.mark;
    }
    // A mark is one character, or two when it begins with R or E ("rd" is
    // the mark "r" followed by a funds code).
    struct Bad {
        const char* text;
        const char* mark;
    } bad[] = {{"X", "X"}, {"d", "d"}, {"c", "c"}, {"RX", "RX"}, {"R7", "R7"}, {"rd", "r"}, {"EX", "EX"},
               {"ER", "ER"}, {"ec", "e"},
               {"\xc3\xa4", "\xc3\xa4"}, {"R\xc3\xa4", "R\xc3\xa4"}};
    for (auto& c : bad) {
        try {
            // The 7 is the caller's line number and has to come back in the message. "R7" shows
            // that the second character joins the mark even when it is a digit of the amount.
            swift::parse_statement_line(std::string("150102") + c.text + "10,00NTRF", 7);
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.custom(), swift::parser_error_class) << c.text;
            EXPECT_EQ(e.message(), std::string("Invalid debit/credit mark \"") + c.mark + "\" at line 7");
        }
    }
}

TEST(SwiftReader, ByteOrderMarkIsSkipped) {
    const std::string text = ":20:A\n:60F:C150102EUR1,\n-\n";
    for (Input kind : {Input::Text, Input::Bytes}) {
        auto sheets = swift::parse_mt940("\xEF\xBB\xBF" + text, kind);
        ASSERT_EQ(sheets.size(), 1u);
        EXPECT_EQ(sheets[0].order_reference, "A");
        // Only one, and only at the very start.
        EXPECT_EQ(kind_of([&] { swift::parse_mt940("\xEF\xBB\xBF\xEF\xBB\xBF" + text, kind); }), ErrorKind::Custom);
    }
}

TEST(SwiftTransactions, StructuredField) {
    swift::Transactions ts(1);
    // The pieces are joined before they are split at "?": "EREF+AB" and "12" become the one
    // purpose line "EREF+AB12". Subfield 35 has no member of its own here and stays in subfields.
    ts[0].collector = {"166?00GUTSCHRIFT?20EREF+AB", "12?21SVWZ+X?3412?35y"};
    swift::parse_transactions(ts);
    auto& t = ts[0];
    EXPECT_EQ(t.gvcode, "166");
    EXPECT_EQ(t.booking_text, "GUTSCHRIFT");
    EXPECT_EQ(t.purpose, (std::vector<std::string>{"EREF+AB12", "SVWZ+X"}));
    EXPECT_EQ(t.textkey, "12");
    EXPECT_EQ(t.subfields, (swift::Fields{{"35", "y"}}));
    EXPECT_EQ(t.sepa, (swift::Fields{{"EREF", "AB12"}, {"SVWZ", "X"}}));
    EXPECT_TRUE(t.collector.empty());
}

TEST(SwiftReader, ErrorsCarryTheClassName) {
    try {
        swift::parse_mt940(":99:x\n", Input::Text);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Custom);
        EXPECT_EQ(e.custom(), "zelvo.swift.SWIFTParserError");
        EXPECT_EQ(e.message(), "Unknown MT940 field \"99\" at line 1");
    }
}

TEST(SwiftReader, SampleStatement) {
    auto sheets = swift::parse_mt940(sample(), Input::Bytes);
    // ASSERT stops the test here, because the lines below index up to sheets[2].
    ASSERT_EQ(sheets.size(), 3u);
    EXPECT_EQ(sheets[0].transactions.size(), 2u);
    EXPECT_EQ(sheets[0].transactions[1].name[0], "M\xc3\xbcller & S\xc3\xb6hne KG");
    EXPECT_EQ(sheets[1].transactions[1].date, (Date{2024, 1, 2}));
    EXPECT_FALSE(sheets[2].balance_open);
}

// Truncated, mutated and random inputs may only end in the documented kinds.
bool documented(const Error& e) {
    switch (e.kind()) {
        case ErrorKind::Value:
        case ErrorKind::Index:
        case ErrorKind::Type:
        case ErrorKind::DecimalInvalidOperation:
            return true;
        case ErrorKind::Custom:
            return e.custom() == swift::parser_error_class;
        default:
            return false;
    }
}

// An ASSERT leaves this function but not the caller's loop, so the inputs after a failing one are
// still tried. A collector with content would mean a transaction whose text was not worked off.
void run(const std::string& data) {
    for (Input kind : {Input::Text, Input::Bytes}) {
        try {
            auto sheets = swift::parse_mt940(data, kind);
            for (auto& s : sheets)
                for (auto& t : s.transactions) ASSERT_TRUE(t.collector.empty());
        } catch (const Error& e) {
            ASSERT_TRUE(documented(e)) << e.message();
        }
    }
}

TEST(SwiftFuzz, EveryTruncationOfTheSample) {
    std::string s = sample();
    // The bound is inclusive: the first input is empty, the last the whole sample.
    for (size_t n = 0; n <= s.size(); ++n) run(s.substr(0, n));
}

TEST(SwiftFuzz, MutatedStatements) {
    const std::string seeds[] = {
        sample(),
        ":20:A\n:25:100/77\n:60F:C160102EUR1,00\n:61:1512310102RD12,5NTRFNONREF//B1\n"
        "/OCMT/EUR10,00//CHGS/EUR1,50/\nTEXT\n:86:166?00X?20EREF+1?21SVWZ+A\n?22B?34992?35z\n"
        ":61:160102CR50,NMSC\n:86:999Einzahlung\n:62M:D160103EUR0,00\n-\n",
        "{1:F01X}{2:I940X}{4:\n:20:\xc3\x84\n:61:160102C1,NTRF\xe2\x82\xac\n:86:166?00\xe2\x82\xac?32M\n-}\n",
    };
    // Bytes are drawn one at a time, so the parts of multi-byte characters in this list mostly
    // produce broken UTF-8.
    const std::string alphabet = ":/?+-{},.0123456789CDRNXE \t\r\n\x0b\x85\xc2\xc3\xa4\xe2\x80\xa8\xff";
    std::mt19937 rng(12345);
    // An index from 0 to n - 1. The test for 0 is needed because n - 1 would wrap round to the
    // largest size_t.
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 20000; ++round) {
        std::string s = seeds[static_cast<size_t>(round) % std::size(seeds)];
        int edits = 1 + static_cast<int>(pick(6));
        for (int k = 0; k < edits; ++k) {
            // One more than the size allows insertion at the very end; the overwrite below
            // therefore checks that a character exists at pos.
            size_t pos = pick(s.size() + 1);
            switch (pick(5)) {
                case 0: s.resize(pos); break;
                case 1: if (pos < s.size()) s.erase(pos, 1); break;
                case 2: s.insert(pos, 1, alphabet[pick(alphabet.size())]); break;
                case 3: if (pos < s.size()) s[pos] = alphabet[pick(alphabet.size())]; break;
                default: s.insert(pos, 1, static_cast<char>(pick(256))); break;
            }
        }
        run(s);
    }
}

TEST(SwiftFuzz, RandomBytes) {
    std::mt19937 rng(99);
    // The prefixes carry the random tail past the first checks, into a statement line, a
    // structured :86: field or a balance.
    const std::string prefixes[] = {"", ":20:A\n:61:", ":20:A\n:61:150102C1,NTRF\n:86:166", ":20:A\n:62F:"};
    for (int round = 0; round < 20000; ++round) {
        std::string s = prefixes[static_cast<size_t>(round) % std::size(prefixes)];
        size_t n = rng() % 40;
        static const char chars[] = ":/?0123456789CDR,\n\x80\xc3\xe2\xff";
        // The subtraction leaves the literal's closing NUL out of the draw.
        for (size_t i = 0; i < n; ++i) s += chars[rng() % (sizeof chars - 1)];
        run(s);
    }
}

}  // namespace
