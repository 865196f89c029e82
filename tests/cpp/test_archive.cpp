// Deflate data and ZIP archives, checked against the host's zlib and zipfile
// modules (python3 reads what the library writes), and atomic file writing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zelvo/calendar.hpp"
#include "zelvo/deflate.hpp"
#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/zip.hpp"

namespace fs = std::filesystem;
namespace deflate = zelvo::deflate;

namespace {

// The shell's exit status is the answer: zero means that python3 is on the path. GTEST_SKIP leaves
// the test at the point where it stands, so checks placed before the call still run without
// Python.
bool have_python() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// Returns standard output alone, final newline included. A pipe that cannot be opened gives an
// empty string and the command's exit status is dropped, so a failing command shows up as a
// mismatch in the caller's comparison.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string unhex(std::string_view hex) { return zelvo::unhexlify(hex); }

// The process id keeps concurrent test processes apart. Within one process each TempDir has the
// same path, so one must be gone before the next is made; two alive together would share files,
// and the first destructor would delete them.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("zelvo_archive_test_" + std::to_string(getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        // With an error_code, remove_all reports a file system failure there instead of throwing,
        // which in a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read_bin(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the contents are in place when a reader opens it next.
void write_bin(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Catching ValueError covers ReadError too, as it derives from it. Other exceptions pass through
// and fail the test, and a call that succeeds yields the text "no error", which then shows in the
// failed comparison.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const zelvo::ValueError& e) {
        return e.message();
    }
    return "no error";
}

// The kind of failure of reading `data`, or none when it reads.
std::optional<zelvo::zip::ReadFault> fault_of(const std::string& data, std::uint64_t limit) {
    try {
        zelvo::zip::read(data, limit);
    } catch (const zelvo::zip::ReadError& e) {
        return e.fault;
    }
    return std::nullopt;
}

// Sets the fixed local time for the scope of a test.
struct FixedClock {
    // The lambda holds its own copy of the time, since the clock is called long after the
    // constructor's parameter is gone.
    explicit FixedClock(zelvo::DateTime t) { zelvo::calendar::set_clock([t] { return t; }); }
    ~FixedClock() { zelvo::calendar::set_clock({}); }
};

}  // namespace

// ===========================================================================
// Deflate
TEST(Deflate, ReadsWhatTheHostWrites) {
    const std::string text = [] {
        std::string t;
        for (int i = 0; i < 3; ++i) t += "Hello, Hello, Hello, zelvo!\n";
        return t;
    }();
    // zlib.compress(text, 9) and a raw stream (wbits -15) of b'raw deflate data'
    EXPECT_EQ(deflate::decompress(unhex("78daf348cdc9c9d751f040a1aa5273caf215b93cc894030093ce1b52")), text);
    EXPECT_EQ(deflate::decompress(unhex("2b4a2c5748494dcb492c495548492c490400"), deflate::Format::Raw),
              "raw deflate data");
    // This compares exact bytes, so another valid encoding of the same text would fail. The stream
    // ends in the Adler-32 of the contents, whose low half is 1 + 97 + 98 + 99 = 295, or 0x0127.
    EXPECT_EQ(deflate::compress("abc"), unhex("789c4b4c4a0600024d0127"));  // zlib.compress(b'abc')
    EXPECT_EQ(deflate::compress(""), unhex("789c030000000001"));
}

