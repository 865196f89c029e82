// The key ring of the EBICS client: named key sets in a JSON key file (or a
// dictionary the caller keeps), private keys wrapped under a passphrase.
//
// What lives here is independent of the host: the key set names, the stored
// form of one key (its record), reading and writing the key file, the
// conversion of the older file layout, and the iteration count with its
// calibration. The binding keeps the sets themselves as host dictionaries
// (the caller's own dictionary in dictionary mode) and builds the key objects.
//
// Nothing here touches the host: the binding may release the interpreter
// lock around every call. Errors are zelvo::Error.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/ebics/crypto.hpp"
#include "zelvo/files.hpp"
#include "zelvo/json.hpp"

namespace zelvo::ebics::keyring {

// ---------------------------------------------------------------------------
// Key set names

// The first character of an (upper-cased) set name: "#" private keys, "@" a
// bank's active public keys, "~" a bank's keys awaiting activation.
enum class SetKind { Private, Active, Pending };

// The kind of an upper-cased name: IndexError "string index out of range"
// for an empty one, KeyError "'<name>'" for another first character.
SetKind set_kind(std::string_view upper_name);

// ---------------------------------------------------------------------------
// Key records

inline constexpr long long min_iterations = 1000;
inline constexpr long long default_iterations = 10000;

// One key of a key set in plain form: what a record holds once unwrapped.
struct PlainKey {
    std::string version;             // "A006"
    std::string der;                 // PKCS#8 (private) or SubjectPublicKeyInfo
    std::vector<std::string> certs;  // DER, the key's own certificate first
};

// The record of a key: {"certs": [...], "key": ..., "version": ...}, the key
// wrapped with `pbkdf` at `iterations` for a private set (RuntimeError
// "passphrase required to store private keys" without a deriver).
json::Value make_record(const PlainKey& key, bool private_set, const Pbkdf2* pbkdf, long long iterations);

// The plain key of a stored record: "key" decoded (binascii.Error for bad
// Base64) and, for a private set, unwrapped (RuntimeError "passphrase
// required to read private keys" without a deriver); "certs" decoded (a
// missing list means none). ValueError for a record that is no object or
// whose members have the wrong types.
PlainKey read_record(const json::Value& record, bool private_set, const Pbkdf2* pbkdf);

// The records of one key set, each on a thread of its own when it needs a
// key derivation, so the keys of a set are unwrapped (or wrapped) side by
// side. Reading keeps each record's failure with it, for the caller to raise
// in record order; making raises the first failure in order.
struct ReadOutcome {
    std::optional<PlainKey> key;
    std::exception_ptr error;
};
std::vector<ReadOutcome> read_records(const std::vector<const json::Value*>& records, bool private_set,
                                      const Pbkdf2* pbkdf);
std::vector<json::Value> make_records(const std::vector<PlainKey>& keys, bool private_set, const Pbkdf2* pbkdf,
                                      long long iterations);

// ---------------------------------------------------------------------------
// The key file

// The key file's content: ASCII JSON whose top level is an object. The
// host's messages for bytes outside ASCII and for bad JSON (ValueError);
// ValueError "key file must hold a JSON object, not <kind>" otherwise.
json::Value parse_key_file(std::string_view text);

// The key sets of the key file's content: the content without the list of
// private keys removed on purpose (see save_key_file), which is the file's
// bookkeeping and no key set; `content` as it is otherwise.
json::Value key_sets_of(const json::Value& content);

// The file text of the key sets: json.dumps(keys, indent=2, sort_keys=True),
// ASCII with \u escapes, no line break at the end.
std::string key_file_text(const json::Value& keys);

// The content of the key file at `path`, read under a shared flock on the
// file (its in-place writers hold an exclusive one, so no read ever sees
// half a save); nothing where no file is there. Anything but a regular file
// at its name (a FIFO, a folder, a device) and a file larger than
// key_file_limit fail with an ErrnoError naming it (EINVAL, EISDIR, EFBIG),
// read no further than that bound. The lock is waited
// for as flock_within does, with `between_attempts` run before every pause:
// after file_lock_timeout seconds RuntimeError "could not acquire the lock
// of the key file <shown> within 5 seconds: another program holds it".
// ErrnoError when the file cannot be opened or read. A file that a writer
// stopped during an in-place write left is read as the whole content it
// holds (see save_key_file), written back into it under its exclusive flock
// where this process may write it, with a WARNING on "zelvo.ebics"; one with
// no whole content anywhere is returned as it is. `id` (when given) gets
// the identity of the file read. `shown`: the key file's name as messages
// show it (UTF-8; `path` when empty).
std::optional<std::string> read_key_file(const std::string& path, const std::function<void()>& between_attempts,
                                         FileId* id = nullptr, std::string_view shown = {});

// Writes the file text of `keys` to `path`, replacing the file only as a
// whole: serialised first, written to a new file beside it (created 0600),
// flushed to disk and renamed over it. A symbolic link at `path` stays a
// link (its target is replaced). With `replace` false nothing that exists at
// `path`, or appears there meanwhile, is ever replaced (OSError EEXIST).
// A key file that cannot be renamed over (a single-file bind mount) is
// written in place from the complete temporary copy, which stays beside it
// until that write is synced; a folder without room for a temporary file
// gets the file written in place after a WARNING on "zelvo.ebics". An
// in-place write reserves its room first and puts the old bytes back when it
// fails (see AtomicWrite); its wait for the file's flock runs
// `between_attempts`. RuntimeError "the key file <path> was replaced outside
// this process's view and must be loaded again" when the file written in
// place has no name left (the other side of a single-file mount saved it by
// a rename). An in-place write keeps a whole copy of its new content in the
// file until it is done (AtomicWrite::recoverable_in_place). Temporary files
// of killed writers are removed, except one that holds a private key (by
// its stored blob) that `text` lacks: that one stays, named by an INFO.
// Refused before anything is written: a key file (or, for a new one, a
// folder) on a read-only file system (ErrnoError EROFS, no WARNING), and a
// key file of the owner of the folder that holds it, where the saver is
// neither that owner nor root and may write the folder (PermissionError
// naming the owner: the saver's new file would lock the owner out). A lock
// that another program holds fails as read_key_file's wait does.
void write_key_file(const std::string& path, const json::Value& keys, bool replace,
                    const std::function<void()>& between_attempts = {});

// The same with the file text made already. `held_lock`: a descriptor of
// the key file through which the caller holds its exclusive flock (see
// AtomicWrite::held_lock). `shown` as for read_key_file. A file written in
// place that has no name left (a single-file mount whose other side renamed
// another file into place) fails with a RuntimeError; where `mine`, the key
// ring's content, holds private keys, it says how to keep them.
void write_key_text(const std::string& path, std::string_view text, bool replace,
                    const std::function<void()>& between_attempts = {}, int held_lock = -1,
                    std::string_view shown = {}, const json::Value* mine = nullptr);

// Removes the leftovers of killed saves beside the key file at `path` (as
// every save does), but those that hold a private key that `text`, the key
// file's content, lacks (by its stored form, or, where it opens under
// `pbkdf`, by the key itself): they stay, each named by an INFO on
// "zelvo.ebics", and their paths go to `kept`. Errors are ignored.
void remove_leftovers_keeping_keys(const std::string& path, std::string_view text, const Pbkdf2* pbkdf,
                                   std::vector<std::string>* kept);

// While one lives on this thread, the INFO that passes over a file beside
// the key file names each file once: a save (or a change of passphrase)
// looks at those files more than once (its leftovers, its recovery copies,
// the temporaries of copies).
class OneSave {
public:
    OneSave();
    ~OneSave();
    OneSave(const OneSave&) = delete;
    OneSave& operator=(const OneSave&) = delete;
};

// What a key ring last read from its key file or wrote there: whether there
// was a file, which one (device and inode) and its bytes.
struct Seen {
    bool exists = false;
    FileId id;
    std::string text;
};

// A key ring's save of its own key file when another process may have
// changed the file since the key ring read or wrote it (`seen`). Under the
// file's exclusive flock, from the comparison to the rename, what a writer
// stopped during an in-place write left is put right first (through the
// file's descriptor, with a WARNING on "zelvo.ebics"): the new content where
// the copy that write keeps in the file is whole, the old one while the
// head is untouched, and of earlier writers the content whole behind the
// NUL they put first or in their recovery copy beside the file. Then the
// file (its whole content) is compared with `seen`: unchanged, it gets `text`; changed, the key sets
// this key ring changed since (those in which `mine`, its content, differs
// from `seen`) are put into the file as it is now, and the other sets are
// taken from there (`merged`). RuntimeError "the key file <path> changed
// since it was loaded (<why>) and must be loaded again", nothing written,
// where that cannot be done: the same set changed on both sides, a private
// set changed there that does not open under `pbkdf` (`check_key` takes
// every key; the file's passphrase was changed), a file that cannot be read
// as a key file, no `mine` (content that only the host's encoder writes),
// or a "#USER_PENDING" or "#USER_BACKUP_..." set removed there whose private
// keys the file no longer holds (another process dropped pending keys or
// pruned a backup: a load takes that in). No private key of `mine` is ever
// merged away otherwise: where the file no longer holds one (under any
// name) that this key ring did not remove or replace itself, nothing is
// written and RuntimeError "the key file <path> no longer holds private
// keys that this process holds ..." names the sets and the way to keep
// them (the file was replaced: a backup put back, an editor's save; a file
// of the older layout holds none as a key set, unless its private keys are
// exactly this key ring's: then `mine` is written over it). That refusal comes
// before every other: while the file lacks keys of `mine`, none asks to load
// it again (a file under another passphrase, one that cannot be read, a set
// changed there too). With `keep` it is no refusal: `mine` is written whole,
// in place where the file cannot be renamed over, and the file as it was is
// kept first as "<file>.put-back-<random>" (0600, never over another; not
// where the folder may not be written); a file this process may not read
// (EACCES) is then replaced, and without `keep` it fails with PermissionError
// saying how to keep the keys. A key that the file lists as removed on purpose
// (the member "_removed_private_keys": the SHA-256 of each stored blob that a
// key ring of this library removed or replaced; each save lists those that
// `mine` no longer holds since `seen`, as a blob or as a key wrapped anew
// under any name, and a merge keeps both sides' lists) is no loss: the
// removal is taken in. `former`: the passphrase that `seen` is under while
// a change of passphrase is saved (its keys, rewrapped, are none removed). Those
// keys are compared by their stored blobs; only where a blob is missing
// are the keys unwrapped and compared (without `pbkdf`, where none can be
// unwrapped, a key counts as kept where the file holds as many keys of its
// version that this key ring does not hold as it misses). A file that is gone is made anew from `text`, never over one
// that appears meanwhile. Without `seen` (a key ring that never read the
// file, a save to a new name) the file is written as write_key_text
// writes it, `replace` as there. Returns what is now seen. The temporary
// files of killed copies made by conversions go afterwards. `shown`: the
// key file's name as messages show it (UTF-8; `path` when empty). `unread`:
// the private sets of `mine` that the key ring's caller never read or stored
// since it made the key ring or took them in from the file; a backup set
// ("#USER_BACKUP_...") among them that holds only keys a backup this save
// adds or changes holds is a second copy, and the save leaves it out
// (`merged` then says so).
struct Saved {
    Seen seen;
    std::optional<json::Value> merged;
};
Saved save_key_file(const std::string& path, const std::string& text, const json::Value* mine, const Seen* seen,
                    bool replace, const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key,
                    const std::function<void()>& between_attempts, std::string_view shown = {}, bool keep = false,
                    const Pbkdf2* former = nullptr, const std::vector<std::string>& unread = {});

// Whether the private set `replaced`, which a store replaces in a key ring
// whose sets are then `after` (the new set in its place), holds a private
// key that `after` holds under no name, by stored blob or, with `pbkdf`,
// unwrapped: a set taken in from the key file that a store replaces is kept
// under a backup name only then, so racing key changes pile up no copies of
// keys the file holds anyway.
bool holds_keys_held_nowhere_else(const json::Value& replaced, const json::Value& after, const Pbkdf2* pbkdf);

// The refusal of a removal (`del`) of the private set `name` that the key
// ring took in from its key file (another process stored it there) and its
// caller never read since, where the set holds a private key that the key
// ring holds under no other name: the caller never saw those keys, so the
// removal is no decision about them. RuntimeError "the key file <shown>
// changed since it was loaded (the key set <name> was changed there too) and
// must be loaded again", or, where the key ring (`mine`) holds private keys
// that the file as it last saw it (`seen`) lacks, the refusal that says how
// to keep them, as every refusal that asks to load the file again.
[[noreturn]] void refuse_unseen_removal(std::string_view shown, const std::string& name, const json::Value& mine,
                                        const Seen& seen, const Pbkdf2* pbkdf);

// The refusal of a save or a live load by a key ring that holds private keys
// (`mine`) where it may not read its key file (`err` EACCES or EPERM: a copy
// of another user's put in place): PermissionError saying how to keep them.
// Returns for any other error, or where `mine` holds no private key.
void refuse_unreadable(int err, const std::string& path, const json::Value* mine);

// A load of the key file by a key ring that is alive (it read or wrote the
// file before, `seen`, and holds `mine`): the file read as read_key_file
// reads it and, where it changed since, merged with `mine` as a save merges
// it, the same refusals included, except that sets another process removed
// ("#USER_PENDING", "#USER_BACKUP_...") are taken in. Nothing is written.
// Nothing returned where the file is as seen or gone (the key ring keeps
// what it holds; its next save makes the file anew).
std::optional<Saved> reload_key_file(const std::string& path, const json::Value* mine, const Seen& seen,
                                     const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key,
                                     const std::function<void()>& between_attempts, std::string_view shown = {});

// The same for the file's text as read_key_file read it (`id`: the file
// read), for a caller that looks at the text first.
std::optional<Saved> reload_key_text(std::string current, const FileId& id, const json::Value* mine, const Seen& seen,
                                     const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key,
                                     std::string_view shown = {});

// ---------------------------------------------------------------------------
// The older file layout (members "X002", "E002", "A005", "A006" for the
// user's keys, "<host>.<version>" and "_<host>.<version>" for the banks').

// Whether the content is in the older layout (it has a member "X002").
bool is_legacy(const json::Value& keys);

// The sets of the current layout made from legacy content, in the order the
// conversion adds them: "#USER", then one "@HOST" or "~HOST" set per bank.
// Every blob is unwrapped and read as a key before anything is returned
// (`check_key` raises for bytes that are no key, such as those of a wrong
// passphrase), so a failure changes nothing. `iterations` is asked once,
// when the first user key is wrapped again. Bank set names are upper-cased.
// When both A005 and A006 are present, the A006 key is the signature key.
struct Converted {
    std::vector<std::string> removed;                      // legacy members, in content order
    std::vector<std::pair<std::string, json::Value>> sets;  // name -> stored set
    bool dropped_signature_key = false;                     // an A005 key gave way to A006
};
Converted convert_legacy(const json::Value& keys, const Pbkdf2& pbkdf, const std::function<long long()>& iterations,
                         const std::function<void(std::string_view der)>& check_key);

// A new file beside the file that `path` finally names (final_link_target),
// "<that file>.legacy" (or ".legacy-1", ...),
// created 0600 and never replacing one, holding `data`; returns its path,
// and the file's identity through `made` when given.
std::string keep_backup(const std::string& path, std::string_view data, FileId* made = nullptr);

// Whether the key file at `path`, read anew (as read_key_file reads it),
// holds every set of `converted` as it was made and no member of the older
// layout, and every private key in it unwraps with `pbkdf` to bytes that
// `check_key` takes: the conversion is on disk, whole. Errors of reading,
// parsing or unwrapping count as no.
bool reads_back_converted(const std::string& path, const Converted& converted, const Pbkdf2& pbkdf,
                          const std::function<void(std::string_view der)>& check_key,
                          const std::function<void()>& between_attempts);

// Removes the copies of the key file at `path` that conversions made beside
// it, or beside the file it finally names ("<path>.legacy", "<path>.legacy-<n>", and the temporary files of such
// a copy whose writer was killed), as remove_copies removes; returns their
// paths, and those of such names that stay through `left`. A copy that holds
// an A005 signature key beside an A006 one (the A005 key, which no conversion
// carries over, is in no other file) stays, its path given through `kept`;
// so does, named by an INFO, a file there that holds a private key that the
// key file's content `text` (where given) lacks, compared as
// copy_holds_lost_keys compares (unwrapped under `pbkdf`).
std::vector<std::string> remove_conversion_copies(const std::string& path, std::vector<std::string>* left = nullptr,
                                                  std::vector<std::string>* kept = nullptr, std::string_view text = {},
                                                  const Pbkdf2* pbkdf = nullptr);

// ---------------------------------------------------------------------------
// Iterations

// The count set_pbkdf_iterations settles on: `iterations`, or the count one
// derivation of `duration` seconds takes when that is larger (timed with
// `timed`, or with a fixed calibration deriver when null; the timing runs at
// least 0.1 s whenever `duration` is not zero). ValueError "number of
// iterations must be at least 1000" below the least count, "number of
// iterations must not exceed 16777215" above what a key blob can record;
// a timed count of NaN or infinity (a duration of NaN or infinity) fails as
// the host's int() fails on it: ValueError "cannot convert float NaN to
// integer", OverflowError "cannot convert float infinity to integer".
long long settle_iterations(long long iterations, double duration, const Pbkdf2* timed);

}  // namespace zelvo::ebics::keyring
