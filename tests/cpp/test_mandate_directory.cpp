#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "test_support.hpp"
#include "zelvo/code39.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/sepa/code39_reader.hpp"
#include "zelvo/sepa/mandate_directory.hpp"

namespace {

namespace md = zelvo::sepa::mandates;
namespace reader = zelvo::sepa::code39_reader;
using zelvo::test_support::error_of;

std::string slurp(const std::string& path) { return md::read_file(path); }

void spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zelvo-mandates-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(MandatePath, Table) {
    const std::pair<const char*, const char*> rows[] = {
        {"A", "/b/A.pdf"},
        {"AB", "/b/04/AB.pdf"},
        {"ABC", "/b/04/18/ABC.pdf"},
        {"M000001", "/b/04/ea/cd/4c/cb/e9/M000001.pdf"},
        {"M000099", "/b/04/ea/cd/4c/cb/e9/M000099.pdf"},
        {"M000100", "/b/04/ea/cd/4c/cb/f9/M000100.pdf"},
        {"M999999", "/b/04/eb/60/9b/4d/d8/M999999.pdf"},
        {"M1000000", "/b/04/ef/c9/5c/7d/0a/77/M1000000.pdf"},
        {"", "/b/.pdf"},
        {"A/B", "/b/04/17/A/B.pdf"},
    };
    for (const auto& [mref, path] : rows) EXPECT_EQ(md::pdf_path(mref, "/b"), path) << mref;
    EXPECT_EQ(md::pdf_path("M000001", ""), "04/ea/cd/4c/cb/e9/M000001.pdf");
    EXPECT_EQ(md::pdf_path("A", "/b/"), "/b/A.pdf");
    std::string z35(35, 'Z');
    std::string p = md::pdf_path(z35, "");
    EXPECT_EQ(p.substr(0, 3), "06/");
    EXPECT_TRUE(md::pdf_path(std::string(4096, 'Z'), "").ends_with("/" + std::string(4096, 'Z') + ".pdf"));
    EXPECT_EQ(error_of([] { md::pdf_path(std::string(4097, 'Z'), ""); }), "ValueError: mandate reference too long");
    EXPECT_EQ(std::count(p.begin(), p.end(), '/'), 34);
}

TEST(MandatePath, ReferencesThatLeaveTheDirectoryAreRefused) {
    for (const std::string& mref : std::vector<std::string>{"/TMP/X", "../X", "A/../../X", "A//B", "A/./B", "A/", "./A", std::string("A\0B", 3)})
        EXPECT_EQ(error_of([&] { md::pdf_path(mref, "/b"); }).rfind("ValueError: invalid mandate reference", 0), 0u)
            << mref;
    // Without "/" the reference is the file name as it stands.
    EXPECT_EQ(md::pdf_path("..", "/b"), "/b/02/...pdf");
    EXPECT_EQ(md::pdf_path(".", "/b"), "/b/..pdf");
}

TEST(MandateConfig, CounterKeepsWidthAndGrows) {
    EXPECT_EQ(md::next_counter("000000"), "000001");
    EXPECT_EQ(md::next_counter("000099"), "000100");
    EXPECT_EQ(md::next_counter("999999"), "1000000");
    EXPECT_EQ(md::next_counter("7"), "8");
    EXPECT_EQ(md::next_counter("99999999999999999999999"), "100000000000000000000000");
    EXPECT_EQ(error_of([] { md::next_counter("12x"); }), "ValueError: invalid literal for int() with base 10: '12x'");
    EXPECT_EQ(md::config_lines("\n\n DE98ZZZ09999999999\r\nM\r000001\r\n\r\n"),
              (std::vector<std::string>{"DE98ZZZ09999999999", "M", "000001"}));
}

TEST(MandateConfig, CrLfFileCountsOnWithoutTruncationFault) {
    TempDir dir;
    md::Directory d = md::open_directory(dir.path + "/new/sub", "DE98ZZZ09999999999");
    EXPECT_EQ(slurp(d.cfg_file), "DE98ZZZ09999999999\nM\n000000\n");
    EXPECT_EQ(md::allocate_reference(d.cfg_file), "M000001");
    EXPECT_EQ(slurp(d.cfg_file), "DE98ZZZ09999999999\nM\n000001\n");
    // A configuration file with CR LF line ends (edited on Windows): the
    // rewrite must not leave old bytes behind the new text.
    spit(d.cfg_file, "DE98ZZZ09999999999\r\nM\r\n000001\r\n");
    EXPECT_EQ(md::allocate_reference(d.cfg_file), "M000002");
    EXPECT_EQ(slurp(d.cfg_file), "DE98ZZZ09999999999\nM\n000002\n");
    EXPECT_EQ(md::allocate_reference(d.cfg_file), "M000003");
    spit(d.cfg_file, "DE98ZZZ09999999999\nM\n");
    EXPECT_EQ(error_of([&] { md::allocate_reference(d.cfg_file); }), "IndexError: list index out of range");
    EXPECT_FALSE(::access((d.cfg_file + ".lock").c_str(), F_OK) == 0);
}

TEST(MandateConfig, OpenChecks) {
    TempDir dir;
    EXPECT_EQ(error_of([&] { md::open_directory(dir.path, "X"); }), "ValueError: Invalid path \"" + dir.path + "\"");
    md::open_directory(dir.path + "/m", "DE98ZZZ09999999999");
    EXPECT_EQ(error_of([&] { md::open_directory(dir.path + "/m/", "de98ZZZ09999999999"); }),
              "ValueError: creditor id mismatch");
    spit(dir.path + "/m/.sepa", "  \n");
    EXPECT_EQ(error_of([&] { md::open_directory(dir.path + "/m", "X"); }), "IndexError: list index out of range");
}

TEST(MandateRecord, MemberOrderAndIsoTexts) {
    md::Party c{"DE89370400440532013000", "COBADEFFXXX", "Creditor", "DE", "Berlin", "10115", "Street 1", {}};
    md::Party d{"DE89370400440532013000", {}, "Debtor", "DE", "Bonn", "53111", "Way 2", "Ultimate"};
    zelvo::json::Value r = md::new_record("M000001", true, true, false, std::string("DE98ZZZ09999999999"),
                                   {2024, 3, 5, 14, 7, 9, 123456}, c, d);
    std::string keys;
    for (const auto& [k, v] : r.members()) keys += k + ",";
    EXPECT_EQ(keys, "mref,signed,recurrent,b2b,cid,created,modified,executed,closed,creditor,debtor,");
    keys.clear();
    for (const auto& [k, v] : r.find("debtor")->members()) keys += k + ",";
    EXPECT_EQ(keys, "iban,bic,name,country,city,postcode,street,ultimate_name,");
    EXPECT_EQ(r.find("signed")->as_string(), "2024-03-05");
    EXPECT_EQ(r.find("created")->as_string(), "2024-03-05T14:07:09.123456");
    EXPECT_EQ(md::iso_datetime({2024, 3, 5, 14, 7, 9, 0}), "2024-03-05T14:07:09");
    EXPECT_TRUE(r.find("debtor")->find("bic")->is_null());
}

TEST(MandateForm, SinglePassSubstitution) {
    md::Values v{{"A", "{B}"}, {"B", "x"}};
    EXPECT_EQ(md::fill_template("{A}-{B}-{{B}}", v), "{B}-x-{B}");
    EXPECT_EQ(error_of([&] { md::fill_template("{C}", v); }), "KeyError: 'C'");
    EXPECT_EQ(error_of([&] { md::fill_template("a } b", v); }), "ValueError: Single '}' encountered in format string");
    md::Party c{"DE89370400440532013000", {}, "Creditor", "DE", "Berlin", "10115", "Street 1", "Ult"};
    md::Party d{"DE89370400440532013000", {}, "Debtor", "DE", "Bonn", "53111", "Way 2", {}};
    auto values = md::form_values(c, std::string("CID"), d, "M1", std::string("Hans Muster"), {2024, 3, 5, 1, 2, 3, 0});
    auto find = [&](const char* k) {
        for (auto& [key, val] : values)
            if (key == k) return val;
        return std::string("?");
    };
    EXPECT_EQ(find("CREDITOR_NAME"), "Ult\nCreditor");
    EXPECT_EQ(find("DEBTOR_ULTIMATE_NAME"), "Debtor");
    EXPECT_EQ(find("DEBTOR_BIC"), "n/a");
    EXPECT_EQ(find("SIGNATURE"), "Bonn, 05.03.2024   Hans Muster");
    EXPECT_EQ(values.size(), 16u);
}

TEST(MandateFiles, CreateNeverReplaces) {
    TempDir dir;
    std::string path = md::pdf_path("M000001", dir.path);
    md::create_file(dir.path, path, "first", "M000001");
    EXPECT_EQ(error_of([&] { md::create_file(dir.path, path, "second", "M000001"); }), "ValueError: mandate 'M000001' already exists");
    EXPECT_EQ(slurp(path), "first");
    // No temporary file is left behind.
    std::string listing;
    std::string cmd = "ls -A '" + path.substr(0, path.rfind('/')) + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) listing += buf;
    ::pclose(p);
    EXPECT_EQ(listing, "M000001.pdf\n");
}

