/*
 * Builds small camt documents from string helpers and checks what the reader makes of them.
 * Document::read parses the text and refuses unsupported layouts, a Cursor then hands out entry
 * nodes one by one, and read_entry turns a node into an Entry. read_transaction takes a TxDtls
 * node together with the direction of its entry and works out who the other party is. Nodes live
 * only until the cursor moves on, so a test either checks an entry before the next step or goes
 * through entries(), which copies the details.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "zelvo/sepa/camt.hpp"

using namespace zelvo;
using namespace zelvo::sepa::camt;

namespace {

const std::string kNs02 = "urn:iso:std:iso:20022:tech:xsd:camt.053.001.02";

// The body is inserted as it stands, so a test can pass several sheets or a Ntfctn element. Tests
// rely on the fixed header: MSG1 is repeated in a batch to see it recognised as the document's own
// id.
std::string stmt_doc(const std::string& sheets, const std::string& ns = kNs02,
                     const std::string& kind = "BkToCstmrStmt") {
    return "<Document xmlns=\"" + ns + "\"><" + kind +
           "><GrpHdr><MsgId>MSG1</MsgId><CreDtTm>2024-03-05T10:11:12.5+01:00</CreDtTm></GrpHdr>" + sheets + "</" +
           kind + "></Document>";
}

// The defaults describe one account, so two sheets made without arguments belong together, while
// another IBAN or currency makes a second account. The text has to begin with <Stmt>, which one
// test cuts off by length.
std::string sheet(const std::string& body, const std::string& iban = "DE89370400440532013000",
                  const std::string& ccy = "EUR") {
    return "<Stmt><Acct><Id><IBAN>" + iban + "</IBAN></Id><Ccy>" + ccy + "</Ccy></Acct>" + body + "</Stmt>";
}

// dt is markup and not a bare date: the caller chooses between a Dt and a DtTm element inside the
// outer Dt.
std::string bal(const std::string& code, const std::string& amt, const std::string& ind, const std::string& dt) {
    return "<Bal><Tp><CdOrPrtry><Cd>" + code + "</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" + amt +
           "</Amt><CdtDbtInd>" + ind + "</CdtDbtInd><Dt>" + dt + "</Dt></Bal>";
}

// more goes between the indicator and the status, details inside NtryDtls. That element is written
// even when details is empty, so such an entry has NtryDtls but no transaction.
std::string entry(const std::string& ind, const std::string& more = "", const std::string& details = "") {
    return "<Ntry><Amt Ccy=\"EUR\">100.00</Amt><CdtDbtInd>" + ind + "</CdtDbtInd>" + more + "<Sts>BOOK</Sts>" +
           "<NtryDtls>" + details + "</NtryDtls></Ntry>";
}

// Checks kind and message together. A call that does not throw is recorded as a failure without
// ending the test, so loops over many inputs report every bad one.
template <class F>
void expect_error(F&& f, ErrorKind kind, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.message(), message);
    }
}

// The entries of a pass. A pass frees each entry once it moves on, so the
// transaction details are copied out: first_tx points into the copy.
struct ReadEntry : Entry {
    // Has to travel with the entry: tests copy a ReadEntry out of a temporary vector and read
    // first_tx after the vector is gone.
    KeptDetails kept;
};

// Reads a whole document into a vector that stays usable after the cursor has finished.
std::vector<ReadEntry> entries(const std::shared_ptr<const Document>& d) {
    std::vector<ReadEntry> out;
    Document::Cursor c(d);
    while (Node n = c.next()) {
        ReadEntry e{d->read_entry(n), {}};
        // This node would dangle after the next step of the cursor, so it is cleared. The details
        // have to be copied before that step too.
        e.node = nullptr;
        // An entry without TxDtls has no first transaction, and then there is nothing to keep.
        if (e.first_tx) {
            e.kept = keep_details(e.first_tx);
            e.first_tx = e.kept.first;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

TEST(Camt, TypeKindAndHeader) {
    auto d = Document::read(stmt_doc(sheet("<Ntry/>")), false);
    EXPECT_EQ(d->type(), "camt.053.001.02");
    EXPECT_EQ(d->kind(), Kind::Statement);
    EXPECT_EQ(*d->message_id(), "MSG1");
    // The header says 10:11:12.5+01:00. The fraction is dropped and the hour stays as written,
    // without conversion to another zone.
    EXPECT_EQ(std::get<DateTime>(d->created()), (DateTime{2024, 3, 5, 10, 11, 12, 0}));
    EXPECT_EQ(*d->iban(), "DE89370400440532013000");
    EXPECT_EQ(d->count(), 1u);

    // The type comes from the namespace, in lower case, if it agrees with the kind element. A 052
    // namespace around a statement does not agree, so the kind alone gives camt.053 without a
    // version, just as with no namespace. The last row shows that the start of the namespace may
    // differ.
    struct Row {
        std::string ns, kind, type;
    } rows[] = {
        {"urn:iso:std:iso:20022:tech:xsd:CAMT.053.001.02", "BkToCstmrStmt", "camt.053.001.02"},
        {"urn:iso:std:iso:20022:tech:xsd:camt.052.001.02", "BkToCstmrStmt", "camt.053"},
        {"", "BkToCstmrStmt", "camt.053"},
        {"urn:x:camt.054.001.08", "BkToCstmrDbtCdtNtfctn", "camt.054.001.08"},
    };
    for (const Row& r : rows) {
        std::string xml = "<Document" + (r.ns.empty() ? "" : " xmlns=\"" + r.ns + "\"") + "><" + r.kind +
                          "><GrpHdr/></" + r.kind + "></Document>";
        EXPECT_EQ(Document::read(xml, false)->type(), r.type) << r.ns;
    }
    // A kind element without child elements does not count.
    expect_error([] { Document::read("<Document><BkToCstmrStmt>x</BkToCstmrStmt></Document>", false); },
                 ErrorKind::Value, "not a camt document");
}

TEST(Camt, SheetChecks) {
    // A second IBAN is a Runtime error, while the same IBAN in another currency, further down, is
    // a Value error naming both accounts.
    const std::string two = sheet("") + sheet("", "DE02120300000000202051");
    expect_error([&] { Document::read(stmt_doc(two), false); }, ErrorKind::Runtime,
                 "document with different IBANs not supported");
    // One IBAN, two currencies: two accounts.
    const std::string ccy = sheet("") + sheet("", "DE89370400440532013000", "USD");
    expect_error([&] { Document::read(stmt_doc(ccy), false); }, ErrorKind::Value,
                 "document with sheets of different accounts not supported: DE89370400440532013000 EUR and "
                 "DE89370400440532013000 USD");
    // Several days of one account are fine.
    EXPECT_EQ(Document::read(stmt_doc(sheet("<Ntry/>") + sheet("<Ntry/><Ntry/>")), false)->count(), 3u);
    // Written out by hand because entry() produces exactly one NtryDtls. The error comes from read
    // itself, before any cursor exists.
    expect_error([] { Document::read(stmt_doc(sheet("<Ntry><NtryDtls/><NtryDtls/></Ntry>")), false); },
                 ErrorKind::Runtime, "document with more than one NtryDtls node not supported");
}

TEST(Camt, BalancesAndPeriod) {
    // Both PRCD and OPBD could open the statement, and the first of them, 1.00, is expected. The
    // dates mix a plain date, zone suffixes and a time.
    std::string body = bal("PRCD", "1.00", "CRDT", "<Dt>2024-03-01Z</Dt>") +
                       bal("OPBD", "2.00", "CRDT", "<Dt>2024-03-02</Dt>") +
                       bal("CLBD", "3.00", "DBIT", "<DtTm>2024-03-04T18:00:00+01:00</DtTm>") +
                       bal("ITBD", "4.00", "DBIT", "<Dt>2024-03-05+01:00</Dt>");
    auto d = Document::read(stmt_doc(sheet(body)), false);
    // ASSERT ends the test here, as the lines below dereference the result.
    ASSERT_TRUE(d->opening());
    EXPECT_EQ(*d->opening()->amount.value, "1.00");
    EXPECT_EQ(balance_sign(*d->opening()), 1);
    EXPECT_EQ(std::get<Date>(balance_date(*d->opening())), (Date{2024, 3, 1}));
    // The booked closing balance wins over an interim one after it.
    ASSERT_TRUE(d->closing());
    EXPECT_EQ(*d->closing()->amount.value, "3.00");
    EXPECT_EQ(balance_sign(*d->closing()), -1);
    // The sheet states no period, and the balance dates are not used in its place.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d->date_from()));
    // Without a booked one, the last interim balance closes.
    auto interim = Document::read(stmt_doc(sheet(bal("PRCD", "1.00", "CRDT", "<Dt>2024-03-01Z</Dt>") +
                                                 bal("ITBD", "4.00", "DBIT", "<Dt>2024-03-05+01:00</Dt>"))),
                                  false);
    ASSERT_TRUE(interim->closing());
    EXPECT_EQ(*interim->closing()->amount.value, "4.00");
    EXPECT_EQ(balance_sign(*interim->closing()), -1);
    EXPECT_EQ(std::get<Date>(balance_date(*interim->closing())), (Date{2024, 3, 5}));
}

TEST(Camt, EntryDatesWithTimes) {
    // Both times lie close to midnight so that a conversion would show. 23:30 at -05:00 is 04:30
    // on 6 March in UTC, and 00:15 at +01:00 is 23:15 on 5 March.
    std::string body = entry("DBIT", "<BookgDt><DtTm>2024-03-05T23:30:00-05:00</DtTm></BookgDt>"
                                     "<ValDt><DtTm>2024-03-06T00:15:00+01:00</DtTm></ValDt>") +
                       entry("DBIT", "<BookgDt><Dt>2024-03-07</Dt></BookgDt>");
    auto es = entries(Document::read(stmt_doc(sheet(body)), false));
    ASSERT_EQ(es.size(), 2u);
    // The calendar date as written, in no other zone.
    EXPECT_EQ(std::get<Date>(day_value(es[0].date)), (Date{2024, 3, 5}));
    EXPECT_EQ(std::get<Date>(day_value(es[0].valuta)), (Date{2024, 3, 6}));
    EXPECT_EQ(std::get<Date>(day_value(es[1].date)), (Date{2024, 3, 7}));
    // A missing value date stays empty and is not filled from the booking date.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(day_value(es[1].valuta)));
}

TEST(Camt, DateZones) {
    EXPECT_EQ(strip_date_zone("2024-03-05Z"), "2024-03-05");
    EXPECT_EQ(strip_date_zone("2024-03-05+01:00"), "2024-03-05");
    // The date has hyphens of its own, so just the trailing -05:00 may be taken as a zone.
    EXPECT_EQ(strip_date_zone("2024-03-05-05:00"), "2024-03-05");
    // A text with a time is returned unchanged.
    EXPECT_EQ(strip_date_zone("2024-03-05T10:00:00"), "2024-03-05T10:00:00");
    // A day past the end of its month is moved back to the last one: 30 February 2024 becomes the
    // 29th.
    EXPECT_EQ(std::get<Date>(date_value(std::string("2024-02-30Z"))), (Date{2024, 2, 29}));
}

TEST(Camt, EntriesAcrossSheets) {
    std::string s1 = sheet(entry("DBIT", "<RvslInd>1</RvslInd>", "<TxDtls/>"));
    // Upper-case TRUE is not accepted as true. The indicator is present, though, so the result is
    // false and not empty.
    std::string s2 = sheet(entry("CRDT", "<RvslInd>TRUE</RvslInd>", "<Btch><MsgId>MSG1</MsgId></Btch><TxDtls/>") +
                           entry("CRDT", "", "<TxDtls/><TxDtls/>") + entry("dbit"));
    auto d = Document::read(stmt_doc(s1 + s2), false);
    // Here the cursor is used directly, so the fields of an entry are checked before the next call
    // to next().
    Document::Cursor c(d);
    Entry e1 = d->read_entry(c.next());
    // The sign follows the indicator alone; the reversal is reported beside it and does not turn
    // it round.
    EXPECT_EQ(e1.sign, -1);
    EXPECT_EQ(e1.reversal, std::optional<bool>(true));
    EXPECT_EQ(e1.shape, Shape::Single);
    EXPECT_FALSE(e1.has_batch);
    Entry e2 = d->read_entry(c.next());
    EXPECT_EQ(e2.reversal, std::optional<bool>(false));
    EXPECT_TRUE(e2.has_batch);
    EXPECT_FALSE(e2.msgid);  // the document's own message id
    EXPECT_EQ(*e2.status, "BOOK");
    Entry e3 = d->read_entry(c.next());  // two TxDtls without amounts: a batch all the same
    EXPECT_EQ(e3.shape, Shape::Batch);
    EXPECT_EQ(e3.tx_count, 2u);
    // Fetching the node succeeds and read_entry is what throws. The cursor has already moved on,
    // so the calls after it find the end, and keep finding it when repeated.
    Node last = c.next();
    expect_error([&] { d->read_entry(last); }, ErrorKind::Runtime, "Invalid indicator \"dbit\"");
    EXPECT_EQ(c.next(), nullptr);
    EXPECT_EQ(c.next(), nullptr);
}

TEST(Camt, BatchShapes) {
    // Two places for a transaction's amount: inside AmtDtls in the older layout, directly under
    // TxDtls in the newer one.
    const std::string amt = "<AmtDtls><TxAmt><Amt Ccy=\"EUR\">10.00</Amt></TxAmt></AmtDtls>";
    const std::string newer = "<Amt Ccy=\"EUR\">10.00</Amt>";
    // In the first entry just one of three transactions has an amount, yet all three count. The
    // message id is taken from the first.
    std::string body = entry("DBIT", "", "<TxDtls><Refs><MsgId>M</MsgId></Refs>" + amt + "</TxDtls><TxDtls/><TxDtls/>") +
                       entry("DBIT", "", "<TxDtls>" + newer + "</TxDtls><TxDtls>" + newer + "</TxDtls>") +
                       entry("DBIT", "", "<TxDtls>" + newer + "</TxDtls>");
    auto es = entries(Document::read(stmt_doc(sheet(body)), false));
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[0].shape, Shape::Batch);
    EXPECT_EQ(es[0].tx_count, 3u);
    EXPECT_EQ(*es[0].first_tx_msgid, "M");
    EXPECT_EQ(es[1].shape, Shape::Batch);  // .001.04/.08 amounts
    EXPECT_EQ(es[1].tx_count, 2u);
    EXPECT_EQ(es[2].shape, Shape::Single);  // one transaction stays one
}

TEST(Camt, AmountTexts) {
    // Accepted amounts come out with two decimals, without a plus sign or needless leading zeros.
    // Further decimals may be dropped if they are zeros, as in 18.150. The large samples show that
    // the number of digits alone does not decide: 12345678901234.5 is taken, while
    // 99999999999999.9 below is not, though both have fifteen.
    const std::pair<const char*, const char*> taken[] = {
        {"10.00", "10.00"}, {"0", "0.00"}, {"007.5", "7.50"}, {".5", "0.50"}, {"5.", "5.00"}, {"+4.25", "4.25"},
        {" \t\n12.30\r ", "12.30"}, {"18.150", "18.15"}, {"1.0000000", "1.00"}, {"9999999999999.99", "9999999999999.99"},
        {"999999999999999", "999999999999999.00"}, {"12345678901234.5", "12345678901234.50"},
    };
    for (const auto& [in, out] : taken) EXPECT_EQ(amount_text(in), out) << in;
    // 1.005 would lose a digit at two decimals. The large values would not survive a double: near
    // 99999999999999.9 doubles lie 1/64 apart, so .9 becomes .90625 and prints as .91. Space, tab,
    // line feed and carriage return are trimmed, as in XML, but vertical tab and form feed are
    // not, and digits outside ASCII are refused. The message quotes the input untrimmed.
    for (const char* bad : {"", " ", "+", ".", "-1.00", "+-1", "1.2.3", "1e2", "NaN", "Infinity", "0x10", "1,00",
                            "1.005", "0.001", "1234567890123456.78", "99999999999999.99", "99999999999999.9",
                            "1 0", "\xd9\xa1", "\xef\xbc\x91", "\v1", "1\f"})
        expect_error([&] { amount_text(bad); }, ErrorKind::Value, "invalid amount '" + std::string(bad) + "'");
}

TEST(Camt, BalanceIndicators) {
    Balance b;
    b.indicator = "DBIT";
    EXPECT_EQ(balance_sign(b), -1);
    b.indicator = "CRDT";
    EXPECT_EQ(balance_sign(b), 1);
    // The indicator must match exactly: no other case, no surrounding space. The message repeats
    // what was found.
    for (const char* bad : {"dbit", "", " CRDT", "DEBIT"}) {
        b.indicator = bad;
        expect_error([&] { balance_sign(b); }, ErrorKind::Runtime, "Invalid indicator \"" + std::string(bad) + "\"");
    }
    // A missing indicator is reported as None, which keeps it apart from an empty one.
    b.indicator.reset();
    expect_error([&] { balance_sign(b); }, ErrorKind::Runtime, "Invalid indicator \"None\"");
}

TEST(Camt, EntriesWithoutDetailsAndReversalSpaces) {
    // White space around the indicator is ignored, but case still matters, so the padded TRUE
    // counts as false. The second entry has a Btch element and no TxDtls: its shape is Bare all
    // the same, since the shape depends on the transactions and has_batch is kept separately.
    std::string body = entry("DBIT", " <RvslInd> true </RvslInd>", "") +
                       entry("DBIT", "<RvslInd>\n1\t</RvslInd>", "<Btch><MsgId>P</MsgId></Btch>") +
                       entry("DBIT", "<RvslInd> TRUE </RvslInd>", "<TxDtls/><TxDtls/><TxDtls/>");
    auto es = entries(Document::read(stmt_doc(sheet(body)), false));
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[0].shape, Shape::Bare);
    EXPECT_EQ(es[0].reversal, std::optional<bool>(true));
    EXPECT_EQ(es[1].shape, Shape::Bare);
    EXPECT_TRUE(es[1].has_batch);
    EXPECT_EQ(es[1].reversal, std::optional<bool>(true));
    EXPECT_EQ(es[2].shape, Shape::Batch);  // three TxDtls, none with an amount
    EXPECT_EQ(es[2].tx_count, 3u);
    EXPECT_EQ(es[2].reversal, std::optional<bool>(false));
}

TEST(Camt, TransactionRoles) {
    // Both sides are filled with different values, so each expectation below shows which side was
    // read. The debtor has no IBAN and no agent, and its second address line is empty.
    const std::string tx =
        "<TxDtls><RltdPties><Dbtr><Nm>Debtor</Nm><PstlAdr><Ctry>DE</Ctry><AdrLine>L1</AdrLine><AdrLine/></PstlAdr>"
        "</Dbtr><DbtrAcct><Id><Othr><Id>123</Id></Othr></Id></DbtrAcct><UltmtDbtr><Nm>UD</Nm></UltmtDbtr>"
        "<Cdtr><Nm>Creditor</Nm></Cdtr><CdtrAcct><Id><IBAN>DE02120300000000202051</IBAN></Id></CdtrAcct>"
        "<UltmtCdtr><Nm>UC</Nm></UltmtCdtr></RltdPties>"
        "<RltdAgts><CdtrAgt><FinInstnId><BIC>BYLADEM1001</BIC></FinInstnId></CdtrAgt></RltdAgts>"
        "<RmtInf><Ustrd> u1 </Ustrd><Ustrd>u2</Ustrd><Strd><CdtrRefInf><Ref> RF18 </Ref></CdtrRefInf>"
        "<AddtlRmtInf>a1</AddtlRmtInf><AddtlRmtInf>a2 </AddtlRmtInf></Strd></RmtInf></TxDtls>";
    auto d = Document::read(stmt_doc(sheet(entry("DBIT", "", tx))), false);
    ReadEntry e = entries(d)[0];
    // For a debit the other party is the creditor, so name, account and bank come from there. The
    // ultimate debtor is then the one on the account holder's side.
    TxDetails debit = read_transaction(e.first_tx, TxBase{-1, false, std::nullopt});
    EXPECT_EQ(*debit.name, "Creditor");
    EXPECT_EQ(*debit.iban, "DE02120300000000202051");
    EXPECT_EQ(*debit.bic, "BYLADEM1001");
    EXPECT_EQ(*debit.ultimate_name, "UC");
    EXPECT_EQ(*debit.local_ultimate_name, "UD");
    // The order is fixed by kind, not by position in the document: structured reference,
    // additional information, then the unstructured lines, all trimmed.
    EXPECT_EQ(debit.purpose, (std::vector<std::string>{"RF18", "a1", "a2", "u1", "u2"}));
    // The reversal flag swaps the sides although the sign is still -1, so the debtor becomes the
    // other party.
    TxDetails reversed = read_transaction(e.first_tx, TxBase{-1, true, std::nullopt});
    EXPECT_EQ(*reversed.name, "Debtor");
    // Without an IBAN the account number under Othr takes its place.
    EXPECT_EQ(*reversed.iban, "123");
    EXPECT_EQ(*reversed.country, "DE");
    // The empty address line is kept as an empty value, so the lines hold their positions.
    EXPECT_EQ(reversed.address, (std::vector<Text>{"L1", std::nullopt}));
    // The document names only the creditor's bank, and that must not be reported for the debtor.
    EXPECT_FALSE(reversed.bic);
}

TEST(Camt, NewerVersionsFallBack) {
    const std::string ns = "urn:iso:std:iso:20022:tech:xsd:camt.053.001.08";
    // The newer layout wraps the parties in Pty and calls the bank code BICFI.
    const std::string tx =
        "<TxDtls><Amt Ccy=\"EUR\">7.00</Amt><RltdPties><Cdtr><Pty><Nm>C</Nm><PstlAdr><Ctry>AT</Ctry>"
        "<AdrLine>X</AdrLine></PstlAdr><Id><PrvtId><Othr><Id>OID</Id></Othr></PrvtId></Id></Pty></Cdtr>"
        "<UltmtCdtr><Pty><Nm>U</Nm></Pty></UltmtCdtr></RltdPties>"
        "<RltdAgts><CdtrAgt><FinInstnId><BICFI>BYLADEM1001</BICFI></FinInstnId></CdtrAgt></RltdAgts></TxDtls>";
    // Written out because sheet() and entry() cannot place a bank under the account or a Cd inside
    // Sts. The line breaks around Cd give Sts white space as text of its own, which must not be
    // taken for the status.
    std::string s = "<Stmt><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id><Svcr><FinInstnId><BICFI>COBADEFFXXX"
                    "</BICFI></FinInstnId></Svcr></Acct><Ntry><Amt Ccy=\"EUR\">7.00</Amt><CdtDbtInd>DBIT</CdtDbtInd>"
                    "<Sts>\n  <Cd>BOOK</Cd>\n</Sts><NtryDtls>" + tx + "</NtryDtls></Ntry></Stmt>";
    auto d = Document::read(stmt_doc(s, ns), false);
    EXPECT_EQ(*d->bic(), "COBADEFFXXX");
    ReadEntry e = entries(d)[0];
    EXPECT_EQ(*e.status, "BOOK");
    TxDetails t = read_transaction(e.first_tx, TxBase{-1, false, std::nullopt});
    EXPECT_EQ(*t.name, "C");
    EXPECT_EQ(*t.country, "AT");
    EXPECT_EQ(t.address, (std::vector<Text>{"X"}));
    EXPECT_EQ(*t.originator_id, "OID");
    EXPECT_EQ(*t.ultimate_name, "U");
    EXPECT_EQ(*t.bic, "BYLADEM1001");
    // The one TxDtls of an entry stands for it: its TxDtls/Amt is no amount
    // of its own. In a batch of several it is, here without an indicator
    // beside it, in the entry's direction.
    EXPECT_FALSE(t.amount.value);
    TxDetails in_batch = read_transaction(e.first_tx, TxBase{-1, false, std::nullopt, true});
    EXPECT_EQ(*in_batch.amount.value, "7.00");
    EXPECT_EQ(in_batch.sign, -1);
    EXPECT_EQ(*in_batch.name, "C");
}

TEST(Camt, DetailDirectionWithoutAmount) {
    // The transaction states CRDT inside a DBIT entry and carries no amount.
    const std::string tx = "<TxDtls><CdtDbtInd>CRDT</CdtDbtInd><RltdPties><Dbtr><Pty><Nm>Refunder</Nm></Pty></Dbtr>"
                           "<Cdtr><Pty><Nm>Holder</Nm></Pty></Cdtr></RltdPties></TxDtls>";
    auto d = Document::read(stmt_doc(sheet(entry("DBIT", "", tx + tx)), "urn:iso:std:iso:20022:tech:xsd:camt.053.001.08"),
                            false);
    ReadEntry e = entries(d)[0];
    TxDetails in_batch = read_transaction(e.first_tx, TxBase{-1, false, std::nullopt, true});
    EXPECT_FALSE(in_batch.amount.value);
    // The transaction's own indicator wins over the -1 of the entry even without an amount, and
    // with it the other party becomes the debtor.
    EXPECT_EQ(in_batch.sign, 1);
    EXPECT_EQ(*in_batch.name, "Refunder");
}

TEST(Camt, ZkaSplit) {
    using Four = std::array<Text, 4>;
    // expect holds four parts if the code could be split and the whole text if not. With the
    // number first, the parts are put in order and a fifth one is returned separately. With NMSC
    // first, a fifth part leaves the code whole, as does a first part of three letters. An empty
    // part counts as missing, so NMSC+166++ has two values.
    struct Row {
        std::string code;
        Classification expect;
        std::optional<std::string> fifth;
    } rows[] = {
        {"NMSC+166+9310+997", Four{"NMSC", "166", "9310", "997"}, std::nullopt},
        {"166+NMSC+9310+997", Four{"NMSC", "166", "9310", "997"}, std::nullopt},
        {"NMSC+166+9310", Four{"NMSC", "166", "9310", std::nullopt}, std::nullopt},
        {"166+NMSC+9310+997+EXTRA", Four{"NMSC", "166", "9310", "997"}, std::string("EXTRA")},
        {"NMSC+166+9310+997+EXTRA", std::string("NMSC+166+9310+997+EXTRA"), std::nullopt},
        {"NMS+166+9310+997", std::string("NMS+166+9310+997"), std::nullopt},
        {"NMSC+166++", Four{"NMSC", "166", std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const Row& r : rows) {
        ZkaResult z = split_zka(r.code);
        EXPECT_EQ(z.classification, r.expect) << r.code;
        EXPECT_EQ(z.fifth, r.fifth) << r.code;
    }
}

TEST(Camt, ReferencesTo) {
    std::string ref = "<AddtlInfInd><MsgNmId>camt.053</MsgNmId><MsgId>S1</MsgId></AddtlInfInd>";
    // A notification has Ntfctn where a statement has Stmt. Two of its three entries point to S1;
    // the third has no reference and must not be counted.
    auto d = Document::read(
        stmt_doc("<Ntfctn><Acct><Id><IBAN>X</IBAN></Id></Acct>" + entry("DBIT", ref) + entry("DBIT", ref) +
                     entry("DBIT") + "</Ntfctn>",
                 "urn:iso:std:iso:20022:tech:xsd:camt.054.001.02", "BkToCstmrDbtCdtNtfctn"),
        false);
    EXPECT_TRUE(d->is_notification());
    EXPECT_EQ(d->references_to("S1"), 2u);
    EXPECT_EQ(d->references_to("S2"), 0u);
}

TEST(Camt, TextInItsDeclaredEncoding) {
    // The declaration says ISO-8859-1 although the bytes are UTF-8. Passing true has the reader
    // take the text as UTF-8 all the same; following the declaration would turn the two bytes of
    // the umlaut into two characters. The replaced six characters are the opening <Stmt>.
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                      stmt_doc(sheet("<Ntry/>").replace(0, 6, "<Stmt><AddtlStmtInf>M\xc3\xbcller</AddtlStmtInf>"));
    auto d = Document::read(xml, true);
    EXPECT_EQ(*d->info(), "M\xc3\xbcller");
}

// Reading stays linear in the number of entries. Measured as this thread's
// processor time, which a busy machine does not stretch as it does the wall
// clock (other processes' turns are not counted), the two sizes taken in
// turns so that both see the same machine. Sixteen times the entries: a
// linear reader takes some sixteen times as long, a quadratic one some 256
// times; the bound sits between them, four times from each. The figures
// themselves: bench/bench_linear.py.
TEST(Camt, LinearInEntries) {
    auto cpu_seconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
    };
    // The text is built before the clock starts, so the time covers parsing, the pass over the
    // entries and reading their transactions.
    auto time_for = [&](int n) {
        std::string body;
        for (int i = 0; i < n; ++i) body += entry("CRDT", "", "<TxDtls/>");
        std::string xml = stmt_doc(sheet(body));
        const double start = cpu_seconds();
        auto d = Document::read(xml, false);
        Document::Cursor c(d);
        while (Node e = c.next()) read_transaction(d->read_entry(e).first_tx, TxBase{});
        return cpu_seconds() - start;
    };
    // The shortest of three runs counts, since disturbances can only add time. The start value
    // lies far above any real run.
    double small = 1e9, large = 1e9;
    for (int i = 0; i < 3; ++i) {
        small = std::min(small, time_for(2500));
        large = std::min(large, time_for(40000));
    }
    // If the small document takes 10 ms, the large one may take up to 640 ms.
    EXPECT_LT(large, small * 16 * 4);
}
