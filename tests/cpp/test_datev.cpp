// KNE export: text preparation, fields, records, blocks, data-file assembly
// and the volume file, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelvo/datev/collector.hpp"
#include "zelvo/datev/datafile.hpp"
#include "zelvo/datev/module.hpp"
#include "zelvo/datev/records.hpp"

namespace {

using namespace zelvo::datev;
using zelvo::Date;

// "2D 31 79" -> the three bytes.
std::string hex(std::string_view text) {
    std::string out;
    // The loop head has no step because the advance differs: one character for a space, two for a
    // byte. Each byte needs both digits, "0A" rather than "A".
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// E is named by the caller and F is deduced. Another exception type is not caught and fails the
// test, and a call that raises nothing gives a text that no expected message equals.
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// The header tests spell these values out byte by byte: adviser 4711 appears as "0004711", client
// 42 as "00042", and kne 4 twice in the version set. A change here changes their expected bytes.
Identity sample_identity() {
    Identity id;
    id.mediumid = "1";
    id.dfv = "AB";
    id.adviserid = "4711";
    id.clientid = "42";
    id.kne = 4;
    return id;
}

// The currency keeps its default, which SimpleBooking shows to be EUR. Tests that want a record
// without that field reset it.
Booking booking(Date date, double amount, std::string debit = "8400", std::string credit = "10000") {
    Booking b;
    b.date = date;
    b.amount = amount;
    b.debitaccount = std::move(debit);
    b.creditaccount = std::move(credit);
    return b;
}

CoreRecord core_record(std::string account, std::string name1) {
    CoreRecord r;
    r.account = std::move(account);
    r.name1 = std::move(name1);
    return r;
}

// ---------------------------------------------------------------------------
// Text preparation

TEST(DatevText, PreparedExamples) {
    struct Case { std::string in; std::size_t length; std::string out; };
    // White space is stripped at the ends and each inner run becomes one space before the length
    // applies: "a", 30 spaces and "b" cut to 3 gives "a b". Nothing is stripped after the cut, so
    // "abc def" cut to 4 keeps its trailing space. A length of 0 means no limit. Characters
    // without a CP850 byte become one '?' each.
    const Case cases[] = {
        {"  M\xC3\xBCller \t & Ger\xC3\xA4t  S\xC3\xB6hne GmbH ", 0, "M\x81ller & Ger\x84t S\x94hne GmbH"},
        {"  M\xC3\xBCller \t &  S\xC3\xB6hne GmbH ", 0,
         hex("4D 81 6C 6C 65 72 20 26 20 53 94 68 6E 65 20 47 6D 62 48")},
        {"\xE2\x82\xAC 5", 0, "? 5"},                      // euro sign
        {"\xC3\x9F", 0, "\xE1"},                           // sharp s
        {"\xC2\xA7", 0, "\xF5"},                           // section sign
        {"a\x1C" "b", 0, "a b"},
        {"", 0, ""},
        {" \t\r\n  ", 0, ""},
        {"abc def", 4, "abc "},
        {"abc def", 0, "abc def"},
        {"a" + std::string(30, ' ') + "b", 3, "a b"},
        {"a\xE3\x80\x80\xE2\x80\xA8" "b", 0, "a b"},      // ideographic space, line separator
        {"x\xF0\x9F\x98\x80y", 0, "x?y"},                  // outside the BMP
        {"\xC3\x84\xC3\x96\xC3\x9C\xC3\xA9", 0, "\x8E\x99\x9A\x82"},
    };
    for (const auto& c : cases) EXPECT_EQ(prepare_text(c.in, c.length), c.out) << c.in;
}

TEST(DatevText, ControlCharactersBecomeQuestionMarks) {
    std::string in = "a";
    // Added by itself because a zero byte inside the literal would end the text there.
    in.push_back('\0');
    in += "b\x01\x07\x1B" "c\x7F";
    // 0x7F passes through unchanged; only the codes below 0x20 that are not white space are
    // replaced.
    EXPECT_EQ(prepare_text(in), "a?b???c\x7F");
    for (char32_t c = 0; c < 0x20; ++c) {
        // 0x09 to 0x0D and 0x1C to 0x1F count as white space and become spaces, which leaves 23
        // codes to check.
        if (is_space(c)) continue;
        EXPECT_EQ(cp850_byte(c), '?') << static_cast<int>(c);
    }
}

TEST(DatevText, LoneSurrogatesAndMalformedBytesGiveQuestionMarks) {
    // The three bytes of an encoded surrogate give one question mark together, not one each.
    EXPECT_EQ(prepare_text("a\xED\xA0\x80" "b"), "a?b");        // U+D800 as the host passes it
    // A byte that can't start a character and a sequence cut off by the end of the text each give
    // one. The literal is split because "\xFFb" would read the b as another hex digit.
    EXPECT_EQ(prepare_text("a\xFF" "b\xC3"), "a?b?");
}

TEST(DatevText, WhiteSpaceSet) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0,
                               0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << static_cast<int>(c);
    // Mostly the direct neighbours of the ranges above, such as 0x08 and 0x0E around 0x09 to 0x0D.
    // The invisible characters 0x180E, 0x200B and 0xFEFF are not white space either.
    const char32_t others[] = {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x7F, 0x84, 0x86, 0xA1, 0x180E, 0x200B, 0x2030, 0xFEFF};
    for (char32_t c : others) EXPECT_FALSE(is_space(c)) << static_cast<int>(c);
}

TEST(DatevText, Helpers) {
    // Characters are counted, not bytes: the text has 7 bytes in UTF-8.
    EXPECT_EQ(char_count("M\xC3\xBCller"), 6u);
    EXPECT_EQ(first_chars("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6");
    EXPECT_EQ(first_chars("abc", 16), "abc");
    EXPECT_EQ(strip("\xC2\xA0 AB\xE3\x80\x80 "), "AB");
    EXPECT_EQ(strip("  "), "");
    EXPECT_EQ(zero_fill("1", 3), "001");
    // The sign stays in front and counts towards the width, so only four zeros are added.
    EXPECT_EQ(zero_fill("-12", 7), "-000012");
    // A text longer than the width loses its leading characters. This turns a year into its last
    // two digits.
    EXPECT_EQ(zero_fill("2016", 2), "16");
    EXPECT_EQ(zero_fill("5", 2), "05");
    EXPECT_EQ(pad_right("A", 2), "A ");
    EXPECT_EQ(product_name(), "Zelvo 4.2.4");
}

// ---------------------------------------------------------------------------
// Fields

TEST(DatevFields, TextAndMasterDataFields) {
    EXPECT_EQ(text_field("a", "", 8), hex("61 1C"));
    EXPECT_EQ(text_field("a", "  M\xC3\xBCller  GmbH ", 8), hex("61 4D 81 6C 6C 65 72 20 47 1C"));
    // A master-data field is a complete data set: t, the field number, 0x1E, the text, 0x1C and
    // the ending y. A text of digits, as in the next case, gets no other treatment.
    EXPECT_EQ(master_field("102", "Hans Meier"), hex("74 31 30 32 1E 48 61 6E 73 20 4D 65 69 65 72 1C 79"));
    EXPECT_EQ(master_field("102", "4711"), hex("74 31 30 32 1E 34 37 31 31 1C 79"));
}

TEST(DatevFields, NumericFieldsRoundLikePrintf) {
    struct Case { double value; double factor; const char* digits; };
    const Case cases[] = {
        {1.15, 100, "115"}, {0.125, 100, "12"}, {0.015, 100, "2"}, {0.004, 100, "0"},
        {-7.5, 100, "750"}, {12.5, 100, "1250"}, {12.5, 1, "12"}, {13.5, 1, "14"},
        {1.2345, 1000000, "1234500"}, {0.0, 100, "0"}, {-0.0, 100, "0"}, {1e20, 100, "10000000000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(numeric_field("h", c.value, c.factor, "x"), std::string("h") + c.digits);
}

TEST(DatevFields, NonFiniteNumbersAreRefused) {
    const double bad[] = {1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0};
    for (double v : bad) EXPECT_EQ(error_of<zelvo::ValueError>([&] { numeric_field("+", v, 100, "amount"); }),
                                   "invalid amount");
    // A finite value whose product is not.
    EXPECT_EQ(error_of<zelvo::ValueError>([] { numeric_field("n", 1e303, 1000000, "exchangerate"); }),
              "invalid exchangerate");
}

// A data set is either "z" alone or a text ending in y, at most 250 bytes with the y included. 249
// + 1 passes and 250 + 1 does not; "zz" fails because z has to stand alone.
TEST(DatevFields, DataSetValidity) {
    EXPECT_TRUE(valid_data_set("z"));
    EXPECT_TRUE(valid_data_set("y"));
    EXPECT_TRUE(valid_data_set(std::string(249, 'a') + "y"));
    EXPECT_FALSE(valid_data_set(std::string(250, 'a') + "y"));
    EXPECT_FALSE(valid_data_set("zz"));
    EXPECT_FALSE(valid_data_set("ab"));
    EXPECT_FALSE(valid_data_set(""));
}

// ---------------------------------------------------------------------------
// Records

TEST(DatevRecords, SimpleBooking) {
    // Read in order: the sign, 1250 cents, a with the credit account, d with day and month, e with
    // the debit account, 0xB3 with the currency and its 0x1C, and y. The year is not in the
    // record, so the data file has to check it.
    EXPECT_EQ(encode_booking(booking({2016, 3, 5}, -12.5)),
              hex("2D 31 32 35 30 61 31 30 30 30 30 64 30 35 30 33 65 38 34 30 30 B3 45 55 52 1C 79"));
}

TEST(DatevRecords, FullBooking) {
    // The optional fields have fixed places between the required ones whatever order they are set
    // in. Each number has its own factor: discount 2.5 becomes 250, the tax rate 19 becomes 1900
    // and the exchange rate 1.2345 becomes 1234500.
    Booking b = booking({2016, 3, 5}, 1190, "10000", "8400");
    b.accountingkey = "9";
    b.voucherfield1 = "RE-4711";
    b.postingtext = "Office rent";
    b.discount = 2.5;
    b.eutaxrate = 19;
    b.exchangerate = 1.2345;
    b.currency.reset();
    EXPECT_EQ(encode_booking(b),
              hex("2B 31 31 39 30 30 30 6C 30 39 61 38 34 30 30 BD 52 45 2D 34 37 31 31 1C 64 30 35 30 33 65 31 30 "
                  "30 30 30 68 32 35 30 1E 4F 66 66 69 63 65 20 72 65 6E 74 1C 6A 31 39 30 30 6E 31 32 33 34 35 30 "
                  "30 79"));
}

TEST(DatevRecords, BookingParts) {
    // Only the accounting key varies, and the currency is left out to keep the expected records
    // short.
    auto with_key = [](std::optional<std::string> key) {
        Booking b = booking({2016, 3, 5}, 1);
        b.accountingkey = std::move(key);
        b.currency.reset();
        return encode_booking(b);
    };
    // The key is filled up to two characters and never cut, so "9" becomes 09, while "123" and
    // "-5" stay as they are.
    EXPECT_EQ(with_key("9"), "+100l09a10000d0503e8400y");
    EXPECT_EQ(with_key("19"), "+100l19a10000d0503e8400y");
    EXPECT_EQ(with_key("123"), "+100l123a10000d0503e8400y");
    EXPECT_EQ(with_key("-5"), "+100l-5a10000d0503e8400y");
    // A key of 0 means no key: the field is left out just as when none is given.
    EXPECT_EQ(with_key("0"), "+100a10000d0503e8400y");
    EXPECT_EQ(with_key(std::nullopt), "+100a10000d0503e8400y");

    Booking zero = booking({2016, 3, 5}, 0, "-1", "-2");
    zero.currency.reset();
    // A zero amount has a plus sign. The encoder writes negative account numbers as they come;
    // refusing them is the Collector's job, in check_number.
    EXPECT_EQ(encode_booking(zero), "+0a-2d0503e-1y");
    EXPECT_EQ(encode_booking(booking({2016, 3, 5}, -0.5)).substr(0, 3), "-50");

    // Text fields are cut to their limits, 30 characters for the posting text and 8 for the cost
    // center. An empty vatid is still written, as 0xBA and 0x1C, whereas an unset one leaves no
    // trace.
    Booking texts = booking({2016, 12, 31}, 1);
    texts.postingtext = std::string(40, 'p');
    texts.voucherfield1 = "4711";
    texts.costcenter1 = "123456789";
    texts.vatid = "";
    std::string rec = encode_booking(texts);
    EXPECT_NE(rec.find(hex("BD 34 37 31 31 1C")), std::string::npos);
    EXPECT_NE(rec.find("\x1E" + std::string(30, 'p') + "\x1C"), std::string::npos);
    EXPECT_NE(rec.find("\xBB" "12345678\x1C"), std::string::npos);
    EXPECT_NE(rec.find("\xBA\x1C"), std::string::npos);
    EXPECT_NE(rec.find("d3112"), std::string::npos);
}

TEST(DatevRecords, CoreRecord) {
    CoreRecord r;
    r.account = "10000";
    r.name1 = "Kiosk";
    // An account and a name give three data sets: field 101 with the text 2, 102 with the account
    // and 103 with the name.
    EXPECT_EQ(encode_core(r), (std::vector<std::string>{hex("74 31 30 31 1E 32 1C 79"),
                                                        hex("74 31 30 32 1E 31 30 30 30 30 1C 79"),
                                                        hex("74 31 30 33 1E 4B 69 6F 73 6B 1C 79")}));
    r.city = "";
    r.country = "DEU";
    r.name1 = std::string(25, 'n');
    auto sets = encode_core(r);
    // City and country add one data set each. The empty city is written as an empty field because
    // it was set; the name is cut to 20 characters.
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets[2], "t103\x1E" + std::string(20, 'n') + "\x1Cy");
    EXPECT_EQ(sets[3], hex("74 31 30 37 1E 1C 79"));
    EXPECT_EQ(sets[4], "t702\x1E" "DEU\x1Cy");
    r.country = "DEUT";
    // The country is cut to three characters.
    EXPECT_EQ(encode_core(r)[4], "t702\x1E" "DEU\x1Cy");
}

TEST(DatevRecords, Keywords) {
    EXPECT_EQ(keywords(RecordType::Account).size(), 15u);
    EXPECT_EQ(keywords(RecordType::Core).size(), 19u);
    int common = 0;
    // The single name in both lists is vatid, as the checks below confirm. The name "account"
    // belongs to core data only, although the other record type is called Account.
    for (const auto& k : keywords(RecordType::Account)) common += has_keyword(RecordType::Core, k.name) ? 1 : 0;
    EXPECT_EQ(common, 1);
    EXPECT_TRUE(has_keyword(RecordType::Core, "vatid"));
    // The message lists the unknown keywords in the order they were given and leaves out the valid
    // ones.
    EXPECT_EQ(error_of<zelvo::TypeError>([] { check_keywords(RecordType::Core, {"account", "amount", "date"}); }),
              "unexpected keyword arguments: amount, date");
    EXPECT_EQ(error_of<zelvo::TypeError>([] { check_keywords(RecordType::Account, {"amount", "vatid"}); }),
              "<no error>");
}

// There are two kinds of failure: text not in year-month-day form gives nullopt, while text of
// that form with an impossible date raises the ValueError itself. A time after the T is dropped,
// and leading zeros are optional.
TEST(DatevRecords, DateTexts) {
    EXPECT_EQ(parse_date_text("2016-03-05"), (Date{2016, 3, 5}));
    EXPECT_EQ(parse_date_text("2016-03-05T10:30:00"), (Date{2016, 3, 5}));
    EXPECT_EQ(parse_date_text("2016-3-5"), (Date{2016, 3, 5}));
    EXPECT_EQ(parse_date_text("05.03.2016"), std::nullopt);   // the host reports it
    EXPECT_EQ(parse_date_text("2016-03"), std::nullopt);
    EXPECT_EQ(parse_date_text(" 2016-03-05"), std::nullopt);
    EXPECT_EQ(error_of<zelvo::ValueError>([] { parse_date_text("2016-02-30"); }), "day is out of range for month");
    EXPECT_EQ(error_of<zelvo::ValueError>([] { parse_date_text("2016-13-01"); }), "month must be in 1..12");
    EXPECT_EQ(error_of<zelvo::ValueError>([] { parse_date_text("0-1-1"); }), "year 0 is out of range");
    // 2000 is a leap year because it divides by 400; 1900 divides by 100 but not by 400, so its
    // February has 28 days.
    EXPECT_EQ(parse_date_text("2000-02-29"), (Date{2000, 2, 29}));
    EXPECT_EQ(error_of<zelvo::ValueError>([] { make_date(1900, 2, 29); }), "day is out of range for month");
}

// ---------------------------------------------------------------------------
// Data files: blocks

TEST(DatevBlocks, ConstructionChecks) {
    // The accepted numbers are 1 to 69 and 189. Here are the values just outside them, with zero
    // and a negative one.
    for (long long no : {0LL, 70LL, 188LL, 190LL, -1LL})
        EXPECT_EQ(error_of<zelvo::ValueError>([&] { DataFile f(2016, no); }), "invalid accountingno") << no;
    for (long long no : {1LL, 69LL, 189LL}) EXPECT_EQ(DataFile(2016, no).accountingno(), no);
    EXPECT_EQ(DataFile(2016, 1, "12345678901234567890").inputinfo(), "1234567890123456");
    // The limit of 16 counts characters, so this result has 17 bytes: two for the umlaut and 15
    // more.
    EXPECT_EQ(DataFile(2016, 1, "\xC3\xA4" "2345678901234567890").inputinfo(), "\xC3\xA4" "234567890123456");
    EXPECT_EQ(DataFile(2016, 1, "short").inputinfo(), "short");
}

TEST(DatevBlocks, FillingRules) {
    DataFile f(2016, 1);
    EXPECT_EQ(f.length(), 0u);
    // Empty data sets are skipped and open no block.
    f.write({"", ""});
    EXPECT_EQ(f.length(), 0u);
    f.write({std::string(199, 'a') + "y"});
    // The length counts the header and the closing block along with the data, so one data block
    // gives 3. A data file that holds nothing has length 0, not 2.
    EXPECT_EQ(f.length(), 3u);
    f.write({std::string(49, 'b') + "y"});  // fills the block to 250 exactly
    ASSERT_EQ(f.blocks().size(), 1u);
    EXPECT_EQ(f.blocks()[0].size(), 250u);
    // The block stands at 250 bytes, so even a single byte has to open the next one.
    f.write({"z"});
    ASSERT_EQ(f.blocks().size(), 2u);
    // Closing a block fills it with zero bytes from 250 to 256. The block still being filled,
    // checked on the next line, has no padding yet.
    EXPECT_EQ(f.blocks()[0], std::string(199, 'a') + "y" + std::string(49, 'b') + "y" + std::string(6, '\0'));
    EXPECT_EQ(f.blocks()[1], "z");
    EXPECT_EQ(f.length(), 4u);

    DataFile g(2016, 1);
    // 200 + 51 = 251, one byte over. A data set is not split across blocks; it moves to the next
    // one whole.
    g.write({std::string(199, 'a') + "y", std::string(50, 'c') + "y"});  // 51 bytes do not fit
    ASSERT_EQ(g.blocks().size(), 2u);
    EXPECT_EQ(g.blocks()[0], std::string(199, 'a') + "y" + std::string(56, '\0'));
    EXPECT_EQ(g.blocks()[1].size(), 51u);
}

TEST(DatevBlocks, InvalidDataSetsWriteNothing) {
    DataFile f(2016, 1);
    f.write({"ay"});
    for (const std::string& bad : {std::string("zz"), std::string("ab"), std::string(250, 'a') + "y"}) {
        // The valid "by" in front of the bad set is not written either: the whole list is checked
        // before any of it is stored.
        EXPECT_EQ(error_of<zelvo::ValueError>([&] { f.write({"by", bad, "cy"}); }), "invalid data set");
        ASSERT_EQ(f.blocks().size(), 1u);
        EXPECT_EQ(f.blocks()[0], "ay");
    }
    // The refusals have left the data file usable. 250 bytes is the largest valid set and does not
    // fit behind "ay", so it gets a block of its own.
    f.write({std::string(249, 'x') + "y"});
    EXPECT_EQ(f.blocks().size(), 2u);
}

TEST(DatevBlocks, BlockLimit) {
    DataFile f(2016, 1);
    const std::string full = std::string(249, 'x') + "y";
    // 99,997 data blocks make a file of 99,999 blocks: the most there may be.
    for (int i = 0; i < 99997; ++i) f.write({full});
    EXPECT_EQ(f.length(), 99999u);
    // A copy, not a reference, so the comparison below would notice a change to the block.
    auto before = f.blocks().back();
    EXPECT_EQ(error_of<zelvo::RuntimeError>([&] { f.write({"y"}); }), "max number of blocks exceeded");
    EXPECT_EQ(f.blocks().size(), 99997u);
    EXPECT_EQ(f.blocks().back(), before);
    // The file is complete and assembles at the limit.
    std::string file = f.read(sample_identity());
    // Each block comes out at 256 bytes, so the file has 25,599,744. Building it adds the header
    // and the closing block without counting them a second time.
    EXPECT_EQ(file.size(), 99999u * 256u);
    EXPECT_EQ(f.length(), 99999u);
}

TEST(DatevBlocks, MasterDataRecordIsWrittenWholeOrNotAtAll) {
    DataFile f(2026, 189);
    CoreRecord r;
    // t102 and 0x1E are 5 bytes, the account 244 and the ending 2, which makes 251. Field 101 is
    // valid and comes first, yet must not be left behind when 102 is refused.
    r.account = std::string(244, '9');  // field 102 becomes 251 bytes
    r.name1 = "Kiosk";
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { f.add(r); }), "invalid data set");
    EXPECT_EQ(f.length(), 0u);

    // At the block limit: the record would need a further block part-way.
    DataFile g(2026, 189);
    const std::string full = std::string(249, 'x') + "y";
    for (int i = 0; i < 99996; ++i) g.write({full});
    // This is data block 99,997, the last one allowed. It holds 230 bytes, which leaves room for
    // exactly 20 more.
    g.write({std::string(229, 'x') + "y"});
    ASSERT_EQ(g.length(), 99999u);
    r.account = "10000";  // fields 101 and 102 fit (20 bytes), field 103 would not
    EXPECT_EQ(error_of<zelvo::RuntimeError>([&] { g.add(r); }), "max number of blocks exceeded");
    // The two fields that would have fitted are not there: the room for the whole record is worked
    // out before its first byte is stored.
    EXPECT_EQ(g.blocks().back(), std::string(229, 'x') + "y");
}

// ---------------------------------------------------------------------------
// Data files: records and assembly

TEST(DatevDataFile, BookingsKeepRangeAndTotal) {
    // The dates come in neither rising nor falling order, so both ends of the range have to follow
    // each booking. The zero amount adds nothing to the total but still moves the latest date.
    // 100.00 - 30.00 is 7000 cents.
    DataFile f(2016, 1);
    f.add(booking({2016, 3, 10}, 100.0));
    f.add(booking({2016, 3, 5}, -30.0));
    f.add(booking({2016, 3, 20}, 0.0));
    EXPECT_EQ(f.date_min(), (Date{2016, 3, 5}));
    EXPECT_EQ(f.date_max(), (Date{2016, 3, 20}));
    EXPECT_EQ(f.total().text(), "7000");
}

TEST(DatevDataFile, TotalInWholeCents) {
    // Every record's cents as it writes them; a sum that crosses zero either
    // way, carries and borrows through every digit, and ends at zero.
    struct Step {
        double amount;
        const char* total;
    } steps[] = {{99999999999.99, "9999999999999"}, {0.01, "10000000000000"}, {-100000000000.01, "-1"},
                 {-0.004, "-1"}, {0.015, "1"}, {-0.01, "0"}, {-0.0, "0"}, {-5e20, "-49999999999999995805696"},
                 {5e20, "0"}};
    DataFile f(2016, 1);
    // The total adds the rounded cents of each record, not the amounts themselves: -0.004 adds 0
    // and the total stays at -1, then 0.015 adds 2 and makes it 1. The cents of 5e20 have 23
    // digits, more than a 64-bit integer can hold, so the sum works on decimal digits.
    for (const Step& s : steps) {
        f.add(booking({2016, 3, 5}, s.amount));
        EXPECT_EQ(f.total().text(), s.total) << s.amount;
    }
    CentSum sum;
    // Each call takes the unsigned digits and a flag that is true for a negative amount. Leading
    // zeros in the input do not show up in the sum.
    sum.add("0999", false);
    sum.add("1", false);
    EXPECT_EQ(sum.text(), "1000");
    sum.add("1001", true);
    EXPECT_EQ(sum.text(), "-1");
    EXPECT_TRUE(sum.negative());
    // A negative zero changes neither the value nor the sign of a sum that is not zero.
    sum.add("000", true);
    EXPECT_EQ(sum.text(), "-1");
    // Zeros: negative while all of them are.
    CentSum zeros;
    zeros.add("0", true);
    zeros.add("0", true);
    // As with floating-point zeros, two negative ones give a negative one. The closing record
    // depends on it, since a single booking of -0.004 must end in w0 rather than x0.
    EXPECT_EQ(zeros.text(), "-0");
    zeros.add("0", false);
    EXPECT_EQ(zeros.text(), "0");
    // One positive zero has settled the sign; a negative zero added later does not bring the minus
    // back.
    zeros.add("0", true);
    EXPECT_EQ(zeros.text(), "0");
}

TEST(DatevDataFile, FailedBookingChangesNothing) {
    DataFile f(2016, 1);
    f.add(booking({2016, 3, 10}, 1.0));
    const auto blocks = f.blocks();
    // Covers everything a booking changes: the blocks, both ends of the date range and the total.
    // Each failing date below is earlier than March 10, so a range updated too soon would show in
    // date_min.
    auto check_unchanged = [&] {
        EXPECT_EQ(f.blocks(), blocks);
        EXPECT_EQ(f.date_min(), (Date{2016, 3, 10}));
        EXPECT_EQ(f.date_max(), (Date{2016, 3, 10}));
        EXPECT_EQ(f.total().text(), "100");
    };
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { f.add(booking({2015, 3, 1}, 5.0)); }), "year does not match");
    check_unchanged();
    // A record longer than 250 bytes: the date range does not take its date.
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { f.add(booking({2016, 1, 1}, 5.0, std::string(240, '1'))); }),
              "invalid data set");
    check_unchanged();
    // Infinity, not-a-number, and a finite amount whose cents, 1e307 * 100, overflow.
    for (double bad : {1.0 / 0.0, 0.0 / 0.0, 1e307}) {
        EXPECT_EQ(error_of<zelvo::ValueError>([&] { f.add(booking({2016, 1, 1}, bad)); }), "invalid amount");
        check_unchanged();
    }
    Booking b = booking({2016, 1, 1}, 5.0);
    // The amount is valid and only a later field fails, so the 5.00 must not have reached the
    // total by then.
    b.discount = 0.0 / 0.0;
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { f.add(b); }), "invalid discount");
    check_unchanged();
    // Accounting number 1 makes this a file of bookings, which takes no core record.
    EXPECT_THROW(f.add(core_record("1", "x")), zelvo::TypeError);
    check_unchanged();
}