TEST(Deflate, HostReadsWhatTheLibraryWrites) {
    if (!have_python()) GTEST_SKIP() << "python3 not installed";
    std::string data;
    // 251 is prime and does not divide 7919, so the values 0 to 250 each occur once in every full
    // run of 251 bytes. That includes NUL, quotes and newlines, and the product stays well within
    // int.
    for (int i = 0; i < 20000; ++i) data += static_cast<char>((i * 7919) % 251);
    deflate::Compressor c(9);
    std::string z;
    // 777 does not divide 20000: there are 26 calls, the last with 575 bytes, as substr stops at
    // the end. Each call may return part of the stream, so the pieces and the result of finish()
    // must be joined in order.
    for (std::size_t at = 0; at < data.size(); at += 777) z += c.feed(std::string_view(data).substr(at, 777));
    z += c.finish();
    EXPECT_THROW(c.feed("x"), zelvo::ValueError);
    TempDir dir;
    write_bin(dir.path / "data.z", z);
    std::string out = run("python3 -c \"import zlib,sys,hashlib; d=zlib.decompress(open(sys.argv[1],'rb').read()); "
                          "print(len(d), hashlib.sha256(d).hexdigest())\" " + (dir.path / "data.z").string());
    std::string raw = deflate::compress(data, 1, deflate::Format::Raw);
    EXPECT_EQ(deflate::decompress(raw, deflate::Format::Raw), data);
    EXPECT_EQ(deflate::decompress(z), data);
    // The data goes to the shell as hexadecimal because a command line cannot carry NUL bytes. The
    // digest comes from sha256sum, independent of Python and of the library, and cut leaves its
    // newline, matching the one Python prints.
    std::string expected = run("printf '%s' '" + zelvo::hexlify(data) + "' | xxd -r -p | sha256sum | cut -c1-64");
    EXPECT_EQ(out, "20000 " + expected);
}

TEST(Deflate, StreamsLimitsAndErrors) {
    const std::string zeros(4 << 20, '\0');
    // Deflate shrinks data by at most about 1032 to 1, so 4 MiB of zeros take a little over 4000
    // bytes, comfortably below the bound checked next.
    const std::string bomb = deflate::compress(zeros, 9);
    ASSERT_LT(bomb.size(), 10000u);
    // The limit holds before the output is produced; exactly the limit passes.
    std::size_t seen = 0;
    deflate::Decompressor d(deflate::Format::Zlib, 1 << 20);
    EXPECT_EQ(error_of([&] { d.feed(bomb, [&](std::string_view p) { seen += p.size(); }); }),
              "decompressed data exceeds 1048576 bytes");
    // The sink may have received pieces before the limit was hit, so the count is bounded rather
    // than exact.
    EXPECT_LE(seen, std::size_t(1) << 20);
    EXPECT_EQ(deflate::decompress(bomb, deflate::Format::Zlib, zeros.size()).size(), zeros.size());
    // Fed a byte at a time, with data after the end kept aside.
    std::string z = deflate::compress("streamed text") + "tail";
    deflate::Decompressor s;
    std::string out;
    // Each view covers the loop variable alone and is valid just for that call. Once the stream
    // has ended, feed() must add nothing to the output while the four bytes of "tail" collect in
    // unused_data() over four calls.
    for (char ch : z) out += s.feed(std::string_view(&ch, 1));
    s.finish();
    EXPECT_EQ(out, "streamed text");
    EXPECT_TRUE(s.eof());
    EXPECT_EQ(s.unused_data(), "tail");
    EXPECT_EQ(s.total_out(), 13u);
    struct Bad {
        std::string data, message;
    };
    const std::string good = deflate::compress("abc");
    // The first case loses half of the four-byte checksum. "xx" is no zlib header because 0x7878 =
    // 30840 leaves 26 when divided by 31, where a header must leave 0. In the last case the header
    // is intact, but the first 0xff sets both block type bits, a reserved value.
    for (const Bad& b : std::vector<Bad>{
             {good.substr(0, good.size() - 2), "Error -5 while decompressing data: incomplete or truncated stream"},
             {"", "Error -5 while decompressing data: incomplete or truncated stream"},
             {"xx\x00", "Error -3 while decompressing data: incorrect header check"},
             {good.substr(0, 2) + "\xff\xff\xff", "Error -3 while decompressing data: invalid block type"},
         })
        EXPECT_EQ(error_of([&] { deflate::decompress(b.data); }), b.message);
    EXPECT_EQ(deflate::decompress(good + "trailing"), "abc");  // as the host's zlib.decompress
    // zlib's levels end at 9, so 10 is the first value too high, and the constructor itself must
    // refuse it.
    EXPECT_EQ(error_of([] { deflate::Compressor(10); }), "Bad compression level");
}