TEST(MandateFiles, BadDocumentLeavesTheMandateWhole) {
    TempDir dir;
    std::string path = dir.path + "/M.pdf", doc = dir.path + "/doc.pdf";
    const std::string mandate = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%SEPA e30=\nstartxref\n9\n%%EOF\n";
    spit(path, mandate);
    spit(doc, "%PDF-1.4 broken, no trailer");
    zelvo::LockFile lock(path, {}, zelvo::LockFile::default_timeout, dir.path);
    EXPECT_EQ(error_of([&] { md::replace_with_document(lock, doc, "e30=", "M"); }), "RuntimeError: no valid pdf file");
    EXPECT_EQ(slurp(path), mandate);
    EXPECT_EQ(error_of([&] { md::replace_with_document(lock, path, "e30=", "M"); }),
              "ValueError: mandate 'M' cannot be signed with its own file");
    EXPECT_EQ(slurp(path), mandate);
    spit(doc, "%PDF-1.4\nx\nstartxref\n5\n%%EOF\n");
    md::replace_with_document(lock, doc, "eyJhIjogMX0=", "M");
    EXPECT_EQ(slurp(path), "%PDF-1.4\nx\n%%SEPA eyJhIjogMX0=\nstartxref\n5\n%%EOF\n");
}

TEST(MandateFiles, InfoLineCutOrBlanked) {
    const std::pair<std::string, std::string> rows[] = {
        {"A\n%%SEPA xyz\nstartxref\n1\n%%EOF\n", "A\nstartxref\n1\n%%EOF\n"},
        {"A\r\n%%SEPA xyz\r\nstartxref\r\n1\r\n%%EOF\r\n", "A\r\nstartxref\r\n1\r\n%%EOF\r\n"},
        {"A\r%%SEPA xyz\rstartxref\r1\r%%EOF\r", "A\rstartxref\r1\r%%EOF\r"},
        {"A\n%%SEPA", "A\n"},
        {"A\n%%SEPA xyz", "A\n"},
        // Lines of earlier revisions are blanked where they stand.
        {"%%SEPA a\nB\n%%SEPA b\nstartxref\n1\n%%EOF", "%       \nB\nstartxref\n1\n%%EOF"},
        {"A\r\n%%SEPA a\r\nx%%SEPA not a line\n%%SEPA b\nstartxref\n1\n%%EOF",
         "A\r\n%       \r\nx%%SEPA not a line\nstartxref\n1\n%%EOF"},
        // A later revision follows: every offset must stay, the line is blanked.
        {"A\n%%SEPA xyz\nstartxref\n1\n%%EOF\n2 0 obj\nxref\nstartxref\n40\n%%EOF\n",
         "A\n%         \nstartxref\n1\n%%EOF\n2 0 obj\nxref\nstartxref\n40\n%%EOF\n"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(md::without_info_line(in), out) << in;
    EXPECT_EQ(error_of([] { md::without_info_line("%PDF"); }), "ValueError: need more than 1 value to unpack");
}

// --- Code 39 reader ---------------------------------------------------------

// One pixel row (1 white, 0 black): `quiet` white pixels, the symbol for
// `text` (start, text, check, stop) with `narrow` pixels a narrow element,
// then white up to `width` at least; turned end for end when `upside_down`.
std::vector<unsigned char> symbol_row(const std::string& text, std::size_t width, std::size_t narrow,
                                      bool upside_down = false, std::size_t quiet = 40) {
    std::string symbol = zelvo::code39::encode(text, true);
    std::vector<unsigned char> row(quiet, 1);
    for (char c : symbol) {
        std::string_view p = zelvo::code39::pattern(c);
        for (std::size_t m = 0; m < 9; ++m) row.insert(row.end(), (p[m] == 'w' ? 3 : 1) * narrow, m % 2 ? 1 : 0);
        row.insert(row.end(), narrow, 1);
    }
    if (row.size() < width) row.resize(width, 1);
    if (upside_down) std::reverse(row.begin(), row.end());
    return row;
}

// A page of `height` rows with `row` in rows [height / 3, height / 3 + height / 10).
std::string page_of(const std::vector<unsigned char>& row, std::size_t height) {
    std::size_t width = row.size(), stride = (width + 7) / 8;
    std::string bits(stride * height, '\xff');
    for (std::size_t y = height / 3; y < height / 3 + height / 10; ++y)
        for (std::size_t x = 0; x < width; ++x)
            if (!row[x]) bits[y * stride + x / 8] &= static_cast<char>(~(0x80 >> (x % 8)));
    return bits;
}

std::string page(const std::string& text, std::size_t width, std::size_t height, std::size_t narrow,
                 bool upside_down = false) {
    return page_of(symbol_row(text, width, narrow, upside_down), height);
}

TEST(Code39Reader, ReadsBothWays) {
    std::string bits = page("M000001", 900, 600, 3);
    auto r = reader::scan(bits, 900, 600);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (reader::Reading{"M000001", false}));
    r = reader::scan(page("M000001", 900, 600, 3, true), 900, 600);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (reader::Reading{"M000001", true}));
    r = reader::scan(page("", 900, 600, 3), 900, 600);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, "");
    std::string blank((900 + 7) / 8 * 600, '\xff');
    EXPECT_FALSE(reader::scan(blank, 900, 600));
}