TEST(DatevDataFile, BookingHeader) {
    DataFile f(2016, 1, "Export");
    f.add(booking({2016, 3, 20}, 1.0));
    f.add(booking({2016, 3, 5}, 1.0));
    std::string file = f.read(sample_identity());
    // The header, one block with both bookings and the closing block: 3 * 256 = 768.
    ASSERT_EQ(file.size(), 768u);
    // The dates read 050316 and 200316, earliest first, although the bookings were added the other
    // way round. They follow accounting number 0001 and year 16. The four spaces after the 001 are
    // the empty password, and the 93 bytes written are filled up to 256.
    std::string expected =
        hex("1D 18 31 30 30 31 31 31 41 42 30 30 30 34 37 31 31 30 30 30 34 32 30 30 30 31 31 36 30 35 30 33 31 36 32 "
            "30 30 33 31 36 30 30 31 20 20 20 20") +
        "Zelvo 4.2.4     " +
        hex("45 78 70 6F 72 74 20 20 20 20 20 20 20 20 20 20 79 B5 31 2C 34 2C 34 2C 2D 2D 2D 2D 1C 79") +
        std::string(163, '\0');
    EXPECT_EQ(file.substr(0, 256), expected);
}

TEST(DatevDataFile, MasterDataHeaderAndClosingBlock) {
    DataFile f(2016, 189);
    f.add(core_record("10000", "Kiosk"));
    Identity id = sample_identity();
    id.kne = 5;
    std::string file = f.read(id);
    ASSERT_EQ(file.size(), 768u);
    // Compared with a booking header, the type is 13 instead of 11, the date range and the 001 are
    // missing, and the version set starts with 0xB6 instead of 0xB5. The kne of 5 appears twice in
    // that set.
    std::string expected =
        hex("1D 18 31 30 30 31 31 33 41 42 30 30 30 34 37 31 31 30 30 30 34 32 30 31 38 39 31 36 20 20 20 20") +
        "Zelvo 4.2.4     " + std::string(16, ' ') +
        hex("79 B6 31 2C 35 2C 35 2C 2D 2D 2D 2D 1C 79") + std::string(178, '\0');
    EXPECT_EQ(file.substr(0, 256), expected);
    EXPECT_EQ(file.substr(256, 256), hex("74 31 30 31 1E 32 1C 79 74 31 30 32 1E 31 30 30 30 30 1C 79 74 31 30 33 1E "
                                         "4B 69 6F 73 6B 1C 79") + std::string(224, '\0'));
    // Core data has no amounts, so the closing block holds only z, without a total record.
    EXPECT_EQ(file.substr(512), "z" + std::string(255, '\0'));
}

