// Shared helpers: codings, MOD 97-10, dates, block formatting, lock file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/lock_file.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelvo;

using zelvo::test_support::error_of;

// Only a hang takes this long, however busy the machine: the one bound on
// seconds a test sets; the verdicts count the lock's attempts and pauses.
constexpr double kHang = 120;

// ---------------------------------------------------------------------------
// Hexadecimal and Base64

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    EXPECT_EQ(hexlify(std::string("\xab\x01", 2)), "ab01");
    EXPECT_EQ(hexlify(""), "");
    // The length 2 is passed because a string built from the bare literal would end at its leading
    // zero byte, leaving nothing to encode.
    EXPECT_EQ(hexlify(std::string("\x00\xff", 2)), "00ff");
    EXPECT_EQ(unhexlify("AB01"), std::string("\xab\x01", 2));
    EXPECT_EQ(unhexlify("ab01"), std::string("\xab\x01", 2));
    EXPECT_EQ(unhexlify(""), "");
    // "abc" holds only valid digits, so its length alone is refused. "ab 1" has an even length, so
    // it is the blank that fails: unlike the Base64 decoder below, this one skips nothing.
    const std::pair<const char*, const char*> errors[] = {
        {"abc", "ValueError: Odd-length string"},
        {"zz", "ValueError: Non-hexadecimal digit found"},
        {"ab 1", "ValueError: Non-hexadecimal digit found"},
        {"0g", "ValueError: Non-hexadecimal digit found"},
    };
    for (auto& [in, err] : errors) EXPECT_EQ(error_of([&] { unhexlify(in); }), err) << in;
}

TEST(Base64, Rfc4648Vectors) {
    // Lengths 0 to 6 meet each remainder of division by 3. "f" is 0x66, bits 011001 10; filled up
    // with zeros these are the values 25 and 32, so "Z" and "g", and two "=" complete the group of
    // four.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto& [plain, coded] : vectors) {
        EXPECT_EQ(b64encode(plain), coded) << plain;
        EXPECT_EQ(b64decode(coded), plain) << coded;
    }
    // Zero bytes and bytes above 0x7F must survive too. 256 is 85 * 3 + 1, so the coded text also
    // ends in a padded group.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(b64decode(b64encode(all)), all);
}

TEST(Base64, EncodesIntoAReusedBuffer) {
    // The buffer starts longer than the results and filled with "x", so a call that wrote over the
    // front without cutting the rest would show. The coded lengths then fall from 8 to 4 to 0.
    std::string out(64, 'x');
    b64encode("foobar", out);
    EXPECT_EQ(out, "Zm9vYmFy");
    b64encode("f", out);
    EXPECT_EQ(out, "Zg==");
    b64encode("", out);
    EXPECT_EQ(out, "");
}

