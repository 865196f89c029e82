// Temporary files, atomic replacement and the clean-up after killed writers:
// the one implementation behind the key file, the mandate files, archives
// and the private directories from which lock directories are built.
//
// A temporary file or private directory is named after what it becomes
// ("<target>.new-<random>") and is held, while its writer lives, by a lock
// on an open file (flock, bound to the open file description, dropped by the
// system when the writer dies). A leftover that no one holds was left by a
// killed writer and is removed by the next writer of the same target.
// Process ids decide nothing here: containers reuse them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

// The host's os.path.abspath on POSIX: joined to the current directory when
// relative, then normalised without resolving symbolic links.
std::string absolute_path(std::string_view path);

// The folder of a path as written ("." for a bare name, "/" at the root).
std::string dir_of(const std::string& path);

// `path` as a command printed for someone else to run names it (another
// user, root in a shell of her own, in another current folder): absolute,
// its folder with the links on the way resolved where it exists (so "..",
// after a link, leads where it led the caller), its last name as written.
std::string command_path(const std::string& path);

// The user of `uid` as messages name it: "user <name>" where the system
// knows the name, else "uid <number>".
std::string user_text(uid_t uid);

// `text` quoted for a POSIX shell (single quotes), for commands that
// messages suggest.
std::string shell_quoted(std::string_view text);

// Gives the folder `name` of the folder open at `folder`, which this process
// has just made, the sticky bit where `sticky` says the folder it was made in
// (or one above it that the caller walked) carries it: a folder made below a
// sticky folder keeps its protection, as it keeps the set-group-id group.
// Its other bits stay as the system made them (umask, default ACL); nothing
// is changed in a folder that is not this user's by then, nor where the
// change would drop the set-group-id bit (a maker outside the folder's
// group). Errors are ignored.
void inherit_sticky(int folder, const std::string& name, bool sticky) noexcept;

// Writes all of `data` to `fd` (again after EINTR); ErrnoError naming `name`.
void write_all(int fd, std::string_view data, const std::string& name);

// An open descriptor owned by this object (-1: none): closed when the object
// goes, moved but never copied. Closing it (reset, the destructor) keeps
// errno, so that the error number of a failed call survives the close. A
// descriptor that a child forked meanwhile must not keep (one whose flock
// stands for a live holder) is held in a ForkClosedFd instead, whose
// set_held also gives close()'s result where that counts.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it from then on.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (errno kept) and holds `fd` instead.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// How long a reader or an in-place writer of a file waits for the flock of
// another (a writer paused for good, a stopped container, must not hold it
// for ever), in seconds.
inline constexpr double file_lock_timeout = 5.0;

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on `fd`, trying every
// 0.05 s for about `timeout` seconds on a monotonic clock;
// `between_attempts`, when given, runs before every pause, and an error it
// throws ends the wait (the host uses it to deliver its signals). false when
// the time is up; true at once where the file system has no locks (nothing
// tells holders apart there anyway). Other errors: ErrnoError naming `name`.
bool flock_within(int fd, int operation, double timeout, const std::function<void()>& between_attempts,
                  const std::string& name);

// The part between a target's name and the random part of its temporary
// files and private directories.
inline constexpr std::string_view temp_marker = ".new-";

// A fresh name "<target>.new-<random>" (16 random hex digits).
std::string temp_name(const std::string& target);

// Open files whose flock stands for a live holder (the record of a lock, a
// file being written in place). They are opened with O_CLOEXEC, so no
// program that a holder starts inherits them; but a child that fork() makes
// without exec (a worker process) shares their open file descriptions, and
// with them the flock, which would then outlive a holder that released it
// or died. A descriptor slot (an int holding a descriptor or -1) registered
// here is closed, and set to -1, in every such child as it starts. While it
// is registered, the slot is changed only through set_held, so that a fork
// sees it whole.
void close_in_children(int* slot) noexcept;
// Ends the registration of `slot` (before the slot itself goes).
void stop_closing_in_children(int* slot) noexcept;
// Closes the descriptor in `*slot` (when there is one) and puts `fd` there,
// as one step for fork(); close()'s result (0 when nothing was open).
int set_held(int* slot, int fd) noexcept;
// Moves the descriptor from `*from` to `*to` (closing what `*to` held) as
// one step for fork(); `*from` is -1 afterwards.
void move_held(int* to, int* from) noexcept;

