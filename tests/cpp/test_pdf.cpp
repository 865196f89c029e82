// PDF writer, SEPA info line, JSON text, letters, images and Code 39.
// Files are checked with the usual command-line tools (qpdf, poppler-utils,
// zbar-tools, python3); a test that needs a missing tool is skipped.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "zelvo/helpers.hpp"
#include "zelvo/pdf.hpp"

namespace fs = std::filesystem;
using zelvo::json::Value;
using zelvo::pdf::Document;

namespace {

// Asks the shell's own `command -v`, so nothing is started except a shell, and a tool counts as
// present when that lookup exits with 0. The name goes into the command unquoted, so pass a plain
// word such as "qpdf".
bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in.
// Inside a helper it would leave only the helper and the test would run on. Put it at the top of a
// test body.
#define REQUIRE_TOOL(t) \
    if (!have(t)) GTEST_SKIP() << t << " not installed"

// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
    // Only standard output is collected. Callers that want a tool's error text in the failure
    // message add 2>&1 to the command themselves.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the child to end and hands back a wait status, not the exit code;
    // WEXITSTATUS takes the code out of it. Reading to the end of the pipe first keeps a child
    // with much output from blocking on a full pipe.
    int rc = pclose(p);
    return {WEXITSTATUS(rc), out};
}