TEST(DatevDataFile, TotalRecords) {
    struct Case { std::vector<double> amounts; std::string closing; };
    // The total record starts with w for a negative sum and x otherwise, followed by the cents
    // without a sign, y and the closing z. -100.00 + 30.00 gives w7000. The booking of -0.004
    // rounds to zero cents but keeps its minus, so it gives w0.
    const Case cases[] = {
        {{-100.0, 30.0}, hex("77 37 30 30 30 79 7A")},
        {{0.0}, hex("78 30 79 7A")},
        {{1234.56}, hex("78 31 32 33 34 35 36 79 7A")},
        {{-0.004}, hex("77 30 79 7A")},
    };
    for (const auto& c : cases) {
        DataFile f(2016, 1);
        for (double a : c.amounts) f.add(booking({2016, 1, 1}, a));
        std::string file = f.read(sample_identity());
        EXPECT_EQ(file.substr(file.size() - 256), c.closing + std::string(256 - c.closing.size(), '\0'));
    }
}

TEST(DatevDataFile, HeaderFieldForms) {
    struct Case { std::string dfv, password, adviserid, inputinfo; int year; long long no; std::string part; };
    // The dfv is padded with spaces to two characters, the adviser number filled with zeros to
    // seven and the client number to five. "00042000105" is client 00042, accounting number 0001
    // and year 05. A negative adviser number, which Collector refuses, is written here as it
    // comes.
    const Case cases[] = {
        {"A", "", "4711", "", 2016, 1, "11A 0004711"},
        {"", "", "4711", "", 2016, 1, "11  0004711"},
        {"AB", "", "-12", "", 2016, 1, "AB-00001200042"},
        {"AB", "", "4711", "", 2005, 1, "00042000105"},
        {"AB", "", "4711", "", 2005, 189, "00042018905    Zelvo"},  // no dates, blank password
        {"AB", "pw", "4711", "", 2016, 1, "001pw  Zelvo"},
        {"AB", "", "4711", "0123456789abcdef", 2016, 1, "0123456789abcdefy"},
        {"AB", "", "4711", "abc", 2016, 1, "abc             y"},
    };
    for (const auto& c : cases) {
        DataFile f(c.year, c.no, c.inputinfo);
        // Number 189 accepts only core records, and the file needs one record of either type
        // because an empty one reads as an empty string.
        if (c.no == 189) f.add(core_record("1", "x"));
        else f.add(booking({c.year, 1, 1}, 1.0));
        Identity id = sample_identity();
        id.dfv = c.dfv;
        id.password = c.password;
        id.adviserid = c.adviserid;
        // Only the first 100 bytes are searched, so a match can't come from the data or the
        // closing block.
        EXPECT_NE(f.read(id).substr(0, 100).find(c.part), std::string::npos) << c.part;
    }
}