// Opens a descriptor with `open` and puts it in `*slot` (closing what it
// held) as one step for fork(): a child forked meanwhile by another thread
// gets neither an unregistered copy nor a half-set slot. Returns the
// descriptor (-1 with errno set when `open` failed). `open` only opens.
int open_held(int* slot, const std::function<int()>& open) noexcept;

// A descriptor slot registered for the life of this object: closed in every
// child forked without exec, and closed when the object goes.
struct ForkClosedFd {
    int fd = -1;
    explicit ForkClosedFd(int opened = -1) noexcept {
        close_in_children(&fd);
        if (opened >= 0) set_held(&fd, opened);
    }
    ~ForkClosedFd() {
        set_held(&fd, -1);
        stop_closing_in_children(&fd);
    }
    ForkClosedFd(const ForkClosedFd&) = delete;
    ForkClosedFd& operator=(const ForkClosedFd&) = delete;
};

// A new file "<target>.new-<random>" beside `target`, created exclusively
// with `mode` (less the umask, or exactly `mode` with `exact_mode`) and held
// by this object: it stays open and locked until the object is destroyed,
// which removes the file unless it was released. Its lock is taken without
// waiting: a new file that someone else has locked the moment it appears is
// removed and another name tried (ErrnoError EWOULDBLOCK after 100 names).
// ErrnoError (with the target's name) when the file cannot be made.
class TempFile {
public:
    TempFile(const std::string& target, unsigned mode, bool exact_mode = false);
    // The same in the folder open at `folder` (a copy of the descriptor is
    // kept): `target` then only names the file, its folder is not looked up
    // again by name.
    TempFile(int folder, const std::string& target, unsigned mode, bool exact_mode = false);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& name() const noexcept { return name_; }
    int fd() const noexcept { return fd_.fd; }
    // Appends `data` at the file's current offset.
    void write(std::string_view data);
    // Flushes the file's content to the disk.
    void sync();
    // Renames the file to `target` (a name in the folder of the target it
    // was made for), replacing what is there, and syncs the folder. All
    // through the folder's descriptor, opened when the file was made: a link
    // put at `target` meanwhile is replaced itself, never followed, and
    // nothing is done to a name after the rename. Afterwards nothing is
    // removed by the destructor.
    void rename_to(const std::string& target);
    // Gives `target` (as above) the same content as a new link; never
    // replaces anything (ErrnoError EEXIST). The temporary name is removed.
    void link_to(const std::string& target);
    // Keeps the file on disk after the object is gone (the lock still ends).
    void release() noexcept { keep_ = true; }
    // Renames the file (still held) to "<target><marker><random>" beside it,
    // never replacing anything, and syncs the folder; the destructor then
    // removes it by that name.
    void rename_aside(std::string_view marker);
    // Removes the file now and syncs the folder.
    void remove();

private:
    // Makes the file in the folder open at dir_fd_ (closed with the
    // members when that fails, as the object then never was).
    void start(unsigned mode, bool exact_mode);
    void create(unsigned mode, bool exact_mode);

    std::string target_;
    std::string name_;
    std::string base_;  // name_ in its folder
    UniqueFd dir_fd_;  // the folder, by which the file is made, renamed and removed
    // Closed before dir_fd_. Its flock tells that a writer holds the file:
    // a child forked without exec must not keep it.
    ForkClosedFd fd_;
    bool keep_ = false;
};