// ===========================================================================
// ZIP
namespace {

// The long text comes to 53890 bytes. The host check passes contents as hexadecimal in one shell
// argument, 107780 characters here, and Linux caps a single argument at 128 KiB, so much larger
// samples would break that test.
zelvo::zip::Entries sample_entries() {
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\r\n";
    return {{"EV01", "volume"}, {"ED00001", big}, {"empty", ""}, {"dir/M\xC3\xBCller.txt", "\x00\xff\x01"}};
}

// Patches the general purpose flags or the compression method of the first
// entry in both its local and its central header.
std::string patch_first_entry(std::string zip, std::size_t field, unsigned value) {
    auto local = zip.find("PK\x03\x04");
    auto central = zip.find("PK\x01\x02");
    // One byte is written, so the value must fit in eight bits and the field's other byte stays as
    // it was. To reach the high byte of the flags, pass 7 rather than 6.
    zip[local + field] = static_cast<char>(value);
    // The central header has a two-byte "version made by" ahead of the fields it shares with the
    // local one, so each lies two bytes further on: flags at 6 and 8, method at 8 and 10.
    zip[central + field + 2] = static_cast<char>(value);
    return zip;
}

// Lowest byte first, as ZIP stores its numbers: le(5000, 4) gives 88 13 00 00. Bits beyond the
// requested width are dropped silently.
std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int k = 0; k < bytes; ++k, v >>= 8) out += static_cast<char>(v & 0xFF);
    return out;
}

// The CRC-32 of `data`, as the library's writer puts it into a local header.
std::string crc_of(const std::string& data) { return zelvo::zip::write({{"x", data}}).substr(14, 4); }

// A stored member's local header and data, and its central directory header
// for a local header at `offset`. `local_time` goes into the local header
// only (the directory's time is 0).
struct Stored {
    std::string name, data;
    unsigned local_time = 0;
    // The 16 bytes that both headers have in common: CRC-32, compressed size, uncompressed size,
    // name length and extra field length. The two sizes are equal because the member is stored.
    std::string fields() const {
        return crc_of(data) + le(data.size(), 4) + le(data.size(), 4) + le(name.size(), 2) + le(0, 2);
    }
    // The fixed part is 30 bytes, then come name and data. Offsets computed in the tests rely on
    // that.
    std::string local() const {
        return std::string("PK\x03\x04", 4) + le(20, 2) + le(0, 2) + le(0, 2) + le(local_time, 2) + le(0x21, 2) +
               fields() + name + data;
    }
    // The fixed part is 46 bytes, with the compressed size at 20 and the local header's offset at
    // 42; tests patch both places. Its length depends on the name alone, not on the data.
    std::string central(std::size_t offset) const {
        return std::string("PK\x01\x02", 4) + le(20, 2) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) +
               le(0x21, 2) + fields() + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + name;
    }
};

// Always 22 bytes. comment_len is merely declared, so the caller must see to it that as many bytes
// follow.
std::string end_record(std::size_t count, std::size_t size, std::size_t offset, std::size_t comment_len = 0) {
    return std::string("PK\x05\x06", 4) + le(0, 4) + le(count, 2) + le(count, 2) + le(size, 4) + le(offset, 4) +
           le(comment_len, 2);
}

}  // namespace

