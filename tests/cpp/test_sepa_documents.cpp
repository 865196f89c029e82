/*
 * Checks how SEPA payment files are made: amounts as text and as cents, transaction identifiers,
 * the checks of a scheme, and the XML writer with its growing output. The checks are plain
 * functions that give back a mended value or throw zelvo::ValueError. The writer tests follow one
 * path: document data opens a writer, a group is started, payments are added, and finish gives the
 * text that is searched for elements. A small helper builds parties, and another gives back a
 * writer whose group is already begun.
 */
#include <gtest/gtest.h>

#include "zelvo/sepa/document.hpp"
#include "zelvo/sepa/transaction.hpp"

namespace {

namespace sepa = zelvo::sepa;

TEST(SepaAmounts, ParseAndFormatCents) {
    struct Row {
        const char* text;
        // Empty where the text is no whole number of cents or does not fit: 0.001 is a tenth of a
        // cent, and twenty nines are beyond 64 bits.
        std::optional<std::int64_t> cents;
    } rows[] = {
        {"12.50", 1250}, {"-0.00", 0},   {"1E+2", 10000},    {"1.2E+3", 120000}, {"0.001", std::nullopt},
        {"0.010", 1},    {"7", 700},     {"abc", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    // 0.010 passes because its third decimal is zero, so it is exactly 1 cent. 1.2E+3 is 1200.00,
    // hence 120000.
    for (const auto& r : rows) EXPECT_EQ(sepa::parse_amount(r.text).cents, r.cents) << r.text;
    // Both signs give the same kind, so the kind alone does not tell a negative infinity from a
    // positive one.
    EXPECT_EQ(sepa::parse_amount("Infinity").kind, sepa::ParsedAmount::Kind::Infinite);
    EXPECT_EQ(sepa::parse_amount("-Infinity").kind, sepa::ParsedAmount::Kind::Infinite);
    EXPECT_EQ(sepa::parse_amount("NaN").kind, sepa::ParsedAmount::Kind::NaN);
    EXPECT_EQ(sepa::format_cents(123450), "1234.50");
    // -5 / 100 is 0 in whole numbers, so a sign taken from the quotient would be lost and the text
    // would read 0.05.
    EXPECT_EQ(sepa::format_cents(-5), "-0.05");
    EXPECT_EQ(sepa::format_cents(0), "0.00");
}

TEST(SepaIdentifiers, ItemsAreSeparated) {
    // The same namespace goes into every call, so a difference between two identifiers comes from
    // the items alone.
    sepa::Uuid ns{};
    // Joined without bounds, X1 with 1.00 and X with 11.00 would both read X11.00.
    EXPECT_NE(sepa::transaction_id(ns, "DE89", "X1", "1.00", "p"), sepa::transaction_id(ns, "DE89", "X", "11.00", "p"));
    // White space and letter case do not count.
    EXPECT_EQ(sepa::transaction_id(ns, "DE89", "X", "1.00", "Invoice 17"),
              sepa::transaction_id(ns, "DE89", "X", "1.00", "INVOICE17"));
    // 32 characters are a UUID in hex digits without its hyphens.
    EXPECT_EQ(sepa::transaction_id(ns, "a", "b", "c", "d").size(), 32u);
    // A direct debit's mandate reference is an item of its own, bounded like the others.
    EXPECT_NE(sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "CLUB-ANNA"),
              sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "CLUB-BEN"));
    // Once white space is dropped from the purpose, both sides run together as FEEAB; only the
    // bound between the items keeps them apart.
    EXPECT_NE(sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee A", "B"),
              sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "AB"));
    // A separator inside an item must not pass for a bound: with a plain bar between items both
    // sides would read Fee|1|X.
    EXPECT_NE(sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "1|X"),
              sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee|1", "X"));
    // The same with a colon, where both sides would read Fee2:A.
    EXPECT_NE(sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "2:A"),
              sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee2", "A"));
    // An empty mandate reference is still an item and is not the same as none.
    EXPECT_NE(sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", ""),
              sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee"));
    EXPECT_EQ(sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "club-anna"),
              sepa::transaction_id(ns, "DE89", "X", "60.00", "FEE", "CLUB-ANNA"));
    // White space in a mandate reference tells one mandate from another.
    EXPECT_NE(sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "123aaa45678"),
              sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "123aaa 45678"));
    // Both references have the letters ABCD and one space, so the place of the space must count,
    // not just its presence.
    EXPECT_NE(sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "A BCD"),
              sepa::transaction_id(ns, "DE89", "X", "60.00", "Fee", "AB CD"));
    // Follows Python's name mangling: two leading underscores bring in the class name, one is kept
    // as it is, and a bare name gets one.
    EXPECT_EQ(sepa::stored_field_name("SEPATransaction", "__iter_batch"), "_SEPATransaction__iter_batch");
    EXPECT_EQ(sepa::stored_field_name("SEPATransaction", "_iban"), "_iban");
    EXPECT_EQ(sepa::stored_field_name("SEPATransaction", "iban"), "_iban");
    EXPECT_EQ(sepa::transaction_fields().size(), 29u);
}