// Removes the leftovers of killed writers beside `target`: files and private
// directories "<target>.new-*" that no live writer holds. A private
// directory is held through its file "holder". They are looked at and
// removed only through the descriptors of the folder and of each private
// directory, never following a link: a leftover swapped for a link leads
// nothing elsewhere. Errors are ignored (a leftover that cannot be removed
// stays).
void remove_leftovers(const std::string& target);
// The same in the folder open at `folder` (`target` then only names the
// leftovers; the folder is not looked up again by name).
void remove_leftovers(int folder, const std::string& target);
// The same, keeping every leftover file for which `keep` (given the folder,
// the leftover's descriptor and its name in the folder) says so. With `keep`,
// nothing of such a name is removed unasked: a regular file comes opened
// (without following a link; held: no live writer has it), anything else
// (a FIFO, link, device, or another user's folder) unopened, with `fd` -1.
// The folder's own private directories are removed as above.
void remove_leftovers(int folder, const std::string& target,
                      const std::function<bool(int folder, int fd, const std::string& name)>& keep);

// A file beside another that this process reads as a copy of it (a killed
// writer's leftover, a recovery copy, a conversion's copy), read only when
// anyone else who may write the folder cannot have planted it: a regular
// file of this process's user or of the folder's owner, opened without
// following a link and judged by its descriptor, of at most `limit` bytes
// (never read beyond them, however large it claims to be or grows meanwhile).
// `text` when it was read; otherwise `passed_over` says why not ("it is a
// FIFO", "it belongs to uid 1001", ...), and `planted` whether it is what
// anyone who may write the folder can put there (no regular file, or
// another user's) rather than a copy too large to be one; `error` the error
// number where it could not be looked at or read (ENOENT: gone meanwhile).
struct CopyRead {
    std::optional<std::string> text;
    std::string passed_over;
    bool planted = false;
    int error = 0;
};
// The file open at `fd` in the folder open at `folder`.
CopyRead read_copy(int folder, int fd, std::uint64_t limit);
// The file `name` in the folder open at `folder`: anything but a regular file
// is passed over unopened (a FIFO never waits, a device is never touched).
CopyRead read_copy_at(int folder, const std::string& name, std::uint64_t limit);

// What a file holds after an in-place write (AtomicWrite::recoverable_in_place)
// whose writer stopped, judged by its bytes `raw`: nothing of the kind
// (`none`: no NUL byte in it), the whole new content from the copy behind
// it (`whole_copy`: the newest whole one, though zeros or the start of a
// later writer's copy stand behind it), the head still whole while its copy
// was not yet (`head`: the text before the first NUL byte), or a head made
// unreadable without a whole copy anywhere in the file (`cut`: what other
// writers leave). `trailer`: the file ends with the mark of such a copy
// (but for zeros), whole or not, or holds a whole one.
struct InPlaceRemains {
    enum Kind { none, whole_copy, head, cut } kind = none;
    std::string content;
    bool trailer = false;
};
InPlaceRemains in_place_remains(std::string_view raw);
// Writes `data` into the open regular file at `fd` (on which the caller holds
// an exclusive flock) as a recoverable in-place write does: a kill at any
// step leaves the file's content before or `data`, findable by
// in_place_remains. ErrnoError naming `shown`.
void rewrite_in_place(int fd, std::string_view data, const std::string& shown);

// The temporary files "<target>.new-*" beside `target` that no live writer
// holds and that belong to this process's user or to the folder's owner,
// sorted by name: after a damaged in-place write one of them is the
// complete copy that was being written.
std::vector<std::string> recovery_copies(const std::string& target);

// The identity of a file: its device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Removes the name `path` when it still names the regular file `id` (a link
// put there is not followed, anything else of that name stays), through
// the descriptor of its folder, opened without following a link on the way;
// the folder is synced after. Whether it was removed; errors are ignored.
bool remove_same_file(const std::string& path, const FileId& id) noexcept;