TEST(Zip, HostReadsTheArchiveAndTheLibraryReadsItBack) {
    // Both write() and write_file() stamp the entries, so their bytes can be equal only under one
    // fixed time. The seconds are even because ZIP's time field counts in steps of two.
    FixedClock clock({2024, 2, 29, 13, 45, 30, 0});
    const auto entries = sample_entries();
    const std::string bytes = zelvo::zip::write(entries);
    EXPECT_EQ(zelvo::zip::read(bytes), entries);
    TempDir dir;
    const fs::path path = dir.path / "out.zip";
    zelvo::zip::write_file(path.string(), entries);
    EXPECT_EQ(read_bin(path), bytes);
    EXPECT_FALSE(fs::exists(dir.path / "out.zip.tmp"));
    // A single directory entry shows that no temporary file of whatever name stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    if (!have_python()) GTEST_SKIP() << "python3 not installed";
    // testzip() makes Python check each member's CRC-32. Then one line per entry gives name,
    // method (8 is deflate), time, size and the start of a SHA-1, to be compared as text.
    std::string out = run(
        "python3 -c \"import zipfile,sys,hashlib\n"
        "z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
        "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, i.file_size, "
        "hashlib.sha1(z.read(i)).hexdigest()[:8])\" " + path.string());
    std::string expected;
    for (const auto& [name, data] : entries) {
        std::string sha = run("printf '%s' '" + zelvo::hexlify(data) + "' | xxd -r -p | sha1sum | cut -c1-8");
        sha.pop_back();
        expected += name + " 8 (2024, 2, 29, 13, 45, 30) " + std::to_string(data.size()) + " " + sha + "\n";
    }
    EXPECT_EQ(out, expected);
}

TEST(Zip, ReadsTheHostsArchives) {
    if (!have_python()) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    const fs::path path = dir.path / "host.zip";
    run("python3 -c \"import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
        "  z.writestr('b.txt', b'stored'); z.writestr('a/', b'')\n"
        "  z.writestr(zipfile.ZipInfo('\\u00e4.xml'), b'<x/>'*100, compress_type=zipfile.ZIP_DEFLATED)\" " +
        path.string());
    zelvo::zip::Entries expected = {{"b.txt", "stored"}, {"a/", ""}, {"\xC3\xA4.xml", ""}};
    for (int i = 0; i < 100; ++i) expected[2].second += "<x/>";
    EXPECT_EQ(zelvo::zip::read(read_bin(path)), expected);
}

TEST(Zip, StoredMembersAreHandedOverWhereTheyLie) {
    if (!have_python()) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    const fs::path path = dir.path / "host.zip";
    run("python3 -c \"import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
        "  z.writestr('s.txt', b'stored bytes'); z.writestr('e/', b'')\n"
        "  z.writestr('d.xml', b'<x/>'*100, compress_type=zipfile.ZIP_DEFLATED)\" " +
        path.string());
    // The entries hold views into this string, so it must outlive them and stay unchanged.
    const std::string data = read_bin(path);
    const auto entries = zelvo::zip::read_entries(data);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].stored);
    // Comparing addresses, not text, proves that the contents were left in place: a copy would be
    // equal but lie elsewhere.
    EXPECT_EQ(entries[0].contents().data(), data.data() + data.find("stored bytes"));
    EXPECT_EQ(entries[0].contents(), "stored bytes");
    EXPECT_TRUE(entries[1].stored);
    EXPECT_EQ(entries[1].contents(), "");
    EXPECT_FALSE(entries[2].stored);
    EXPECT_EQ(entries[2].contents().size(), 400u);
    // The same checks as read(): a stored member's bytes changed fail its CRC-32.
    std::string bad = data;
    bad[bad.find("stored bytes")] = 'S';
    EXPECT_EQ(error_of([&] { zelvo::zip::read_entries(bad); }), "Bad CRC-32 for file 's.txt'");
}