// The directory belongs to a function-local static, so it is made on the first call and removed
// when the process exits normally. The process id in its name keeps test binaries that run side by
// side out of each other's files.
fs::path temp_dir() {
    struct Dir {
        fs::path path;
        Dir() : path(fs::temp_directory_path() / ("zelvo_pdf_test_" + std::to_string(getpid()))) {
            fs::create_directories(path);
        }
        ~Dir() {
            // The overload with an error code reports trouble without throwing, which matters
            // because this runs in a destructor at program exit.
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static Dir dir;
    return dir.path;
}

// The stream is a temporary that ends with its statement, so the data is flushed and closed before
// the path is returned and a tool can open the file at once. Writing to a name used before
// replaces the earlier content.
std::string write_temp(const std::string& name, const std::string& data) {
    fs::path p = temp_dir() / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
}

// Binary mode keeps the bytes as they are, which the searches in PDF files and the pixel
// comparisons depend on. A file that cannot be opened gives an empty string, so the caller's
// comparison fails instead of this helper.
std::string read_bin(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Single quotes stop the shell from reading blanks, dollars or backslashes in the text. A single
// quote inside the text would end the quoting early, so pass only names without one.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Two documents built in the same way are byte-for-byte equal only if their creation dates agree,
// so tests that compare whole files pin the date here before output.
Document& fixed(Document& d) {
    d.set_creation_date({2026, 1, 2, 3, 4, 5, 0});
    return d;
}

// Without qpdf this returns quietly, so the other checks of the calling test still run, unlike
// with REQUIRE_TOOL, which gives up the whole test. qpdf also exits with a non-zero code for mere
// warnings, so those fail here too.
void expect_qpdf_ok(const std::string& path) {
    if (!have("qpdf")) return;
    auto [rc, out] = run("qpdf --check " + quote(path) + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
}

// The "-" sends the text to standard output and -layout keeps the placement on the page. The exit
// code is dropped: if the tool fails, its error text is returned instead and shows up in the
// caller's failed search.
std::string pdftotext(const std::string& path) {
    return run("pdftotext -enc UTF-8 -layout " + quote(path) + " - 2>&1").second;
}

std::map<std::string, std::string> pdfinfo(const std::string& path) {
    std::map<std::string, std::string> info;
    std::istringstream in(run("pdfinfo -enc UTF-8 " + quote(path) + " 2>&1").second);
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first colon leaves later ones in the value, so a time such as 03:04:05
        // stays whole. Lines without a colon are passed over.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // pdfinfo pads its values into a column, so "Pages:          1" has to lose its leading
        // blanks before it compares equal to "1". If the value is nothing but blanks, the search
        // gives npos and erase empties the string.
        value.erase(0, value.find_first_not_of(' '));
        info[line.substr(0, colon)] = value;
    }
    return info;
}

// The host's answer for each Python expression: one line of `code(expr)` each.
std::vector<std::string> python_lines(const std::string& code, const std::vector<std::string>& exprs) {
    // Wrapping the expressions in lambdas delays their evaluation until f() is called inside the
    // try block. An expression that raises then yields its error text as its own line and does not
    // end the script, which is how the tests for error messages get their expected texts.
    std::string script = "import json\nfor f in [";
    for (const auto& e : exprs) script += "lambda: " + e + ",\n";
    // The code passed in must call f() and give a string. The unicode_escape encoding turns line
    // ends inside a result into \n, so one expression gives exactly one output line and the lines
    // can be matched to the expressions by index.
    script += "]:\n    try:\n        r = " + code + "\n    except Exception as e:\n        r = str(e)\n"
              "    print(r.encode('unicode_escape').decode('ascii'))\n";
    std::string path = write_temp("script.py", script);
    auto [rc, out] = run("python3 " + quote(path));
    // This does not stop the test, and the list may then be too short. Callers therefore assert
    // its size before they index into it.
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Escapes like Python's unicode_escape for comparing texts line by line.
std::string unicode_escape(const std::string& utf8) {
    // Works byte by byte, while Python escapes by character: a two-byte UTF-8 letter would give
    // two \x groups here and one there. Python also has short forms such as \n for control
    // characters, so the texts compared should be printable ASCII.
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c == '\\') out += "\\\\";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;  // only used for ASCII-only texts in these tests
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// PNG files for the image tests.
std::string be32(std::uint32_t v) {
    // Most significant byte first, as PNG stores its numbers: for i = 0 the shift is 24, for i = 3
    // it is 0. A width of 40 becomes the bytes 00 00 00 28.
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// The length field counts the body alone, but the checksum runs over type and body together, hence
// the joined string. An empty body, as in IEND, still gives 12 bytes: length, type and checksum of
// four bytes each.
std::string chunk(const std::string& type, const std::string& body) {
    std::string td = type + body;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
    return be32(static_cast<std::uint32_t>(body.size())) + td + be32(static_cast<std::uint32_t>(crc));
}

// rows: packed pixel bytes per row (without filter byte); filter 0 ("None")
// on even rows and 2 ("Up") on odd rows to exercise the predictor.
std::string make_png(int w, int h, int bpc, int ct, const std::vector<std::string>& rows,
                     const std::string& plte = "", const std::string& trns = "", int interlace = 0) {
    // Rows go in as given and are not checked against width, height, depth or colour type. The
    // tests for bad images rely on this to build files whose header and data disagree.
    std::string raw;
    for (std::size_t y = 0; y < rows.size(); ++y) {
        if (y % 2 == 1) {
            // The "Up" filter stores the difference to the row above, modulo 256: 3 below 5 is
            // stored as 254. Row 0 is even, so a row above exists whenever this branch runs, but
            // that row must be at least as long as the current one.
            raw += '\x02';
            for (std::size_t i = 0; i < rows[y].size(); ++i)
                raw += static_cast<char>(static_cast<unsigned char>(rows[y][i]) -
                                         static_cast<unsigned char>(rows[y - 1][i]));
        } else {
            raw += '\0';
            raw += rows[y];
        }
    }
    // compressBound gives the largest size the compressed data can take. compress then sets len to
    // the size really used, and the string is cut to it below; otherwise unused bytes would end up
    // in the image data.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string z(len, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(len);
    std::string ihdr = be32(static_cast<std::uint32_t>(w)) + be32(static_cast<std::uint32_t>(h));
    ihdr += static_cast<char>(bpc);
    ihdr += static_cast<char>(ct);
    // The length is given because a string built from the bare literal would stop at its first
    // zero byte. These two bytes are the compression and filter methods, for which PNG defines
    // only 0; with the interlace byte the header reaches its 13 bytes.
    ihdr += std::string("\0\0", 2);
    ihdr += static_cast<char>(interlace);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
    if (!plte.empty()) png += chunk("PLTE", plte);
    if (!trns.empty()) png += chunk("tRNS", trns);
    // the data split over two IDAT chunks
    png += chunk("IDAT", z.substr(0, z.size() / 2)) + chunk("IDAT", z.substr(z.size() / 2));
    return png + chunk("IEND", "");
}

// One byte per pixel, changing along both axes so that swapped, shifted or wrongly filtered rows
// show up in a comparison. The pixel at x = 2, y = 1 is 14 + 13 = 27; larger sums wrap at 256.
std::vector<std::string> gray8_rows(int w, int h) {
    std::vector<std::string> rows;
    for (int y = 0; y < h; ++y) {
        std::string r;
        for (int x = 0; x < w; ++x) r += static_cast<char>((x * 7 + y * 13) & 0xFF);
        rows.push_back(r);
    }
    return rows;
}

// Three bytes per pixel, with red following x, green following y and blue their sum. A mix-up of
// channels or of axes therefore changes the data.
std::vector<std::string> rgb_rows(int w, int h) {
    std::vector<std::string> rows;
    for (int y = 0; y < h; ++y) {
        std::string r;
        for (int x = 0; x < w; ++x) {
            r += static_cast<char>(x * 9);
            r += static_cast<char>(y * 11);
            r += static_cast<char>((x + y) * 5);
        }
        rows.push_back(r);
    }
    return rows;
}

std::vector<std::string> bits1_rows(int w, int h) {  // checkerboard of 4x4 cells
    std::vector<std::string> rows;
    for (int y = 0; y < h; ++y) {
        // Eight pixels share a byte and a row is rounded up to whole bytes: 40 pixels take 5
        // bytes, 9 pixels take 2. The leftmost pixel is the highest bit, so row 0 with its set
        // pixels at x = 4 to 7 starts with 0x0F, and row 4 starts with 0xF0.
        std::string r((static_cast<std::size_t>(w) + 7) / 8, '\0');
        for (int x = 0; x < w; ++x)
            if (((x / 4) + (y / 4)) % 2) r[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        rows.push_back(r);
    }
    return rows;
}

std::vector<std::string> pal4_rows(int w, int h) {
    std::vector<std::string> rows;
    for (int y = 0; y < h; ++y) {
        // Two pixels share a byte, the left one in the high half. Row 0 has the indexes 0, 1, 2,
        // 0, 1, 2 and so begins 01 20 12. With an odd width such as 15 the low half of the last
        // byte stays zero.
        std::string r((static_cast<std::size_t>(w) + 1) / 2, '\0');
        for (int x = 0; x < w; ++x) {
            int idx = (x + y) % 3;
            r[static_cast<std::size_t>(x / 2)] |= static_cast<char>(x % 2 ? idx : idx << 4);
        }
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

// ===========================================================================
// JSON text
struct JsonCase {
    Value value;
    // Python source for the same value. It is evaluated by the interpreter, so the expected text
    // comes from Python's own json module and is not written down here.
    std::string python;
};

TEST(PdfJson, DumpsMatchesHostJsonModule) {
    REQUIRE_TOOL("python3");
    // The key "z" is added before "a" on purpose: Python keeps the order of insertion, so a writer
    // that sorted its keys would fail here.
    Value nested = Value::object();
    nested["name"] = "M\xC3\xBCller";
    nested["list"] = Value::array({1, 2.5, nullptr, true, false});
    nested["nested"] = Value::object({{"a", Value::object()}, {"b", Value::array()}});
    nested["z"] = 1;
    nested["a"] = 2;
    // The floats lie on both sides of the points where Python changes to exponent form: 1e15 is
    // written out as 1000000000000000.0 but 1e16 as 1e+16, and 0.0001 stays while 1e-5 becomes
    // 1e-05. The long integer is built from text because it does not fit into 64 bits.
    std::vector<JsonCase> cases = {
        {nullptr, "None"},
        {Value::object(), "{}"},
        {Value::array(), "[]"},
        {true, "True"},
        {false, "False"},
        {0, "0"},
        {-12, "-12"},
        {Value::integer("123456789012345678901234567890"), "123456789012345678901234567890"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e16, "1e16"},
        {1e15, "1e15"},
        {123456789012345680.0, "123456789012345680.0"},
        {1e-5, "1e-5"},
        {0.0001, "0.0001"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {-2.5e-7, "-2.5e-7"},
        {123456789.125, "123456789.125"},
        {1.0 / 3, "1/3"},
        {std::nan(""), "float('nan')"},
        {HUGE_VAL, "float('inf')"},
        {-HUGE_VAL, "float('-inf')"},
        {"M\xC3\xBCller", "'M\\u00fcller'"},
        {"\xE2\x82\xAC 100", "'\\u20ac 100'"},
        {"\xF0\x9F\x98\x80", "'\\U0001f600'"},
        {std::string("\x7f\x00\x1f~", 4), "'\\x7f\\x00\\x1f~'"},
        {"q\"b\\s/", "'q\"b\\\\s/'"},
        {"\b\f\n\r\t", "'\\b\\f\\n\\r\\t'"},
        {"\xE2\x80\xA8\xC2\x85", "'\\u2028\\x85'"},
        {nested, "{'name': 'M\\u00fcller', 'list': [1, 2.5, None, True, False], "
                 "'nested': {'a': {}, 'b': []}, 'z': 1, 'a': 2}"},
    };
    std::vector<std::string> exprs;
    for (const auto& c : cases) exprs.push_back(c.python);
    auto expected = python_lines("json.dumps(f())", exprs);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(unicode_escape(zelvo::json::dumps(cases[i].value)), expected[i]) << cases[i].python;
}

TEST(PdfJson, FloatReprMatchesHost) {
    REQUIRE_TOOL("python3");
    std::vector<double> values = {0.0, 1.0, -1.5, 0.1, 0.2 + 0.1, 1e22, 1e16, 9999999999999998.0, 1e-4, 1e-5,
                                  2.0 / 3, 6.02214076e23, 4.9e-324, 1.7976931348623157e308, 100.0, 12.5};
    std::vector<std::string> exprs;
    for (double v : values) {
        // The %a form writes the double in hexadecimal, so Python receives exactly the same bits
        // and no decimal rounding on the way can hide or cause a difference.
        char buf[64];
        std::snprintf(buf, sizeof buf, "float.fromhex('%a')", v);
        exprs.push_back(buf);
    }
    auto expected = python_lines("repr(f())", exprs);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(zelvo::json::float_repr(values[i]), expected[i]);
    // These are repr's spellings. JSON text uses Infinity and NaN instead, which the dumps test
    // covers, so the two functions must not be merged into one.
    EXPECT_EQ(zelvo::json::float_repr(HUGE_VAL), "inf");
    EXPECT_EQ(zelvo::json::float_repr(std::nan("")), "nan");
}

TEST(PdfJson, LoadsErrorsMatchHost) {
    REQUIRE_TOOL("python3");
    // The same input twice: as the bytes given to the C++ reader and as a Python literal for the
    // same text. Both must be changed together, or the two sides judge different inputs.
    struct Bad {
        std::string text, python;
    };
    std::vector<Bad> bad = {
        {"", "''"},
        {"[1,]", "'[1,]'"},
        {"{\"a\" 1}", "'{\"a\" 1}'"},
        {"{\"a\":1,}", "'{\"a\":1,}'"},
        {"\"abc", "'\"abc'"},
        {"\"a\\x\"", "'\"a\\\\x\"'"},
        {"[1 2]", "'[1 2]'"},
        {"01", "'01'"},
        {"nul", "'nul'"},
        {"{1:2}", "'{1:2}'"},
        {"\"\\u12\"", "'\"\\\\u12\"'"},
        {"  \n  x", "'  \\n  x'"},
        {"\"t\tb\"", "'\"t\\tb\"'"},
        {"[", "'['"},
        {"-", "'-'"},
        {"\"\xC3\xBC\" x", "'\"\\u00fc\" x'"},
        {"{\"a\": [1, {\"b\": }]}", "'{\"a\": [1, {\"b\": }]}'"},
    };
    std::vector<std::string> exprs;
    // json.loads raises inside the lambda, so the script's except branch prints str(e) and the
    // expected line is Python's full message with line, column and character offset.
    for (const auto& b : bad) exprs.push_back("json.loads(" + b.python + ")");
    auto expected = python_lines("repr(f())", exprs);
    ASSERT_EQ(expected.size(), bad.size());
    for (std::size_t i = 0; i < bad.size(); ++i) {
        try {
            zelvo::json::loads(bad[i].text);
            ADD_FAILURE() << "accepted " << bad[i].python;
        } catch (const zelvo::ValueError& e) {
            // Offsets count characters, not bytes. In the case of the quoted umlaut followed by x,
            // the stray x stands at character 4 but at byte 5, so a reader that counted bytes
            // would report the wrong place.
            EXPECT_EQ(unicode_escape(e.message()), expected[i]) << bad[i].python;
        }
    }
}

TEST(PdfJson, LoadsReadsWhatDumpsWrites) {
    Value v = Value::object();
    v["name"] = "M\xC3\xBCller \xF0\x9F\x98\x80 \"x\"\n";
    v["n"] = Value::array({0, -1, 1.25, 1e300, nullptr, true, Value::integer("-99999999999999999999")});
    v["empty"] = Value::object();
    // Equality after a round trip covers the escapes for the umlaut, the emoji and the line end,
    // as well as an integer too large for 64 bits.
    EXPECT_EQ(zelvo::json::loads(zelvo::json::dumps(v)), v);
    Value parsed = zelvo::json::loads(" {\"b\": 1, \"a\": [NaN, Infinity, -Infinity, 1E2, 2e-1]} ");
    ASSERT_EQ(parsed.members().size(), 2u);
    // The members come back in the order of the text, "b" before "a", and not sorted.
    EXPECT_EQ(parsed.members()[0].first, "b");
    const auto& items = parsed.find("a")->items();
    EXPECT_TRUE(std::isnan(items[0].as_double()));
    EXPECT_EQ(items[2].as_double(), -HUGE_VAL);
    EXPECT_EQ(items[3].as_double(), 100.0);
    // An exponent makes a number a float even if its value is whole, so 1E2 is 100.0 and not the
    // integer 100.
    EXPECT_EQ(items[3].kind(), Value::Kind::Float);
    // A number too large for a double is read as infinity and not refused.
    EXPECT_EQ(zelvo::json::loads("1e400").as_double(), HUGE_VAL);
    // With 2000 levels of nesting the reader has to give up with an error of its own before the
    // call stack runs out. The error carries the name and text of Python's RecursionError, and the
    // ending of the message tells arrays from objects.
    for (auto [text, message] : {
             std::pair<std::string, std::string>{std::string(2000, '['), "while decoding a JSON array from a unicode string"},
             {[] { std::string t; for (int i = 0; i < 2000; ++i) t += "{\"k\": "; return t; }(),
              "while decoding a JSON object from a unicode string"}}) {
        try {
            zelvo::json::loads(text);
            ADD_FAILURE() << "no error";
        } catch (const zelvo::Error& e) {
            EXPECT_EQ(e.kind(), zelvo::ErrorKind::Custom);
            EXPECT_EQ(e.custom(), "builtins.RecursionError");
            EXPECT_EQ(std::string(e.what()), "maximum recursion depth exceeded " + message);
        }
    }
    // Integers given as text must follow JSON's grammar, so a leading zero is refused. On the next
    // line the lone byte 0xFF, which cannot occur in UTF-8, is refused when it is written.
    EXPECT_THROW(Value::integer("01"), zelvo::ValueError);
    EXPECT_THROW(zelvo::json::dumps(Value("\xFF")), zelvo::ValueError);
}

// ===========================================================================
// SEPA info line
TEST(SepaInfo, PayloadVectors) {
    Value mueller = Value::object();
    mueller["name"] = "M\xC3\xBCller";
    EXPECT_EQ(zelvo::json::dumps(mueller), "{\"name\": \"M\\u00fcller\"}");
    EXPECT_EQ(zelvo::json::dumps(mueller).size(), 23u);
    struct Case {
        Value record;
        std::string line;
    } cases[] = {
        {nullptr, "%%SEPA bnVsbA=="},
        {Value::object(), "%%SEPA e30="},
        {mueller, "%%SEPA eyJuYW1lIjogIk1cdTAwZmNsbGVyIn0="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvo::sepa_info::line(c.record), c.line);
        // The prefix "%%SEPA " is seven characters long; what follows is the payload and must
        // decode to the record it came from.
        EXPECT_EQ(zelvo::sepa_info::decode_payload(c.line.substr(7)), c.record);
    }
}

TEST(SepaInfo, DecodeIsLenientButChecksPadding) {
    // Characters outside the base64 alphabet are passed over, here blanks, a tab and line ends and
    // in the next check an asterisk. What is left in both cases is "e30=", the text {}.
    EXPECT_EQ(zelvo::sepa_info::decode_payload(" \te3\n0=\r\n "), Value::object());
    EXPECT_EQ(zelvo::sepa_info::decode_payload("e3*0="), Value::object());
    EXPECT_EQ(zelvo::sepa_info::decode_payload("e30=e"), Value::object());  // data ends at the padding
    EXPECT_THROW(zelvo::sepa_info::decode_payload(""), zelvo::ValueError);
}

TEST(SepaInfo, DecodeErrors) {
    // Returns the message so that it can be compared. Input that is accepted gives "no error" and
    // thus fails the comparison instead of passing unnoticed.
    auto msg = [](std::string_view payload) {
        try {
            zelvo::sepa_info::decode_payload(payload);
        } catch (const zelvo::ValueError& e) {
            return e.message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(msg("e30"), "Incorrect padding");
    // One base64 character holds only six bits, so a count such as 5, one more than a multiple of
    // four, can never end on a whole byte. That gets a message of its own, apart from plain
    // missing padding.
    EXPECT_EQ(msg("abcde"), "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4");
    // "w7w=" decodes to the bytes C3 BC, an umlaut in UTF-8. The payload has to be pure ASCII,
    // since dumps escapes everything else, so the first byte is already refused.
    EXPECT_EQ(msg("w7w="), "'ascii' codec can't decode byte 0xc3 in position 0: ordinal not in range(128)");
    // Without padding "e30x" decodes to three bytes, "{}1". The object ends after two of them, so
    // the 1 at offset 2 is reported as extra data.
    EXPECT_EQ(msg("e30x"), "Extra data: line 1 column 3 (char 2)");
}

// ===========================================================================
// Documents, metadata and the info line in the file
namespace {

std::string simple_doc(const Value* record, bool compress = true) {
    Document d;
    // The fixed date is what lets files made with and without a record be compared as a whole. A
    // null pointer means that no record is set at all, which differs from a record holding the
    // value null.
    fixed(d);
    d.set_compression(compress);
    d.add_page();
    d.set_font("Helvetica", "", 12);
    d.cell(0, 10, "Hello", 0, 1);
    if (record != nullptr) d.set_sepa_info(*record);
    return d.output();
}

// The lines of the file's tail: the last `n` lines before the end.
std::vector<std::string> tail_lines(const std::string& pdf, std::size_t n) {
    std::vector<std::string> lines;
    std::istringstream in(pdf);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    // The size check comes first because end() - n would point before the beginning for a file
    // with fewer than n lines; such a file is returned whole.
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(PdfDocument, InfoLineStandsDirectlyBeforeStartxref) {
    Value record = Value::object();
    record["mandate_id"] = "ZELVO-1";
    record["name"] = "M\xC3\xBCller";
    std::string with = simple_doc(&record);
    std::string without = simple_doc(nullptr);
    auto tail = tail_lines(with, 5);
    // The five lines are the end of the trailer dictionary, the info line, the word startxref, its
    // offset and the end mark. The offset in tail[3] is not compared here, but the comparison of
    // the stripped file below covers it.
    ASSERT_EQ(tail.size(), 5u);
    EXPECT_EQ(tail[0], ">>");
    EXPECT_EQ(tail[1], zelvo::sepa_info::line(record));
    EXPECT_EQ(tail[2], "startxref");
    EXPECT_EQ(tail[4], "%%EOF");
    EXPECT_EQ(count(with, "%%SEPA "), 1u);
    EXPECT_EQ(count(without, "%%SEPA "), 0u);
    // Without the line (and its line end) the file is the one made without a record.
    std::string line = tail[1] + "\n";
    std::string stripped = with;
    // Taking the last occurrence removes the line at the end of the file. The result can equal the
    // file without a record only because the line stands behind the cross-reference table, where
    // it moves none of the recorded offsets.
    stripped.erase(stripped.rfind(line), line.size());
    EXPECT_EQ(stripped, without);
    std::string path = write_temp("info.pdf", with);
    expect_qpdf_ok(path);
    expect_qpdf_ok(write_temp("noinfo.pdf", without));
}

TEST(PdfDocument, TextsCannotStartALineOfTheirOwn) {
    // Line ends inside metadata and cell texts are escaped, so no text can
    // put a line of its own into the file, such as a forged SEPA info line.
    for (bool compress : {true, false}) {
        Document d;
        fixed(d);
        d.set_compression(compress);
        d.set_title("T\n%%SEPA e30=\nx");
        d.set_subject("\xC4\x8A\n%%SEPA e30=");  // UTF-16BE: U+010A holds the byte 0x0A
        d.add_page();
        d.set_font("Helvetica", "", 12);
        // The cell text tries to bring in both an info line and a second startxref. In the
        // uncompressed round the page content stands in the file as plain bytes, so there the
        // counts below test the escaping of cell texts too.
        d.cell(0, 5, "c\n%%SEPA e30=\r\nstartxref", 0, 1);
        std::string pdf = d.output();
        EXPECT_EQ(count(pdf, "\n%%SEPA "), 0u) << compress;
        EXPECT_EQ(count(pdf, "\nstartxref\n"), 1u) << compress;
        std::string path = write_temp("escaped.pdf", pdf);
        expect_qpdf_ok(path);
        // The raw output is searched, not the map from pdfinfo(), because this title spans three
        // lines and the map is built line by line. The match shows that the escaped line ends come
        // back as real ones.
        if (have("pdfinfo")) {
            auto [rc, out] = run("pdfinfo " + quote(path));
            EXPECT_NE(out.find("Title:           T\n%%SEPA e30=\nx\n"), std::string::npos) << out;
        }
    }
}

TEST(PdfDocument, NumbersBeyondTheWritersRangeAreRefused) {
    // A coordinate that cannot be written in full raises ValueError; nothing
    // half-written reaches the page.
    const double huge = 1e70, nan = std::nan("");
    // Covers too large, too small and not-a-number values in different arguments and drawing
    // calls. Each call gets a document of its own below, so one refusal cannot influence the next.
    const std::function<void(Document&)> calls[] = {
        [&](Document& d) { d.rect(0, 0, huge, 1, "F"); },
        [&](Document& d) { d.rect(-huge, 0, 1, 1, "F"); },
        [&](Document& d) { d.rect(nan, 0, 1, 1, "F"); },
        [&](Document& d) { d.line(0, 0, 0, huge); },
        [&](Document& d) { d.code39("A", 10, 10, huge); },
        [&](Document& d) { d.set_line_width(huge); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        Document d;
        fixed(d);
        d.set_compression(false);
        d.add_page();
        EXPECT_THROW(calls[i](d), zelvo::ValueError) << i;
        std::string pdf = d.output();
        // A NUL byte in the file would show that text from a number buffer had been written out
        // with a wrong length. After the refused call the document must still produce a valid
        // file.
        EXPECT_EQ(pdf.find('\0'), std::string::npos) << i;
        expect_qpdf_ok(write_temp("range.pdf", pdf));
    }
}

TEST(PdfDocument, InfoLineTakesTheRecordAsItIsWhenWritten) {
    Document d;
    fixed(d);
    // The second record replaces the first one instead of being merged with it: the line expected
    // below holds "late" but no "a".
    d.set_sepa_info(Value::object({{"a", 1}}));
    d.set_sepa_info(Value::object());
    (*d.sepa_info())["late"] = true;  // changed after being set, before output
    std::string pdf = d.output();
    EXPECT_EQ(count(pdf, "%%SEPA "), 1u);
    EXPECT_NE(pdf.find("\n" + zelvo::sepa_info::line(Value::object({{"late", true}})) + "\nstartxref\n"),
              std::string::npos);
    // Once output() has built the file, its bytes are kept. A record set afterwards changes
    // nothing, and a second output() returns the same data.
    d.set_sepa_info(Value(nullptr));  // the file is already finished
    EXPECT_EQ(d.output(), pdf);

    Document n;
    // Setting null is not the same as setting nothing: it writes a line whose payload, bnVsbA==,
    // is the base64 form of "null".
    n.set_sepa_info(Value(nullptr));
    EXPECT_NE(n.output().find("\n%%SEPA bnVsbA==\nstartxref\n"), std::string::npos);
}

TEST(PdfDocument, RecordThatCannotBeWrittenFailsTheOutput) {
    Document d;
    fixed(d);
    int calls = 0;
    // The record may also come from a function that is called while the file is being written. It
    // throws on the first call and gives an empty object on the second, which imitates a record
    // that cannot be turned into JSON at first.
    d.set_sepa_info([&]() -> Value {
        if (++calls == 1) throw zelvo::TypeError("Object of type date is not JSON serializable");
        return Value::object();
    });
    // The failed attempt must not leave the document marked as finished or half written. The next
    // output() asks the function again, hence exactly two calls, and gives a file with one info
    // line that qpdf accepts.
    EXPECT_THROW(d.output(), zelvo::TypeError);
    std::string pdf = d.output();  // a second attempt writes the whole file
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(count(pdf, "%%SEPA e30=\nstartxref\n"), 1u);
    expect_qpdf_ok(write_temp("retry.pdf", pdf));
}

TEST(PdfDocument, MetadataShowsInPdfinfo) {
    REQUIRE_TOOL("pdfinfo");
    Document d;
    fixed(d);
    d.set_title("Lastschriftmandat M\xC3\xBCller (SEPA)");
    // The literal is split before the "d" because d is a hexadecimal digit and would otherwise be
    // read as part of the escape \xB3.
    d.set_subject("Mandat \xE2\x80\x93 \xC5\x81\xC3\xB3" "d\xC5\xBA");  // en dash, Polish letters: UTF-16
    d.set_author("Zelvo \\ Test");
    d.set_creator("zelvo tests");
    d.add_page();
    std::string path = temp_dir() / "meta.pdf";
    d.output(path);
    expect_qpdf_ok(path);
    auto info = pdfinfo(path);
    EXPECT_EQ(info["Title"], "Lastschriftmandat M\xC3\xBCller (SEPA)");
    EXPECT_EQ(info["Subject"], "Mandat \xE2\x80\x93 \xC5\x81\xC3\xB3" "d\xC5\xBA");
    EXPECT_EQ(info["Author"], "Zelvo \\ Test");
    EXPECT_EQ(info["Creator"], "zelvo tests");
    EXPECT_EQ(info["Producer"], "zelvo " + std::string(zelvo::version_text));
    EXPECT_EQ(info["Pages"], "1");
    // Only the first 23 characters are compared, up to and including "(A4", so whatever pdfinfo
    // prints after the format name does not matter.
    EXPECT_EQ(info["Page size"].substr(0, 23), "595.28 x 841.89 pts (A4");
    // Latin-1 titles stay a plain literal string on a line of their own.
    EXPECT_NE(read_bin(path).find("\n/Title (Lastschriftmandat M\xFCller \\(SEPA\\))\n"), std::string::npos);
}

TEST(PdfDocument, TextComesBackFromPdftotext) {
    REQUIRE_TOOL("pdftotext");
    Document d;
    d.add_page();
    struct Line {
        const char* family;
        const char* style;
        const char* text;
    } lines[] = {
        {"Helvetica", "", "Gr\xC3\xBC\xC3\x9F" "e aus der Stra\xC3\x9F" "e \xE2\x82\xAC 12,50"},
        {"Helvetica", "B", "Bold (parens) \\ backslash"},
        {"Helvetica", "I", "Italic \xE2\x80\x9Equoted\xE2\x80\x9C"},
        {"Helvetica", "BI", "Bold italic"},
        {"Courier", "", "Courier 0123456789"},
        {"courier", "B", "Courier bold"},
        {"Courier", "I", "Courier italic"},
        {"Arial", "IBU", "Courier? no, Arial underlined"},
    };
    // The list also covers a family name in lower case, the name Arial and the underline style.
    // Each line is searched for by its exact text, so a wrong character mapping in any one font
    // shows up with its own message.
    for (const auto& l : lines) {
        d.set_font(l.family, l.style, 11);
        d.cell(0, 6, l.text, 0, 1);
    }
    std::string path = temp_dir() / "text.pdf";
    d.output(path);
    expect_qpdf_ok(path);
    std::string text = pdftotext(path);
    for (const auto& l : lines) EXPECT_NE(text.find(l.text), std::string::npos) << l.text << "\n" << text;
}

TEST(PdfDocument, StringWidthsFollowTheFontMetrics) {
    Document d;
    d.set_font("Helvetica", "", 10);
    // Font metrics are given in thousandths of the font size, and 72 / 25.4 is the number of
    // points in a millimetre. At 10 pt one unit is about 0.00353 mm, so the 1556 units of "AVi" in
    // Helvetica come to about 5.49 mm.
    const double mm = 10 / (72 / 25.4) / 1000.0;  // one unit of width at 10 pt, in millimetres
    EXPECT_NEAR(d.get_string_width("AVi"), (667 + 667 + 222) * mm, 1e-9);
    // The euro sign and the umlaut are three and two bytes long in UTF-8 but count as one
    // character each. Adding up widths by byte would give too much.
    EXPECT_NEAR(d.get_string_width("\xE2\x82\xAC\xC3\xA4"), (556 + 556) * mm, 1e-9);
    d.set_font("Helvetica", "B", 10);
    EXPECT_NEAR(d.get_string_width("AVi"), (722 + 667 + 278) * mm, 1e-9);
    d.set_font("Courier", "BI", 10);
    EXPECT_NEAR(d.get_string_width("AVi!"), 4 * 600 * mm, 1e-9);
    // Families without built-in metrics and unknown style letters are refused when the font is
    // chosen, before any text is measured with them.
    EXPECT_THROW(d.set_font("Times", "", 10), zelvo::ValueError);
    EXPECT_THROW(d.set_font("Helvetica", "X", 10), zelvo::ValueError);
}

TEST(PdfDocument, RightAndCentreAlignmentUseTheWidths) {
    Document d;
    d.set_compression(false);
    d.add_page();  // margins 1 cm (28.35 pt), cell margin a tenth of that
    d.set_font("Courier", "", 10);
    d.cell(0, 5, "ABCD", 0, 1, "R");  // ends 1 mm before the right margin
    std::string pdf = d.output();
    const double k = 72 / 25.4;
    // Courier gives every character 600 units, so four of them at 10 pt are 24 pt wide. From the
    // page width of about 595.28 pt go the margin of 28.35, the cell margin of 2.835 and these 24,
    // which puts the start of the text near 540.1 pt.
    const double w = 4 * 600 * 10 / 1000.0 / k;  // text width in mm
    const double margin = 28.35 / k;
    double x = (d.width() - margin - margin / 10 - w) * k;
    char buf[32];
    std::snprintf(buf, sizeof buf, "BT %.2f ", x);
    EXPECT_NE(pdf.find(buf), std::string::npos) << buf;
}

TEST(PdfDocument, CharactersOutsideTheFontEncodingAreRefusedBeforeDrawing) {
    // Builds the same document twice, once with a refused cell in the middle. Equal bytes show
    // that the refused call left nothing behind: no top border, no line feed and no shift of the
    // cell that follows.
    auto make = [](bool bad) {
        Document d;
        fixed(d);
        d.set_compression(false);
        d.add_page();
        d.set_font("Helvetica", "", 12);
        d.cell(0, 5, "first", 0, 1);
        if (bad) {
            try {
                d.cell(0, 5, "Zelvo \xC5\x81\xC3\xB3\x64\xC5\xBA", "T", 1);
                ADD_FAILURE() << "no error";
            } catch (const zelvo::ValueError& e) {
                // The position counts characters from zero: "Zelvo " takes 0 to 5, so the Polish
                // letter stands at 6. The wording is that of Python's charmap codec.
                EXPECT_EQ(std::string(e.message()),
                          "'charmap' codec can't encode character '\\u0141' in position 6: character maps to <undefined>");
            }
        }
        d.cell(0, 5, "last", 0, 1);
        return d.output();
    };
    EXPECT_EQ(make(true), make(false));
    EXPECT_THROW(zelvo::pdf::encode_cp1252("\xC2\x81"), zelvo::ValueError);  // undefined in cp1252
    EXPECT_THROW(zelvo::pdf::encode_cp1252("\xF0\x9F\x98\x80"), zelvo::ValueError);
    // These three have places in cp1252 that differ from their Unicode numbers, except for the
    // last: the euro sign goes to 0x80, the S with caron to 0x8A, and U+00FF keeps its value.
    EXPECT_EQ(zelvo::pdf::encode_cp1252("\xE2\x82\xAC\xC5\xA0\xC3\xBF"), "\x80\x8A\xFF");
}

TEST(PdfDocument, OutputWithoutPagesHasOneEmptyPage) {
    REQUIRE_TOOL("pdfinfo");
    Document d;
    std::string path = temp_dir() / "empty.pdf";
    d.output(path);
    expect_qpdf_ok(path);
    EXPECT_EQ(pdfinfo(path)["Pages"], "1");
    // output() has closed the document, so no page can follow. Writing the finished file again is
    // still allowed, and the next check fails only because the target directory does not exist.
    EXPECT_THROW(d.add_page(), zelvo::RuntimeError);
    EXPECT_THROW(d.output("/nonexistent-dir/x.pdf"), zelvo::OSError);
}

TEST(PdfDocument, AutomaticPageBreak) {
    REQUIRE_TOOL("pdfinfo");
    Document d;
    d.set_auto_page_break(true, 10);
    d.add_page();
    d.set_font("Helvetica", "", 10);
    // The cells are 10 mm high and start at about 10 mm. The 27th ends at 280, and a 28th would
    // end at 290, beyond the break at 287. Sixty lines therefore spread as 27, 27 and 6 over three
    // pages.
    for (int i = 0; i < 60; ++i) d.cell(0, 10, "line " + std::to_string(i), 0, 1);
    std::string path = temp_dir() / "breaks.pdf";
    d.output(path);
    expect_qpdf_ok(path);
    // 27 lines fit between the top margin (10) and the break at 287
    EXPECT_EQ(pdfinfo(path)["Pages"], "3");
    std::string text = pdftotext(path);
    EXPECT_NE(text.find("line 59"), std::string::npos);
}

// ===========================================================================
// Text letters
namespace {

// The font operators and cells of an uncompressed page content, in order:
// "F<n> <size>" for a font change, "text" for a printed cell, "|" + text for a
// cell with a line along its top.
std::vector<std::string> letter_ops(const std::string& pdf) {
    std::vector<std::string> ops;
    std::istringstream in(pdf);
    std::string line;
    while (std::getline(in, line)) {
        // With a start position of 0, rfind matches only at the beginning of the line. For "BT /F1
        // 12.00 Tf ET" the name starts at index 4, and the size is what lies between the next
        // blank and " Tf", which gives "F1 12.00".
        if (line.rfind("BT /F", 0) == 0) {
            std::size_t sp = line.find(' ', 4);
            std::size_t tf = line.find(" Tf");
            ops.push_back(line.substr(4, sp - 4) + " " + line.substr(sp + 1, tf - sp - 1));
        } else if (line.find(") Tj ET") != std::string::npos) {
            std::size_t open = line.find('(');
            // The text runs from the first "(" to the last ") Tj", so escaped parentheses within
            // it do not cut it short. They stay escaped in the result.
            std::string text = line.substr(open + 1, line.rfind(") Tj") - open - 1);
            // A cell writes its border and its text on one line of the content, so a stroke on the
            // same line means that this cell has a rule above it.
            ops.push_back((line.find(" l S ") != std::string::npos ? "|" : "") + text);
        } else if (line.find(" l S") != std::string::npos) {
            ops.push_back("|");  // an empty cell with a border
        } else if (line.find(" w") == line.size() - 2 && line.size() > 2 && ops.size() > 0) {
            // A line ending in " w" sets the line width, which is taken as the sign of a further
            // page. Before the first recorded operator it is ignored, so the first page leaves no
            // mark. The length test is needed because for a one-character line size() - 2 wraps
            // round to npos and would equal a failed search.
            ops.push_back("page");
        }
    }
    return ops;
}

std::pair<std::vector<std::string>, std::vector<std::string>> letter(const std::string& text) {
    Document d;
    d.set_compression(false);
    // The returned lines are the trimmed ones, markers included, while the operators show what was
    // really printed. Comparing both tells a marker that was understood from one that was printed
    // as text.
    auto lines = d.append_text(text);
    return {lines, letter_ops(d.output())};
}

using Ops = std::vector<std::string>;

}  // namespace

TEST(PdfLetter, HeadingsAndBodyLines) {
    // The outer blanks and the empty lines at the end are trimmed away. The marker turns the line
    // above it into a bold heading and is itself not shown as text.
    auto [lines, ops] = letter("  Title\n=====\nBody\n\n");
    EXPECT_EQ(lines, (Ops{"Title", "=====", "Body"}));
    // F1 Helvetica 12, F2 Helvetica-Bold
    EXPECT_EQ(ops, (Ops{"F1 12.00", "F2 16.00", "Title", "F1 12.00", "Body"}));
    // the marker prints as an empty line: the body stands two line heights lower
    Document d;
    d.set_compression(false);
    d.append_text("Title\n=====\nBody");
    std::string pdf = d.output();
    auto baseline = [&](const std::string& text) {
        // Finds the cell that prints the text and goes back to the nearest "BT " before it; the
        // two numbers after it are the position in points. PDF counts y from the bottom of the
        // page, so a lower line has the smaller y.
        std::size_t end = pdf.find("(" + text + ") Tj");
        std::size_t bt = pdf.rfind("BT ", end);
        std::istringstream in(pdf.substr(bt + 3, end - bt - 3));
        double x, y;
        in >> x >> y;
        return y;
    };
    // Two lines of 5 mm are 28.35 pt, and the smaller body font changes the offset by 0.3 * (12 -
    // 16) = -1.2, so about 27.15 pt are expected. Both positions are rounded to two decimals and
    // may be 0.005 off each, hence the tolerance of 0.011.
    const double k = 72 / 25.4;
    // cell baselines sit at y + h/2 + 0.3 * font size; the title is at 16 pt, the body at 12 pt
    EXPECT_NEAR(baseline("Title") - baseline("Body"), 2 * 5 * k + 0.3 * (12 - 16), 0.011);
}

TEST(PdfLetter, EmptyTextGivesOneEmptyPage) {
    for (const char* text : {"", " \n\t \r\n"}) {
        Document d;
        d.set_compression(false);
        EXPECT_TRUE(d.append_text(text).empty());
        EXPECT_EQ(d.page_no(), 1);
        EXPECT_EQ(letter_ops(d.output()), (Ops{"F1 12.00"}));
    }
}

TEST(PdfLetter, HeadingOnALaterLineStartsANewPage) {
    Document d;
    // The heading on the second line moves to a page of its own, while in the next document a
    // heading on the very first line stays on page 1 and leaves no empty page before it.
    d.append_text("Intro\nHeading\n===\nText");
    EXPECT_EQ(d.page_no(), 2);
    Document e;
    e.append_text("Heading\n===\nText");
    EXPECT_EQ(e.page_no(), 1);
    Document f;
    f.append_text("a\nb");
    f.append_text("c");  // each call starts on a new page
    EXPECT_EQ(f.page_no(), 2);
}

TEST(PdfLetter, SignatureRule) {
    auto [lines, ops] = letter("Berlin, 1.2.2026\n____\nUnterschrift\nEnde");
    // Four lines are returned because the marker is among them, though it shows up in the
    // operators only as the rule above the caption.
    EXPECT_EQ(lines.size(), 4u);
    // F2 Courier-Oblique at 12 for the place line, the caption at 9 with a top
    // line, then back to Helvetica 12 without a border.
    EXPECT_EQ(ops, (Ops{"F1 12.00", "F2 12.00", "Berlin, 1.2.2026", "F1 9.00", "|Unterschrift", "F1 12.00", "Ende"}));
}

TEST(PdfLetter, MarkersThatAreNotMarkers) {
    // a marker with a blank is an ordinary line, and so is the line before it
    auto [l1, ops1] = letter("Title\n=== ===\nBody");
    EXPECT_EQ(ops1, (Ops{"F1 12.00", "Title", "=== ===", "Body"}));
    // a marker line that does not follow a reset prints unchanged
    auto [l2, ops2] = letter("===\nText");
    EXPECT_EQ(ops2, (Ops{"F1 12.00", "===", "Text"}));
    // a text ending with a rule marker: the marker is not printed
    auto [l3, ops3] = letter("Place\n____");
    EXPECT_EQ(ops3, (Ops{"F1 12.00", "F2 12.00", "Place", "F1 9.00"}));
}

TEST(PdfLetter, HostLineBoundariesAndTrimming) {
    // Covers the line boundaries known to Python's splitlines, with CR LF counted as one. The
    // no-break space at the start and the ideographic space at the end are trimmed, but the empty
    // line between "i" and "j" is kept because it lies inside the text. Literals are split where
    // the next letter is a hexadecimal digit.
    auto [lines, ops] = letter("\xC2\xA0 a\r\nb\rc\x0B" "d\x0C" "e\x1C" "f\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n\nj\t\xE3\x80\x80");
    EXPECT_EQ(lines, (Ops{"a", "b", "c", "d", "e", "f", "g", "h", "i", "", "j"}));
}

TEST(PdfLetter, SizesRoundHalfToEven) {
    Document d;
    d.set_compression(false);
    d.append_text("T\n===\nx\n___\ncaption", "Courier", 10.5);  // 13.9965 -> 14, 7.877 -> 8
    auto ops = letter_ops(d.output());
    // Fonts are numbered in the order of their first use. The heading takes F2 here, so the place
    // line gets F3, while in the letter without a heading it was F2. The caption goes back to F1,
    // only smaller.
    EXPECT_EQ(ops, (Ops{"F1 10.50", "F2 14.00", "T", "F1 10.50", "F3 10.50", "x", "F1 8.00", "|caption"}));
}

TEST(PdfLetter, UnprintableTextLeavesTheDocumentUntouched) {
    Document d;
    // The heading could be printed, but the third line cannot. Page number 0 afterwards shows that
    // the whole text is checked before the first page is added, so a letter is never left half
    // written.
    EXPECT_THROW(d.append_text("Title\n=====\nZa\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84"),
                 zelvo::ValueError);
    EXPECT_EQ(d.page_no(), 0);
    EXPECT_THROW(d.append_text("x", "Times"), zelvo::ValueError);
    EXPECT_EQ(d.page_no(), 0);
}

TEST(PdfLetter, LetterReadsBackWithPdftotext) {
    REQUIRE_TOOL("pdftotext");
    Document d;
    std::string text =
        "Initialisierungsbrief\n====\nKunde: M\xC3\xBCller & S\xC3\xB6hne\nHashwert: 4F 2A 9C\n\n"
        "Ort, Datum\n______\nUnterschrift";
    d.append_text(text);
    std::string path = temp_dir() / "letter.pdf";
    d.output(path);
    expect_qpdf_ok(path);
    std::string got = run("pdftotext -enc UTF-8 " + quote(path) + " -").second;
    for (const char* part : {"Initialisierungsbrief", "Kunde: M\xC3\xBCller & S\xC3\xB6hne", "Hashwert: 4F 2A 9C",
                             "Ort, Datum", "Unterschrift"})
        EXPECT_NE(got.find(part), std::string::npos) << part << "\n" << got;
    // The underscores only ask for the signature rule. Finding them in the text would mean that
    // the marker had been printed.
    EXPECT_EQ(got.find("______"), std::string::npos);
}

// ===========================================================================
// Images
namespace {

// One row of `pdfimages -list`. The object number stays a string because the tests only compare it
// for equality, to see whether two placements share one image.
struct PdfImage {
    int width, height;
    std::string color;
    int bpc;
    std::string object;
};

std::vector<PdfImage> pdfimages_list(const std::string& path) {
    std::vector<PdfImage> list;
    std::istringstream in(run("pdfimages -list " + quote(path) + " 2>&1").second);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);  // header lines
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string page, num, type, color, comp, enc, interp, object, id;
        PdfImage img;
        // The order must follow the columns of the tool's table. Columns that are not needed still
        // have to be read, or the later ones would land in the wrong variables.
        f >> page >> num >> type >> img.width >> img.height >> img.color >> comp >> img.bpc >> enc >> interp >>
            object >> id;
        img.object = object;
        list.push_back(img);
    }
    return list;
}

// Extracts every image of a PDF as PNM files; returns their pixel data.
std::vector<std::string> extracted_pixels(const std::string& path) {
    fs::path dir = temp_dir() / "extract";
    // The directory is emptied first, otherwise files from an earlier call with more images would
    // be returned along with the new ones.
    fs::remove_all(dir);
    fs::create_directories(dir);
    run("pdfimages " + quote(path) + " " + quote((dir / "img").string()));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    // A directory is listed in no fixed order. pdfimages numbers its files with leading zeros, so
    // sorting by name restores the order of the images, on which the tests' indexes depend.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
        std::string data = read_bin(f.string());
        // skip the three header tokens (magic, size, maxval) of P5/P6, two of P4
        int tokens = data.substr(0, 2) == "P4" ? 3 : 4;
        std::size_t pos = 0;
        for (int t = 0; t < tokens; ++t) {
            while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
            while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
        }
        // Exactly one white-space byte separates the header from the pixels. Skipping more would
        // be wrong, since a pixel byte can itself have the value of a blank or a line end.
        out.push_back(data.substr(pos + 1));
    }
    return out;
}

std::string joined(const std::vector<std::string>& rows) {
    std::string s;
    for (const auto& r : rows) s += r;
    return s;
}

}  // namespace

// A path the system refuses is an ErrnoError naming it, which the binding
// raises as the host's subclass with the path shown as the host shows it.
TEST(PdfDocument, PathsTheSystemRefusesAreErrnoErrors) {
    // Beside a plain name there is one with a quote and one with the byte 0xFF, which is not valid
    // UTF-8. The error must carry the path back byte for byte, without quoting or converting it.
    const std::vector<std::string> paths = {(temp_dir() / "missing" / "x.png").string(),
                                            (temp_dir() / "it's missing" / "x.png").string(),
                                            (temp_dir() / "\xFF-missing" / "x.png").string()};
    for (const auto& path : paths) {
        Document d;
        d.add_page();
        try {
            d.image(path, 10, 10, 100);
            ADD_FAILURE() << path;
        } catch (const zelvo::ErrnoError& e) {
            EXPECT_EQ(e.error_number(), ENOENT) << path;
            EXPECT_EQ(e.filename(), path);
        }
        // Replaces the last three letters, so the same missing directory is tried for writing too.
        // The refused image does not stop the document from being used again.
        const std::string pdf = path.substr(0, path.size() - 3) + "pdf";
        try {
            d.output(pdf);
            ADD_FAILURE() << pdf;
        } catch (const zelvo::ErrnoError& e) {
            EXPECT_EQ(e.error_number(), ENOENT) << pdf;
            EXPECT_EQ(e.filename(), pdf);
        }
    }
}

TEST(PdfImage, PngKindsFromFileAndStream) {
    REQUIRE_TOOL("pdfimages");
    // Three palette entries of three bytes each: red, green and blue. The two transparency bytes
    // passed with the palette image below make index 0 opaque and index 1 fully transparent; index
    // 2 has no entry and counts as opaque.
    const std::string palette = std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 9);
    std::string gray1 = make_png(40, 20, 1, 0, bits1_rows(40, 20));
    std::string gray8 = make_png(33, 17, 8, 0, gray8_rows(33, 17));
    std::string rgb = make_png(21, 13, 8, 2, rgb_rows(21, 13));
    std::string pal = make_png(15, 9, 4, 3, pal4_rows(15, 9), palette, std::string("\xFF\x00", 2));
    std::string gray1_path = write_temp("scan.png", gray1);
    // The extension is in capitals to check that the image type is found whatever the case of the
    // file name.
    std::string rgb_path = write_temp("photo.PNG", rgb);

    Document d;
    d.add_page();
    auto i1 = d.image(gray1_path, 10, 10, 100);                                  // file, height kept in ratio
    auto i2 = d.image("gray.png", 10, 70, 0, 30, "", "", gray8);                 // stream
    auto i3 = d.image(rgb_path, std::nullopt, std::nullopt, 50);                 // flowing
    auto i4 = d.image("palette", 120, 10, 0, 0, "PNG", "https://example.org/", pal);  // type given
    auto again = d.image("gray.png", 150, 150, 20, 0, "", "", "");               // same name: reused
    EXPECT_EQ(i1.colorspace, "DeviceGray");
    EXPECT_EQ(i1.bits_per_component, 1);
    EXPECT_EQ(i3.colorspace, "DeviceRGB");
    EXPECT_EQ(i4.colorspace, "Indexed");
    EXPECT_EQ(again.index, i2.index);
    EXPECT_NEAR(d.get_y(), 10.0012 + 50.0 * 13 / 21, 0.01);  // the flowing image moved y

    std::string path = temp_dir() / "images.pdf";
    d.output(path);
    expect_qpdf_ok(path);
    auto list = pdfimages_list(path);
    // The list has a row for each placement, so four images and one repeat make five rows. Rows 1
    // and 4 must name the same object.
    ASSERT_EQ(list.size(), 5u);
    struct Want {
        int w, h;
        const char* color;
        int bpc;
    } want[] = {{40, 20, "gray", 1}, {33, 17, "gray", 8}, {21, 13, "rgb", 8}, {15, 9, "index", 4}, {33, 17, "gray", 8}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(list[i].width, want[i].w) << i;
        EXPECT_EQ(list[i].height, want[i].h) << i;
        EXPECT_EQ(list[i].color, want[i].color) << i;
        EXPECT_EQ(list[i].bpc, want[i].bpc) << i;
    }
    EXPECT_EQ(list[1].object, list[4].object);  // one image object, placed twice

    // The predictor parameters are right: the pixels come back unchanged.
    auto pixels = extracted_pixels(path);
    ASSERT_GE(pixels.size(), 3u);
    std::string pbm;  // PBM: 1 is black, the PNG's 1 is white
    // Inverting whole bytes works only because 40 pixels fill exactly five bytes. With a width
    // that is not a multiple of eight, the unused bits at the end of a row would be inverted as
    // well.
    for (char c : joined(bits1_rows(40, 20))) pbm += static_cast<char>(~c);
    EXPECT_EQ(pixels[0], pbm);
    std::string ppm;  // pdfimages writes grey images as PPM
    for (char c : joined(gray8_rows(33, 17))) ppm += std::string(3, c);
    EXPECT_EQ(pixels[1], ppm);
    EXPECT_EQ(pixels[2], joined(rgb_rows(21, 13)));
    ASSERT_GE(pixels.size(), 4u);
    std::string mapped;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 15; ++x) mapped += palette.substr(static_cast<std::size_t>((x + y) % 3) * 3, 3);
    EXPECT_EQ(pixels[3], mapped);
    EXPECT_NE(read_bin(path).find("/Mask [1 1]"), std::string::npos);  // index 1 is transparent
}

// Alpha channels become a soft mask; every PNG row filter is undone.
TEST(PdfImage, AlphaChannelsBecomeSoftMasks) {
    REQUIRE_TOOL("pdfimages");
    const int w = 23, h = 11;
    std::vector<std::string> rgba, ga;
    std::string rgb_plane, gray_plane, alpha_plane;
    for (int y = 0; y < h; ++y) {
        std::string r, g;
        for (int x = 0; x < w; ++x) {
            char cr = static_cast<char>(x * 11 + y), cg = static_cast<char>(y * 23), cb = static_cast<char>(x ^ y);
            // The product makes row 0 and column 0 fully transparent and varies elsewhere, so a
            // mask that was swapped, shifted or inverted would not match.
            char a = static_cast<char>((x * y * 7) & 0xFF);
            r += std::string{cr, cg, cb, a};
            g += std::string{cr, a};
            rgb_plane += std::string{cr, cg, cb};
            // Tripled because pdfimages writes grey data with three equal bytes per pixel; the
            // alpha plane below is tripled for the same reason.
            gray_plane += std::string(3, cr);
            alpha_plane += std::string(3, a);
        }
        rgba.push_back(r);
        ga.push_back(g);
    }
    // rows with all five filters: encode each row with filter y % 5
    auto encode = [&](const std::vector<std::string>& rows, int bpp, int ct) {
        std::string raw;
        // PNG treats the row above the first one as all zeros. With 11 rows and the filter y % 5,
        // each of the five filters is used at least twice.
        std::string prev(rows[0].size(), '\0');
        for (std::size_t y = 0; y < rows.size(); ++y) {
            int f = static_cast<int>(y % 5);
            raw += static_cast<char>(f);
            const std::string& cur = rows[y];
            for (std::size_t i = 0; i < cur.size(); ++i) {
                // a is the same channel of the pixel to the left, b the byte above, c the one
                // above on the left. Distances are counted in whole pixels of bpp bytes, and
                // neighbours outside the image count as 0.
                int a = i >= static_cast<std::size_t>(bpp) ? static_cast<unsigned char>(cur[i - bpp]) : 0;
                int b = static_cast<unsigned char>(prev[i]);
                int c = i >= static_cast<std::size_t>(bpp) ? static_cast<unsigned char>(prev[i - bpp]) : 0;
                int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                // Indexed by filter number: None, Sub, Up, Average, Paeth. Paeth takes the
                // neighbour closest to a + b - c, and ties go to a, then b. For a = 10, b = 20, c
                // = 15 the estimate is 15 and c wins. The average is taken from the full sum,
                // before any wrap to a byte.
                int pred[] = {0, a, b, (a + b) / 2, (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c)};
                raw += static_cast<char>(static_cast<unsigned char>(cur[i]) - pred[f]);
            }
            prev = cur;
        }
        uLongf len = compressBound(static_cast<uLong>(raw.size()));
        std::string z(len, '\0');
        compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size()));
        z.resize(len);
        // Eight bits per channel; colour type 6 is RGB with alpha and 4 is grey with alpha. The
        // braces build the string from single characters, so the zeros are kept.
        std::string ihdr = be32(w) + be32(h) + std::string{8, static_cast<char>(ct), 0, 0, 0};
        return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
    };
    Document d;
    d.add_page();
    auto info = d.image("rgba.png", 10, 10, 0, 0, "", "", encode(rgba, 4, 6));
    EXPECT_EQ(info.colorspace, "DeviceRGB");
    d.image("ga.png", 10, 80, 0, 0, "", "", encode(ga, 2, 4));
    std::string path = temp_dir() / "alpha.pdf";
    d.output(path);
    expect_qpdf_ok(path);
    auto list = pdfimages_list(path);
    // Each image is listed together with its mask, which makes four rows: colour, mask, grey,
    // mask.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].color, "rgb");
    EXPECT_EQ(list[2].color, "gray");
    auto pixels = extracted_pixels(path);
    ASSERT_EQ(pixels.size(), 4u);
    EXPECT_EQ(pixels[0], rgb_plane);
    EXPECT_EQ(pixels[1], alpha_plane);
    EXPECT_EQ(pixels[2], gray_plane);
    EXPECT_EQ(pixels[3], alpha_plane);
}

TEST(PdfImage, BadImagesAreRefused) {
    std::string good = make_png(8, 8, 8, 0, gray8_rows(8, 8));
    std::string corrupt = good;
    // The signature and the IHDR chunk take 8 + 25 bytes, and the next 8 are the length and type
    // of the first IDAT chunk, so its data starts at offset 41. XOR with a non-zero value is
    // certain to change the byte.
    corrupt[60] = static_cast<char>(corrupt[60] ^ 0x55);  // inside the image data
    std::vector<std::string> short_rows = gray8_rows(8, 7);
    // Each file breaks one rule and the message must name the right one. Cutting at 40 bytes ends
    // the file inside the head of the first IDAT chunk; a height of 8 with seven rows leaves the
    // pixel data short; a good PNG named a.gif is refused for its name alone.
    struct Case {
        std::string name, data, message;
    } cases[] = {
        {"a.png", "GIF89a", "Not a PNG file: a.png"},
        {"a.png", good.substr(0, 40), "Incorrect PNG file: a.png"},
        {"a.png", make_png(8, 8, 8, 0, gray8_rows(8, 8), "", "", 1), "Interlacing not supported: a.png"},
        {"a.png", make_png(8, 8, 16, 0, gray8_rows(16, 8)), "16-bit depth not supported: a.png"},
        {"a.png", make_png(8, 8, 4, 6, gray8_rows(16, 8)), "Incorrect PNG file: a.png"},
        {"a.png", make_png(8, 8, 8, 6, gray8_rows(16, 8)), "Corrupt PNG image data: a.png"},  // rows too short
        {"a.png", make_png(8, 8, 8, 3, gray8_rows(8, 8)), "Missing palette in a.png"},
        {"a.png", make_png(8, 8, 8, 0, short_rows), "Corrupt PNG image data: a.png"},
        {"a.png", corrupt, "Corrupt PNG image data: a.png"},
        {"a.gif", good, "Unsupported image type: gif"},
        {"noext", good, "Image file has no extension and no type was specified: noext"},
    };
    for (const auto& c : cases) {
        // A new document for every case, because images are remembered by name within a document
        // and most of the cases share the name a.png.
        Document d;
        d.add_page();
        try {
            d.image(c.name, 0, 0, 0, 0, "", "", c.data);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const zelvo::ValueError& e) {
            EXPECT_EQ(std::string(e.message()), c.message);
        }
    }
    Document d;
    d.add_page();
    EXPECT_THROW(d.image((temp_dir() / "missing.png").string()), zelvo::OSError);
    // an empty stream means no stream: the file is read
    std::string path = write_temp("fromfile.png", good);
    EXPECT_EQ(d.image(path, 0, 0, 0, 0, "", "", "").width, 8);
}

// ===========================================================================
// Code 39
TEST(Code39, TableFollowsTheStandard) {
    std::set<std::string_view> patterns;
    // The table has the 43 data characters followed by the start and stop character "*", which
    // takes no part in the check sum.
    for (std::size_t i = 0; i < 44; ++i) {
        const auto& e = zelvo::code39::table[i];
        ASSERT_EQ(e.pattern.size(), 9u) << e.character;
        int wide_bars = 0, wide_spaces = 0;
        // The nine elements alternate, beginning with a bar: even positions are bars, odd ones are
        // spaces.
        for (std::size_t m = 0; m < 9; ++m) {
            ASSERT_TRUE(e.pattern[m] == 'n' || e.pattern[m] == 'w');
            if (e.pattern[m] == 'w') (m % 2 ? wide_spaces : wide_bars) += 1;
        }
        bool special = std::string_view("$/+%").find(e.character) != std::string_view::npos;
        // Three of the nine elements are wide, which gives the code its name. Ordinary characters
        // have two wide bars and one wide space, while $ / + % have three wide spaces and no wide
        // bar.
        EXPECT_EQ(wide_bars, special ? 0 : 2) << e.character;
        EXPECT_EQ(wide_spaces, special ? 3 : 1) << e.character;
        patterns.insert(e.pattern);
        EXPECT_EQ(zelvo::code39::character(e.pattern), e.character);
        if (i < 43) {
            EXPECT_EQ(e.character, zelvo::code39::chars[i]);
            // A character's place in the table is also its value in the check sum, so reordering
            // the entries would change the check characters.
            EXPECT_EQ(zelvo::code39::check_value(e.character), static_cast<int>(i));
        }
    }
    EXPECT_EQ(patterns.size(), 44u);
    EXPECT_EQ(zelvo::code39::pattern('0'), "nnnwwnwnn");
    EXPECT_EQ(zelvo::code39::pattern('A'), "wnnnnwnnw");
    EXPECT_EQ(zelvo::code39::pattern(' '), "nwwnnnwnn");
    EXPECT_EQ(zelvo::code39::pattern('*'), "nwnnwnwnn");
    EXPECT_EQ(zelvo::code39::pattern('a'), "");
    EXPECT_EQ(zelvo::code39::character("nnnnnnnnn"), '\0');
    EXPECT_EQ(zelvo::code39::check_value('*'), -1);
    // A, B and C have the values 10, 11 and 12. Their sum of 33 is below 43, so it is itself the
    // index of the check character, X.
    EXPECT_EQ(zelvo::code39::check_character("ABC"), 'X');
    EXPECT_EQ(zelvo::code39::check_character(""), '0');
    // The percent sign has the highest value, 42, and many of them make the sum pass 43 again and
    // again. 42 * 81 = 3402 leaves 5, the character 5.
    EXPECT_EQ(zelvo::code39::check_character("%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%"),
              zelvo::code39::chars[(42 * 81) % 43]);
}

namespace {

// The filled rectangles ("x w" in millimetres, rounded) of an uncompressed page.
std::vector<std::pair<double, double>> bars(const std::string& pdf) {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(pdf);
    std::string line;
    const double k = 72 / 25.4;
    while (std::getline(in, line)) {
        // Relies on each rectangle standing on a line of its own that ends with the fill operator.
        // The length test keeps size() - 5 from wrapping round on shorter lines.
        if (line.size() < 5 || line.substr(line.size() - 5) != " re f") continue;
        std::istringstream f(line);
        double x, y, w, h;
        f >> x >> y >> w >> h;
        // The page content is in points and the code39 arguments are in millimetres, so both
        // values are converted back for the comparison.
        out.emplace_back(x / k, w / k);
    }
    return out;
}

std::string code39_page(const std::string& text, bool iso, double w = 1.5) {
    Document d;
    d.set_compression(false);
    d.add_page();
    d.code39(text, 10, 20, w, 5.0, iso);
    return d.output();
}

}  // namespace

TEST(Code39, DrawsFiveBarsPerCharacter) {
    // With iso set, the check character and the start and stop characters are added by the call:
    // "ABC" becomes "*ABCX*". Without it the text is only changed to upper case, and the caller
    // has to bring any stars along.
    struct Case {
        std::string text;
        bool iso;
        std::string drawn;
    } cases[] = {
        {"ABC", true, "*ABCX*"},
        {"", true, "*0*"},
        {"abc", false, "ABC"},
        {"A*B", false, "A*B"},
        {"stra\xC3\x9F" "e", false, "STRASSE"},  // upper case as the host makes it
        {"12 $/+%", true, std::string("*12 $/+%") + zelvo::code39::check_character("12 $/+%") + "*"},
    };
    for (const auto& c : cases) {
        std::string pdf = code39_page(c.text, c.iso);
        auto b = bars(pdf);
        // Nine elements starting with a bar hold five bars. This has to be an assertion that stops
        // the test, because the loop below reads b[i] without a check.
        ASSERT_EQ(b.size(), c.drawn.size() * 5) << c.text;
        // replay the patterns: bar positions and widths
        double x = 10;
        std::size_t i = 0;
        for (char ch : c.drawn) {
            auto p = zelvo::code39::pattern(ch);
            for (std::size_t m = 0; m < 9; ++m) {
                // A narrow element is a third of a wide one. Three wide and six narrow ones add up
                // to 7.5 mm, and with the narrow gap after each character the next one starts 8 mm
                // further on: at 10, 18, 26 and so on.
                double width = p[m] == 'w' ? 1.5 : 0.5;
                if (m % 2 == 0) {
                    EXPECT_NEAR(b[i].first, x, 0.006) << c.text << " " << ch;
                    EXPECT_NEAR(b[i].second, width, 0.006) << c.text << " " << ch;
                    ++i;
                }
                x += width;
            }
            x += 0.5;
        }
        EXPECT_NE(pdf.find("\n0.000 g\n"), std::string::npos);  // the fill colour is black
    }
}

TEST(Code39, UnknownCharactersAreFoundBeforeTheFirstBar) {
    struct Case {
        std::string text;
        bool iso;
        // The two modes fail differently. Without iso an unknown character is a key error that
        // names the character; with iso the check sum fails first, with the text of a failed
        // Python search. A star inside the text is refused only with iso, where the call adds its
        // own.
        bool key_error;
        std::string message;
    } cases[] = {
        {"AB@C", false, true, "@"},
        {"ABC\xC3\xA9", false, true, "\xC3\x89"},  // after upper-casing
        {"A*B", true, false, "substring not found"},
        {"ab_", true, false, "substring not found"},
    };
    for (const auto& c : cases) {
        Document d;
        d.set_compression(false);
        d.add_page();
        try {
            d.code39(c.text, 10, 20, 1.5, 5.0, c.iso);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const zelvo::Error& e) {
            EXPECT_EQ(e.kind(), c.key_error ? zelvo::ErrorKind::Key : zelvo::ErrorKind::Value) << c.text;
            EXPECT_EQ(e.message(), c.message);
        }
        // No bars at all, although "AB" before the unknown character could have been drawn: the
        // whole text is checked before drawing starts.
        EXPECT_TRUE(bars(d.output()).empty()) << c.text;
    }
}

TEST(Code39, ZbarimgReadsTheBarcodeBack) {
    REQUIRE_TOOL("pdftoppm");
    REQUIRE_TOOL("zbarimg");
    struct Case {
        std::string text;
        bool iso;
        // What the reader should report. It drops the start and stop stars but passes the check
        // character on as ordinary data, so with iso the expected text ends with it.
        std::string read;
    } cases[] = {
        {"*ZELVO-42*", false, "ZELVO-42"},
        {"mandate 2026/7", true, std::string("MANDATE 2026/7") + zelvo::code39::check_character("MANDATE 2026/7")},
        {"*SEPA.$+%*", false, "SEPA.$+%"},
    };
    for (const auto& c : cases) {
        Document d;
        d.add_page();
        d.code39(c.text, 15, 30, 1.5, 15.0, c.iso);
        std::string pdf = (temp_dir() / "barcode.pdf").string();
        d.output(pdf);
        expect_qpdf_ok(pdf);
        std::string png = (temp_dir() / "barcode").string();
        // pdftoppm adds ".png" to the name it is given. At 150 dpi a narrow bar of 0.5 mm is about
        // 3 pixels wide and a wide one about 9, enough for the reader to tell them apart.
        ASSERT_EQ(run("pdftoppm -r 150 -gray -singlefile -png " + quote(pdf) + " " + quote(png)).first, 0);
        auto [rc, out] = run("zbarimg --quiet --raw " + quote(png + ".png") + " 2>/dev/null");
        EXPECT_EQ(rc, 0) << c.text;
        EXPECT_EQ(out, c.read + "\n") << c.text;
    }
}

// ===========================================================================
// Damaged input never crashes: it is read or refused with an error.
TEST(PdfRobustness, DamagedPngs) {
    const std::string palette = std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 9);
    const std::string sources[] = {
        make_png(9, 7, 1, 0, bits1_rows(9, 7)),
        make_png(5, 4, 8, 2, rgb_rows(5, 4)),
        make_png(7, 3, 4, 3, pal4_rows(7, 3), palette, std::string("\x00", 1)),
        make_png(6, 5, 8, 6, gray8_rows(24, 5)),
    };
    // A fixed start value makes the damage the same on every run, so a failure can be repeated.
    unsigned seed = 12345;
    // A simple generator that relies on unsigned arithmetic wrapping round. The lowest bits of
    // such a generator repeat after a few steps, so they are shifted away before the value is
    // used.
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    int accepted = 0, refused = 0;
    for (const auto& src : sources) {
        for (int round = 0; round < 400; ++round) {
            std::string data = src;
            // Every fourth round cuts the file to a random shorter length. The others overwrite
            // one to three bytes at random places.
            if (round % 4 == 0) {
                data.resize(rnd() % data.size());
            } else {
                for (int k = 0; k < 1 + round % 3; ++k)
                    data[rnd() % data.size()] = static_cast<char>(rnd());
            }
            Document d;
            d.add_page();
            try {
                d.image("x.png", 0, 0, 10, 10, "", "", data);
                d.output();
                // Refusing a file and drawing it are both fine here. Only the library's own errors
                // are caught, so any other exception fails the test, as a crash would.
                ++accepted;
            } catch (const zelvo::Error&) {
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);  // damage to unchecked bytes (CRCs, unknown chunks) is harmless
}

TEST(PdfRobustness, DamagedJsonAndPayloads) {
    Value v = Value::object();
    v["name"] = "M\xC3\xBCller \xF0\x9F\x98\x80";
    v["list"] = Value::array({1, -2.5e-3, nullptr, true, Value::object({{"k", "\\u00"}})});
    const std::string text = zelvo::json::dumps(v);
    const std::string payload = zelvo::sepa_info::encode_payload(v);
    for (std::size_t n = 0; n < text.size(); ++n) {
        // The text is one object whose closing brace is its last character, so every shorter
        // beginning of it is incomplete and has to be refused.
        EXPECT_THROW(zelvo::json::loads(text.substr(0, n)), zelvo::ValueError) << n;
        std::string t = text;
        // A backslash in place of each character in turn produces broken escapes, broken names and
        // now and then still valid text. Either result is accepted as long as a refusal is a
        // ValueError.
        t[n] = '\\';
        try {
            zelvo::json::loads(t);
        } catch (const zelvo::ValueError&) {
        }
    }
    for (std::size_t n = 0; n < payload.size(); ++n) {
        try {
            zelvo::sepa_info::decode_payload(payload.substr(0, n));
        } catch (const zelvo::ValueError&) {
        }
    }
}

TEST(PdfImage, TransparentColourKeys) {
    // Transparent colours are stored in PNG as two-byte numbers, high byte first, whatever the
    // depth. 01 03 therefore gives 259, which goes into the mask as it is although it is out of
    // reach for 8-bit samples. Each value appears twice because a mask entry is a range from
    // lowest to highest.
    struct Case {
        std::string png, mask;
    } cases[] = {
        {make_png(4, 4, 8, 0, gray8_rows(4, 4), "", std::string("\x00\x05", 2)), "/Mask [5 5]"},
        {make_png(4, 4, 8, 2, rgb_rows(4, 4), "", std::string("\x00\x01\x00\x02\x01\x03", 6)), "/Mask [1 1 2 2 259 259]"},
        {make_png(4, 4, 8, 3, std::vector<std::string>(4, std::string(4, '\0')),
                  std::string(6, '\x10'), std::string("\xFF\xFF", 2)), ""},  // no fully transparent index
    };
    for (const auto& c : cases) {
        Document d;
        d.set_compression(false);
        d.add_page();
        d.image("k.png", 0, 0, 0, 0, "", "", c.png);
        std::string pdf = d.output();
        if (c.mask.empty()) EXPECT_EQ(pdf.find("/Mask"), std::string::npos);
        else EXPECT_NE(pdf.find(c.mask + "\n"), std::string::npos) << c.mask;
    }
}