// Removes the regular files beside `target` whose names (within the folder)
// `is_copy` accepts, that belong to this process's user or to the folder's
// owner and that no live writer holds (flock): anyone else's file, a link or
// a folder of such a name stays. Looked at and removed through the folder's descriptor, as above;
// the folder is synced after. Returns the paths removed, sorted; errors are
// ignored (a copy that cannot be removed stays, and its path goes to `left`
// when given).
std::vector<std::string> remove_copies(const std::string& target,
                                       const std::function<bool(std::string_view name)>& is_copy,
                                       std::vector<std::string>* left = nullptr);

// Makes the private directory "<target>.new-<random>" with the file "holder"
// in it holding `record`, synced, for a later rename to `target`. The record
// stays locked through `held_fd` (-1 when the call fails) until the caller
// closes it; `held_fd` is set through set_held from the moment the record
// is open, so a slot registered with close_in_children covers it all along.
// ErrnoError (named `target`) when the folder refuses.
std::string make_private_dir(const std::string& target, std::string_view record, int& held_fd);
// The same in the folder open at `folder`, in which `target` only names it.
std::string make_private_dir(int folder, const std::string& target, std::string_view record, int& held_fd);
// Removes a private directory made above (its record and itself).
void remove_private_dir(const std::string& dir) noexcept;
void remove_private_dir(int folder, const std::string& dir) noexcept;

// A new folder "<target>.new-<random>" in the folder open at `folder`, to be
// filled through the returned descriptor (open for reading, -1 never) and
// then renamed to `target`: made with `mode` less the umask and held, while
// its maker lives, by an exclusive flock on the folder itself. A killed
// maker's folder is a leftover that visit_build_leftovers offers for
// removal.
// `name` gets the new folder's name. ErrnoError (named `target`) when the
// folder refuses.
int make_build_dir(int folder, const std::string& target, unsigned mode, std::string& name);
// The same under the given name `dir` ("<target>.new-<16 hex digits>", one
// a later save can compute where it cannot list the folder), made with
// mkdir (never through a link): ErrnoError (named `target`) when it is taken
// (EEXIST) or the folder refuses.
int make_named_build_dir(int folder, const std::string& target, const std::string& dir, unsigned mode);
// Visits the folders "<target>.new-*" of the folder open at `folder` that
// no live maker of such a folder holds, each open
// for reading at `fd` and held (flock, never inherited by a child) while
// `visit` runs. One for which `visit` returns true is then emptied (a file
// under the folder's own name, a save's mark, last, once the rest is synced
// away) and removed, never following a link; the others stay. Errors are
// ignored (a leftover that cannot be opened is not visited).
void visit_build_leftovers(int folder, const std::string& target,
                           const std::function<bool(const std::string& name, int fd)>& visit);
// The same for the one folder `name`, found by its name (in a folder that
// cannot be listed): whether it was removed.
bool visit_build_leftover(int folder, const std::string& name,
                          const std::function<bool(const std::string& name, int fd)>& visit);
// Removes what a failed build left in the folder `name` (made above and
// still held through `fd`, which is closed; its mark last, as above), then
// the folder itself, while that name still leads to it.
void remove_build_dir(int folder, const std::string& name, int fd) noexcept;