TEST(DatevDataFile, ReadingLeavesTheDataFileAsItWas) {
    DataFile f(2016, 1);
    // Without any records there is no header or closing block either.
    EXPECT_EQ(f.read(sample_identity()), "");
    f.add(booking({2016, 3, 5}, 10.0));
    const auto blocks = f.blocks();
    std::string first = f.read(sample_identity());
    // The total and the final z go into the returned text only. If they were stored, the second
    // read would hold them twice.
    EXPECT_EQ(f.read(sample_identity()), first);
    EXPECT_EQ(f.blocks(), blocks);
    EXPECT_EQ(f.length(), 3u);
    f.add(booking({2016, 4, 30}, 5.0));
    std::string second = f.read(sample_identity());
    // Bytes 34 to 39 of the header hold the latest date as day, month and year, so the header is
    // built anew on each read.
    EXPECT_EQ(second.substr(34, 6), "300416");
    EXPECT_NE(second.find("x1500yz"), std::string::npos);
    // The new booking still fits into the one data block, and the closing block now has the total
    // of 15.00.
    EXPECT_EQ(second.size(), 768u);
}

// ---------------------------------------------------------------------------
// Collector and volume file

TEST(DatevCollector, IdentificationChecks) {
    struct Case { const char* adviserid; const char* advisername; const char* clientid; const char* dfv;
                  const char* mediumid; const char* password; const char* error; };
    // "-1234567" is one character too long as well but is reported as invalid, so the sign is
    // checked before the length. The trailing space in "ABCDEFGHI " counts, making 10 characters
    // against a limit of 9. The last row breaks several limits, and the adviser number is the one
    // reported.
    const Case cases[] = {
        {"12345678", "n", "1", "", "1", "", "max length of adviserid exceeded"},
        {"-1234567", "n", "1", "", "1", "", "invalid adviserid"},
        {"-1", "n", "1", "", "1", "", "invalid adviserid"},
        {"1", "n", "-1", "", "1", "", "invalid clientid"},
        {"1", "n", "1", "", "-1", "", "invalid mediumid"},
        {"1", "ABCDEFGHI ", "1", "", "1", "", "max length of advisername exceeded"},
        {"1", "n", "123456", "", "1", "", "max length of clientid exceeded"},
        {"1", "n", "1", "ABC", "1", "", "max length of dfv exceeded"},
        {"1", "n", "1", "", "1000", "", "max length of mediumid exceeded"},
        {"1", "n", "1", "", "1", "12345", "max length of password exceeded"},
        {"12345678", "n", "123456", "ABC", "1000", "12345", "max length of adviserid exceeded"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of<zelvo::ValueError>(
                      [&] { Collector k(c.adviserid, c.advisername, c.clientid, c.dfv, 4, c.mediumid, c.password); }),
                  c.error);
    // The name passes because its length is taken in characters, nine of them in 16 bytes. " AB "
    // has four characters against a limit of two, so dfv is stripped before it is measured.
    Collector k("123456", "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F" "ab", "42", " AB ", 4, "1",
                " pw ");
    EXPECT_EQ(k.identity().dfv, "AB");
    EXPECT_EQ(k.identity().password, "pw");
    EXPECT_EQ(k.identity().advisername.size(), 16u);  // nine characters
}

TEST(DatevCollector, RecordNumbersAreCheckedBeforeAnythingIsStored) {
    struct Case {
        const char* keyword;
        const char* value;
        // Sets the longest account number allowed, which is one digit more: 5 digits for 4 and 9
        // digits for 8.
        int kne;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"creditaccount", "-5", 4, "invalid creditaccount"},
        {"debitaccount", "-8400", 4, "invalid debitaccount"},
        {"accountingkey", "-9", 4, "invalid accountingkey"},
        {"account", "-1", 4, "invalid account"},
        {"creditaccount", "99999", 4, nullptr},
        {"creditaccount", "100000", 4, "max length of creditaccount exceeded"},
        {"account", "123456789", 8, nullptr},
        {"account", "1234567890", 8, "max length of account exceeded"},
        {"accountingkey", "123", 4, nullptr},
        {"costcenter1", "-5", 4, nullptr},  // a text field: its sign is text
    };
    for (const auto& c : cases) {
        Collector k("1", "n", "1", "", c.kne);
        if (c.error == nullptr) {
            // An exception escaping from here would fail the test, so the bare call is enough to
            // show that the number is accepted.
            k.check_number(c.keyword, c.value);
            continue;
        }
        EXPECT_EQ(error_of<zelvo::ValueError>([&] { k.check_number(c.keyword, c.value); }), c.error) << c.keyword;
    }
    // The same check runs inside add, and it runs first: neither refused record leaves an empty
    // data file behind.
    Collector k("1234", "Muster", "42", "AB");
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { k.add("", std::nullopt, booking({2016, 1, 1}, 1.0, "-1")); }),
              "invalid debitaccount");
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { k.add("", std::nullopt, core_record("123456", "x")); }),
              "max length of account exceeded");
    EXPECT_EQ(k.file_count(), 0u);
}