TEST(Code39Reader, SizesAtTheEdges) {
    EXPECT_EQ(error_of([] { reader::scan(std::string(296 * 2, '\0'), 10, 296); }),
              "ValueError: image too small to read a barcode from");
    // Zero and one pixel wide: no runs, no wrap-around, no read.
    EXPECT_FALSE(reader::scan("", 0, 297));
    EXPECT_FALSE(reader::scan(std::string(297, '\0'), 1, 297));
    EXPECT_FALSE(reader::scan(std::string(297, '\0'), 2, 297));
    EXPECT_EQ(error_of([] { reader::scan(std::string(10, '\0'), 16, 400); }),
              "ValueError: bitmap too short for its size");
}

TEST(Code39Reader, RunsAndThreshold) {
    std::vector<unsigned char> row{1, 1, 1, 0, 1, 1, 0, 0, 0, 1};
    EXPECT_EQ(reader::runs(row, true), (std::vector<std::size_t>{6, 3}));
    EXPECT_EQ(reader::runs(row, false), (std::vector<std::size_t>{3, 1, 2, 3}));
    EXPECT_EQ(reader::letters({1, 1, 1, 1, 1, 1}), "");  // fewer than seven runs
    // 7 runs: sorted 1 1 1 1 1 | 3 3 dropped -> n 5, crop 1, kept [1, 1], avg 1.2
    EXPECT_EQ(reader::letters({1, 3, 1, 1, 3, 1, 1}), "nwnnwnn");
}

