// The mandate directory: a creditor's folder with its configuration file
// ".sepa" (creditor identifier, reference prefix, reference counter) and one
// PDF file per mandate at a path that follows from the reference alone.
//
// Every file that holds a mandate is replaced as a whole (temporary file
// beside it, synced, renamed into place) and a new mandate file never
// replaces an existing one. Where the sticky bit of a group's folder forbids
// the rename over another member's file, the file is rewritten in place
// through a journal (AtomicWrite::journal_in_place), which the next
// operation on the file completes when its writer was killed. The callers
// hold the mandate file's LockFile across each read-modify-write.
// Every folder made below a sticky folder (the directory in a group's
// sticky folder, the folders of new mandates) is sticky too, so no member
// removes or renames over another's mandate anywhere in the directory.
// Temporary files that killed writers left beside a mandate are removed by
// its next write, and by the next new mandate in its folder
// (zelvo/files.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/json.hpp"
#include "zelvo/lock_file.hpp"

namespace zelvo::sepa::mandates {

// ---------------------------------------------------------------------------
// Paths

// The file of a mandate below `base`: directories of two lower-case hex
// digits from the reference's bytes read as one big-endian number N (the
// digits of N / 4095 in base 255, most significant first), then the
// reference and ".pdf". `mref` is the upper-cased reference, ASCII.
//
// A reference holding a NUL, or one holding "/" that starts with "/" or has
// an empty, "." or ".." component, would name a file outside the directory:
// ValueError "invalid mandate reference '...'". Other references with "/"
// name a file in a subdirectory of their own.
// A reference longer than max_reference_length bytes (no path of the file
// system can hold it) gives ValueError "mandate reference too long".
inline constexpr std::size_t max_reference_length = 4096;
std::string pdf_path(std::string_view mref, std::string_view base);

// ---------------------------------------------------------------------------
// The directory and its configuration file

struct Directory {
    std::string path;      // absolute, normalised
    std::string cfg_file;  // path + "/.sepa"
};

// Opens the directory at `path` (made absolute) for the creditor `cid`, or
// creates it with all missing parents and a configuration file
// "<cid>\nM\n000000\n" when nothing exists there. ValueError "Invalid path
// \"<dir>\"" when the path exists without a regular ".sepa" (a file, or a
// link to one, included), "creditor id
// mismatch" when its first line is not `cid`; IndexError for an empty file.
// Of two processes creating the same folder only one succeeds: the other's
// creation of the folder itself fails with ErrnoError EEXIST.
Directory open_directory(std::string_view path, std::string_view cid);

// The lines of a configuration file's text: white space at both ends
// removed, split at LF, CR LF and CR.
std::vector<std::string> config_lines(std::string_view text);

// The counter line advanced by one, keeping its width (zero-padded on the
// left; it grows only when the number needs another digit). ValueError as
// the host's int() for a line that is no whole number.
std::string next_counter(std::string_view counter);

// Below the directory's root a link is followed only where no user but the
// caller and root could have placed it (mandate_links, see
// open_folder_below): an operator's own bucket moved to another disk and
// linked back, a linked ".sepa" (but no mandate file that is a link itself).
// Every folder and file there (the
// configuration file, the buckets, the mandate files, their locks) is taken
// one name at a time from the root's descriptor; every other link is
// refused with ErrnoError ELOOP naming the path up to it and saying so.
extern const BelowLinks mandate_links;
// The same for mandate files, whose own name is never followed when it is a
// link (a mandate is a file of the directory; its folders may be elsewhere).
extern const BelowLinks mandate_file_links;

// Allocates the next reference: under the configuration file's lock it reads
// the file, advances the counter (line 3) and writes the lines back, each
// ended by a line feed, cuts the file after them and syncs it before the
// lock is given back. Returns the prefix (line 2) followed by the counter.
// IndexError when the file has fewer than three lines (nothing written).
// `check`, when given, sees the reference before the counter is written:
// what it throws leaves the counter as it was.
std::string allocate_reference(const std::string& cfg_file,
                               const std::function<void(const std::string&)>& check = {});

// ---------------------------------------------------------------------------
// The mandate record and the form

// One party of a mandate as the Account properties give it (none: None).
struct Party {
    std::optional<std::string> iban, bic, name, country, city, postcode, street, ultimate_name;
};

// ISO 8601 texts as the host's isoformat() writes them: 2024-03-05 and
// 2024-03-05T14:07:09 (".123456" added when there are microseconds).
std::string iso_date(const Date& d);
std::string iso_datetime(const DateTime& t);

json::Value party_record(const Party& p);

// The record of a new mandate, members in their fixed order: mref, signed,
// recurrent, b2b, cid, created, modified, executed, closed, creditor, debtor.
json::Value new_record(std::string_view mref, bool is_signed, bool recurrent, bool b2b,
                       const std::optional<std::string>& cid, const DateTime& now, const Party& creditor,
                       const Party& debtor);

using Values = std::vector<std::pair<std::string, std::string>>;

// The sixteen placeholder values of a mandate form.
Values form_values(const Party& creditor, const std::optional<std::string>& cid, const Party& debtor,
                   std::string_view mref, const std::optional<std::string>& signature, const DateTime& now);

// `text` with every "{NAME}" replaced by its value in one pass (a value is
// never scanned again); "{{" and "}}" stand for single braces. KeyError
// naming an unknown placeholder, ValueError for a lone brace.
std::string fill_template(std::string_view text, const Values& values);

// The wide element width (mm) of the barcode for `mref` on the A4 form, its
// left edge `left` mm from the page's: 1.5 mm (narrow 0.5 mm) wherever the
// symbol and a quiet zone of ten narrow widths end on the page (up to 20
// characters at 20 mm); longer references get all elements narrowed, ratio
// 1 to 3, just enough to end 3 mm inside the page, but never below a narrow
// width of 0.3 mm.
double barcode_wide_width(std::string_view mref, double left);

// The mandate form: the text (stripped) laid out in Helvetica 12, the
// reference as a Code 39 barcode 20 mm below it (barcode_wide_width), title
// (the form's first line), subject, creator, author and the record as the
// SEPA info line.
std::string form_pdf(std::string_view text, std::string_view mref, std::string_view author,
                     const json::Value& record);

// A one-page A4 PDF holding a scanned page (a PNG of width x height pixels)
// at the top left, as wide as the page unless it would be taller than it.
std::string scan_pdf(std::string_view png, int width, int height, std::string_view title,
                     std::string_view subject, std::string_view author, const json::Value& record);

// ---------------------------------------------------------------------------
// Mandate files

// Stores a new mandate file at `path` below the directory `root`: missing
// directories are made (one made by someone else meanwhile is fine), the
// data goes to a temporary file beside it, synced, and is linked into place
// only where nothing exists yet: ValueError "mandate '<mref>' already
// exists" otherwise.
void create_file(const std::string& root, const std::string& path, std::string_view data, std::string_view mref);

// Replaces the mandate file that `lock` (held, made with the directory's
// root) found with `data` (temporary file, sync, rename in the folder the
// lock holds), keeping the file's permissions.
void replace_file(const LockFile& lock, std::string_view data);

// Replaces the mandate file that `lock` found (as above) with a copy of
// `document` whose info
// line carries `payload`. The copy is prepared beside the mandate and only
// renamed into place when it is complete, so a document without room for
// the line (RuntimeError "no valid pdf file") leaves the mandate as it was.
// ValueError "mandate '<mref>' cannot be signed with its own file" when
// `document` is the mandate file itself.
void replace_with_document(const LockFile& lock, const std::string& document, std::string_view payload,
                           std::string_view mref);

// The PDF without its SEPA info line: the line of the last "%%SEPA" and its
// line end are cut out where only the file's final "startxref" section
// follows it; where a later revision follows (whose offsets the cut would
// move), the line is blanked in place instead. Lines of earlier revisions
// that begin with "%%SEPA" are blanked as well. No byte that a signature
// covers changes (see signed_spans): a line in a signed part of the file
// stays as it is, so that a form signed digitally after its line was
// written still verifies. ValueError "need more than 1 value to unpack" when
// the data holds no "%%SEPA".
std::string without_info_line(std::string data);

// The whole file, or its first `limit` bytes (ErrnoError when it cannot be
// read); a regular file found as open_regular_followed finds it.
std::string read_file(const std::string& path, std::size_t limit = std::string::npos);
// The same from the open file `fd` (from where it stands; errors name `path`).
std::string read_file(int fd, const std::string& path, std::size_t limit = std::string::npos);

}  // namespace zelvo::sepa::mandates