TEST(SepaDocuments, StructuredReferences) {
    // The check of ISO 11649: RF18 goes to the end, letters become numbers (R is 27, F is 15), and
    // the remainder by 97 must be 1. Here 539007547034271518 leaves 1; with RF19 it leaves 2.
    EXPECT_TRUE(sepa::is_structured_reference("RF18 5390 0754 7034"));
    EXPECT_TRUE(sepa::is_structured_reference("rf18539007547034"));
    EXPECT_FALSE(sepa::is_structured_reference("RF19 5390 0754 7034"));
    EXPECT_FALSE(sepa::is_structured_reference("RF18"));
    EXPECT_FALSE(sepa::is_structured_reference("RF18 5390-0754 7034"));
    // Free text that happens to begin with RF must stay free text, or the writer would put it into
    // the element for structured references.
    EXPECT_FALSE(sepa::is_structured_reference("RF rent for flat 93 in March 2025, tenant Mueller"));
}

TEST(SepaDocuments, SchemeChecks) {
    auto german = sepa::scheme_rules("pain.008.003.02");
    auto iso = sepa::scheme_rules("pain.008.001.02");
    EXPECT_TRUE(german.restricted);
    EXPECT_FALSE(iso.restricted);
    EXPECT_TRUE(sepa::scheme_rules("pain.001.002.03").restricted);
    EXPECT_EQ(sepa::checked_iban("de89370400440532013000"), "DE89370400440532013000");
    // Holds a space and is also far shorter than a German IBAN's 22 characters, so this row does
    // not show which of the two is refused.
    EXPECT_THROW(sepa::checked_iban("DE89 3704"), zelvo::ValueError);
    EXPECT_EQ(sepa::checked_bic("cobadeffxxx"), "COBADEFFXXX");
    // Eight characters is a valid length, but the schema's BIC pattern leaves out the letter O in
    // the eighth place.
    EXPECT_THROW(sepa::checked_bic("COBADEFO"), zelvo::ValueError);
    EXPECT_EQ(sepa::checked_country("de"), "DE");
    EXPECT_THROW(sepa::checked_country("d\xC3\xA9"), zelvo::ValueError);
    EXPECT_THROW(sepa::check_scheme_currency(german, "CHF"), zelvo::ValueError);
    EXPECT_NO_THROW(sepa::check_scheme_currency(iso, "chf"));
    // An umlaut is refused here, whereas sepa::check_currency upper-cases umlauts and keeps them.
    EXPECT_THROW(sepa::check_currency_code("E\xC3\x9CR"), zelvo::ValueError);
    for (const auto& rules : {german, iso, sepa::scheme_rules("pain.001.001.03"), sepa::scheme_rules("pain.001.003.03")}) {
        // The limit is 999999999.99, eleven digits in cents. One cent more is refused under all
        // four schemes, restricted or not.
        EXPECT_NO_THROW(sepa::check_amount(rules, 99'999'999'999));
        EXPECT_THROW(sepa::check_amount(rules, 100'000'000'000), zelvo::ValueError);
    }
    EXPECT_THROW(sepa::check_mandate_reference(german, "M 1"), zelvo::ValueError);
    EXPECT_NO_THROW(sepa::check_mandate_reference(iso, "M 1"));
    EXPECT_THROW(sepa::check_mandate_reference(iso, ""), zelvo::ValueError);
    // Differs from the next call only in the space, which the check refuses instead of removing.
    EXPECT_THROW(sepa::check_creditor_identifier(german, "DE98 ZZZ09999999999", true), zelvo::ValueError);
    EXPECT_NO_THROW(sepa::check_creditor_identifier(german, "DE98ZZZ09999999999", true));
    EXPECT_THROW(sepa::check_purpose_code("SALAR"), zelvo::ValueError);
}

// Nothing is checked or folded here, so lower-case IBANs and bad names reach the writer as the
// test gave them.
sepa::PartyData party(std::string_view name, std::string_view iban, std::optional<std::string_view> bic) {
    sepa::PartyData p;
    p.name = name;
    p.iban = iban;
    p.bic = bic;
    return p;
}

// A credit transfer from a German debtor with one group of `count`
// payments summing to `cents`, the group written.
sepa::PainWriter transfer_writer(const char* scheme, std::int64_t count, std::int64_t cents) {
    sepa::DocumentData doc;
    doc.rules = sepa::scheme_rules(scheme);
    doc.message_id = "MSG";
    doc.created = "2025-01-02T03:04:05Z";
    // Header and group get the same totals because the file has one group. The payments added
    // later should match them, as 100 + 50 cents do for a count of 2 and a sum of 150.
    doc.count = count;
    doc.cents = cents;
    doc.account = party("Debtor", "DE89370400440532013000", "COBADEFFXXX");
    sepa::PainWriter w(doc);
    sepa::GroupData g;
    g.kref = "K";
    g.modality = "NORM";
    g.due = {2025, 1, 3};
    g.count = count;
    g.cents = cents;
    w.group(g);
    return w;
}

TEST(SepaDocuments, WriterLayoutAndMends) {
    sepa::PainWriter w = transfer_writer("pain.001.003.03", 2, 150);
    sepa::PaymentData p;
    p.id = "ID1";
    p.cents = 100;
    p.currency = "EUR";
    p.party = party("A & B <C>", "fr1420041010050500013m02606", std::nullopt);
    p.purpose = "";
    w.payment(p);
    // The payment is reused, so party and currency carry over from the first one.
    p.id = "ID2";
    p.cents = 50;
    p.purpose = "rf18 5390 0754 7034";
    w.payment(p);
    std::string xml = w.finish().str();
    // Searching backwards from position 0 can only match at the very start, so this tests how the
    // text begins.
    EXPECT_EQ(xml.rfind("<?xml version='1.0' encoding='utf-8'?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:"
                        "pain.001.003.03\">\n  <CstmrCdtTrfInitn>\n    <GrpHdr>\n      <MsgId>MSG</MsgId>\n", 0), 0u);
    EXPECT_NE(xml.find("<Nm>A &amp; B &lt;C&gt;</Nm>"), std::string::npos);
    EXPECT_NE(xml.find("<IBAN>FR1420041010050500013M02606</IBAN>"), std::string::npos);
    EXPECT_EQ(xml.find("<CdtrAgt>"), std::string::npos);      // no BIC in pain.001.003.03
    EXPECT_EQ(xml.find("<Ustrd></Ustrd>"), std::string::npos);  // empty purpose: no RmtInf
    // A purpose that is a valid structured reference goes into Ref, in upper case and with its
    // spaces kept.
    EXPECT_NE(xml.find("<Ref>RF18 5390 0754 7034</Ref>"), std::string::npos);
    EXPECT_NE(xml.find("<InstdAmt Ccy=\"EUR\">0.50</InstdAmt>"), std::string::npos);
    EXPECT_TRUE(xml.ends_with("  </CstmrCdtTrfInitn>\n</Document>\n"));
}

TEST(SepaDocuments, WriterRefusesWhatTheSchemeCannotCarry) {
    sepa::DocumentData doc;
    doc.rules = sepa::scheme_rules("pain.001.003.03");
    doc.message_id = "MSG";
    doc.created = "2025-01-02T03:04:05Z";
    doc.account = party("Debtor", "DE89370400440532013000", std::nullopt);
    sepa::PainWriter w(doc);
    sepa::GroupData g;
    g.kref = "K";
    g.modality = "NORM";
    w.group(g);
    sepa::PaymentData p;
    p.id = "ID1";
    p.cents = 100;
    p.currency = "USD";
    p.party = party("A", "FR1420041010050500013M02606", std::nullopt);
    EXPECT_THROW(w.payment(p), zelvo::ValueError);
    // With the currency mended, only the name can cause the next refusal. XML 1.0 cannot carry the
    // character U+0001, not even as a reference.
    p.currency = "EUR";
    p.party.name = "bad \x01 name";
    EXPECT_THROW(w.payment(p), zelvo::ValueError);
}

// Caller texts as the writer writes them: escaped where needed, refused
// when XML or the element cannot carry them.
TEST(SepaDocuments, WriterTexts) {
    struct Case {
        std::string name;
        std::string iban;
        const char* written;  // nullptr: refused
    };
    const std::string seventy(70, 'n');
    // A bare carriage return would be read back as a line feed, so it is written as a character
    // reference. Names may have 70 characters, and 71 are refused. A lower-case IBAN is mended,
    // but one with spaces is not.
    const Case cases[] = {
        {"Plain Name", "FR1420041010050500013M02606", "<Nm>Plain Name</Nm>"},
        {"Tab\there", "FR1420041010050500013M02606", "<Nm>Tab\there</Nm>"},
        {"Line\r\nend", "FR1420041010050500013M02606", "<Nm>Line&#13;\nend</Nm>"},
        {"M\xC3\xBCller & Co", "FR1420041010050500013M02606", "<Nm>M\xC3\xBCller &amp; Co</Nm>"},
        {seventy, "FR1420041010050500013M02606", "<Nm>nnnnnnnnnn"},
        {seventy + "n", "FR1420041010050500013M02606", nullptr},
        {"", "FR1420041010050500013M02606", nullptr},
        {"Name", "FR14 2004 1010 0505 0001 3M02 606", nullptr},
        {"Name", "fr1420041010050500013m02606", "<IBAN>FR1420041010050500013M02606</IBAN>"},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh writer, so a refused payment cannot affect the next row.
        sepa::PainWriter w = transfer_writer("pain.001.001.03", 1, 100);
        sepa::PaymentData p;
        p.id = "ID1";
        p.cents = 100;
        p.currency = "eur";
        p.party = party(c.name, c.iban, std::nullopt);
        p.purpose = "Invoice 1";
        if (c.written == nullptr) {
            EXPECT_THROW(w.payment(p), zelvo::ValueError) << c.name << " " << c.iban;
            continue;
        }
        w.payment(p);
        std::string xml = w.finish().str();
        EXPECT_NE(xml.find(c.written), std::string::npos) << c.name << " " << c.iban;
        EXPECT_NE(xml.find("<InstdAmt Ccy=\"EUR\">1.00</InstdAmt>"), std::string::npos);
        EXPECT_NE(xml.find("<Ustrd>Invoice 1</Ustrd>"), std::string::npos);
    }
}

TEST(SepaDocuments, OutputGrowsInItsBuffer) {
    // A caller's buffer is asked for more room as the output grows; what was
    // written stays.
    struct Counting : sepa::PainBuffer {
        std::string text;
        int calls = 0;
        // The string keeps its old bytes when it grows but may move them, so the output has to go
        // on with the returned pointer.
        char* resize(std::size_t used, std::size_t capacity) override {
            EXPECT_LE(used, capacity);
            ++calls;
            text.resize(capacity);
            return text.data();
        }
    } buffer;
    sepa::PainOutput out(&buffer);
    // Larger than the first 64 KiB, so this one append needs more room. The single character after
    // it needs more again, which shows that no spare room was asked for.
    std::string big(200 * 1024, 'x');
    out.append("ab");
    out.append(big);
    out.append('c');
    EXPECT_EQ(out.size(), big.size() + 3);
    EXPECT_EQ(out.str(), "ab" + big + "c");
    EXPECT_EQ(buffer.calls, 3);  // 64 KiB, then each append that did not fit
    // The buffer may be longer than the output, so only the first size() bytes are compared.
    EXPECT_EQ(buffer.text.substr(0, out.size()), out.str());
    sepa::PainOutput own;
    own.append(big);
    EXPECT_EQ(own.str(), big);
}

}  // namespace