// The letters and runs of a row as the scan makes them (mode without specks).
struct Letters {
    std::string code;
    std::vector<std::size_t> lengths;
    bool first_is_bar;
};
Letters letters_of(const std::vector<unsigned char>& row) {
    auto lengths = reader::runs(row, false);
    return {reader::letters(lengths), lengths, row[0] == 0};
}

TEST(Code39Reader, QuietZonesAndBarFirst) {
    EXPECT_EQ(reader::decode("nwnnwnwnn", std::vector<std::size_t>(9, 1), true), std::nullopt);
    // Narrow 3 pixels: a quiet zone needs 30 white pixels on either side.
    struct Case {
        std::size_t before, after;
        bool reads;
    } cases[] = {{30, 31, true}, {29, 31, false}, {30, 30, false}, {200, 200, true}};
    for (const Case& c : cases) {
        auto row = symbol_row("AB-1", 0, 3, false, c.before);
        row.resize(row.size() - 3 + c.after, 1);  // the symbol's own last gap included; the last pixel never counts
        Letters l = letters_of(row);
        EXPECT_EQ(reader::decode(l.code, l.lengths, l.first_is_bar), c.reads ? std::optional<std::string>("AB-1")
                                                                              : std::nullopt)
            << c.before << " " << c.after;
    }
    // The same runs with the colours swapped: the start pattern begins on a gap.
    Letters l = letters_of(symbol_row("AB-1", 500, 3));
    EXPECT_EQ(reader::decode(l.code, l.lengths, l.first_is_bar), "AB-1");
    EXPECT_EQ(reader::decode(l.code, l.lengths, !l.first_is_bar), std::nullopt);
    // No run before the start character: the symbol touches the row's edge.
    l = letters_of(symbol_row("AB-1", 400, 3, false, 0));
    EXPECT_EQ(reader::decode(l.code, l.lengths, l.first_is_bar), std::nullopt);
}