TEST(Base64, DecodesLikeTheHostsLenientDecoder) {
    // A "=" counts only where it can complete a group of four. In "YWI=" three data characters are
    // waiting, so one is enough and decoding ends. In "YW=Jj" only two are waiting and no second
    // "=" follows, so it is dropped and J and j complete the group.
    const std::pair<const char*, const char*> ok[] = {
        {"YW Jj\n", "abc"},          // blanks and line breaks skipped
        {"YWJj\r\nZGVm\r\n", "abcdef"},
        {"YW*Jj!", "abc"},           // other characters outside the alphabet too
        {"YWI=", "ab"},
        {"YWI=trailing", "ab"},      // decoding stops at complete padding
        {"YQ==YWJj", "a"},
        {"YW=Jj", "abc"},            // a "=" that does not complete a quantum is skipped
        {"=YWJj", "abc"},
        {"YWJj=YWJj", "abcabc"},
    };
    for (auto& [in, out] : ok) EXPECT_EQ(b64decode(in), out) << in;
    // The two messages depend on how many data characters are left over. Two or three could have
    // been padded, hence "Incorrect padding". A single one carries just 6 bits, less than a byte,
    // so no padding could help; the message then gives the count, 5 = 4 + 1 for "YWJjY".
    const std::pair<const char*, const char*> errors[] = {
        {"YWJ", "ValueError: Incorrect padding"},
        {"YQ=", "ValueError: Incorrect padding"},
        {"YQ", "ValueError: Incorrect padding"},
        {"Y", "ValueError: Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
        {"YWJjY", "ValueError: Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
    };
    for (auto& [in, err] : errors) EXPECT_EQ(error_of([&] { b64decode(in); }), err) << in;
}

TEST(Base64, DecoderInPiecesDecodesAsOneText) {
    // Texts with padding, skipped characters and unfinished quanta, split at
    // every point and into single characters.
    std::vector<std::string> texts = {"YW Jj\n", "YWI=trailing", "YQ==YWJj", "YW=Jj", "=YWJj", "YWJj=YWJj",
                                      "YWJ", "YQ=", "Y", "YWJjY", "", "Zm9vYmFy",
                                      // whole quanta next to padding, breaks and cut quanta
                                      "Zm9vYmFyZm9v\nYmFy", "Zm9vYmE=Zm9v", "Zm9vYmFyYQ", "Zm9v*Zm9vYmFy",
                                      "Zm9v=Zm9v", "Zm9vYQ==Zm9v", "/+/+//8A", "Zm9vYmFyY"};
    // The fixed seed makes a failing text come up again on the next run.
    std::mt19937 gen(7);
    // The order matters: the first 11 characters are Base64 data characters and the last four are
    // not, so an index below 11 draws data only.
    const std::string alphabet = "ABCabc019+/=\n *";
    for (int i = 0; i < 200; ++i) {
        std::string t;
        // Longer texts of mostly alphabet characters too, so that runs of
        // whole quanta are cut by other characters at every position.
        const bool long_runs = i % 2 == 1;
        // Lengths run from 0 to 23, or to 39 for the long texts. In those, about three draws in
        // four are limited to the 11 data characters, and the rest may pick from the whole string.
        for (int n = gen() % (long_runs ? 40 : 24); n > 0; --n)
            t.push_back(alphabet[gen() % (long_runs && gen() % 4 != 0 ? 11 : alphabet.size())]);
        texts.push_back(t);
    }
    // Feeds the text to one decoder, split at the given positions. The cuts must ascend and stay
    // within the text, because cut - at is unsigned and substr throws when it starts beyond the
    // end. Equal neighbours, or a cut at 0, make an empty piece, which must change nothing.
    auto pieces = [](const std::string& text, const std::vector<std::size_t>& cuts) {
        Base64Decoder d;
        std::string out;
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            d.feed(std::string_view(text).substr(at, cut - at), out);
            at = cut;
        }
        d.feed(std::string_view(text).substr(at), out);
        // finish() is given no output buffer, so the decoded bytes must have come out of feed() by
        // now. What finish() can still do is refuse a text that ended in the middle of a group.
        EXPECT_EQ(d.total_out(), out.size());
        d.finish();
        return out;
    };
    for (const std::string& text : texts) {
        std::string expected;
        // b64decode on the whole text sets the standard for both the bytes and the error. When it
        // throws, expected stays empty, and got below stays empty for the same reason, so the
        // comparison of the two also holds for refused texts.
        const std::string err = error_of([&] { expected = b64decode(text); });
        std::vector<std::size_t> every;
        // The bound is inclusive, so the cuts at 0 and at the end test an empty first piece and an
        // empty last one.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            every.push_back(cut);
            std::string got;
            EXPECT_EQ(error_of([&] { got = pieces(text, {cut}); }), err) << text << " at " << cut;
            EXPECT_EQ(got, expected) << text << " at " << cut;
        }
        // By now the list holds each position from 0 to the size, so the decoder gets an empty
        // piece, then single characters, then an empty rest. Its state has to carry over at each
        // possible place within a group.
        std::string got;
        EXPECT_EQ(error_of([&] { got = pieces(text, every); }), err) << text;
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(AsciiText, RefusesNonAsciiLikeTheHostsEncoder) {
    // Positions in the messages count characters, not bytes: the two letters after "a" take four
    // bytes but are reported as 1-2. One bad character is shown as an escape, with two hex digits
    // below 0x100 and four for the euro sign; a run of them is given as a range only.
    EXPECT_EQ(ascii_text("YWJj"), "YWJj");
    EXPECT_EQ(error_of([] { ascii_text("ab\xc3\xa9"); }),
              "ValueError: 'ascii' codec can't encode character '\\xe9' in position 2: ordinal not in range(128)");
    EXPECT_EQ(error_of([] { ascii_text("a\xc3\xa9\xc3\xbc" "b"); }),
              "ValueError: 'ascii' codec can't encode characters in position 1-2: ordinal not in range(128)");
    EXPECT_EQ(error_of([] { ascii_text("\xe2\x82\xac"); }),
              "ValueError: 'ascii' codec can't encode character '\\u20ac' in position 0: ordinal not in range(128)");
}

// ---------------------------------------------------------------------------
// MOD 97-10

TEST(Mod97, RemainderTable) {
    // Letters count as two digits, A as 10 to Z as 35, and the remainder is written with two
    // digits. Sharp s becomes SS, so 2828 = 29 * 97 + 15 gives "15". The second row shows how
    // check digits are found: with 00 in their place the remainder is 9, and 98 - 9 = 89, the
    // digits of the first row.
    const std::pair<const char*, const char*> table[] = {
        {"370400440532013000DE89", "01"},  // IBAN DE89370400440532013000, rearranged
        {"370400440532013000DE00", "09"},
        {"09999999999DE98", "01"},         // creditor identifier DE98ZZZ09999999999
        {"539007547034RF18", "01"},        // creditor reference RF18539007547034
        {"97", "00"},
        {"a", "10"},
        {"-5", "05"},
        {"DE 89-37", "05"},
        {"\xc3\x9f", "15"},                // sharp s upper-cases to SS
        {"\xc5\xbf", "28"},                // long s upper-cases to S
        {"\xef\xac\x80", "60"},            // ligature ff upper-cases to FF
        {"\xc4\xb1", "18"},                // dotless i upper-cases to I
        {"\xc7\xb0", "19"},                // j with caron: J and a combining mark
        {"\xc3\xa4" "1", "01"},            // a-umlaut does not count
    };
    for (auto& [in, out] : table) EXPECT_EQ(mod97_check_digit(in), out) << in;
    // None of these holds a character that counts, so the number would be empty. The expected
    // error is the one for converting an empty text, not a remainder of "00". The fullwidth D
    // shows that letters outside ASCII are dropped unless upper-casing turns them into ASCII ones.
    for (const char* in : {"", "   ", "\xc3\xa4\xc3\xb6", "\xef\xbc\xa4" /* fullwidth D */})
        EXPECT_EQ(error_of([&] { mod97_check_digit(in); }), "ValueError: invalid literal for int() with base 10: ''")
            << in;
}

TEST(Mod97, LongDigitStrings) {
    // 5000 digits are more than the 4300 that DigitLimitInEachHostsWording leaves set as the limit
    // for integer texts, yet a remainder is expected here and no error.
    std::string ones(5000, '1');  // 111...1 (5000 ones) mod 97
    unsigned r = 0;
    // Appending a digit 1 turns a number n into 10n + 1, so keeping only the remainder gives the
    // same result as dividing the whole number. The largest value on the way is 96 * 10 + 1 = 961,
    // far from overflow.
    for (int i = 0; i < 5000; ++i) r = (r * 10 + 1) % 97;
    // Two digits and the terminator fit exactly, since r is below 97.
    char expect[3];
    std::snprintf(expect, sizeof expect, "%02u", r);
    EXPECT_EQ(mod97_check_digit(ones), expect);
}

// ---------------------------------------------------------------------------
// Big integers

TEST(BigInts, BytesAndLongs) {
    // The first byte is the most significant: 01 00 is 256, while 00 01 is 1. No bytes at all and
    // a single zero byte both give 0, so the way back cannot tell them apart.
    EXPECT_EQ(bytes_to_long("").to_decimal(), "0");
    EXPECT_EQ(bytes_to_long(std::string(1, '\0')).to_decimal(), "0");
    EXPECT_EQ(bytes_to_long(std::string("\x00\x01", 2)).to_decimal(), "1");
    EXPECT_EQ(bytes_to_long(std::string("\x01\x00", 2)).to_decimal(), "256");
    // Zero and negative numbers become an empty string, not a zero byte or an error. The last row
    // is 2 to the power of 128, a one followed by 16 zero bytes, which needs a carry past the
    // sixteenth byte.
    const std::pair<const char*, std::string> table[] = {
        {"0", ""}, {"-5", ""}, {"15", "\x0f"}, {"256", std::string("\x01\x00", 2)},
        {"65536", std::string("\x01\x00\x00", 3)},
        {"340282366920938463463374607431768211456", "\x01" + std::string(16, '\0')},
    };
    for (auto& [dec, bytes] : table) EXPECT_EQ(long_to_bytes(BigInt::from_decimal(dec)), bytes) << dec;
    EXPECT_EQ(BigInt::from_decimal("340282366920938463463374607431768211455").to_hex(), std::string(32, 'f'));
    // Hex text has no prefix and is not filled up to an even length: abc is 10 * 256 + 11 * 16 +
    // 12 = 2748. A negative number is written as a minus sign before the digits of its absolute
    // value.
    EXPECT_EQ(BigInt::from_hex("abc").to_decimal(), "2748");
    EXPECT_EQ(BigInt::from_decimal("-2748").to_hex(), "-abc");
}

TEST(BigInts, Base36Table) {
    // 71 = 1 * 36 + 35 gives "1Z". The long value is 2 to the power of 64, the first one that no
    // longer fits into 64 bits.
    const std::pair<const char*, const char*> encode[] = {
        {"0", "0"}, {"35", "Z"}, {"36", "10"}, {"1296", "100"}, {"71", "1Z"},
        {"18446744073709551616", "3W5E11264SGSG"}, {"-35", "-Z"},
    };
    for (auto& [dec, text] : encode) EXPECT_EQ(b36encode(BigInt::from_decimal(dec)), text) << dec;
    // Decoding is wider than encoding: either case, a sign, blanks around the number, leading
    // zeros, single underscores between digits, and digits of other scripts are accepted. Encoding
    // the result again therefore need not return the same text.
    const std::pair<const char*, const char*> decode[] = {
        {"1z", "71"}, {"1Z", "71"}, {"-Z", "-35"}, {"+z", "35"}, {" 10\n", "36"}, {"1_0", "36"},
        {"0000", "0"}, {"-0", "0"}, {"3w5e11264sgsg", "18446744073709551616"},
        {"\xd9\xa1\xd9\xa2", "38"},             // Arabic-Indic digits 1 2
        {"\xc2\xa0" "z\xe3\x80\x80", "35"},     // non-ASCII blanks around
    };
    for (auto& [text, dec] : decode) EXPECT_EQ(b36decode(text).to_decimal(), dec) << text;
    // Underscores must stand singly between digits, and a sign needs a digit right after it. The
    // message quotes the text as given, switching to double quotes when it holds an apostrophe and
    // escaping control characters.
    const std::pair<const char*, const char*> errors[] = {
        {"", "''"}, {"1__0", "'1__0'"}, {"_10", "'_10'"}, {"10_", "'10_'"}, {"+", "'+'"},
        {"- 5", "'- 5'"}, {"1.5", "'1.5'"}, {"\xc3\xa9", "'\xc3\xa9'"}, {"a'", "\"a'\""},
        {"\x1c" "5", "'\\x1c5'"},
    };
    for (auto& [text, shown] : errors)
        EXPECT_EQ(error_of([&] { b36decode(text); }), std::string("ValueError: invalid literal for int() with base 36: ") + shown)
            << text;
    // With the second argument set the input is reported as bytes, so the quoted text in the error
    // carries a b prefix. Accepted numbers come out as without it.
    EXPECT_EQ(b36decode(" -z ", true).to_decimal(), "-35");
    EXPECT_EQ(error_of([] { b36decode("\x1c-z", true); }),
              "ValueError: invalid literal for int() with base 36: b'\\x1c-z'");
}

// The host's int() refusing too many digits, in the wording and order of each
// host: 3.10 names the limit without "digits", 3.12 refuses a text that is no
// literal as such before it counts.
TEST(BigInts, DigitLimitInEachHostsWording) {
    // 700 digits exceed the limit of 640 set below but not the 4300 set back at the end, so the
    // same text serves for the refusals and for the final success.
    const std::string run(700, '1');
    auto limit = [](const char* shown) {
        return std::string("ValueError: Exceeds the limit (") + shown +
               ") for integer string conversion: value has 700 digits; use sys.set_int_max_str_digits() "
               "to increase the limit";
    };
    // The quoted text is cut after 200 characters, the opening quote and 199 digits, which is why
    // no closing quote follows.
    const std::string literal = "ValueError: invalid literal for int() with base 10: '" + std::string(199, '1');
    struct Row {
        zelvo::host::IntConventions host;
        std::string text, error;
    };
    // The rows that end in "x" break both rules, so they show which check comes first: the digit
    // limit, unless literal_first is set. The sign and the blanks around the digits are not
    // counted, so the message still speaks of 700 digits.
    const Row table[] = {
        {{false, false}, run, limit("640")},
        {{false, false}, run + "x", limit("640")},
        {{true, false}, " +" + run + " ", limit("640 digits")},
        {{true, false}, run + "x", limit("640 digits")},
        {{true, true}, run + " ", limit("640 digits")},
        {{true, true}, run + "x", literal},
        {{true, true}, run + " x", literal},
    };
    // The limit and the conventions are set for the whole process and would change what later
    // tests see. The checks in the loop are EXPECTs, which go on after a failure, so the lines
    // that set both back are reached.
    zelvo::host::set_int_max_str_digits(640);
    for (const Row& row : table) {
        zelvo::host::set_int_conventions(row.host);
        EXPECT_EQ(error_of([&] { BigInt::from_text(row.text); }), row.error)
            << row.host.limit_in_digits << row.host.literal_first << " " << row.text.substr(695);
        // decimal_of_text must refuse the same texts with the same words, so the two functions
        // cannot drift apart in their order of checks.
        EXPECT_EQ(error_of([&] { BigInt::decimal_of_text(row.text); }), row.error);
    }
    zelvo::host::set_int_conventions({});
    zelvo::host::set_int_max_str_digits(4300);
    EXPECT_EQ(BigInt::from_text(run + " ").to_decimal(), run);
}

TEST(BigInts, Base36AndBytesRoundTrips) {
    std::mt19937 rng(97);
    // Lengths go up by one as far as 40, covering the borders of machine words, and then by 37:
    // 77, 114 and so on to 299.
    for (size_t len = 0; len <= 300; len += (len < 40 ? 1 : 37)) {
        std::string bytes(len, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
        // Leading zero bytes add nothing to the number, so long_to_bytes could not bring them back
        // and the comparison would fail.
        if (!bytes.empty() && bytes[0] == '\0') bytes[0] = 1;
        BigInt n = bytes_to_long(bytes);
        EXPECT_EQ(long_to_bytes(n), bytes);
        std::string text = b36encode(n);
        EXPECT_EQ(text.find_first_not_of(ASCII_CHARS), std::string::npos);
        // Only zero itself, which comes from the empty byte string here, may start with the digit
        // 0.
        EXPECT_TRUE(text == "0" || text[0] != '0');
        EXPECT_EQ(b36decode(text), n) << text;
        std::string lower = text;
        // tolower is undefined for negative arguments, which a plain char can be, hence the cast
        // to unsigned char first.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(b36decode(lower), n);
        EXPECT_EQ(BigInt::from_decimal(n.to_decimal()), n);
    }
}

// ---------------------------------------------------------------------------
// Dates

TEST(IsoTimestamp, CutsTheFractionAndWritesUtc) {
    using namespace std::chrono;
    // 2024-05-01T12:34:56.999Z
    sys_time<milliseconds> t = sys_days{year{2024} / May / 1} + 12h + 34min + 56s + 999ms;
    // 56.999 seconds stay 56: the fraction is cut, never rounded up into the next second.
    EXPECT_EQ(iso_timestamp(t), "2024-05-01T12:34:56Z");
    EXPECT_EQ(iso_timestamp(sys_days{year{1970} / January / 1}), "1970-01-01T00:00:00Z");
    std::string now = iso_timestamp();
    // This is an ASSERT because the next lines index into the text. 20 characters are ten for the
    // date, the T, eight for the time and the Z.
    ASSERT_EQ(now.size(), 20u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
}

// Turns a parse result into one line of text, so that the tables can hold dates, times, the empty
// result and errors in a single column. The prefix tells a Date from a DateTime at midnight, and
// the microseconds are printed without leading zeros.
std::string show(const IsoDate& r) {
    char buf[80];
    if (auto d = std::get_if<Date>(&r)) {
        std::snprintf(buf, sizeof buf, "date %04d-%02d-%02d", d->year, d->month, d->day);
    } else if (auto t = std::get_if<DateTime>(&r)) {
        std::snprintf(buf, sizeof buf, "datetime %04d-%02d-%02d %02d:%02d:%02d.%d", t->year, t->month, t->day,
                      t->hour, t->minute, t->second, t->microsecond);
    } else {
        return "none";
    }
    return buf;
}

TEST(ParseIso8601, Table) {
    // The rows fit one way of cutting. Ten characters exactly are a date. Otherwise the first ten
    // are split at "-", the eleventh is dropped whatever it is, and the rest is split at ":". So
    // "2021-6-1-5T08:09" gives 2021, 6, 1, 5 and 8, 9, that is 05:08:09, and "2021-06-15Z" fails
    // on an empty rest. Characters count, not bytes: the fullwidth year takes 12 bytes but four
    // places. A day past the month's end moves back to its last day, while a day of 0 and a wrong
    // month or hour are refused.
    const std::pair<const char*, const char*> table[] = {
        {"", "none"},
        {"2021-06-15", "date 2021-06-15"},
        {"2021-02-29", "date 2021-02-28"},
        {"2020-02-30", "date 2020-02-29"},
        {"2021-04-31", "date 2021-04-30"},
        {"2021-01-32", "date 2021-01-31"},
        {"2021-12-99", "date 2021-12-31"},
        {"2000-02-30", "date 2000-02-29"},
        {"1900-02-29", "date 1900-02-28"},
        {"2021-02-30T08:15:00", "datetime 2021-02-28 08:15:00.0"},
        {"2021-06-15T08:15:30Z", "datetime 2021-06-15 08:15:30.0"},
        {"2021-06-15T08:15:30.250", "datetime 2021-06-15 08:15:30.0"},
        {"2021-06-15T08:15:30+02:00", "datetime 2021-06-15 08:15:30.0"},
        {"2021-06-15 08:15", "datetime 2021-06-15 08:15:00.0"},
        {"2021-06-15T08", "datetime 2021-06-15 08:00:00.0"},
        {"2021-06-15+02:00", "datetime 2021-06-15 02:00:00.0"},
        {"2021-06-15Z", "ValueError: invalid literal for int() with base 10: ''"},
        {"2021-6-5", "ValueError: invalid literal for int() with base 10: ''"},
        {"15.06.2021", "ValueError: invalid literal for int() with base 10: '15.06.2021'"},
        {"20210615", "ValueError: invalid literal for int() with base 10: ''"},
        {"2021-06-00", "ValueError: day is out of range for month"},
        {"2021-00-10", "ValueError: month must be in 1..12"},
        {"2021-06-15T24:00:00", "ValueError: hour must be in 0..23"},
        {"2021-00-32", "ValueError: month must be in 1..12"},
        {"0000-01-01", "ValueError: year 0 is out of range"},
        {"9999-12-31T23:59:59", "datetime 9999-12-31 23:59:59.0"},
        {"2021-13-01", "ValueError: month must be in 1..12"},
        {"2021-13-40", "ValueError: month must be in 1..12"},
        {"2021-13-01T00:00", "ValueError: month must be in 1..12"},
        {"2021-02-30T24:00", "ValueError: hour must be in 0..23"},
        {" 2021-1-1", "ValueError: invalid literal for int() with base 10: ''"},
        {"2021-06-015", "ValueError: invalid literal for int() with base 10: ''"},
        {"1-2-3-4-56", "TypeError: function takes at most 3 arguments (5 given)"},
        {"2021060150", "TypeError: function missing required argument 'month' (pos 2)"},
        {"2021-06015T08", "ValueError: month must be in 1..12"},
        {"2021-6-1-5T08:09", "datetime 2021-06-01 05:08:09.0"},
        {"2021-6-1-5-6T08:09", "ValueError: invalid literal for int() with base 10: '6T08'"},
        {"2021-6-1-5-6-7T08:09", "ValueError: invalid literal for int() with base 10: '6-7T08'"},
        {"99999999999-1-1T0", "ValueError: invalid literal for int() with base 10: '-1-1T0'"},
        {"9999999999-1-1T00", "ValueError: invalid literal for int() with base 10: '1-1T00'"},
        {"2021-02-29T00:00:60", "ValueError: second must be in 0..59"},
        {"\xef""\xbc""\x92""\xef""\xbc""\x90""\xef""\xbc""\x92""\xef""\xbc""\x91""-06-15", "date 2021-06-15"},
        {"2_21-06-15", "date 0221-06-15"},
        {"2021-06-15T\xd9""\xa8"":0", "datetime 2021-06-15 08:00:00.0"},
        {"9999999999T0", "OverflowError: signed integer is greater than maximum"},
        {"1-2-3-4-56T7", "datetime 0001-02-03 04:56:07.0"},
        {"1-2-3-4-56T7:8:9", "TypeError: tzinfo argument must be None or of a tzinfo subclass, not type 'int'"},
        {"1-2-3-4-56T7:8:9:1", "TypeError: function takes at most 8 positional arguments (9 given)"},
        {"2147483648-1-1T0", "ValueError: invalid literal for int() with base 10: '1-1T0'"},
        {"2021-02-29T00:00:00.5", "datetime 2021-02-28 00:00:00.0"},
        {"2024-02-31", "date 2024-02-29"},
        {"2021-11-31", "date 2021-11-30"},
        {"2021-09-31T23:59:59", "datetime 2021-09-30 23:59:59.0"},
    };
    for (auto& [in, out] : table) {
        std::string got;
        // A refused text leaves got empty and fills err, so the next line compares whichever of
        // the two applies.
        std::string err = error_of([&] { got = show(parse_iso8601(in)); });
        EXPECT_EQ(err.empty() ? got : err, out) << in;
    }
}

TEST(ParseIso8601, Bytes) {
    EXPECT_EQ(show(parse_iso8601_bytes("2021-06-15")), "date 2021-06-15");
    EXPECT_EQ(show(parse_iso8601_bytes("")), "none");
    // The byte variant refuses with the wording for decoding, names the raw byte and gives its
    // index: nine ASCII characters come before it.
    EXPECT_EQ(error_of([] { parse_iso8601_bytes("2021-06-1\xe9"); }),
              "ValueError: 'ascii' codec can't decode byte 0xe9 in position 9: ordinal not in range(128)");
}

// ---------------------------------------------------------------------------
// Block formatting

TEST(BlockFormat, Table) {
    const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string line1 = "01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF";
    const std::string line2 = "01  23  45  67  89  AB  CD  EF  01  23  45  67  89  AB  CD  EF";
    // One call and its result. A width of 0 means no line breaking, and an empty fill leaves the
    // last block short.
    struct Row {
        std::string text;
        long long blocksize;
        std::string separator;
        long long width;
        std::string fill;
        std::string out;
    };
    // Filling goes to the front: ten digits in blocks of 4 lack two, so "0" gives 00AB CDEF 0123.
    // The fill string is put in once for each missing place whatever its length, so "xy" adds two
    // characters for one place. At width 48 a line holds 16 pairs and 15 blanks, 47 characters,
    // and the separator at the break is dropped.
    const Row table[] = {
        {"abcdef0123", 4, " ", 0, "", "ABCD EF01 23"},
        {"abcdef0123", 4, " ", 0, "0", "00AB CDEF 0123"},
        {"abc", 2, " ", 0, "x", "xA BC"},  // the fill stays as given
        {"", 2, " ", 0, "", ""},
        {"", 2, " ", 48, "0", ""},
        {"abcd", 2, "", 0, "0", "ABCD"},
        {"abc", 2, "", 0, "0", "0ABC"},
        {"abcdef", 2, ":", 0, "", "AB:CD:EF"},
        {"abc", 2, " ", 0, "xy", "xy AB C"},    // a longer fill is repeated as often
        {"\xc3\x9f", 3, " ", 0, "x", "xSS"},     // upper-cased by the Unicode rules first
        {"abc", -2, " ", 0, "0", ""},            // no blocks at all
        {hex64, 2, " ", 48, "0", line1 + "\n" + line1},
        {hex64, 2, "  ", 64, "0", line2 + "\n" + line2},
        {hex64 + "a", 2, "  ", 64, "0",
         "00  12  34  56  78  9A  BC  DE  F0  12  34  56  78  9A  BC  DE\n"
         "F0  12  34  56  78  9A  BC  DE  F0  12  34  56  78  9A  BC  DE\nFA"},
        {"abc", 2, " ", 1, "", "A\nB\nC"},
        {"aaaaaaaaaa", 3, "-", 4, "", "AAA-\nAAA-\nAAA-\nA"},  // long words break after hyphens
        {"ab cd\tef", 3, "", 4, "", "AB\nCD\nEF"},
        {"abc-defghijkl mn", 100, " ", 5, "", "ABC-D\nEFGHI\nJKL\nMN"},  // hyphenated words split
    };
    for (auto& r : table)
        EXPECT_EQ(block_format(r.text, r.blocksize, r.separator, r.width, r.fill), r.out) << r.text;
    // The block size is used as a divisor to work out the fill, so 0 fails there, whereas the
    // negative size in the table gives an empty result.
    EXPECT_EQ(error_of([] { block_format("abc", 0); }), "builtins.ZeroDivisionError: integer modulo by zero");
    // The width is checked even when there is no text to break.
    EXPECT_EQ(error_of([] { block_format("", 2, " ", -1); }), "ValueError: invalid width -1 (must be > 0)");
}

// ---------------------------------------------------------------------------
// Lock file

class LockFileTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder with m.pdf as its only entry. Several tests count the entries
    // afterwards to prove that nothing was left behind, so files added here would break them.
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zelvo-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/m.pdf";
        std::ofstream(file) << "%PDF-1.4\n";
    }
    // Some tests take permissions away from the folder, so they are given back before the removal.
    // The error_code overloads do not throw, which also covers the test that has already deleted
    // the folder.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    // Follows links, so a link whose target is gone counts as missing. Where a leftover link must
    // be noticed, a test has to ask symlink_status instead.
    bool exists(const std::string& p) { return fs::exists(p); }
    std::string dir, file;
};

TEST(AbsolutePath, NormalisesLikeTheHost) {
    const std::string cwd = fs::current_path().string();
    // The work is done on the text alone: these folders need not exist. ".." takes away the name
    // before it and stops at the root. Exactly two leading slashes are kept, as POSIX lets them
    // have a meaning of their own, while three or more shrink to one.
    const std::pair<const char*, std::string> table[] = {
        {"/data/mandates/m.pdf", "/data/mandates/m.pdf"},
        {"/data//./mandates/../m.pdf", "/data/m.pdf"},
        {"//data/m.pdf", "//data/m.pdf"},
        {"///data/m.pdf", "/data/m.pdf"},
        {"/../m.pdf", "/m.pdf"},
        {"m.pdf", cwd + "/m.pdf"},
        {"./x/../m.pdf", cwd + "/m.pdf"},
    };
    for (auto& [in, out] : table) EXPECT_EQ(absolute_path(in), out) << in;
}

TEST_F(LockFileTest, LockDirectoryBesideTheFile) {
    LockFile lf(file);
    EXPECT_EQ(lf.path(), file);
    EXPECT_EQ(lf.lock_dir(), file + ".lock");
    EXPECT_EQ(lf.timeout(), 0.5);
    EXPECT_FALSE(exists(lf.lock_dir()));  // construction creates nothing
    lf.lock();
    EXPECT_TRUE(fs::is_directory(lf.lock_dir()));
    // The directory holds only the holder record.
    EXPECT_EQ(std::distance(fs::directory_iterator(lf.lock_dir()), fs::directory_iterator()), 1);
    EXPECT_TRUE(exists(lf.lock_dir() + "/holder"));
    lf.unlock();
    EXPECT_FALSE(exists(lf.lock_dir()));
    lf.unlock();  // not held: nothing
}

TEST_F(LockFileTest, RelativePathIsMadeAbsoluteOnce) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    LockFile lf("./m.pdf");
    // Going back before the checks shows that the lock's place was fixed at construction: it must
    // still lie in the test folder, although "./m.pdf" would now mean another file. It also keeps
    // the process from standing in a folder that TearDown removes.
    fs::current_path(before);
    EXPECT_EQ(lf.path(), "./m.pdf");
    EXPECT_EQ(lf.lock_dir(), file + ".lock");
}

TEST_F(LockFileTest, ResolvedPathFollowsEveryLinkByTheRuleForLinksFollowedByHand) {
    fs::create_directory(dir + "/sub");
    fs::create_symlink(file, dir + "/link.pdf");
    // This target is relative and counts from the link's own folder. chain.pdf in sub leads here
    // by way of a second link, so resolving against the starting folder would look for the wrong
    // m.pdf.
    fs::create_symlink("m.pdf", dir + "/rel.pdf");
    fs::create_symlink(dir + "/rel.pdf", dir + "/sub/chain.pdf");
    fs::create_symlink(dir, dir + "/sub/folder");
    fs::create_symlink(dir + "/sub", dir + "/up");
    // The link names itself, so following it never ends and the error for too many links must come
    // back.
    fs::create_symlink("loop", dir + "/loop");
    const std::pair<std::string, std::string> table[] = {
        {file, file},
        {dir + "/link.pdf", file},
        {dir + "/sub/chain.pdf", file},
        {dir + "/sub/folder/m.pdf", file},
        {dir + "/sub/folder/sub/folder/./m.pdf", file},
        {dir + "/up/../m.pdf", file},  // ".." after the link: the folder of sub
        {dir + "/up/../up/../link.pdf", file},
        {dir + "/none.pdf", "OSError: [Errno 2] No such file or directory: '" + dir + "/none.pdf'"},
        {file + "/x", "OSError: [Errno 20] Not a directory: '" + file + "/x'"},
        {dir + "/loop", "OSError: [Errno 40] Too many levels of symbolic links: '" + dir + "/loop'"},
    };
    for (const auto& [in, out] : table) {
        std::string got;
        std::string e = error_of([&] { got = resolved_path(in); });
        EXPECT_EQ(e.empty() ? got : e, out) << in;
    }
    const fs::path before = fs::current_path();
    // Entering through the link puts the process in sub, so ".." leads to the test folder, in line
    // with the rows above.
    fs::current_path(dir + "/up");
    EXPECT_EQ(resolved_path("../link.pdf"), file);
    fs::current_path(before);
    // What follows gives links to another user, which only root may do.
    if (::geteuid() != 0) return;
    // Another user's link in a shared folder with the sticky bit, also one
    // to a folder on the way: never followed.
    fs::create_directory(dir + "/shared");
    fs::permissions(dir + "/shared", fs::perms(01777));
    for (const std::string name : {"shared/m.pdf", "shared/folder"}) {
        fs::create_symlink(name == "shared/m.pdf" ? file : dir, dir + "/" + name);
        // lchown changes the link itself. chown would follow it and change the owner of m.pdf or
        // of the whole test folder, leaving the link as root's own.
        ASSERT_EQ(::lchown((dir + "/" + name).c_str(), 65534, 65534), 0);
    }
    for (const std::string& in : {dir + "/shared/m.pdf", dir + "/shared/folder/m.pdf"}) {
        EXPECT_EQ(error_of([&] { resolved_path(in); }), "OSError: [Errno 13] Permission denied: '" + in + "'");
        // The constructor resolves the path as well, so the refusal comes before a lock could be
        // made beside the target.
        EXPECT_EQ(error_of([&] { LockFile lf(in); }), "OSError: [Errno 13] Permission denied: '" + in + "'");
    }
}

// The last name holds a zero byte. A system call would stop reading there and find m.pdf, so the
// whole string has to be checked for the path to be refused.
TEST_F(LockFileTest, OnlyExistingRegularFiles) {
    for (std::string p : {dir, dir + "/none.pdf", std::string(), file + std::string(1, '\0') + "x"})
        EXPECT_EQ(error_of([&] { LockFile lf(p); }), "ValueError: file does not exist") << p;
    fs::create_symlink(file, dir + "/link.pdf");
    LockFile via_link(dir + "/link.pdf");
    EXPECT_EQ(via_link.path(), dir + "/link.pdf");
    EXPECT_EQ(via_link.lock_dir(), file + ".lock");  // the file's lock, whatever its name
}

TEST_F(LockFileTest, SecondObjectTimesOutThenSucceeds) {
    // Two objects on one file exclude each other even within one thread. The nested counting
    // tested further down belongs to a single object.
    LockFile first(file), second(file, "", 0.2);
    first.lock();
    auto start = std::chrono::steady_clock::now();
    int pauses = 0;
    EXPECT_EQ(error_of([&] { second.lock([&] { ++pauses; }); }), "RuntimeError: could not acquire lock");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.2);
    // It gave up once its time was up: each pause lasts a poll interval at
    // least, so no more of them fit into its timeout (and a loaded machine
    // only makes them longer).
    EXPECT_LE(pauses, static_cast<int>(0.2 / std::chrono::duration<double>(LockFile::poll_interval).count()) + 1);
    second.unlock();  // does not remove the first object's lock
    EXPECT_TRUE(exists(first.lock_dir()));
    first.unlock();
    second.lock();
    EXPECT_TRUE(second.locked());
}

