// Mandate: the sequence-type state of a SEPA direct-debit mandate, its
// validity rule, and the SEPA info line of a mandate PDF read and rewritten
// in place (the line format itself is zelvo::sepa_info's).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/json.hpp"
#include "zelvo/lock_file.hpp"

namespace zelvo::sepa {

// ---------------------------------------------------------------------------
// Sequence type

enum class SequenceType { OOFF, FRST, RCUR, FNAL };

std::string_view sequence_code(SequenceType type) noexcept;

// The state a mandate starts in: OOFF unless recurrent; then RCUR when it has
// been executed, else FRST.
SequenceType initial_sequence_type(bool recurrent, bool executed);

// The setter's rule: the code upper-cased; ValueError "invalid sequence-type"
// unless OOFF, FRST, FNAL or RCUR; ValueError "mandate is one off" when the
// recurrent flag is exactly false and the code is not OOFF.
SequenceType sequence_type_for(std::string_view value, bool one_off);

// The flags read from a sequence type, and the type of a pair of flags:
// OOFF (first, last), FRST (first), FNAL (last), RCUR (neither). Setting
// `first` or `last` keeps the other flag as it reads.
inline bool is_first(SequenceType t) { return t == SequenceType::OOFF || t == SequenceType::FRST; }
inline bool is_last(SequenceType t) { return t == SequenceType::OOFF || t == SequenceType::FNAL; }
SequenceType sequence_type_of(bool first, bool last);

// is_valid(): a mandate without PDF is valid; otherwise not when unsigned or
// closed, not when one-off (recurrent untrue) and already executed, not when
// the last execution (else the signature) lies more than 1080 days before
// `today`.
struct Validity {
    bool has_pdf = false;
    bool is_signed = false;
    bool closed = false;
    bool recurrent = false;
    std::optional<Date> executed;   // the date of a date-time
    std::optional<Date> signed_on;  // likewise
};
bool mandate_is_valid(const Validity& v, const Date& today);

// ---------------------------------------------------------------------------
// The SEPA info line of a PDF file

// Where the line is, found in the last 64 KiB of the file. Positions are
// offsets in the whole file.
struct InfoLineLayout {
    std::string eol;                     // the file's line end before "%%EOF"
    bool has_line = false;               // a "%%SEPA " line before the last "startxref"
    std::size_t start = 0, end = 0;      // its payload (after the marker, up to its line end)
    std::optional<std::size_t> startxref;  // the line end before the last "startxref"
    std::optional<std::string> xref_offset;  // the digits after that "startxref"
    std::optional<std::size_t> title;    // the line end before the last "/Title"
};

// `head` is the start of the file (4 bytes suffice), `window` the bytes from
// `offset` to the end of the file. RuntimeError "no valid pdf file" for a file
// not starting with "%PDF", without "%%EOF" after a line end in the window,
// or whose line has no line end after it. The line that counts is the last
// one before the last "startxref" (in a signed file with appended updates
// there may be several).
InfoLineLayout locate_info_line(std::string_view head, std::string_view window, std::size_t offset);

// The title of the last "/Title (...)" entry in the window, read as a PDF
// literal string (nested parentheses, every escape undone), Latin-1 as UTF-8;
// empty when there is none, it is no literal string or it is not closed.
std::string info_title(std::string_view window, std::size_t offset, const InfoLineLayout& layout);

struct InfoLineRead {
    std::optional<std::string> payload;  // without surrounding ASCII white space; none: no line or blank
    std::optional<std::string> title;    // only when asked for
};

// Reads the line while holding the file's lock. A line that is not in the
// last 64 KiB (an update or signature of another tool after it) is searched
// for back from the last "startxref" through the whole file, a chunk at a
// time, and so is the title. `held` is the caller's lock
// of this file, taken once more for the call (the thread that holds it
// counts up, so a read-modify-write can run under one lock); without one a
// LockFile of the path is taken for the call. The file read is the one the
// lock found: its name in the folder the lock holds, opened for reading only
// and never through a link (ErrnoError ELOOP for a link put there since).
// Errors: LockFile's, the open error (ErrnoError), ValueError
// "cannot mmap an empty file", and those of locate_info_line.
InfoLineRead read_info_line(const std::string& path, bool get_title, LockFile* held = nullptr);

// Stores `payload` (the Base64 text) as the file's info line. The new file is
// streamed beside the old one, synced, read back and renamed over it
// (write_file_atomic), so that the old file stays whole when anything fails (a
// full disk is an OSError; a line that does not read back RuntimeError); a
// symbolic link is followed and stays a link. A line that would not lie in the
// last 64 KiB of the new file is refused first: ValueError "mandate record too
// large". The line
// is replaced where it stands directly before the last "startxref", else a
// new one is put there; in a signed file (a "/ByteRange" signature
// dictionary) no signed byte is touched: the line goes into an update
// appended after the last "%%EOF" ("%%SEPA" line, "startxref" with the
// previous cross-reference offset, "%%EOF"). The file's owner, group and mode
// are kept as a replaced file's are (the mode only with its owner).
void write_info_line(const std::string& path, std::string_view payload, LockFile* held = nullptr);
// The same, but the PDF `document` with `payload` as its info line replaces
// `target` (passing on its owner, group and mode as above); `document` is
// only read.
// `opened`, when given, is called with the document's descriptor as soon as
// it is open (what it checks is the file that is then read); an exception
// it throws ends the copy. With a `folder` (open), `target` names the file
// in it and is not looked up again (see AtomicWrite::folder).
void copy_with_info_line(const std::string& document, const std::string& target, std::string_view payload,
                         const std::function<void(int fd)>& opened = {}, int folder = -1);

// The record of a file's info line (an empty object when it has none), and
// the record written; with the JSON and Base64 forms of zelvo::sepa_info.
json::Value get_sepa_info(const std::string& path, LockFile* held = nullptr);
void set_sepa_info(const std::string& path, const json::Value& record, LockFile* held = nullptr);

// The end of the bytes covered by the signatures of `data` (the largest
// offset + length of every "/ByteRange [a b c d]"); 0 when unsigned, and
// the size of the data for a range that cannot be read.
std::size_t signed_extent(std::string_view data);

// The bytes of `data` that its signatures cover: for every "/ByteRange
// [a b c d]" entry (the key in any spelling, "/Byte#52ange" as well),
// [a, a + b) and [c, c + d) and the signature between them (a range of
// length 0 adds nothing). One entry that cannot be read (see signed_extent)
// makes all of the data signed: where its revision ends cannot be told
// without parsing the file, as a "%%EOF" may stand in a comment, a string or
// a stream of that revision. Sorted, merged spans
// [begin, end), which may reach past the end of the data.
struct SignedSpan {
    std::size_t begin;
    std::size_t end;
};
std::vector<SignedSpan> signed_spans(std::string_view data);
// Whether any byte of [begin, end) lies in one of `spans`.
bool is_signed(const std::vector<SignedSpan>& spans, std::size_t begin, std::size_t end);

}  // namespace zelvo::sepa
