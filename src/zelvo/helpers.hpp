// Shared helpers: codings, check digits, dates and the lock file.
//
// Text arguments are UTF-8; byte arguments are raw bytes in a std::string.
// Errors are the host's kinds and, where practical, its wording (the
// binascii, int(), datetime and codec messages).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "zelvo/core.hpp"
#include "zelvo/files.hpp"

namespace zelvo {

// The characters that count in mod97_check_digit and the digits of base 36.
inline constexpr std::string_view ASCII_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// An OSError that carries errno and the file name, so the binding can raise
// the host's matching subclass (FileNotFoundError, PermissionError, ...) with
// the host's "[Errno 2] No such file or directory: 'x'" text.
class ErrnoError : public OSError {
public:
    ErrnoError(int error_number, std::string filename);
    int error_number() const noexcept { return errno_; }
    const std::string& filename() const noexcept { return filename_; }

private:
    int errno_;
    std::string filename_;
};

// ---------------------------------------------------------------------------
// Byte, text and number codings

// ISO 7064 MOD 97-10 remainder of `value` as two-digit text ("00".."96").
// The value is upper-cased by the Unicode rules (so "ß" counts as "SS"),
// every character outside 0-9/A-Z is dropped and letters count as 10..35.
// Raises ValueError when nothing remains.
std::string mod97_check_digit(std::string_view value);

// Lower-case hexadecimal text, two characters per byte.
std::string hexlify(std::string_view data);

// Bytes of hexadecimal `data` (either case). ValueError "Odd-length string"
// or "Non-hexadecimal digit found" as the host's binascii.
std::string unhexlify(std::string_view data);

// Standard Base64 with "=" padding and no line breaks.
std::string b64encode(std::string_view data);
// The same into `out`, whose contents are replaced (its storage is reused).
void b64encode(std::string_view data, std::string& out);

// Decodes Base64 as the host's non-strict binascii.a2b_base64: characters
// outside the alphabet are skipped, decoding stops at complete padding, and
// an unfinished quantum raises ValueError ("Incorrect padding", ...).
std::string b64decode(std::string_view data);

// The same decoder fed in pieces, for text that arrives in parts: the bytes
// appended over every feed() equal b64decode() of the pieces joined, and
// finish() raises exactly its errors. After the padding that ends the data,
// further pieces are ignored, as b64decode ignores the rest of its text.
class Base64Decoder {
public:
    // Appends the bytes decoded from `piece` to `out`.
    void feed(std::string_view piece, std::string& out);
    // Checks that the text ended on a whole quantum (b64decode's ValueError).
    void finish() const;
    bool done() const noexcept { return done_; }
    std::size_t total_out() const noexcept { return total_out_; }

private:
    int quad_pos_ = 0;
    int pads_ = 0;
    unsigned left_ = 0;
    bool done_ = false;
    std::size_t total_out_ = 0;
};

// Returns `text` unchanged when it is ASCII; otherwise raises the ValueError
// of the host's ASCII encoder ("'ascii' codec can't encode character ...").
// Text callers of unhexlify/b64decode pass their text through this first.
std::string_view ascii_text(std::string_view text);

// An integer of any size: a sign and the big-endian magnitude without leading
// zero bytes (empty for 0; zero is never negative).
struct BigInt {
    bool negative = false;
    std::string magnitude;