TEST_F(LockFileTest, ZeroAndNanTimeoutsTryOnce) {
    LockFile first(file);
    first.lock();
    // A comparison of order with NaN is false, so a deadline worked out from it might never count
    // as reached. Like zero and negative values, it has to mean a single attempt.
    for (double t : {0.0, -1.0, std::nan("")}) {
        LockFile other(file, "", t);
        int pauses = 0;
        EXPECT_EQ(error_of([&] { other.lock([&] { ++pauses; }); }), "RuntimeError: could not acquire lock");
        EXPECT_EQ(pauses, 0) << t;  // one attempt, no pause
    }
}

TEST_F(LockFileTest, HookBetweenAttemptsCanEndTheWait) {
    // Its timeout is a hang's: the hook's error is what ends the wait.
    LockFile first(file), second(file, "", kHang);
    first.lock();
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] {
                  second.lock([&] {
                      // The third call throws, which must pass through lock() unchanged and leave
                      // the object without the lock, so that it can be used again below.
                      if (++calls == 3) throw zelvo::KeyError("interrupted");
                  });
              }),
              "KeyError: interrupted");
    EXPECT_EQ(calls, 3);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), kHang);
    EXPECT_FALSE(second.locked());
    first.unlock();
    // A pause comes only after a failed attempt, so on a free lock the hook must not run at all.
    second.lock([&] { ADD_FAILURE() << "no pause on a free lock"; });
    EXPECT_TRUE(second.locked());
}