TEST(DatevCollector, RoutingAndDataFileLimit) {
    Collector k("1234", "Muster", "42", "AB");
    k.add("", std::nullopt, booking({2016, 1, 1}, 1.0));
    // An accounting number of 0 counts as not given and becomes 1 for a booking, so this goes into
    // the same file as the booking before it. Another year, another first argument or the 189 of
    // core data each open a new file, which makes four.
    k.add("", 0, booking({2016, 2, 1}, 1.0));
    k.add("", 1, booking({2015, 2, 1}, 1.0));
    k.add("x", std::nullopt, booking({2016, 2, 1}, 1.0));
    k.add("", std::nullopt, core_record("1", "x"));
    ASSERT_EQ(k.file_count(), 4u);
    EXPECT_EQ(k.file(3).accountingno(), 189);
    EXPECT_EQ(k.file(3).year(), current_year());
    // The refused number raises an error before a file is added to the collector.
    EXPECT_EQ(error_of<zelvo::ValueError>([&] { k.add("", 70, booking({2016, 1, 1}, 1.0)); }),
              "invalid accountingno");
    EXPECT_EQ(k.file_count(), 4u);

    Collector many("1", "n", "1");
    // Each name is a key of its own, so this fills the collector to its limit of 99,999 data
    // files.
    for (int i = 0; i < 99999; ++i) many.file_for(2016, 1, std::to_string(i));
    EXPECT_EQ(error_of<zelvo::RuntimeError>([&] { many.file_for(2016, 1, "new"); }),
              "max number of data files exceeded");
    many.file_for(2016, 1, "17");  // an existing key still works
    EXPECT_EQ(many.file_count(), 99999u);
}