TEST(Code39Reader, UpsideDownReferencesWithP) {
    // Read forwards, an upside-down "P" has the start pattern and these
    // references hold a chance match with a right check character.
    for (const char* ref : {"MOGPVVP34X5", "MCWPCEECT", "MN8PWVVZZPL"}) {
        for (std::size_t narrow : {2, 3}) {
            auto r = reader::scan(page(ref, 1400, 600, narrow, true), 1400, 600);
            ASSERT_TRUE(r) << ref;
            EXPECT_EQ(*r, (reader::Reading{ref, true})) << ref << " " << narrow;
        }
    }
}

TEST(Code39Reader, TwoValuesInOneRowGiveNothing) {
    // One symbol upright and another upside down on the same row.
    auto row = symbol_row("AB-1", 0, 3);
    auto other = symbol_row("ZZ9", 0, 3, true);
    row.resize(row.size() + 40, 1);
    row.insert(row.end(), other.begin(), other.end());
    row.resize(row.size() + 40, 1);
    EXPECT_FALSE(reader::scan(page_of(row, 600), row.size(), 600));
    // Either symbol alone reads.
    auto alone = other;
    alone.insert(alone.begin(), 40, 1);
    EXPECT_EQ(reader::scan(page_of(alone, 600), alone.size(), 600), (reader::Reading{"ZZ9", true}));
    // The same symbol both ways reads as itself.
    row = symbol_row("AB-1", 0, 3);
    other = symbol_row("AB-1", 0, 3, true);
    row.resize(row.size() + 40, 1);
    row.insert(row.end(), other.begin(), other.end());
    row.resize(row.size() + 40, 1);
    auto r = reader::scan(page_of(row, 600), row.size(), 600);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (reader::Reading{"AB-1", false}));
}

// `row` painted into the rows [from, to) of a page `height` rows high and
// as wide as the row; the other rows white.
void paint(std::string& bits, const std::vector<unsigned char>& row, std::size_t from, std::size_t to) {
    std::size_t stride = (row.size() + 7) / 8;
    for (std::size_t y = from; y < to; ++y)
        for (std::size_t x = 0; x < row.size(); ++x)
            if (!row[x]) bits[y * stride + x / 8] &= static_cast<char>(~(0x80 >> (x % 8)));
}