TEST_F(LockFileTest, WaiterGetsTheLockSoonAfterRelease) {
    LockFile first(file), second(file, "", kHang);
    first.lock();
    // Two flags mark the time before and after the release. The waiter may get the lock between
    // the removal of the directory and the setting of released, so only releasing can prove that
    // it did not get in early, and only released can count the pauses that came too late.
    std::atomic<bool> releasing{false}, released{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        releasing = true;
        first.unlock();
        released = true;
    });
    int pauses_after_release = 0;
    second.lock([&] {
        if (released) ++pauses_after_release;
    });
    // Read before the join, because after it the flag would be set in any case and prove nothing.
    const bool taken_after_release = releasing;
    releaser.join();
    EXPECT_TRUE(second.locked());
    EXPECT_TRUE(taken_after_release);
    // Taken at the attempt after the release: one pause at most after it.
    EXPECT_LE(pauses_after_release, 1);
}

TEST_F(LockFileTest, DirectoryRemovedBySomeoneElse) {
    LockFile lf(file);
    lf.lock();
    // The holder's own directory disappears while it still counts itself as holder. unlock() must
    // accept that nothing is left to remove, and the object must be able to lock again.
    fs::remove_all(lf.lock_dir());
    lf.unlock();  // only clears the flag
    EXPECT_FALSE(lf.locked());
    lf.lock();
    EXPECT_TRUE(exists(lf.lock_dir()));
}

