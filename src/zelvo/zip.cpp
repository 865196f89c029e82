#include "zelvo/zip.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "zelvo/calendar.hpp"
#include "zelvo/deflate.hpp"
#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/text.hpp"

namespace zelvo::zip {

namespace {

struct ArchiveCloser {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct SourceFreer {
    void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Source = std::unique_ptr<zip_source_t, SourceFreer>;

// Holds a libzip error and frees it on every path.
struct ErrorHolder {
    zip_error_t error;
    ErrorHolder() { zip_error_init(&error); }
    ~ErrorHolder() { zip_error_fini(&error); }
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
};

[[noreturn]] void write_failed(zip_error_t* error) {
    if (zip_error_code_system(error) == ENOMEM || zip_error_code_zip(error) == ZIP_ER_MEMORY)
        throw std::bad_alloc();
    throw RuntimeError(std::string("cannot write ZIP archive: ") + zip_error_strerror(error));
}

std::string quoted(std::string_view name) { return host::repr(name); }

[[noreturn]] void too_large(std::uint64_t max_total) {
    throw ReadError(ReadFault::TooLarge, "ZIP contents exceed " + std::to_string(max_total) + " bytes");
}

// An archive without entries: the end of central directory record alone,
// which libzip does not write for an empty archive.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

// The DOS time and date fields of a local time (years before 1980 and after
// 2107 cannot be written; they are clamped to the ends of the range).
std::pair<zip_uint16_t, zip_uint16_t> dos_stamp(const DateTime& t) {
    int year = t.year < 1980 ? 1980 : (t.year > 2107 ? 2107 : t.year);
    auto time = static_cast<zip_uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    auto date = static_cast<zip_uint16_t>(((year - 1980) << 9) | (t.month << 5) | t.day);
    return {time, date};
}


// ---------------------------------------------------------------------------
// The archive's own records, read as the host's zipfile reads them: the end
// record found from the back, the central directory walked to its declared
// size, offsets taken relative to the first member (so that a prefix such as
// a self-extractor's stub is skipped). Each member is then read from exactly
// the place and length that this one parse found, stored bytes as they are
// and deflated ones through the library's inflater. Nothing searches the
// archive a second time: a second search (libzip's own, over the last 64 KiB)
// can find an end record planted inside a member's data and read members
// from a directory other than the one whose offsets and sizes were checked.

constexpr std::size_t kEndSize = 22;         // end of central directory record
constexpr std::size_t kEnd64Size = 56;       // its ZIP64 form
constexpr std::size_t kLocatorSize = 20;     // the ZIP64 end record locator
constexpr std::size_t kCentralSize = 46;     // central directory header, without its fields
constexpr std::size_t kLocalSize = 30;       // local file header, without its fields
constexpr std::uint16_t kEncryptedFlag = 0x1;  // general purpose bit 0: the data is encrypted
constexpr std::uint16_t kPatchedFlag = 0x20;   // general purpose bit 5: compressed patched data
constexpr std::uint16_t kStrongFlag = 0x40;    // general purpose bit 6: strong encryption
constexpr unsigned kMaxVersion = 63;           // the newest ZIP version whose entries can be read
constexpr std::uint16_t kUtf8Flag = 0x800;   // general purpose bit 11: name and comment are UTF-8
constexpr std::uint16_t kStored = 0, kDeflated = 8;  // compression methods
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::string_view kEndMagic("PK\x05\x06", 4);
constexpr std::string_view kEnd64Magic("PK\x06\x06", 4);
constexpr std::string_view kLocatorMagic("PK\x06\x07", 4);
constexpr std::string_view kCentralMagic("PK\x01\x02", 4);
constexpr std::string_view kLocalMagic("PK\x03\x04", 4);

std::uint64_t le(std::string_view d, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
    return v;
}

[[noreturn]] void damaged(std::string message) { throw ReadError(ReadFault::Damaged, std::move(message)); }

// Code page 437 above ASCII; below 0x80 it is ASCII, control bytes included.
constexpr char16_t kCp437[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// A stored name as text: UTF-8 when flagged (strictly: encoded surrogates
// are refused as the host's decoder refuses them), code page 437 otherwise.
std::string decode_name(std::string_view raw, bool utf8) {
    if (utf8) {
        for (std::size_t i = 0; i < raw.size();) {
            char32_t cp;
            if (!text::decode_one(raw, i, cp) || (cp >= 0xD800 && cp <= 0xDFFF))
                throw ReadError(ReadFault::BadName, "ZIP member name " + host::repr(raw, true) + " is not UTF-8",
                                std::string(raw));
        }
        return std::string(raw);
    }
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if (c < 0x80) out += static_cast<char>(c);
        else text::append_utf8(out, kCp437[c - 0x80]);
    }
    return out;
}

struct Member {
    std::string stored;        // the name as decoded, for the local header's check
    std::string name;          // the same up to its first NUL, as the host names the member
    std::uint16_t flags = 0;   // general purpose bits, as the central directory gives them
    std::uint16_t method = 0;  // compression method, likewise
    std::uint32_t crc = 0;     // CRC-32 of the contents
    std::uint64_t header = 0;  // offset of the local header from the first member's base
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;    // length of the contents
    std::uint64_t end = 0;     // where the next local header or the central directory begins
};

struct Layout {
    std::uint64_t base = 0;     // where offset 0 of the archive lies in the data
    std::uint64_t dir_offset = 0, dir_size = 0;
    std::vector<Member> members;
};

// The ZIP64 sizes and offset of a central directory header, where its
// 32-bit fields say they are in the extra field.
void read_zip64_extra(std::string_view extra, Member& m) {
    while (extra.size() >= 4) {
        const auto type = le(extra, 0, 2), size = le(extra, 2, 2);
        if (size + 4 > extra.size()) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(type));
            damaged(std::string("Corrupt extra field ") + hex + " (size=" + std::to_string(size) + ")");
        }
        if (type == 0x0001) {
            std::string_view field = extra.substr(4, size);
            auto take = [&field](const char* what) {
                if (field.size() < 8) damaged(std::string("Corrupt zip64 extra field. ") + what + " not found.");
                const std::uint64_t v = le(field, 0, 8);
                field.remove_prefix(8);
                return v;
            };
            if (m.size == kMax32) m.size = take("File size");
            if (m.compressed == kMax32) m.compressed = take("Compress size");
            if (m.header == kMax32) m.header = take("Header offset");
        }
        extra.remove_prefix(size + 4);
    }
}

Layout read_layout(std::string_view d) {
    // The end record: last in the data, or followed by a comment (or other
    // bytes) of at most 64 KiB.
    std::size_t at;
    if (d.size() >= kEndSize && d.substr(d.size() - kEndSize, 4) == kEndMagic && le(d, d.size() - 2, 2) == 0) {
        at = d.size() - kEndSize;
    } else {
        const std::size_t from = d.size() > (1u << 16) + kEndSize ? d.size() - (1u << 16) - kEndSize : 0;
        at = d.rfind(kEndMagic);
        if (at == std::string_view::npos || at < from || d.size() - at < kEndSize)
            throw ReadError(ReadFault::NotAnArchive, "File is not a zip file");
    }
    Layout layout;
    layout.dir_size = le(d, at + 12, 4);
    layout.dir_offset = le(d, at + 16, 4);
    std::uint64_t dir_end = at;
    if (at >= kLocatorSize && d.substr(at - kLocatorSize, 4) == kLocatorMagic) {
        const std::size_t loc = at - kLocatorSize;
        if (le(d, loc + 4, 4) != 0 || le(d, loc + 16, 4) > 1)
            damaged("zipfiles that span multiple disks are not supported");
        if (loc >= kEnd64Size && d.substr(loc - kEnd64Size, 4) == kEnd64Magic) {
            const std::size_t end64 = loc - kEnd64Size;
            layout.dir_size = le(d, end64 + 40, 8);
            layout.dir_offset = le(d, end64 + 48, 8);
            dir_end = end64;
        }
    }
    // Bytes before offset 0 (a prefix) are what lies between the directory's
    // declared place and its actual one.
    if (layout.dir_size > dir_end) damaged("Bad offset for central directory");
    const std::uint64_t dir_start = dir_end - layout.dir_size;
    if (layout.dir_offset > dir_start) damaged("Bad offset for central directory");
    layout.base = dir_start - layout.dir_offset;

    // The central directory, to its declared size whatever count the end
    // record gives.
    const std::string_view dir = d.substr(dir_start, layout.dir_size);
    std::uint64_t pos = 0;
    while (pos < dir.size()) {
        const std::string_view rec = dir.substr(pos);
        if (rec.size() < kCentralSize) damaged("Truncated central directory");
        if (rec.substr(0, 4) != kCentralMagic) damaged("Bad magic number for central directory");
        const auto name_len = le(rec, 28, 2), extra_len = le(rec, 30, 2), comment_len = le(rec, 32, 2);
        const std::uint64_t length = kCentralSize + name_len + extra_len + comment_len;
        if (length > rec.size()) damaged("Truncated central directory");
        Member m;
        m.flags = static_cast<std::uint16_t>(le(rec, 8, 2));
        m.method = static_cast<std::uint16_t>(le(rec, 10, 2));
        m.crc = static_cast<std::uint32_t>(le(rec, 16, 4));
        m.stored = decode_name(rec.substr(kCentralSize, name_len), (m.flags & kUtf8Flag) != 0);
        m.name = m.stored.substr(0, m.stored.find('\0'));
        // The version needed to extract is the low byte; the high one names
        // the system the version belongs to.
        if (const auto version = static_cast<unsigned>(le(rec, 6, 1)); version > kMaxVersion)
            throw ReadError(ReadFault::Unsupported, "zip file version " + std::to_string(version / 10) + "." +
                                                        std::to_string(version % 10));
        m.compressed = le(rec, 20, 4);
        m.size = le(rec, 24, 4);
        m.header = le(rec, 42, 4);
        read_zip64_extra(rec.substr(kCentralSize + name_len, extra_len), m);
        layout.members.push_back(std::move(m));
        pos += length;
    }

    // Each member's data must end before the next local header (or the
    // central directory) begins: overlapping members are how small archives
    // expand beyond all proportion.
    std::vector<Member*> by_offset;
    for (auto& m : layout.members) by_offset.push_back(&m);
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const Member* a, const Member* b) { return a->header > b->header; });
    std::uint64_t next = layout.dir_offset;
    for (Member* m : by_offset) {
        m->end = next;
        next = m->header;
    }
    return layout;
}