// The row of "M000006" (narrow 3 pixels) with the two zeros after the M
// run together by a blot: from the first zero's wide bar to the second
// zero's wide bar. What is left has the pattern of a zero, so the letters
// read "M00006" with the same check character "S".
std::vector<unsigned char> blotted_row() {
    auto row = symbol_row("M000006", 700, 3);
    std::size_t zero = 40 + 2 * 16 * 3;  // quiet zone, start character, M
    for (std::size_t x = zero + 6 * 3; x < zero + (16 + 9) * 3; ++x) row[x] = 0;
    return row;
}

TEST(Code39Reader, BlotThatLeavesAnotherSymbolIsRefused) {
    auto row = blotted_row();
    Letters l = letters_of(row);
    std::string other;  // the letters of "M00006"
    for (char c : zelvo::code39::encode("M00006", true)) other += std::string(zelvo::code39::pattern(c)) + "n";
    other.pop_back();
    ASSERT_NE(l.code.find(other), std::string::npos);
    EXPECT_EQ(reader::decode(l.code, l.lengths, l.first_is_bar), std::nullopt);
    // Rows through the blot give nothing; the rows above and below it read.
    std::string bits((row.size() + 7) / 8 * 600, '\xff');
    paint(bits, symbol_row("M000006", 700, 3), 200, 260);
    paint(bits, row, 215, 245);
    EXPECT_EQ(reader::scan(bits, row.size(), 600), (reader::Reading{"M000006", false}));
}

TEST(Code39Reader, WidthsOfElementsAndCharacters) {
    // A wide element more than twice as wide as the symbol's wide elements
    // on average is a blot, even where its character keeps to its length:
    // of 21 wide elements of 9 pixels, one of 18 pixels reads, one of 20 not.
    auto row = symbol_row("AB-1", 0, 3);
    row.resize(row.size() + 40, 1);
    Letters l = letters_of(row);
    ASSERT_EQ(reader::decode(l.code, l.lengths, l.first_is_bar), "AB-1");
    std::size_t wide = l.code.find('w', 11);  // the first bar of "A"
    ASSERT_EQ(wide, 11u);
    for (std::size_t width : {18, 20}) {
        l.lengths[wide] = width;
        EXPECT_EQ(reader::decode(l.code, l.lengths, l.first_is_bar),
                  width == 18 ? std::optional<std::string>("AB-1") : std::nullopt);
    }
    // Each character 16 narrow units within 4 of them, the unit taken from
    // the whole symbol (7 characters, 111 units of 3 pixels): "A" and its
    // gap 14 pixels longer still reads, 15 pixels longer does not.
    for (std::size_t longer : {14, 15}) {
        l = letters_of(row);
        for (std::size_t i = 11; i < 18; ++i) l.lengths[i] += 2;  // nine runs from the first bar of "A"
        l.lengths[18] += longer - 14;
        EXPECT_EQ(reader::decode(l.code, l.lengths, l.first_is_bar),
                  longer == 14 ? std::optional<std::string>("AB-1") : std::nullopt);
    }
}

TEST(Code39Reader, RowsMustAgree) {
    auto one = symbol_row("AB-1", 500, 3), two = symbol_row("AB-2", 500, 3);
    std::size_t stride = (one.size() + 7) / 8;
    // In one pixel row only (one that the passes visit): no reading.
    std::string bits(stride * 600, '\xff');
    paint(bits, one, 301, 302);
    EXPECT_EQ(reader::scan(bits, one.size(), 600), std::nullopt);
    paint(bits, one, 300, 301);
    EXPECT_EQ(reader::scan(bits, one.size(), 600), (reader::Reading{"AB-1", false}));
    // Two symbols at different heights, or one symbol both upright and
    // upside down: no reading.
    bits.assign(stride * 600, '\xff');
    paint(bits, one, 200, 230);
    paint(bits, two, 230, 260);
    EXPECT_EQ(reader::scan(bits, one.size(), 600), std::nullopt);
    bits.assign(stride * 600, '\xff');
    paint(bits, one, 200, 230);
    paint(bits, symbol_row("AB-1", 500, 3, true), 230, 260);
    EXPECT_EQ(reader::scan(bits, one.size(), 600), std::nullopt);
}

}  // namespace