// One object held twice by one thread: nested uses count, and only the last
// release removes the lock.
TEST_F(LockFileTest, HoldingThreadCountsUpAndDown) {
    struct Step {
        char op;  // l: lock, u: unlock
        std::size_t count;
        // held is whether the lock directory exists after the step. It goes when the count reaches
        // 0, not at the first release, and one release too many leaves the count at 0.
        bool held;
    } steps[] = {{'l', 1, true}, {'l', 2, true}, {'u', 1, true}, {'l', 2, true},
                 {'u', 1, true}, {'u', 0, false}, {'u', 0, false}};
    LockFile lf(file);
    for (const auto& s : steps) {
        if (s.op == 'l') lf.lock();
        else lf.unlock();
        EXPECT_EQ(lf.hold_count(), s.count);
        EXPECT_EQ(exists(lf.lock_dir()), s.held);
    }
}

TEST_F(LockFileTest, NestedEnterHandsOutTheSameFile) {
    LockFile lf(file, "rb");
    std::FILE* outer = lf.enter();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(lf.enter(), outer);
    lf.exit();  // inner: the file stays open, the lock held
    // The inner exit() lowers the count but must not close the stream, which the outer level still
    // uses. The read below proves that it is open.
    EXPECT_EQ(lf.file(), outer);
    EXPECT_TRUE(exists(lf.lock_dir()));
    char c = 0;
    EXPECT_EQ(std::fread(&c, 1, 1, outer), 1u);
    lf.exit();
    EXPECT_EQ(lf.file(), nullptr);
    EXPECT_FALSE(exists(lf.lock_dir()));
    // lock() first, then enter(): the file belongs to the inner level.
    lf.lock();
    // The level made by lock() has no file, so enter() opens one at the second level. The matching
    // exit() closes it, while the lock stays until the last unlock().
    ASSERT_NE(lf.enter(), nullptr);
    lf.exit();
    EXPECT_EQ(lf.file(), nullptr);
    EXPECT_TRUE(lf.locked());
    lf.unlock();
    EXPECT_FALSE(exists(lf.lock_dir()));
}

TEST_F(LockFileTest, ThreadsSharingOneObjectAreExcluded) {
    // One object is shared here, so its own bookkeeping has to tell threads apart; if the count
    // simply went up, four threads would be inside at once. The 20 rounds sleep for 100 ms in
    // total, far below the timeout of 10 s.
    LockFile shared(file, "", 10.0);
    std::atomic<int> inside{0}, most{0}, rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                LockFile::Scope scope(shared);
                int now = ++inside;
                int seen = most;
                // Raises most to the largest number seen inside at once. When the exchange fails
                // it loads the current value into seen, so the loop ends as soon as another thread
                // has stored an equal or higher one.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Counted down while the scope still holds the lock. Done after the release, the
                // next thread could raise the counter first and a second holder would seem to be
                // inside.
                --inside;
                ++rounds;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(rounds, 20);
    EXPECT_FALSE(exists(shared.lock_dir()));
}

TEST_F(LockFileTest, OtherThreadOfTheSameObjectTimesOut) {
    LockFile shared(file, "", 0.2);
    shared.lock();
    std::string error;
    std::thread other([&] { error = error_of([&] { shared.lock(); }); });
    // The join comes before error is read, so the two threads never touch the string at the same
    // time.
    other.join();
    EXPECT_EQ(error, "RuntimeError: could not acquire lock");
    // The failed attempt of the other thread must leave the holder's count as it was.
    EXPECT_EQ(shared.hold_count(), 1u);
    shared.unlock();
    EXPECT_FALSE(exists(shared.lock_dir()));
}