TEST(Zip, RefusesWhatItCannotReadSafely) {
    // The contents total 100001 bytes. A limit of 99999 is already exceeded by a.txt alone, 100000
    // only by the one byte of b.txt, and 100001 must pass.
    const std::string good = zelvo::zip::write({{"a.txt", std::string(100000, 'a')}, {"b.txt", "b"}});
    std::string corrupt = good;
    corrupt[corrupt.find("PK\x03\x04") + 30 + 5 + 20] ^= 0x55;  // inside the deflated data of a.txt
    using Fault = zelvo::zip::ReadFault;
    struct Case {
        std::string data;
        std::uint64_t limit;
        std::string message;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"not a zip at all", zelvo::zip::default_max_total, "File is not a zip file", Fault::NotAnArchive},
        {good.substr(0, good.size() - 10), zelvo::zip::default_max_total, "File is not a zip file",
         Fault::NotAnArchive},
        {patch_first_entry(good, 6, 1), zelvo::zip::default_max_total,
         "File 'a.txt' is encrypted, password required for extraction", Fault::Encrypted},
        {patch_first_entry(good, 8, 12), zelvo::zip::default_max_total,
         "compression method 12 of 'a.txt' is not supported", Fault::UnsupportedMethod},
        {good, 100000, "ZIP contents exceed 100000 bytes", Fault::TooLarge},
        {good, 99999, "ZIP contents exceed 99999 bytes", Fault::TooLarge},
    };
    // Each archive is read twice, once for the message and once for the kind of failure.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { zelvo::zip::read(c.data, c.limit); }), c.message) << c.message;
        EXPECT_EQ(fault_of(c.data, c.limit), c.fault) << c.message;
    }
    std::string damaged = error_of([&] { zelvo::zip::read(corrupt); });
    // Flipped bits may break the deflate stream or merely yield wrong contents, so just the start
    // shared by these messages is checked.
    EXPECT_TRUE(damaged.rfind("Bad ", 0) == 0) << damaged;
    EXPECT_EQ(fault_of(corrupt, zelvo::zip::default_max_total), Fault::Damaged);
    EXPECT_EQ(zelvo::zip::read(good, 100001).size(), 2u);
    EXPECT_EQ(zelvo::zip::write({}), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_TRUE(zelvo::zip::read(zelvo::zip::write({})).empty());
}