// The member's local header, checked as the host checks it before reading:
// its signature, the name it repeats, and that the data stays clear of the
// next member. `archive` starts at offset 0 of the archive. The member's
// data as stored (compressed) follows the header's name and extra field.
std::string_view member_data(std::string_view archive, const Member& m) {
    if (m.header > archive.size() || archive.size() - m.header < kLocalSize) damaged("Truncated file header");
    const std::string_view local = archive.substr(m.header);
    if (local.substr(0, 4) != kLocalMagic) damaged("Bad magic number for file header");
    // Data patched against another file, or encrypted with a certificate,
    // cannot be read on its own: the bytes stored are not the contents.
    if (m.flags & kPatchedFlag) throw ReadError(ReadFault::Unsupported, "compressed patched data (flag bit 5)");
    if (m.flags & kStrongFlag) throw ReadError(ReadFault::Unsupported, "strong encryption (flag bit 6)");
    const auto flags = le(local, 6, 2);
    const auto name_len = le(local, 26, 2), extra_len = le(local, 28, 2);
    const std::string_view raw = local.substr(kLocalSize, name_len);
    if (decode_name(raw, (flags & kUtf8Flag) != 0) != m.stored)
        damaged("File name in directory " + quoted(m.stored) + " and header " + host::repr(raw, true) + " differ.");
    const std::uint64_t data_start = m.header + kLocalSize + name_len + extra_len;
    if (data_start > m.end || m.compressed > m.end - data_start)
        damaged("Overlapped entries: " + quoted(m.name) + " (possible zip bomb)");
    // The next header may lie beyond the data (a member declared past the
    // directory), so the end is not yet known to lie within the archive.
    if (data_start > archive.size() || m.compressed > archive.size() - data_start)
        damaged("Bad ZIP entry " + quoted(m.name) + ": data runs past the end of the archive");
    return archive.substr(data_start, m.compressed);
}