TEST_F(LockFileTest, HolderRecordNamesProcessAndHost) {
    LockFile lf(file);
    lf.lock();
    std::ifstream in(lf.lock_dir() + "/holder");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The array is zeroed and the call gets one byte less than its size, so the name ends in a
    // zero even if it was cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Three lines make up the record: process id, host name and the mark "flock". The stale lock
    // cases below depend on this exact form, down to the final line break.
    EXPECT_EQ(content, std::to_string(::getpid()) + "\n" + host + "\nflock\n");
    lf.unlock();
    EXPECT_FALSE(exists(lf.lock_dir()));
}

// Whatever lies at the names of the holder record when the holder releases
// the lock goes with it, never followed; the next lock is taken at once.
// A tree beyond the bounded removal stays beside, under a leftover's name.
TEST_F(LockFileTest, ReleaseRemovesWhateverLiesAtTheRecordsNames) {
    const std::string outside = dir + "/outside";
    fs::create_directory(outside);
    std::ofstream(outside + "/keep.txt") << "keep";
    // Builds a chain of depth folders, each inside the one before under the name sub, with width
    // files in each. tree(p, 3, 2) makes three folders and six files.
    auto tree = [](const std::string& top, int depth, int width) {
        std::string at = top;
        for (int d = 0; d < depth; ++d, at += "/sub") {
            fs::create_directory(at);
            for (int w = 0; w < width; ++w) std::ofstream(at + "/f" + std::to_string(w));
        }
    };
    // beyond marks the trees too large to be cleared during the release. The rows set the border
    // for depth, where 17 folders still go and 18 do not, while 5000 files in one folder are too
    // many at a depth of 1.
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
        bool beyond;  // more than the bounded removal takes
    } cases[] = {
        {"holder.tmp", [&](const std::string& p) { std::ofstream(p) << "x"; }, false},
        {"holder.tmp", [&](const std::string& p) { fs::create_symlink(outside + "/keep.txt", p); }, false},
        {"holder.tmp", [&](const std::string& p) { fs::create_directory_symlink(outside, p); }, false},
        {"holder.tmp", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"holder.tmp", [&](const std::string& p) { fs::create_directory(p); }, false},
        {"holder.tmp", [&](const std::string& p) {
             tree(p, 3, 2);
             // A link deep in the tree points outside it. Removal must delete the link itself, or
             // keep.txt would be lost.
             fs::create_directory_symlink(outside, p + "/sub/link");
         }, false},
        {"holder.tmp", [&](const std::string& p) { tree(p, 17, 0); }, false},
        {"holder.tmp", [&](const std::string& p) { tree(p, 18, 0); }, true},
        {"holder.tmp", [&](const std::string& p) { tree(p, 40, 0); }, true},
        {"holder.tmp", [&](const std::string& p) { tree(p, 1, 5000); }, true},
        {"holder", [&](const std::string& p) {
             // The real record has to go first, because a folder cannot be created over an
             // existing file.
             fs::remove(p);
             tree(p, 2, 2);
         }, false},
    };
    for (const auto& c : cases) {
        const std::string lock_dir = file + ".lock";
        LockFile lf(file);
        lf.lock();
        c.plant(lock_dir + "/" + c.name);
        EXPECT_EQ(error_of([&] { lf.unlock(); }), "") << c.name;
        // symlink_status does not follow links, so a dangling link left at the lock's name would
        // be noticed too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock_dir))) << c.name;
        LockFile again(file, "", 0.2);
        EXPECT_EQ(error_of([&] { again.lock(); }), "") << c.name;
        again.unlock();
        EXPECT_EQ(std::ifstream(outside + "/keep.txt").rdbuf() != nullptr, true);
        // Counts what is left beside the file and the outside folder: one leftover for a tree
        // beyond the bound and nothing otherwise. Each leftover is deleted, so the next case
        // starts from the same state.
        std::size_t beside = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n == "m.pdf" || n == "outside") continue;
            ++beside;
            EXPECT_TRUE(c.beyond) << n;
            fs::remove_all(e.path());
        }
        EXPECT_EQ(beside, c.beyond ? 1u : 0u) << c.name;
        // The outside folder still holds its one entry, which shows that none of the planted links
        // was followed.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

// What a lock's messages say of who removes a lock folder of `owner`: in
// words, with no command.
std::string removed_by(uid_t owner) {
    // Several expected messages below end in this sentence word for word, so a change to the
    // library's wording is repeated here once. The user is named through user_text, as the
    // messages do it.
    return "its owner (" + user_text(owner) +
           ") removes that directory with what it holds, or root once it has checked that it is still a directory "
           "of that user's, not a link (that user may swap it or anything in it for a link, so no command is given)";
}