// The folder `dir` opened for handling the names in it through its
// descriptor (openat, renameat, unlinkat): for reading where allowed (so
// that it can be listed and synced), else as a mere path (O_PATH). -1 with
// errno set when it cannot be opened.
int open_folder(const std::string& dir) noexcept;
// Puts the names in the folder open at `folder` on disk: 0, or the errno of
// the failure. A folder that its user may write into and pass but not list
// (a drop folder, 1733 or 0733) opens only as a mere path, which fsync
// refuses (EBADF); its whole file system is flushed instead (syncfs), through
// `inside`, a descriptor of something on the same file system (what was just
// put into the folder): its names are then on disk as well.
int sync_folder_names(int folder, int inside) noexcept;
// The same for a folder named by a path without links (as resolved_path
// gives it), opened one name at a time from the root without following a
// link: a folder on the way replaced by a link since the path was resolved
// fails (ENOTDIR) instead of leading elsewhere.
int open_folder_without_links(const std::string& resolved) noexcept;
// The folder `relative` (names joined by "/"; "" or "." for the root
// itself) below the folder `root`. The root is found by the rule for links
// followed by hand (resolved_path) and opened without links; below it every
// name is opened from its folder's descriptor without following a link,
// and a link there is refused: ErrnoError ELOOP naming `root` joined with
// the names up to the link. With `make`, missing folders are made (0777
// less the umask, sticky below a sticky folder of the walk, root included:
// inherit_sticky; one made by someone else meanwhile is fine). Opened for
// reading where allowed, else as a mere path. Other errors: ErrnoError
// naming `shown`. With `root_resolved`, `root` is already a path without
// links (as resolved_path gives it) and is opened as it stands.
//
// With `links` (a rule), a link below the root is followed where no user
// but the caller and root could have placed it or changed a folder on the
// way to it: the link belongs to the caller or to root, and so does every
// folder from the root down to the one holding it, none of which anyone
// else may write (a folder another user may write is a place where others
// plant, such as the bucket folders of a group's directory; with the sticky
// bit as well, since a link of the caller's or root's may be moved in there
// from any folder that user may write). The link is then followed by the rule for
// links followed by hand (resolved_path), its target opened without links,
// and the walk goes on below it by the same rule. Every other link is
// refused with ErrnoError ELOOP naming the path up to it, with the rule's
// text in place of the system's.
struct BelowLinks {
    std::string refusal;  // the text of a refusal
    // Whether find_below follows a link at the file's own name by the rule;
    // where not, such a link is refused with `file_refusal`.
    bool file_itself = true;
    std::string file_refusal;
};
int open_folder_below(const std::string& root, std::string_view relative, bool make, const std::string& shown,
                      bool root_resolved = false, const BelowLinks* links = nullptr);

// The file `relative` (names joined by "/") below the folder `root`, found
// as open_folder_below finds folders under the rule `links` (required): its
// folder (open), its name there and the path of both without links. A link
// at the file's own name is followed by the same rule where the rule says so
// (the name and the folder are then the link's target's); nothing but the
// name is looked at
// (the file need not exist). Errors as open_folder_below's.
struct FoundBelow {
    UniqueFd folder;
    std::string name;
    std::string path;  // without links: the folder's, "/", the name
};
FoundBelow find_below(const std::string& root, std::string_view relative, const std::string& shown,
                      const BelowLinks& links, bool root_resolved = false);
// A name in the folder open at `folder` opened with `flags` (O_NOFOLLOW and
// O_CLOEXEC added): a link there is refused with ErrnoError ELOOP, anything
// but a regular file with ErrnoError EISDIR (a folder) or EINVAL; other
// errors too name `shown`. Opened without blocking (a FIFO put there never
// holds the caller); the returned descriptor blocks again.
int open_regular_at(int folder, const std::string& name, int flags, const std::string& shown);
// A file the caller names, found by the rule for links followed by hand
// (resolved_path: ErrnoError EACCES for another user's link in a shared
// folder), then opened in its folder (opened without links) without
// following a link (one put there since: ELOOP), as open_regular_at opens
// it; errors name `path`.
int open_regular_followed(const std::string& path, int flags);

// rename(2) that never replaces `to` (renameat2 RENAME_NOREPLACE): 0 or
// errno; EINVAL or ENOSYS where the system or the file system lacks it.
int rename_noreplace(const std::string& from, const std::string& to) noexcept;
// The same for the names `from` and `to` of the folder open at `folder`.
int rename_noreplace_at(int folder, const std::string& from, const std::string& to) noexcept;

