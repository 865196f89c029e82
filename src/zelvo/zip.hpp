// ZIP archives: the entries of an archive read from memory (the archive's
// records parsed here, members inflated through zelvo::deflate), and
// deflated archives written on libzip to memory or, atomically, to a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/core.hpp"

namespace zelvo::zip {

// (name, contents) pairs in archive order. Names are UTF-8.
using Entries = std::vector<std::pair<std::string, std::string>>;

// What kind of failure stopped read(), for callers that report the kinds
// differently (the host's zipfile: BadZipFile for a damaged archive,
// RuntimeError for an encrypted entry, NotImplementedError for an unknown
// compression method or another feature it does not implement).
enum class ReadFault {
    NotAnArchive,       // no ZIP archive at all, or its directory is unreadable
    Damaged,            // an entry's data is corrupt (bad CRC-32, bad deflate stream, wrong size)
    Encrypted,          // an entry needs a password
    UnsupportedMethod,  // an entry is compressed other than stored or deflated
    Unsupported,        // an entry needs a newer ZIP version, patched data or strong encryption
    TooLarge,           // the contents together exceed the caller's limit
    BadName,            // a name marked as UTF-8 is not UTF-8 (the host's UnicodeDecodeError)
};

// The ValueError read() raises, with its kind; for BadName, `raw_name` holds
// the name's bytes as stored (the message is the UTF-8 decoder's).
struct ReadError : ValueError {
    ReadError(ReadFault fault, std::string message, std::string raw_name = {})
        : ValueError(std::move(message)), fault(fault), raw_name(std::move(raw_name)) {}
    ReadFault fault;
    std::string raw_name;
};

// Reading stops with ValueError once the entries' contents together exceed
// this many bytes, unless the caller passes another limit.
inline constexpr std::uint64_t default_max_total = std::uint64_t(512) << 20;

// The entries of the archive in `data`, read as the host's zipfile reads
// them: one entry per name, in the order in which the names first appear in
// the central directory, holding the contents of the last member of that
// name (only that member is read). A directory entry ("name/") comes with
// empty contents. Names are UTF-8 when the member's flag (bit 11) says so,
// code page 437 otherwise; the Unicode-path extra field plays no part.
// Bytes before the first member (a self-extracting archive) and after the
// end record are skipped, and the entry count of the end record is not
// trusted: the central directory is read to its end. Every member is read
// at the offset and length that directory gives, and nowhere else.
// ReadError (a ValueError) for data that is not a ZIP archive ("File is not a zip file"),
// a damaged directory or header ("Bad magic number for file header", ...),
// members whose data overlap ("Overlapped entries: 'x' (possible zip
// bomb)"), a name flagged as UTF-8 that is not (BadName), an encrypted entry
// ("File 'x' is encrypted, password required for extraction"), a
// compression method other than stored and deflated, an entry that needs a
// ZIP version above 6.3 ("zip file version 7.0", when the directory is
// read), patched data ("compressed patched data (flag bit 5)") or strong
// encryption ("strong encryption (flag bit 6)") (Unsupported), a damaged entry ("Bad
// CRC-32 for file 'x'", ...) and contents beyond `max_total` bytes in all
// ("ZIP contents exceed N bytes").
Entries read(std::string_view data, std::uint64_t max_total = default_max_total);

// An entry as read_entries() gives it: a stored member's contents are the
// archive's own bytes (checked, not copied: a view into the data given to
// read_entries, valid as long as that data), a deflated member's are held
// here.
struct Entry {
    std::string name;
    bool stored = false;
    std::string_view stored_contents;  // when stored
    std::string inflated;              // otherwise
    std::string_view contents() const { return stored ? stored_contents : std::string_view(inflated); }
};

// The entries of read(), with each stored member left in place, so that a
// caller who copies the contents anyway (into the host's bytes) copies them
// once. Same checks, same errors.
std::vector<Entry> read_entries(std::string_view data, std::uint64_t max_total = default_max_total);

// A ZIP archive holding `entries` in order, each deflated, names marked as
// UTF-8, stamped with the local time of the library's clock. No entries
// give the 22-byte archive of an end record alone.
std::string write(const Entries& entries);

// The same archive written to `path`, replacing any file there atomically
// (see write_file_atomic). OSError (with errno) when the file system refuses.
void write_file(const std::string& path, const Entries& entries, unsigned mode = 0666);

}  // namespace zelvo::zip