// A process id that existed and has ended.
long ended_pid() {
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // writes out buffered output a second time. The wait that follows is needed: until it is
    // collected, an ended child keeps its process id and would still count as existing.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(LockFileTest, StaleLocksAreTakenOverOthersNever) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const long dead = ended_pid();
    const std::string unknown_form =
        file + ".lock (" + user_text(::geteuid()) +
        ") has a holder record in no form this library writes (another program's, or damaged), so whether its "
        "holder still runs cannot be told and it is never taken over; once no process holds it, " +
        removed_by(::geteuid());
    // One lock folder as found and what must become of it. An empty why means that the message
    // ends after "could not acquire lock", as it does for a holder that is known to be alive.
    struct Case {
        std::string holder;  // empty: no holder record
        bool held;           // the record flocked, as a live holder keeps it
        bool taken;
        std::string why = {};  // after "could not acquire lock: "
    } cases[] = {
        // Records of this library: their holders keep them flocked.
        {std::to_string(dead) + "\n" + host + "\nflock\n", false, true},
        {std::to_string(::getpid()) + "\n" + host + "\nflock\n", true, false},  // alive
        // A process of the recorded id exists, but the record is free: the
        // id was reused, or a container's process 1 was killed.
        {std::to_string(::getpid()) + "\n" + host + "\nflock\n", false, true},
        {"1\n" + std::string(host) + "\nflock\n", false, true},
        // Another host's (a container's own host name) on a local file
        // system: the free record decides.
        {std::to_string(dead) + "\nanother-host\nflock\n", false, true},
        {std::to_string(dead) + "\nanother-host\nflock\n", true, false},
        // Records of other programs, which flock nothing: the process id
        // decides.
        {std::to_string(dead) + "\n" + host + "\n", false, true},
        {std::to_string(::getpid()) + "\n" + host + "\n", false, false},  // alive
        {"1\n" + std::string(host) + "\n", false, false},
        {std::to_string(dead) + "\nanother-host\n", false, false,
         file + ".lock is held by process " + std::to_string(dead) +
             " on host another-host, which this host cannot check (the lock lies on a network file system, or "
             "another program made it); once that process no longer runs, remove that directory"},
        // An empty lock: another program's, or one whose record a cleaner
        // removed while its holder may still run.
        {"", false, false,
         file + ".lock (" + user_text(::geteuid()) +
             ") has no holder record (a cleaner of old files may have removed it, or its maker never wrote it), so "
             "whether its holder still runs cannot be told and it is never taken over; once no process holds it, " +
             removed_by(::geteuid())},
        // Torn records, or another program's of another form: never taken
        // over, and the wait's end says so.
        {std::to_string(dead) + "\n" + host, false, false, unknown_form},
        {std::to_string(dead) + "\n" + host + "\nflo", false, false, unknown_form},
        {std::to_string(dead) + "\n" + host + "\nflock\nmore\n", false, false, unknown_form},
        {"x" + std::to_string(dead) + "\n" + host + "\n", false, false, unknown_form},
        {"0\n" + std::string(host) + "\nflock\n", false, false, unknown_form},
    };
    for (const auto& c : cases) {
        const std::string lock_dir = file + ".lock";
        fs::create_directory(lock_dir);
        if (!c.holder.empty()) std::ofstream(lock_dir + "/holder") << c.holder;
        // A flock belongs to the open file description, not to the process. The library opens the
        // record anew and so meets a real conflict, although the holder played here is the same
        // process.
        int held = c.held ? ::open((lock_dir + "/holder").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (held >= 0) {
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        // A stale lock is taken over at once, long before the timeout of 5 s
        // (the bound leaves room for a loaded machine); a live one waits 0.2 s.
        LockFile lf(file, "", c.taken ? 5.0 : 0.2);
        if (c.taken) {
            int pauses = 0;
            lf.lock([&] { ++pauses; });
            EXPECT_EQ(pauses, 0);  // taken over at the first attempt
            lf.unlock();
        } else {
            EXPECT_EQ(error_of([&] { lf.lock(); }),
                      "RuntimeError: could not acquire lock" + (c.why.empty() ? "" : ": " + c.why))
                << c.holder;
            // A lock that was not taken over must stand untouched after the timeout, with its
            // record if it had one.
            EXPECT_TRUE(exists(lock_dir + (c.holder.empty() ? "" : "/holder"))) << c.holder;
        }
        // Closing the descriptor drops the flock before the folder is cleared for the next case.
        if (held >= 0) ::close(held);
        fs::remove_all(lock_dir);
        // Nothing is left beside the file: the stale directory was removed.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << c.holder;
    }
}

TEST_F(LockFileTest, AProcessForkedWhileTheLockIsHeldNeverReleasesIt) {
    // Allocated on the heap so that the child can end its copy with delete: _exit runs no
    // destructors, and the destructor is one of the paths under test.
    auto* lf = new LockFile(file);
    lf->lock();
    lf->lock();
    pid_t child = ::fork();
    if (child == 0) {
        // Not this process's lock: counted as free, and releasing it, also by
        // the object's end, leaves it to the parent.
        bool ok = !lf->locked() && lf->hold_count() == 0;
        lf->unlock();
        delete lf;
        ::_exit(ok && fs::exists(file + ".lock/holder") ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    // A status of 0 means that the child ended normally with code 0: it saw a free lock, and the
    // record was still there after its unlock() and delete.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lf->hold_count(), 2u);
    EXPECT_TRUE(exists(lf->lock_dir()));
    // The count is still 2 here, yet the end of the object releases both levels at once.
    delete lf;
    EXPECT_FALSE(exists(file + ".lock"));
}

// What `body` returns when run in a child process as the user and group
// `id` (root only).
std::string as_user(uid_t id, const std::function<std::string()>& body) {
    // The body runs in a child because giving up root cannot be undone in the test process. A
    // failed EXPECT in the child would not reach the parent's results, so the outcome travels back
    // through the pipe as text.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group is changed first, since after setuid the process no longer has the right to
        // change it.
        std::string out = ::setgid(id) != 0 || ::setuid(id) != 0 ? std::string("no such user") : body();
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[512];
    // The loop ends when the last write end is closed. The parent has closed its own above, so
    // that happens when the child ends. Reading before the wait keeps a child with more output
    // than the pipe holds from blocking for ever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return out;
}

// A lock left by a killed holder of user `owner`: its record, unheld.
long plant_stale_lock(const std::string& lock_dir, uid_t owner) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const long dead = ended_pid();
    fs::create_directory(lock_dir);
    // The record carries the mark "flock" and names an ended process, but nobody keeps it flocked,
    // and that makes the lock stale. The stream is closed at the end of the statement, so the
    // content is written before the owner changes.
    std::ofstream(lock_dir + "/holder") << dead << "\n" << host << "\nflock\n";
    (void)!::chown(lock_dir.c_str(), owner, owner);
    (void)!::chown((lock_dir + "/holder").c_str(), owner, owner);
    return dead;
}

TEST_F(LockFileTest, AKilledHoldersLockIsTakenOverInAFolderTheWaiterMayWriteButNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
    const std::string lock_dir = file + ".lock";
    plant_stale_lock(lock_dir, 65534);
    // Others may create and remove entries and pass through, but not list the folder. The waiter
    // owns the stale lock, so the missing right to read is the only obstacle.
    fs::permissions(dir, fs::perms(0733));
    fs::permissions(file, fs::perms(0644));
    EXPECT_EQ(as_user(65534,
                      [&] {
                          LockFile lf(file, "", 5.0);
                          std::string e = error_of([&] { lf.lock(); });
                          return e.empty() && lf.locked() ? "took" : e;
                      }),
              "took");
    // The child's object released the lock when the body ended. The stale folder is gone as well,
    // and the count below shows that nothing was set aside.
    EXPECT_FALSE(exists(lock_dir));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(LockFileTest, AKilledHoldersLockThatCannotBeRemovedIsTakenOverWhereItStands) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
    // In a shared folder with the sticky bit, only the lock's owner or root
    // may move it away: another user holds it where it stands, one at a
    // time, and gives it back stale.
    const std::string lock_dir = file + ".lock";
    plant_stale_lock(lock_dir, 65534);
    fs::permissions(dir, fs::perms(01777));
    // User 1 is neither root nor the owner of the lock or its folder, so the sticky bit forbids it
    // to remove or rename the lock.
    EXPECT_EQ(as_user(1,
                      [&] {
                          LockFile lf(file, "", 5.0), other(file, "", 0.2);
                          std::string e = error_of([&] { lf.lock(); });
                          if (!e.empty() || !lf.locked()) return e;
                          std::string out = "took";
                          // Held: a second locker waits (its record is flocked).
                          out += " / " + error_of([&] { other.lock(); });
                          lf.unlock();
                          // Released: taken over again.
                          out += error_of([&] { other.lock(); }).empty() && other.locked() ? " / again" : " / not again";
                          other.unlock();
                          return out;
                      }),
              "took / RuntimeError: could not acquire lock / again");
    // The folder outlives both releases because this user cannot remove it. Its record is merely
    // free again.
    EXPECT_TRUE(exists(lock_dir + "/holder"));
    LockFile root(file, "", 5.0);  // root removes it
    root.lock();
    root.unlock();
    EXPECT_FALSE(exists(lock_dir));
}

TEST_F(LockFileTest, AKilledHoldersLockThatCannotBeTakenOverSaysWhoRemovesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
    // Another program's record (no mark: its holder flocks nothing), in a
    // sticky folder: neither removed nor taken over where it stands.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string lock_dir = file + ".lock";
    const long dead = plant_stale_lock(lock_dir, 65534);
    // Rewrites the record without the third line, so that it looks like another program's. The
    // process id still names an ended process, so the lock is known to be stale and only the
    // removal fails.
    std::ofstream(lock_dir + "/holder", std::ios::trunc) << dead << "\n" << host << "\n";
    fs::permissions(dir, fs::perms(01777));
    EXPECT_EQ(as_user(1,
                      [&] {
                          LockFile lf(file, "", 0.2);
                          return error_of([&] { lf.lock(); });
                      }),
              "RuntimeError: could not acquire lock: " + lock_dir + " (" + user_text(65534) +
                  "), left by process " + std::to_string(dead) + " on " + host +
                  ", which no longer exists, cannot be removed by this user (Operation not permitted), nor taken "
                  "over where it stands without a record of this library's; " + removed_by(65534));
    EXPECT_TRUE(exists(lock_dir + "/holder"));
    // The limits of the sticky folder do not bind root, so the same stale lock is now cleared away
    // and leaves nothing behind.
    LockFile root(file, "", 5.0);  // root may
    root.lock();
    root.unlock();
    EXPECT_FALSE(exists(lock_dir));
}

TEST_F(LockFileTest, AnotherUsersLockFolderTheWaiterMayNotReadSaysWhoRemovesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
    // Made under a umask that keeps everyone else out: whether its holder
    // still runs cannot be told by this user.
    const std::string lock_dir = file + ".lock";
    plant_stale_lock(lock_dir, 65534);
    // With mode 0700 the waiter can see that the folder exists but cannot reach the record in it.
    // The message must therefore claim neither a live holder nor a dead one.
    ASSERT_EQ(::chmod(lock_dir.c_str(), 0700), 0);
    fs::permissions(dir, fs::perms(01777));
    EXPECT_EQ(as_user(1,
                      [&] {
                          LockFile lf(file, "", 0.2);
                          return error_of([&] { lf.lock(); });
                      }),
              "RuntimeError: could not acquire lock: " + lock_dir +
                  " cannot be read by this user, so whether its holder still runs cannot be told; once it no "
                  "longer runs, " + removed_by(65534));
    EXPECT_TRUE(exists(lock_dir + "/holder"));
}

TEST_F(LockFileTest, ALockMadeInPlaceWithoutRecordInAFolderTheWaiterCannotReadSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
    // Only the folder's flock rules out a maker half-way, and a folder that
    // may be written but not read cannot be flocked.
    const std::string lock_dir = file + ".lock";
    fs::create_directory(lock_dir);
    ASSERT_EQ(::chmod(lock_dir.c_str(), 01755), 0);  // the mark of a lock made in place
    ASSERT_EQ(::chown(lock_dir.c_str(), 65534, 65534), 0);
    fs::permissions(dir, fs::perms(0733));
    // The waiter owns the lock folder, so it could read and remove it. The refusal comes only from
    // the parent folder, which it may write to but not list.
    EXPECT_EQ(as_user(65534,
                      [&] {
                          LockFile lf(file, "", 0.2);
                          return error_of([&] { lf.lock(); });
                      }),
              "RuntimeError: could not acquire lock: " + lock_dir +
                  " has no holder record, and its folder cannot be read by this user, so a process still making "
                  "it cannot be ruled out; remove that directory once no process is making it");
    EXPECT_TRUE(exists(lock_dir));
}

TEST_F(LockFileTest, AHolderRecordThatIsNoFileNeverBlocksTheWaiter) {
    // A FIFO planted as the record: opening it for reading would wait for a
    // writer for ever.
    const std::string lock_dir = file + ".lock";
    // The lock folder is made by hand, so the FIFO is the only thing in it. It counts as no record
    // at all, and the message says what stands in its place.
    fs::create_directory(lock_dir);
    ASSERT_EQ(::mkfifo((lock_dir + "/holder").c_str(), 0644), 0);
    LockFile lf(file, "", 0.2);
    int pauses = 0;
    EXPECT_EQ(error_of([&] { lf.lock([&] { ++pauses; }); }),
              "RuntimeError: could not acquire lock: " + lock_dir + " (" + user_text(::geteuid()) +
                  ") has no holder record: its holder is not a regular file (another program's, or put there by "
                  "hand), so whether its holder still runs cannot be told and it is never taken over; once no "
                  "process holds it, " + removed_by(::geteuid()));
    // It kept to its timeout between attempts, never blocked on the FIFO.
    EXPECT_LE(pauses, static_cast<int>(0.2 / std::chrono::duration<double>(LockFile::poll_interval).count()) + 1);
    EXPECT_TRUE(exists(lock_dir + "/holder"));
}

TEST_F(LockFileTest, WaitersOnAStaleLockTakeTurns) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    fs::create_directory(file + ".lock");
    // This record has no mark and names an ended process, so all four waiters find it stale at
    // about the same time.
    std::ofstream(file + ".lock/holder") << ended_pid() << "\n" << host << "\n";
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread has an object of its own, so only the lock on disk separates them. The
            // danger is a waiter that judges the old lock stale and then removes the new one
            // another waiter has just made; most would then rise above 1.
            LockFile own(file, "", 10.0);
            own.lock();
            int now = ++inside;
            int seen = most;
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --inside;
            own.unlock();
            ++done;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(LockFileTest, DestructionReleases) {
    {
        LockFile lf(file);
        lf.lock();
    }
    EXPECT_FALSE(exists(file + ".lock"));
    {
        LockFile lf(file);
        lf.lock();
        // An entry under a name that is not the record's is not cleared by the release, so
        // removing the folder fails. A destructor must not throw, and the error is dropped.
        fs::create_directory(lf.lock_dir() + "/x");  // removal then fails, quietly
    }
    EXPECT_TRUE(exists(file + ".lock/x"));
}

TEST_F(LockFileTest, RemovalErrorsPropagateAfterTheFlagIsCleared) {
    LockFile lf(file);
    lf.lock();
    fs::create_directory(lf.lock_dir() + "/x");
    // The same failure as in the destructor test, but an explicit unlock() reports it. The object
    // counts as released all the same, although the directory is still there, so a later release
    // does not try again.
    std::string err = error_of([&] { lf.unlock(); });
    EXPECT_EQ(err, "OSError: [Errno 39] Directory not empty: '" + lf.lock_dir() + "'");
    EXPECT_FALSE(lf.locked());
}

TEST_F(LockFileTest, OtherDirectoryErrorsPropagateAtOnce) {
    // Constructed while the file still exists, since the constructor would refuse a missing one.
    // Deleting the folder afterwards makes the creation of the lock fail for a reason other than a
    // lock already there, and waiting would not help.
    LockFile lf(dir + "/m.pdf", "", 5.0);
    fs::remove_all(dir);
    int pauses = 0;
    try {
        lf.lock([&] { ++pauses; });
        FAIL() << "no error";
    } catch (const ErrnoError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.filename(), lf.lock_dir());
        EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + lf.lock_dir() + "'");
    }
    EXPECT_EQ(pauses, 0);  // raised at the first attempt
    EXPECT_FALSE(lf.locked());
}

TEST_F(LockFileTest, EnterOpensTheFileAndExitClosesAndReleases) {
    LockFile lf(file, "r+b");
    std::FILE* f = lf.enter();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(lf.locked());
    char buf[16] = {};
    // Nine bytes go into a zeroed array of 16, so the text is terminated for the comparison that
    // follows.
    EXPECT_EQ(std::fread(buf, 1, 9, f), 9u);
    EXPECT_STREQ(buf, "%PDF-1.4\n");
    std::fputs("tail", f);
    lf.exit();
    EXPECT_EQ(lf.file(), nullptr);
    EXPECT_FALSE(exists(lf.lock_dir()));
    // The written text may stay in the stream's buffer until exit() closes the file, so reading it
    // back here also shows that the closing took place.
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "%PDF-1.4\ntail");

    LockFile bare(file);  // no mode: takes the lock only
    // A null file is no failure here: without a mode there is nothing to open, and the check below
    // shows that the lock is held.
    EXPECT_EQ(bare.enter(), nullptr);
    EXPECT_TRUE(exists(bare.lock_dir()));
    bare.exit();
    EXPECT_FALSE(exists(bare.lock_dir()));
}