// The same for the name `from` of the folder open at `from_folder` and the
// name `to` of the folder open at `to_folder` (one file system).
int rename_noreplace_at(int from_folder, const std::string& from, int to_folder, const std::string& to) noexcept;

// Replaces the file at `path` with `data` so that readers see either the old
// or the new file, never a part: the data goes to a temporary file beside
// it, which is flushed to disk (fsync) and renamed over `path`; the folder is
// synced after. A new file has `mode` less the process umask (0600 for
// secrets); a replaced regular file passes its owner, group and mode on to
// its replacement (the mode only where the owner passes, else the new file
// keeps `mode` less the umask; owner and group as far as the saver may give them away:
// root always, others their own groups), so that a save under another user
// (sudo) leaves the file readable by those who read it before. Mode and
// owner are set through the new file's descriptor before the rename, and
// set-user-id, set-group-id and sticky bits never pass on: after the rename
// the name may lead anywhere, and nothing is done to it again.
// ErrnoError when the file system refuses; the temporary file is removed
// then. Leftovers of killed writers of `path` are removed first.
void write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0666);

struct AtomicWrite {
    unsigned mode = 0666;
    // The new file gets exactly `mode`, whatever the umask and whatever mode
    // a replaced file had (it is created with no more than `mode` and set to
    // it before any data is written).
    bool exact_mode = false;
    // A symbolic link at `path` stays a link: the file it finally points to
    // is replaced, with the temporary file beside that file.
    bool follow_links = false;
    // false: `path` must not exist; a file that appears there meanwhile is
    // never replaced (ErrnoError EEXIST).
    bool replace = true;
    // Where `path` names something that is not a regular file (a device
    // node, a FIFO, a terminal, /dev/stdout), the data is written into it as
    // a plain open-and-write does, instead of a file taking its place.
    // Regular files (also behind links) are replaced as above. What the
    // name leads to is decided by the file opened for that write, so a name
    // that leads to a regular file by then is never written into.
    bool stream_into_special = false;
    // Where the file cannot be renamed over (EBUSY, EXDEV: a file that is a
    // mount point of its own, as a single-file bind mount of a container
    // is), the complete, synced temporary content is written into the file
    // in place; the temporary file stays as the recovery copy until that
    // write is synced and read back. Leftovers of killed writers (among them
    // the recovery copy of a damaged write) are removed only once the file
    // has been replaced, so a save that fails leaves them. Writers of one
    // file take turns there through an exclusive flock on the file itself
    // (the same inode in every container that mounts it). Where no
    // temporary file can be made in the folder (no permission, read-only),
    // the file is written in place directly after a WARNING on the logger
    // `warning_logger`, under the same flock. Either way an in-place write
    // first reserves the room for the whole new content, so that a full
    // disk fails before the first byte changes; keeps the old bytes and puts
    // them back when a later step fails (a file-size limit, an I/O error),
    // and then leaves no copy; and writes so that the file cannot be parsed
    // until it is whole: its first byte is NUL (synced) before anything else
    // changes and gets its new value last, after the tail is cut and the
    // rest is synced. A writer killed in the middle leaves that unreadable
    // file (with the copy beside it, where there is one). A file that has no
    // link left once it is written (its name now leads to another file,
    // saved by a side that renames: a single-file mount keeps the old one)
    // fails with ErrnoError ESTALE. The flock is waited for as flock_within
    // does, for `lock_timeout` seconds (RuntimeError "could not acquire
    // lock"), with `between_attempts` run before every pause.
    bool in_place_fallback = false;
    // An in-place write (above) that a kill at any step leaves recoverable:
    // the new content with a trailer (its length, the old length and its
    // SHA-256) is first written behind everything in the file and synced,
    // then copied to the head (NUL first, as above), and the file cut after
    // it. The room for all of that is reserved first. in_place_remains finds
    // what such a write left, rewrite_in_place completes it. For content
    // without NUL bytes (text).
    bool recoverable_in_place = false;
    // Asked, with the folder and a leftover's descriptor (held: no live
    // writer has it; -1 for anything but a regular file, see
    // remove_leftovers), before a leftover of a killed writer beside the
    // file is removed once the file is written: true keeps it (it holds what
    // the new file lacks, or it may not be read).
    std::function<bool(int folder, int fd, const std::string& name)> keep_leftover;
    // Where the rename over the file is refused (EPERM, EACCES) because its
    // folder is sticky and the file another user's, who lets the writer
    // write it (a group's shared folder), the file is rewritten in place
    // through a journal: the complete, synced temporary file is renamed to
    // "<target>.redo-<random>" (only complete content ever carries that
    // name), copied into the file (opened without following a link, and
    // refused, EMLINK, where it has another name as well, mostly a hard-link
    // snapshot: the message says so and what ends it; its room reserved
    // first where the file system can, so that a full volume fails before
    // the file changes), which is cut after it and synced, and the journal
    // removed. A writer killed on the way leaves the journal;
    // complete_journal puts it in place before the file is read or written
    // again. Only where every other writer counts that journal (the writer
    // is one of the file's group, which may write it, by the group entry of
    // its ACL where it has one, in a folder not everyone may write and whose
    // ACL names no user, nor a group but the file's, who may make files
    // there) is it written; otherwise the rename's refusal stands. Elsewhere
    // the file is replaced by a rename as ever.
    bool journal_in_place = false;
    std::string warning_logger = "zelvo";
    double lock_timeout = file_lock_timeout;
    std::function<void()> between_attempts;
    // Called with the new file's descriptor (open for reading and writing)
    // once it is complete and synced, just before it takes the place of
    // `path`; an exception keeps the old file.
    std::function<void(int fd)> check;
    // A descriptor of the file at `path` on which the caller holds an
    // exclusive flock (a writer that compares the file with what it read
    // before it replaces it): an in-place write of that very file takes no
    // flock of its own, which would wait for the caller. -1: none.
    int held_lock = -1;
    // The folder of the file, already open (found by whoever opened it, by
    // the rules above): `path` then names the file in it by its last name,
    // and no link on the way is looked up again (nor followed at the name:
    // follow_links does not apply). -1: found from `path`.
    int folder = -1;
};
void write_file_atomic(const std::string& path, std::string_view data, const AtomicWrite& how);
// The same with the content that `fill` writes to the new file's descriptor
// (streamed from elsewhere rather than held in memory; no in-place fallback).
void write_file_atomic(const std::string& path, const std::function<void(int fd)>& fill, const AtomicWrite& how);

