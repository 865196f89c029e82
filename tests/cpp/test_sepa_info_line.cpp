// The SEPA info line of mandate PDFs read and rewritten under the file's lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "zelvo/pdf.hpp"
#include "zelvo/sepa/mandate.hpp"

namespace fs = std::filesystem;
namespace sepa = zelvo::sepa;
using zelvo::json::Value;

namespace {

// Binary mode keeps line ends and offsets as they are in the file. A file that cannot be opened
// gives an empty text and no error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is closed on return, so the data is in the file before the next call opens it.
void spit(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Without qpdf on the machine the answer is true, so the tests still run but the PDF structure is
// then not checked. qpdf exits with 0 only when it has neither errors nor warnings.
bool qpdf_ok(const fs::path& p) {
    if (std::system("command -v qpdf >/dev/null 2>&1") != 0) return true;
    return std::system(("qpdf --check '" + p.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// A mandate PDF of the library's writer (uncompressed, so that texts show).
std::string mandate_pdf(const std::optional<Value>& record, const std::string& title = "Mandat (SEPA) M-1") {
    zelvo::pdf::Document doc;
    doc.set_compression(false);
    doc.set_title(title);
    doc.add_page();
    doc.set_font("Helvetica", "", 12);
    doc.cell(0, 10, "SEPA-Lastschriftmandat");
    // Without a record the PDF has no info line, which is the starting point for the insertion
    // tests.
    if (record) doc.set_sepa_info(*record);
    return doc.output();
}

// Serves both as the data written and as the value expected back, so the comparisons cover the
// whole object and not one field.
Value record(const std::string& mref) {
    Value r = Value::object();
    r["mref"] = mref;
    r["signed"] = "2024-05-17";
    r["recurrent"] = true;
    return r;
}

// Gives each test a directory of its own, named after the process and the test, so that runs side
// by side do not touch each other's files. The PDF itself is written by the test.
class InfoLine : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zelvo-info-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "m.pdf").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    std::string path;
};

TEST(InfoLineLayout, LineEndsAndPositions) {
    for (std::string eol : {"\n", "\r\n", "\r"}) {
        std::string file = "%PDF-1.3" + eol + "trailer" + eol + "%%SEPA e30=" + eol + "startxref" + eol + "9" + eol +
                           "%%EOF" + eol;
        // The arguments are the head of the file, a window of it and the window's offset in the
        // file. Here the whole file serves as both, so the offset is 0.
        auto l = sepa::locate_info_line(file, file, 0);
        EXPECT_EQ(l.eol, eol);
        ASSERT_TRUE(l.has_line);
        EXPECT_EQ(file.substr(l.start, l.end - l.start), "e30=");
        // startxref is the position of the line end before that word, not of the word itself. With
        // a plain line feed the payload starts at 9 + 8 + 7 = 24 and ends at 28, and startxref is
        // 28 as well.
        EXPECT_EQ(l.end, *l.startxref);
        EXPECT_EQ(l.xref_offset, "9");
    }
    // A line after the last startxref does not count; the one before it does.
    std::string two = "%PDF\n%%SEPA AAAA\nstartxref\n1\n%%EOF\n%%SEPA BBBB\nstartxref\n1\n%%EOF\n%%SEPA CCCC\n";
    auto l = sepa::locate_info_line(two, two, 0);
    EXPECT_EQ(two.substr(l.start, l.end - l.start), "BBBB");
    // Offsets are file offsets when the window is the tail only.
    auto w = sepa::locate_info_line("%PDF", std::string_view(two).substr(5), 5);
    // The window starts 5 bytes into the file. BBBB stands at 37 in the window and is reported as
    // 42, the same as for the whole file.
    EXPECT_EQ(w.start, l.start);
}

TEST(InfoLineLayout, NotAPdf) {
    const char* bad[] = {
        "%PDX\n%%SEPA e30=\nstartxref\n1\n%%EOF\n",  // head
        "%PDF\nstartxref\n1\n",                        // no %%EOF
        "%PDF\nstartxref\n1 %%EOF\n",                   // %%EOF not at a line start
        "%PDF\n%%SEPA e30=",                            // no %%EOF at all
    };
    for (const char* f : bad)
        EXPECT_THROW(sepa::locate_info_line(f, f, 0), zelvo::RuntimeError) << f;
    // A line without a line end after it.
    std::string open = "%PDF\r\n%%EOF\r\n%%SEPA e30=\n";
    // The other lines end with CR LF, so the lone line feed after the payload does not count as a
    // line end of this file.
    EXPECT_THROW(sepa::locate_info_line(open, open, 0), zelvo::RuntimeError);
}

TEST(InfoLineLayout, Titles) {
    // The title is found in two steps, since info_title needs the positions that locate_info_line
    // gives back.
    auto title_of = [](const std::string& f) { return sepa::info_title(f, 0, sepa::locate_info_line(f, f, 0)); };
    // The backslashes before the parentheses go, and the single byte E4 comes back as the two
    // UTF-8 bytes of ä.
    EXPECT_EQ(title_of("%PDF\n/Title (Mandat \\(SEPA\\) \xE4)\nstartxref\n1\n%%EOF"), "Mandat (SEPA) \xC3\xA4");
    EXPECT_EQ(title_of("%PDF\n/Title ()\nstartxref\n1\n%%EOF"), "");
    // A title that cannot be read gives an empty text, not an error, so the info line stays usable
    // without it.
    EXPECT_EQ(title_of("%PDF\n/Title (never closed\nstartxref\n1\n%%EOF"), "");
    // FEFF is only the UTF-16 byte order mark with no character after it.
    EXPECT_EQ(title_of("%PDF\n/Title <FEFF>\nstartxref\n1\n%%EOF"), "");
    EXPECT_EQ(title_of("%PDF\n/Subject (x)\nstartxref\n1\n%%EOF"), "");
}

TEST(InfoLineLayout, SignedExtent) {
    EXPECT_EQ(sepa::signed_extent("no signature"), 0u);
    // The numbers are pairs of offset and length. The first signature ends at 300 + 50 = 350 and
    // the second at 20 + 5 = 25; the larger end counts, whatever the order.
    EXPECT_EQ(sepa::signed_extent("<</ByteRange [0 100 300 50]>> <</ByteRange[ 0 10 20 5 ]>>"), 350u);
    std::string placeholder = "<</ByteRange [0 /********** /********** /**********]>>";
    // A range not filled in yet tells nothing about what will be signed, so all the data counts as
    // signed.
    EXPECT_EQ(sepa::signed_extent(placeholder), placeholder.size());
}

TEST(InfoLineLayout, SignedSpans) {
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    // Turns the spans into pairs, which can be compared and printed. An end is the first byte
    // after the span: [0 10 20 5] gives 0 to 25, with the gap from 10 to 20 included.
    auto spans = [](std::string_view data) {
        Spans out;
        for (const auto& s : sepa::signed_spans(data)) out.emplace_back(s.begin, s.end);
        return out;
    };
    EXPECT_EQ(spans("no signature"), Spans{});
    // Both ranges and the signature between them; overlapping spans merge.
    EXPECT_EQ(spans("/ByteRange [0 10 20 5] /ByteRange[30 5 40 5]/ByteRange [ 22 1 0 0 ]"),
              (Spans{{0, 25}, {30, 45}}));
    // Both ranges have length 0, so no byte is covered, although the first offset is 7.
    EXPECT_EQ(spans("/ByteRange [7 0 0 0]"), Spans{});
    // The key in any spelling of the name, and no other name.
    EXPECT_EQ(spans("/Byte#52ange [0 10 20 5] /#42yte#52#61nge[30 5 40 5]"), (Spans{{0, 25}, {30, 45}}));
    // Longer and shorter names do not count, nor does a name with a broken escape. In the last one
    // the first slash is an empty name and the second begins the real key, whose range is the
    // single byte 3.
    EXPECT_EQ(spans("/ByteRanges [0 10 20 5] /ByteRang [0 1 2 3] /ByteRange#5 [0 1 2 3] //ByteRange[3 1 0 0]"),
              (Spans{{3, 4}}));
    // One that cannot be read makes everything signed: the end of its
    // revision may be a "%%EOF" in a comment as well.
    std::string revision = "%PDF\n/ByteRange %%EOF\n[0 1 2 3]\n%%SEPA x\n%%EOF\r\n%%SEPA y\n%%EOF\n";
    // The span runs to the end of the data and stops at neither %%EOF, since a range that cannot
    // be read does not tell which revision was signed.
    EXPECT_EQ(spans(revision), (Spans{{0, revision.size()}}));
    // Too few numbers, a reference to another object, a negative offset, a length of 19 digits, a
    // missing bracket and no value at all. The 5 added below is the length of the appended text.
    for (std::string bad : {"/ByteRange [0 1 2]", "/ByteRange 5 0 R", "/ByteRange [0 -1 2 3]",
                            "/ByteRange [0 1 2 1234567890123456789]", "/ByteRange [0 1 2 3", "/ByteRange"})
        EXPECT_EQ(spans(bad + " tail"), (Spans{{0, bad.size() + 5}})) << bad;

    auto merged = sepa::signed_spans("/ByteRange [10 5 20 5]");  // [10, 25)
    // Ends are exclusive: 0 to 10 only touches the span, while 0 to 11 shares byte 10 with it.
    EXPECT_FALSE(sepa::is_signed(merged, 0, 10));
    EXPECT_TRUE(sepa::is_signed(merged, 0, 11));
    EXPECT_TRUE(sepa::is_signed(merged, 24, 30));
    EXPECT_FALSE(sepa::is_signed(merged, 25, 30));
    // An empty range has no byte that could be signed, even inside a span.
    EXPECT_FALSE(sepa::is_signed(merged, 12, 12));
    EXPECT_FALSE(sepa::is_signed({}, 0, 100));
}

TEST_F(InfoLine, ReadWriteReadBack) {
    spit(path, mandate_pdf(record("M-1")));
    ASSERT_TRUE(qpdf_ok(path));
    auto r = sepa::read_info_line(path, true);
    EXPECT_EQ(r.title, "Mandat (SEPA) M-1");
    EXPECT_EQ(sepa::get_sepa_info(path), record("M-1"));

    // References of different lengths, so the new line does not simply fit over the old one.
    for (const std::string mref : {"M-2-with-a-longer-reference-text", "M", "M-3"}) {
        Value rec = record(mref);
        // A null has to come back as null; if the key were dropped, the comparison of the whole
        // record would fail.
        rec["executed"] = nullptr;
        sepa::set_sepa_info(path, rec);
        EXPECT_EQ(sepa::get_sepa_info(path), rec);
        EXPECT_TRUE(qpdf_ok(path)) << mref;
        std::string data = slurp(path);
        EXPECT_EQ(data.find("%%SEPA "), data.rfind("%%SEPA ")) << "one line only";
    }
}

TEST_F(InfoLine, InsertedBeforeTheLastStartxref) {
    std::string plain = mandate_pdf(std::nullopt);
    spit(path, plain);
    EXPECT_FALSE(sepa::read_info_line(path, false).payload);
    sepa::set_sepa_info(path, Value::object());
    std::string data = slurp(path);
    std::string expected_line = "\n%%SEPA " + zelvo::sepa_info::encode_payload(Value::object()) + "\nstartxref";
    // The expected text includes a line end and the word startxref that were in the file before,
    // so they are taken off again: the file grows by the new line alone.
    EXPECT_EQ(data.size(), plain.size() + expected_line.size() - std::string("\nstartxref").size());
    EXPECT_NE(data.find(expected_line), std::string::npos);
    EXPECT_EQ(sepa::get_sepa_info(path), Value::object());
    EXPECT_TRUE(qpdf_ok(path));
}

// An incrementally saved file: an update appended after the first %%EOF.
std::string incremental(const std::string& base, bool with_signature, std::size_t* signed_end = nullptr) {
    // The number after the last startxref is where the old cross-reference table begins. The
    // update names it as /Prev, so that readers still find the old objects.
    std::size_t first_xref = std::stoul(base.substr(base.rfind("startxref\n") + 10));
    std::size_t size_pos = base.rfind("/Size ");
    // /Size is one more than the highest object number, so it is the first free number and is
    // given to the new object.
    int size = std::stoi(base.substr(size_pos + 6));
    std::size_t root_pos = base.rfind("/Root ");
    // Copies the entry with its key up to the line end, which relies on the writer putting each
    // trailer entry on its own line.
    std::string root = base.substr(root_pos, base.find('\n', root_pos) - root_pos);
    std::size_t info_pos = base.rfind("/Info ");
    std::string info = base.substr(info_pos, base.find('\n', info_pos) - info_pos);
    std::string out = base;
    std::size_t obj = out.size();
    std::string body = with_signature
        ? "<</Type /Sig /Filter /Adobe.PPKLite /ByteRange [0 10 20 BYTES_END ] /Contents <00>>>"
        : "<</Producer (update)>>";
    out += std::to_string(size) + " 0 obj\n" + body + "\nendobj\n";
    std::size_t xref = out.size();
    char entry[32];
    // An entry of the table must be exactly 20 bytes, hence the space before the line feed: 10 + 1
    // + 5 + 1 + 1 + 2.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", obj);
    out += "xref\n" + std::to_string(size) + " 1\n" + entry;
    out += "trailer\n<<\n/Size " + std::to_string(size + 1) + "\n" + root + "\n" + info + "\n/Prev " +
           std::to_string(first_xref) + "\n>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    if (with_signature) {
        // The signature covers the whole file: [0 10] and [20 size - 20].
        std::string end = std::to_string(out.size() - 20);
        // Padded to the nine characters of the placeholder, so that filling in the number moves no
        // byte and the offsets and the size it was worked out from stay right.
        end.resize(9, ' ');
        out.replace(out.find("BYTES_END"), 9, end);
        if (signed_end) *signed_end = out.size();
    }
    return out;
}

TEST_F(InfoLine, IncrementalUpdatesStayValid) {
    // The line of the first revision still counts; a rewrite must not move
    // the objects after it, so the new line goes before the last startxref
    // and is the one read from then on.
    spit(path, incremental(mandate_pdf(record("OLD")), false));
    ASSERT_TRUE(qpdf_ok(path));
    EXPECT_EQ(sepa::get_sepa_info(path), record("OLD"));
    sepa::set_sepa_info(path, record("NEW"));
    EXPECT_TRUE(qpdf_ok(path));
    EXPECT_EQ(sepa::get_sepa_info(path), record("NEW"));
    // The line now in use stands after the last objects, so it can be replaced by a longer one
    // without moving any of them.
    sepa::set_sepa_info(path, record("NEWER-AND-LONGER"));
    EXPECT_TRUE(qpdf_ok(path));
    EXPECT_EQ(sepa::get_sepa_info(path), record("NEWER-AND-LONGER"));
}

TEST_F(InfoLine, SignedBytesAreNeverRewritten) {
    std::size_t signed_end = 0;
    // The signed base has no info line, so the one found later must come from the writes below.
    std::string original = incremental(mandate_pdf(std::nullopt), true, &signed_end);
    spit(path, original);
    ASSERT_TRUE(qpdf_ok(path));
    for (const char* mref : {"S-1", "S-2-longer", "S"}) {
        sepa::set_sepa_info(path, record(mref));
        std::string data = slurp(path);
        // Compares every signed byte with the original, not just the length.
        EXPECT_EQ(data.substr(0, signed_end), original) << mref;
        EXPECT_EQ(sepa::get_sepa_info(path), record(mref));
        EXPECT_TRUE(qpdf_ok(path)) << mref;
        // One appended update: later writes replace its line.
        EXPECT_EQ(data.find("%%SEPA "), data.rfind("%%SEPA "));
    }
}

TEST_F(InfoLine, FailuresLeaveTheFileAlone) {
    spit(path, "%PDX not a pdf\n%%EOF\n");
    EXPECT_THROW(sepa::set_sepa_info(path, record("X")), zelvo::RuntimeError);
    EXPECT_THROW(sepa::read_info_line(path, false), zelvo::RuntimeError);
    EXPECT_EQ(slurp(path), "%PDX not a pdf\n%%EOF\n");
    spit(path, "");
    // An empty or missing file is a ValueError, while a file that is no PDF is a RuntimeError, so
    // callers can tell them apart.
    EXPECT_THROW(sepa::read_info_line(path, false), zelvo::ValueError);
    EXPECT_THROW(sepa::read_info_line((dir / "none.pdf").string(), false), zelvo::ValueError);
    // Nothing left beside the file, no lock left behind.
    std::size_t entries = 0;
    // Counts whatever is not the PDF itself, so a leftover temporary or lock file would show.
    for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename() == "m.pdf" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
}

TEST_F(InfoLine, ModeIsKeptAndLinksFollowed) {
    spit(path, mandate_pdf(record("M-1")));
    ::chmod(path.c_str(), 0640);
    fs::create_symlink(path, dir / "link.pdf");
    sepa::set_sepa_info((dir / "link.pdf").string(), record("M-2"));
    // Putting a new file in place of the given path would have turned the link into a plain file
    // and left the target with the old record.
    EXPECT_TRUE(fs::is_symlink(dir / "link.pdf"));
    EXPECT_EQ(sepa::get_sepa_info(path), record("M-2"));
    struct stat st{};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(InfoLine, HeldLockIsReentered) {
    spit(path, mandate_pdf(record("M-1")));
    zelvo::LockFile lock(path);
    lock.lock();
    // Passing the held lock lets the call work under it; without it the call would wait for a lock
    // that its own caller holds.
    Value rec = sepa::get_sepa_info(path, &lock);
    rec["closed"] = true;
    sepa::set_sepa_info(path, rec, &lock);
    // The calls must not release a lock that belongs to the caller, or another process could get
    // in between read and write.
    EXPECT_TRUE(lock.locked());
    // Another caller without the lock waits and gives up.
    EXPECT_THROW(sepa::get_sepa_info(path), zelvo::RuntimeError);
    lock.unlock();
    EXPECT_EQ(sepa::get_sepa_info(path), rec);
}

TEST_F(InfoLine, TwoProcessesLoseNoUpdate) {
    Value start = record("M-1");
    start["count"] = 0;
    spit(path, mandate_pdf(start));
    constexpr int rounds = 25;
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int status = 0;
            // The child has its own copy of the test, so a failed check there would not reach the
            // parent. Errors become the exit status instead, and leaving through _exit skips
            // TearDown, which would delete the directory still in use.
            try {
                for (int i = 0; i < rounds; ++i) {
                    zelvo::LockFile lock(path, {}, 10.0);
                    lock.lock();
                    // The read has to be under the same lock as the write: if both processes read
                    // 7 and both write 8, one step is lost.
                    Value rec = sepa::get_sepa_info(path, &lock);
                    rec["count"] = rec["count"].as_int() + 1;
                    // The padding goes from 0 to 78 characters and back to 0 every seven rounds,
                    // so the line keeps changing its length.
                    rec["pad"] = std::string(static_cast<std::size_t>(i % 7) * 13, 'x');
                    sepa::set_sepa_info(path, rec, &lock);
                    lock.unlock();
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Read only after both children have ended. 2 * 25 = 50 means that no round was overwritten.
    EXPECT_EQ(sepa::get_sepa_info(path)["count"].as_int(), 2 * rounds);
    EXPECT_TRUE(qpdf_ok(path));
}

}  // namespace