    static BigInt from_bytes(std::string_view big_endian);  // unsigned
    static BigInt from_hex(std::string_view hex);           // unsigned, no prefix
    static BigInt from_decimal(std::string_view text);      // optional "-", digits only
    // The host's int() of a text (UTF-8): blanks (Unicode white space)
    // around, a sign, decimal digits of any script with single underscores
    // between them; ValueError "invalid literal for int() with base 10: ..."
    static BigInt from_text(std::string_view text);
    // str(int(text)) of the same text, with the same errors, without
    // converting it: the digits as written, the sign and leading zeros
    // settled (a number of many digits is read in linear time).
    static std::string decimal_of_text(std::string_view text);
    bool is_zero() const { return magnitude.empty(); }
    std::string to_hex() const;      // lower case, no prefix, "-" for negative
    std::string to_decimal() const;  // "-" for negative
    friend bool operator==(const BigInt&, const BigInt&) = default;
};

// The unsigned integer whose big-endian bytes are `s` (empty gives 0).
BigInt bytes_to_long(std::string_view s);

// The shortest big-endian bytes of `n`; 0 or less gives empty bytes.
std::string long_to_bytes(const BigInt& n);

// Base-36 text of `number`, digits 0-9A-Z, no leading zeros; 0 gives "0".
// A negative number is written with a leading "-".
std::string b36encode(const BigInt& number);

// The integer written in base 36, as the host's int(text, 36): either letter
// case, an optional sign, surrounding whitespace, single underscores between
// digits. ValueError "invalid literal for int() with base 36: ..." otherwise.
// `is_bytes` selects the host's rules for bytes (ASCII whitespace only, the
// message shows b'...').
BigInt b36decode(std::string_view number, bool is_bytes = false);

// ---------------------------------------------------------------------------
// Dates, timestamps and block formatting

// The UTC time of the library's clock (calendar.hpp) as "YYYY-MM-DDTHH:MM:SSZ"
// (fraction of a second cut off); the second form formats a given time.
std::string iso_timestamp();
std::string iso_timestamp(std::chrono::system_clock::time_point when);

// Result of parse_iso8601: nothing (for an empty value), a date or a
// date-time without zone.
using IsoDate = std::variant<std::monostate, Date, DateTime>;

// Reads ISO 8601 text: exactly ten characters give a Date, any other length
// a DateTime whose hour, minute and second come from characters 12 to 19.
// A day beyond its month's end is lowered to the last day; every other
// invalid value raises ValueError (the host's int() and datetime messages;
// the wrong number of fields gives the host's TypeError, a number beyond the
// C int range its OverflowError). Empty text gives std::monostate.
IsoDate parse_iso8601(std::string_view text);
// The same for ASCII bytes (ValueError of the host's ASCII decoder otherwise).
IsoDate parse_iso8601_bytes(std::string_view data);

// Upper-cases `text`, pads it at the front with `fill` up to whole blocks
// (when fill is not empty), cuts it into blocks of `blocksize` characters
// joined by `separator` and, when `width` is not 0, wraps the result into
// lines of at most `width` characters as the host's textwrap.wrap does with
// its default settings, joined by "\n". Raises ZeroDivisionError (blocksize 0)
// and ValueError (negative width) as the host does.
std::string block_format(std::string_view text, long long blocksize,
                         std::string_view separator = " ", long long width = 0,
                         std::string_view fill = {});

// ---------------------------------------------------------------------------
// Lock file

// An exclusive, advisory lock beside an existing file, shared by processes
// and threads through the file system: whoever creates the directory
// "<absolute path>.lock" holds the lock. The directory is removed on release
// and when the holding object is destroyed.
//
// The absolute path is the file's own, taken once when the object is made
// with every symbolic link followed (also links of folders, and ".." taken
// after the link before it): writers that reach one file by different names
// (a link made by a deployment tool, a linked folder, a relative path) share
// one lock. For a path without links it is the path made absolute. What this
// cannot join: hard links (two names of one inode; the file's replacement by
// an atomic rename gives the saved name a new inode anyway, so the names stop
// being one file at the first save), and a link changed after the object was
// made: the object keeps the lock of the file the link named then (a writer
// made after the change locks the new file, which is the one it writes),
// while enter() opens the path as given (so after a change of the link or
// of the current directory it opens what the path names then).
//
// One object is re-entrant for the thread that holds it: lock() and enter()
// by that thread count up, unlock() and exit() count down, and only the last
// release removes the directory. Any other thread using the same object, and
// any other object for the same file (in the same thread too), waits and
// times out exactly as another process does.
//
// The holder's process id and host name are kept in the file "holder" inside
// the lock directory (removed before the directory). The lock directory is
// built as a private directory "<lock>.new-<random>" holding that record,
// synced, and renamed to the lock's name by a rename that never replaces, so
// no lock ever exists without its record; where such a rename is missing the
// directory is made in place and the record written into it (as
// "holder.tmp", flocked before it is written, then renamed to "holder"):
// such a directory carries the sticky bit, and its maker holds a shared
// flock on the folder until the record has its final name (where the folder
// cannot be flocked shared, also while someone else flocks it exclusively,
// the lock is made unmarked: valid, never taken over). A lock made in place
// whose maker was killed before that is therefore recognised and taken over
// as below: "holder.tmp" stands for the record while "holder" is missing,
// and a marked lock without any whole record is stale once the folder can
// be flocked exclusively (no maker is half-way there), never while its
// maker lives. What a waiter reads counts only while the lock's name still
// leads to the folder it read (not to a lock made since). Private directories of killed lockers are removed
// by the next lock() (see remove_leftovers).
//
// The holder keeps its record open with an exclusive flock for as long as it
// holds the lock; the system drops that flock when the holder dies. A waiter
// takes over a lock whose record names this host and can be flocked (its
// holder was killed or crashed, whatever process now has its id: containers
// restart as process 1, ids are reused): the stale directory is renamed away
// atomically, then removed, and a WARNING names the lock. Only where the
// file system refuses flock does the recorded process id decide (a process
// of that id no longer exists). A lock held by a live process, by another
// host or without holder information (made by another program, or a record
// that is not a regular file, or a lock that is a link) is never broken;
// reading the record never blocks or follows a link, so a waiter keeps to
// its timeout. The record is held through a descriptor that a child forked
// without exec closes as it starts (see close_in_children), so no worker
// keeps a lock alive after its holder released it or died.
class LockFile {
public:
    static constexpr double default_timeout = 0.5;
    static constexpr std::chrono::milliseconds poll_interval{50};
    static constexpr const char* holder_name = "holder";