// The rules of the host's `add`: record type from the keywords, the
// accounting number's default, and the keyword check against the file's type.
TEST(DatevCollector, EntriesGivenAsKeywords) {
    using Names = std::vector<std::string>;
    // The keywords decide the type: "amount" makes a booking, even with "account" beside it, and
    // "account" without it makes core data. With neither, the record is refused.
    EXPECT_EQ(entry_type({"date", "amount"}), RecordType::Account);
    EXPECT_EQ(entry_type({"account", "amount"}), RecordType::Account);  // amount wins
    EXPECT_EQ(entry_type({"name1", "account"}), RecordType::Core);
    EXPECT_EQ(error_of<zelvo::ValueError>([] { entry_type({"name1"}); }), "unrecognized data record");
    EXPECT_EQ(error_of<zelvo::ValueError>([] { entry_type({}); }), "unrecognized data record");

    struct Case { RecordType type; std::optional<long long> given; long long expected; };
    const Case cases[] = {
        {RecordType::Account, std::nullopt, 1}, {RecordType::Account, 0, 1}, {RecordType::Account, 7, 7},
        {RecordType::Core, std::nullopt, 189},  {RecordType::Core, 0, 189},  {RecordType::Core, 5, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(accounting_number(c.type, c.given), c.expected);

    // The call's numbers: keyword -> decimal text; the keywords asked for are recorded.
    std::map<std::string, std::string> numbers;
    Names asked;
    // Both variables are captured by reference, so the same callback serves the later calls with
    // changed numbers. Returning nullopt says the keyword was not given, and there is then nothing
    // to check.
    const Collector::NumberText number_text = [&](const char* key) -> std::optional<std::string> {
        asked.push_back(key);
        auto it = numbers.find(key);
        if (it == numbers.end()) return std::nullopt;
        return it->second;
    };

    Collector k("1234", "Muster", "42", "AB");
    const Names booking_keys{"amount", "date", "debitaccount", "creditaccount"};
    DataFile& f = k.file_for_entry(RecordType::Account, 2016, std::nullopt, "x", booking_keys, number_text);
    EXPECT_EQ(f.accountingno(), 1);
    EXPECT_EQ(f.year(), 2016);
    EXPECT_EQ(asked, (Names{"creditaccount", "debitaccount", "accountingkey"}));  // the booking's numbers
    // Cleared so that the next check sees only the keywords asked for by the core-data call.
    asked.clear();
    DataFile& core = k.file_for_entry(RecordType::Core, 2016, 0, "", {"account", "name1"}, number_text);
    EXPECT_EQ(core.accountingno(), 189);
    EXPECT_EQ(core.year(), current_year());  // core data: the current year, whatever was given
    EXPECT_EQ(asked, (Names{"account"}));
    // The check follows the file's type: 189 takes core data only, and the
    // file exists before the check refuses the keywords.
    EXPECT_EQ(error_of<zelvo::TypeError>(
                  [&] { k.file_for_entry(RecordType::Account, 2015, 189, "", booking_keys, number_text); }),
              "unexpected keyword arguments: amount, date, debitaccount, creditaccount");
    // The files are 2016 with number 1 under "x", the core data of the current year, and 2015 with
    // number 189. The last one stays although its keywords were refused.
    EXPECT_EQ(k.file_count(), 3u);
    EXPECT_EQ(error_of<zelvo::TypeError>([&] {
                  k.file_for_entry(RecordType::Core, 0, std::nullopt, "", {"account", "amount", "city"}, number_text);
              }),
              "unexpected keyword arguments: amount");
    EXPECT_EQ(error_of<zelvo::ValueError>(
                  [&] { k.file_for_entry(RecordType::Account, 2016, 70, "", booking_keys, number_text); }),
              "invalid accountingno");
    // A refused number comes before any data file is made for the record.
    numbers = {{"debitaccount", "-1"}};
    // No file exists for 2017, so a check made too late would raise the count tested at the end.
    // The key "new" does the same for core data.
    EXPECT_EQ(error_of<zelvo::ValueError>(
                  [&] { k.file_for_entry(RecordType::Account, 2017, std::nullopt, "", booking_keys, number_text); }),
              "invalid debitaccount");
    numbers = {{"account", "123456"}};
    EXPECT_EQ(error_of<zelvo::ValueError>(
                  [&] { k.file_for_entry(RecordType::Core, 0, std::nullopt, "new", {"account"}, number_text); }),
              "max length of account exceeded");
    EXPECT_EQ(k.file_count(), 3u);
}

TEST(DatevVolume, BookingAndMasterDataVersionSets) {
    Collector k("1234", "Muster", "42", "AB");
    k.add("", 3, booking({2015, 3, 31}, 1.0));
    k.add("", 3, booking({2015, 3, 1}, 1.0));
    DataFile core(2015, 189);
    core.add(core_record("1", "x"));
    const DataFile& booked = k.file(0);
    // The list is given directly, so `core`, which does not belong to the collector, can be part
    // of it.
    std::string v = k.volume_file({&booked, &core});
    // One volume label and one set for each of the two data files, 128 bytes each.
    ASSERT_EQ(v.size(), 384u);
    // Medium number, adviser number, the name padded with spaces, and then the number of data
    // files written twice with five digits each.
    EXPECT_EQ(v.substr(0, 128), "001   0001234Muster    0000200002" + std::string(95, ' '));
    // The running number 00001 and type 11 come first. The dates are 010315 and 310315, although
    // March 31 was added first. 00003 is the length in blocks: header, data and closing block.
    EXPECT_EQ(v.substr(128, 128),
              "V0000111AB0001234000420003150000010315310315001    00003001 11,4,4,----" + std::string(57, ' '));
    // For core data the type is 13 and the dates are left blank.
    EXPECT_EQ(v.substr(256, 56), "V0000213AB0001234000420189" "15" + std::string(16, ' ') + "001    00003");

    FileSet set = k.as_files();
    // `core` was never added to the collector, so there is one data file, followed by the volume
    // file.
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].first, "ED00001");
    EXPECT_EQ(set[1].first, "EV01");
    EXPECT_EQ(set[1].second.size(), 256u);
    EXPECT_EQ(set[1].second.substr(0, 128), "001   0001234Muster    0000100001" + std::string(95, ' '));
}