TEST(Zip, ReadsPastAPrefixAndTrailingBytesAndDecodesNamesByTheirFlag) {
    const std::string good = zelvo::zip::write({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    const zelvo::zip::Entries expected = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
    // The prefix leaves the directory's offsets 300 bytes too small, and the reader has to make up
    // for that. The trailing bytes are not declared as a comment in the end record.
    EXPECT_EQ(zelvo::zip::read(std::string(300, 'S') + good + "trailing bytes"), expected);
    std::string wrong_count = good;
    wrong_count[wrong_count.rfind("PK\x05\x06") + 8] = 7;  // entries on this disk
    wrong_count[wrong_count.rfind("PK\x05\x06") + 10] = 7;  // entries in all
    EXPECT_EQ(zelvo::zip::read(wrong_count), expected);

    // Flagged as UTF-8 (general purpose bit 11), three bytes that encode a surrogate are
    // refused; the same bytes without the flag are code page 437.
    std::string surrogate = patch_first_entry(good, 7, 0x08);
    // Three bytes replace three, so name lengths and offsets stay right in both headers. The
    // search resumes at the same place and still ends, since the changed name no longer matches.
    for (auto at = surrogate.find("a.txt"); at != std::string::npos; at = surrogate.find("a.txt", at))
        surrogate.replace(at, 3, "\xED\xA0\x80");  // "a.t"
    try {
        zelvo::zip::read(surrogate);
        ADD_FAILURE() << "no error";
    } catch (const zelvo::zip::ReadError& e) {
        EXPECT_EQ(e.fault, zelvo::zip::ReadFault::BadName);
        EXPECT_EQ(e.raw_name, "\xED\xA0\x80xt");
    }
    std::string unflagged = patch_first_entry(surrogate, 7, 0);
    EXPECT_EQ(zelvo::zip::read(unflagged).front().first, "\xCF\x86\xC3\xA1\xC3\x87xt");  // "φáÇxt"
}

TEST(Zip, ReadsMembersOnlyWhereItsDirectoryPutsThem) {
    // The data of "pad" holds another member "a.xml", a directory naming it
    // and "pad", and an end record whose comment runs to the end of the
    // archive. The members are read from the directory at the end; the one
    // inside "pad" is its data and nothing more.
    const Stored a{"a.xml", "<a/>", 0x6000};
    // Where the contents of "pad" will begin: the first member takes 30 + 5 + 4 = 39 bytes, and
    // pad's header and name another 33, giving 72. The hidden directory needs it to state offsets
    // that are right for the whole archive.
    const std::size_t pad_data = a.local().size() + 30 + 3;
    const Stored hidden_a{"a.xml", "<evil/>"}, hidden_pad{"pad", "<evil/>"};
    std::string inner = hidden_a.local() + hidden_pad.local();
    const std::string hidden_dir =
        hidden_a.central(pad_data) + hidden_pad.central(pad_data + hidden_a.local().size());
    // "pad" cannot be built yet, as its data depends on this size. hidden_pad stands in because
    // its name is equally long: 51 + 49 = 100 bytes.
    const std::size_t real_dir_size = a.central(0).size() + hidden_pad.central(0).size();
    // inner.size() is taken before the append, so it is the length of the two hidden members, 82,
    // and the hidden directory lies at 72 + 82 = 154. The declared comment of 122 bytes spans the
    // real directory and its end record.
    inner += hidden_dir + end_record(2, hidden_dir.size(), pad_data + inner.size(), real_dir_size + 22);
    const Stored pad{"pad", inner, 0x6000};
    const std::string body = a.local() + pad.local();
    const std::string dir = a.central(0) + pad.central(a.local().size());
    // The hidden end record has already promised this size; if it were off, its comment would not
    // end exactly with the archive.
    ASSERT_EQ(dir.size(), real_dir_size);
    const std::string archive = body + dir + end_record(2, dir.size(), body.size());
    const zelvo::zip::Entries expected = {{"a.xml", "<a/>"}, {"pad", inner}};
    EXPECT_EQ(zelvo::zip::read(archive), expected);
    EXPECT_EQ(zelvo::zip::read("#!/bin/sh\n" + archive), expected);

    // A member whose data would end beyond the archive, where the next
    // member's header is declared further on still; and a deflate stream cut
    // short.
    std::string beyond = archive;
    beyond.replace(body.size() + 20, 4, le(5000, 4));                   // a.xml's compressed size
    beyond.replace(body.size() + a.central(0).size() + 42, 4, le(9000, 4));  // pad's header offset
    EXPECT_EQ(error_of([&] { zelvo::zip::read(beyond); }),
              "Bad ZIP entry 'a.xml': data runs past the end of the archive");
    std::string cut = zelvo::zip::write({{"a.xml", std::string(5000, 'a') + std::string(5000, 'b')}});
    const std::size_t size_at = cut.find("PK\x01\x02") + 20;
    // Two of the size field's four bytes are enough, since two long runs of letters pack into far
    // less than 65536 bytes. The stream itself stays whole; just the length in the directory
    // shrinks.
    const auto packed = static_cast<unsigned char>(cut[size_at]) | static_cast<unsigned char>(cut[size_at + 1]) << 8;
    cut.replace(size_at, 4, le(packed - 2, 4));  // the stream less its last two bytes
    EXPECT_EQ(error_of([&] { zelvo::zip::read(cut); }),
              "Bad ZIP entry 'a.xml': Error -5 while decompressing data: incomplete or truncated stream");
}

TEST(WriteFileAtomic, ReplacesWholeFilesWithTheirMode) {
    TempDir dir;
    const fs::path path = dir.path / "keys.json";
    // A new file gets the mode asked for; a replaced one keeps its own,
    // unless the mode asked for is exact.
    zelvo::write_file_atomic(path.string(), "first", 0600);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The old contents are longer than the new, so overwriting in place without truncation would
    // leave a tail and fail the comparison.
    write_bin(path, "old contents that are longer");
    ::chmod(path.c_str(), 0640);
    zelvo::write_file_atomic(path.string(), "new", 0600);
    EXPECT_EQ(read_bin(path), "new");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    zelvo::AtomicWrite exact;
    exact.mode = 0600;
    exact.exact_mode = true;
    zelvo::write_file_atomic(path.string(), "newer", exact);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    // The error number is what matters here, so the exception is caught directly instead of
    // through error_of().
    try {
        zelvo::write_file_atomic((dir.path / "missing" / "x").string(), "data");
        ADD_FAILURE() << "no error";
    } catch (const zelvo::ErrnoError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
    }
    // The explicit length keeps the NUL inside the path. C file functions would stop there and
    // write to "a", so such a path must be refused.
    EXPECT_THROW(zelvo::write_file_atomic(std::string("a\0b", 3), "x"), zelvo::ValueError);
}