// The part between a target's name and the random part of its journals.
inline constexpr std::string_view journal_marker = ".redo-";

// Completes the in-place writes (AtomicWrite::journal_in_place) of killed
// writers of `target` (the path of the file, whose last name names it in
// the folder open at `folder`): a journal "<name>.redo-<16 hex digits>" that
// no live writer holds is copied into the file, oldest first, and then
// removed, or emptied where this user may not remove it (a sticky folder);
// an empty one counts for nothing. Only a journal that its owner could have
// written into the file itself counts (this user's, root's, the file's or
// the folder's owner's, or one of the file's group where that group may
// write it (by the group entry of its ACL where it has one, not the mask
// that its mode's group bits then show), in a folder not everyone may write and whose ACL names no
// user, nor a group but the file's, who may make files there, which a
// set-group-id folder gives its group). Others never count: with `must`
// (the caller goes on to read or write the file without them) one that no
// live writer holds is removed, or emptied, where this user may, so that
// it cannot count later either (once the group's write is back) and undo
// what was written meanwhile; otherwise they stay untouched.
// The caller holds the file's lock. With `must`, a journal that cannot be
// put in place or emptied, that this user may not read, or that something
// still holds, fails with
// ErrnoError naming it (the caller
// would otherwise write a file that the journal overwrites later);
// otherwise errors are ignored.
void complete_journal(int folder, const std::string& target, bool must);
// Whether a name "<name>.redo-*" stands beside `target` (as above).
bool has_journal(int folder, const std::string& target);