TEST_F(LockFileTest, FailedOpeningReleasesTheLock) {
    // The mode is not checked by the constructor but by enter(), after the lock was taken. The
    // failure must therefore give the lock back, or the file would stay blocked by an object that
    // never handed it out.
    LockFile bad_mode(file, "rw");
    EXPECT_EQ(error_of([&] { bad_mode.enter(); }), "ValueError: must have exactly one of create/read/write/append mode");
    EXPECT_FALSE(bad_mode.locked());
    EXPECT_FALSE(exists(file + ".lock"));

    LockFile gone(file, "r+b");
    // Removed after construction, so the missing file is noticed only when enter() opens it, with
    // the lock already held beside it.
    fs::remove(file);
    EXPECT_EQ(error_of([&] { gone.enter(); }), "OSError: [Errno 2] No such file or directory: '" + file + "'");
    EXPECT_FALSE(gone.locked());
    EXPECT_FALSE(exists(file + ".lock"));
}

TEST_F(LockFileTest, ScopeReleasesOnEveryPath) {
    LockFile lf(file, "rb");
    try {
        LockFile::Scope s(lf);
        ASSERT_NE(s.file(), nullptr);
        EXPECT_TRUE(exists(lf.lock_dir()));
        // Leaving the block by an exception destroys the scope on the way to the handler, and that
        // must close the file and release the lock.
        throw std::runtime_error("inside the block");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lf.locked());
    EXPECT_FALSE(exists(lf.lock_dir()));
    {
        LockFile::Scope s(lf);
        // close() releases early, and the destructor at the end of the block must then find
        // nothing left to do.
        s.close();
        EXPECT_FALSE(exists(lf.lock_dir()));
    }
}

TEST(OpenFile, ModesAsTheHostChecksThem) {
    // Unknown and repeated letters are reported first, then text together with binary, then a
    // missing main mode. "b+" holds valid letters only and fails at the last of these.
    const std::pair<const char*, const char*> errors[] = {
        {"q", "ValueError: invalid mode: 'q'"},
        {"rr", "ValueError: invalid mode: 'rr'"},
        {"r++", "ValueError: invalid mode: 'r++'"},
        {"rbt", "ValueError: can't have text and binary mode at once"},
        {"", "ValueError: Must have exactly one of create/read/write/append mode and at most one plus"},
        {"b+", "ValueError: Must have exactly one of create/read/write/append mode and at most one plus"},
    };
    for (auto& [mode, err] : errors) EXPECT_EQ(error_of([&] { open_file("/etc/hostname", mode); }), err) << mode;
    // On Linux fopen can open a directory for reading and fails only at the first read, so the
    // refusal has to come from open_file itself.
    EXPECT_EQ(error_of([] { open_file("/tmp", "r"); }), "OSError: [Errno 21] Is a directory: '/tmp'");
}

// Two processes: the child holds the lock, the parent times out; once the
// child has released it and ended, the parent takes it, and no lock
// directory is left behind.
TEST_F(LockFileTest, TwoProcessContention) {
    // The pipes set the order without sleeping: a byte on ready says that the child holds the
    // lock, and a byte on go tells it to release.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The exit code tells the parent what went wrong: 1 for an exception, 2 for the message to
        // the parent, 3 for the answer from it. Catching everything keeps the child from running
        // on into the rest of the test program.
        int code = 0;
        try {
            LockFile holder(file);
            holder.lock();
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1) code = 2;
            // The child waits here with the lock held, for as long as the parent needs to time
            // out.
            if (::read(go[0], &c, 1) != 1) code = 3;
            holder.unlock();
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    LockFile waiter(file, "", 0.3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { waiter.lock(); }), "RuntimeError: could not acquire lock");
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
    EXPECT_TRUE(fs::is_directory(file + ".lock"));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    // Waiting for the child's end makes the next checks certain: its release is complete, so the
    // directory must be gone and the parent's second attempt meets a free lock.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(file + ".lock"));
    waiter.lock();
    EXPECT_TRUE(fs::is_directory(file + ".lock"));
    waiter.unlock();
    EXPECT_FALSE(exists(file + ".lock"));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