    // ValueError "file does not exist" unless `path` names an existing
    // regular file (symbolic links followed; the lock is that file's). `mode` is the open mode used by
    // enter() (host open() modes such as "r+b"); empty opens nothing.
    explicit LockFile(std::string path, std::string mode = {}, double timeout = default_timeout);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    const std::string& path() const noexcept { return path_; }
    const std::string& lock_dir() const noexcept { return lock_dir_; }
    const std::string& mode() const noexcept { return mode_; }
    double timeout() const noexcept { return timeout_; }
    void set_timeout(double seconds) noexcept { timeout_ = seconds; }
    // Whether this object holds the lock (for any thread).
    bool locked() const;
    // How often the holding thread has taken the lock and not yet released
    // it (0 when the object is free).
    std::size_t hold_count() const;

    // Takes the lock, polling every 0.05 s for about `timeout` seconds on a
    // monotonic clock. Counts up at once when the calling thread holds it.
    // RuntimeError "could not acquire lock" when the time is up; any other
    // failure to create the directory raises ErrnoError at once.
    // `between_attempts`, when given, runs before every pause; an error it
    // throws ends the wait (the host uses it to deliver its signals).
    void lock(const std::function<void()>& between_attempts = {});

    // Counts down if this object holds the lock; the last release removes
    // the lock directory. The count is lowered first; a failing removal
    // raises ErrnoError.
    void unlock();

    // Takes the lock and, with a mode, opens the file (owned by this object).
    // Entered again by the holding thread, it hands out the file already
    // open. When opening fails, this level of the lock is released before
    // the error propagates. Returns the open file or nullptr without a mode.
    std::FILE* enter();
    // Closes the file when leaving the level that opened it, then counts the
    // lock down, also when closing fails; the first error propagates.
    void exit();
    std::FILE* file() const noexcept { return file_; }

    // Scoped use: `LockFile::Scope s(lf); fwrite(..., s.file()); s.close();`
    // The destructor releases quietly when close() was not called.
    class Scope {
    public:
        explicit Scope(LockFile& lock) : lock_(&lock) { file_ = lock.enter(); }
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        std::FILE* file() const noexcept { return file_; }
        void close();

    private:
        LockFile* lock_;
        std::FILE* file_ = nullptr;
    };

private:
    std::string path_;
    std::string lock_dir_;
    std::string mode_;
    // Atomic: a host thread may read or change them while another waits in
    // lock() without the interpreter lock.
    std::atomic<double> timeout_;
    std::FILE* file_ = nullptr;
    std::size_t file_level_ = 0;  // the hold count at which file_ was opened
    // Owner and hold count; other threads read them while one waits.
    mutable std::mutex state_;
    std::thread::id owner_;
    std::size_t count_ = 0;

    // Whether renames that never replace are missing here (found out once).
    std::atomic<bool> mkdir_only_{false};
    // The holder record of the lock this object holds, open and flocked for
    // as long as the lock stands (-1 otherwise).
    int record_fd_ = -1;

    void release_directory();
    bool take_over_stale();
};

// The host's os.path.abspath on POSIX: joined to the current directory when
// relative, then normalised without resolving symbolic links.
std::string absolute_path(std::string_view path);

// Opens `path` with a host open() mode ("r", "r+b", "w", "a+", "x", ...).
// ValueError "invalid mode: '...'" for a bad mode, ErrnoError when the file
// system refuses, including a directory (EISDIR) as the host does.
std::FILE* open_file(const std::string& path, std::string_view mode);

}  // namespace zelvo