// The CRC-32 and the length of a member's contents checked against the
// central directory.
void check_contents(const Member& m, std::string_view contents) {
    // zlib counts in unsigned int; feed it in slices.
    uLong crc = crc32(0, nullptr, 0);
    for (std::string_view rest(contents); !rest.empty();) {
        const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n));
        rest.remove_prefix(n);
    }
    if (crc != m.crc) damaged("Bad CRC-32 for file " + quoted(m.name));
    if (contents.size() != m.size) damaged("Bad ZIP entry " + quoted(m.name) + ": wrong size");
}

// The contents of a deflated member, checked. At most `room` bytes come out
// (the rest of the caller's limit), and never more than the declared
// length: a stream that runs on is cut off where it passes either.
std::string inflated_contents(const Member& m, std::string_view packed, std::uint64_t room) {
    const std::string& name = m.name;
    auto wrong_size = [&name]() { damaged("Bad ZIP entry " + quoted(name) + ": wrong size"); };
    std::string out;
    // A deflate stream expands at most about 1032 times; the declared
    // length alone does not decide what is allocated up front.
    const std::uint64_t bound = packed.size() * 1032 + 64;
    out.reserve(static_cast<std::size_t>(std::min(m.size, bound)));
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, std::numeric_limits<std::size_t>::max()));
    try {
        deflate::Decompressor inflater(deflate::Format::Raw, limit);
        inflater.feed(packed, [&](std::string_view piece) {
            if (piece.size() > m.size - out.size()) wrong_size();
            out.append(piece);
        });
        inflater.finish();
    } catch (const deflate::OutputLimitError&) {
        throw;  // the caller's limit, in the caller's words
    } catch (const ReadError&) {
        throw;
    } catch (const ValueError& e) {
        damaged("Bad ZIP entry " + quoted(name) + ": " + e.message());
    }
    check_contents(m, out);
    return out;
}

}  // namespace