// Removes the leftovers of killed writers in the folder open at `folder`
// (as remove_leftovers does) for every target whose name `is_target`
// accepts: the entries "<name>.new-<16 hex digits>" exactly, files and
// private directories, that no live writer holds.
void remove_leftovers_of(int folder, const std::function<bool(std::string_view name)>& is_target);

// The file a path finally names: symbolic links followed one at a time (the
// last one may dangle), each relative link read against its own folder.
// ErrnoError ELOOP after 40 links; ErrnoError EACCES for a link in a folder
// that anyone but its owner may write (its group or everyone, sticky or not)
// which belongs neither to this process's user nor to the folder's owner
// (the kernel's rule for links it follows in shared sticky folders).
std::string final_link_target(const std::string& path);

// The file a path names with every symbolic link on the way followed (links
// of folders too, ".." taken after the link before it), as realpath(3)
// does, but each link by the rule above: ErrnoError EACCES for another
// user's link in a shared folder, ELOOP, ENOENT, ENOTDIR.
std::string resolved_path(const std::string& path);

// Test hooks of the file code. At a named point the process stops itself
// (action "stop", SIGSTOP), kills itself ("kill", SIGKILL), fails there
// with an error number ("errno:<n>") or holds the calling thread for a while
// ("sleep:<seconds>"); "" clears the point. Points:
//   "temp-create"   making a temporary file
//   "temp-synced"   a temporary file complete and synced, before its rename
//                   (a new mandate file's: before its link into place)
//   "journal-copy"  a file rewritten in place through its journal
//                   (AtomicWrite::journal_in_place), half of it written
//   "rename"        the rename of a temporary file over its target
//   "in-place-copy" a recoverable write in place: its copy written behind
//                   the file's content, before it is flushed ("errno:<n>"
//                   stands for a write or flush that failed there)
//   "in-place"      the target rewritten in place (and locked), before its
//                   tail is cut and it is synced
//   "lock-built"    a lock's private directory complete, before its rename
//   "lock-rename"   the rename of a private directory to the lock's name
//   "lock-made"     a lock directory made by mkdir, before its record
//   "lock-recorded" the record of a lock made by mkdir complete, before it
//                   is renamed to its final name
//   "lock-probe"    a lock's folder opened by a waiter, before its records
//                   are read
//   "dir-create"    a new mandate directory, before the folder is made
//   "save-checked"  a DATEV save's path found free, before anything is made
//   "folder-resolved" the folder of a file to be replaced, of a new mandate
//                   file or of a DATEV folder save found (its links followed
//                   by their rule), before it is opened
//   "parent-resolved" the folder in which a DATEV folder save makes its
//                   folder found, before the folder is made
//   "build-folder"  a folder to build a DATEV export in, before it is made
//   "build-made"    that folder made, before it is held
//   "build-marked"  that folder held and marked, before the export is written
//   "file-written"  each file of the export written there
//   "export-built"  all of them written and synced, before they are put in place
//   "file-placed"   a DATEV save into an existing folder: each data file put in place
//   "export-synced" a DATEV save into a new folder: its export renamed into
//                   place and both folders synced ("errno:<n>" stands for a
//                   failed sync)
//   "export-placed" the export complete in its place, before the built folder goes
//   "volume-file"   a DATEV save into an existing folder: its data files in
//                   place there, before its volume file
//   "held-opened"   a descriptor just opened into a slot closed in children
namespace file_faults {
void set(const std::string& point, const std::string& action);
void clear();
// Runs the action of `point`; returns the error number to fail with (0:
// carry on).
int at(std::string_view point);
}  // namespace file_faults

}  // namespace zelvo