TEST(DatevVolume, NamesKneAndEmptyFiles) {
    Collector k("1", " A  B ", "1", "", 7);
    // With no data files there is no volume file either.
    EXPECT_TRUE(k.as_files().empty());
    k.file_for(2016, 1, "empty");  // holds nothing: no number, no file
    k.add("", 1, booking({2016, 1, 1}, 1.0));
    FileSet set = k.as_files();
    ASSERT_EQ(set.size(), 2u);
    // Numbers go only to files that hold something, so the empty file created first leaves no gap.
    EXPECT_EQ(set[0].first, "ED00001");
    const std::string& v = set[1].second;
    // The name is prepared like other texts: stripped, with inner runs of spaces reduced to one,
    // then padded to nine bytes.
    EXPECT_EQ(v.substr(13, 9), "A B      ");
    // Offset 62 of the version set, which follows the 128-byte label, holds the kne, written
    // twice.
    EXPECT_EQ(v.substr(128 + 62, 5), ",7,7,");
    Collector euro("1", "\xE2\x82\xAC" "uro", "1");
    euro.add("", 1, booking({2016, 1, 1}, 1.0));
    // The euro sign takes three bytes in UTF-8 but one here, so padding is applied after
    // conversion: four characters and five spaces.
    EXPECT_EQ(euro.as_files()[1].second.substr(13, 9), "?uro     ");
}

}  // namespace