std::vector<Entry> read_entries(std::string_view data, std::uint64_t max_total) {
    const Layout layout = read_layout(data);
    const auto& members = layout.members;
    if (members.empty()) return {};

    // One entry per name, where the name first appears, read from the last
    // member of that name.
    std::unordered_map<std::string_view, std::size_t> last;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto [at, fresh] = last.try_emplace(members[i].name, i);
        if (fresh) order.push_back(i);
        else at->second = i;
    }

    const std::string_view archive = data.substr(layout.base);
    std::vector<Entry> entries;
    entries.reserve(order.size());
    std::uint64_t total = 0;
    for (std::size_t first : order) {
        const Member& member = members[last.at(members[first].name)];
        const std::string& name = member.name;
        const std::string_view packed = member_data(archive, member);
        if (member.flags & kEncryptedFlag)
            throw ReadError(ReadFault::Encrypted,
                            "File " + quoted(name) + " is encrypted, password required for extraction");
        if (member.method != kStored && member.method != kDeflated)
            throw ReadError(ReadFault::UnsupportedMethod,
                            "compression method " + std::to_string(member.method) + " of " + quoted(name) +
                                " is not supported");
        if (member.size > max_total - total) too_large(max_total);
        Entry entry;
        entry.name = name;
        if (member.method == kStored) {
            // The stored bytes are the contents: checked where they lie.
            if (packed.size() != member.size) damaged("Bad ZIP entry " + quoted(name) + ": wrong size");
            check_contents(member, packed);
            entry.stored = true;
            entry.stored_contents = packed;
        } else {
            try {
                entry.inflated = inflated_contents(member, packed, max_total - total);
            } catch (const deflate::OutputLimitError&) {
                too_large(max_total);
            }
        }
        total += entry.contents().size();
        entries.push_back(std::move(entry));
    }
    return entries;
}

Entries read(std::string_view data, std::uint64_t max_total) {
    std::vector<Entry> found = read_entries(data, max_total);
    Entries entries;
    entries.reserve(found.size());
    for (Entry& e : found)
        entries.emplace_back(std::move(e.name), e.stored ? std::string(e.stored_contents) : std::move(e.inflated));
    return entries;
}

std::string write(const Entries& entries) {
    if (entries.empty()) return std::string(kEmptyZip, sizeof kEmptyZip);
    ErrorHolder error;
    Source target(zip_source_buffer_create(nullptr, 0, 0, &error.error));
    if (!target) write_failed(&error.error);
    Archive archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error.error));
    if (!archive) write_failed(&error.error);
    zip_source_keep(target.get());  // read back after the archive is closed
    const auto [dos_time, dos_date] = dos_stamp(calendar::now());
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
        if (!src) write_failed(zip_get_error(archive.get()));
        zip_int64_t index = zip_file_add(archive.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            write_failed(zip_get_error(archive.get()));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_dostime(archive.get(), at, dos_time, dos_date, 0) != 0)
            write_failed(zip_get_error(archive.get()));
    }
    if (zip_close(archive.get()) != 0) write_failed(zip_get_error(archive.get()));
    archive.release();  // closed

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(target.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        zip_source_open(target.get()) != 0)
        write_failed(zip_source_error(target.get()));
    std::string out(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(target.get(), out.data(), out.size());
    zip_source_close(target.get());
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) write_failed(zip_source_error(target.get()));
    return out;
}

void write_file(const std::string& path, const Entries& entries, unsigned mode) {
    write_file_atomic(path, write(entries), mode);
}

}  // namespace zelvo::zip
