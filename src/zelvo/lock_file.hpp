// The lock file: an exclusive lock beside an existing file, shared by
// processes and threads through a lock directory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "zelvo/core.hpp"
#include "zelvo/files.hpp"

namespace zelvo {

// An exclusive, advisory lock beside an existing file, shared by processes
// and threads through the file system: whoever creates the directory
// "<absolute path>.lock" holds the lock. The directory is removed on release
// and when the holding object is destroyed.
//
// The absolute path is the file's own, taken once when the object is made
// with every symbolic link followed (also links of folders, and ".." taken
// after the link before it), each by the rule for links followed by hand
// (resolved_path: another user's link in a shared sticky folder is refused
// with ErrnoError EACCES): writers that reach one file by different names
// (a link made by a deployment tool, a linked folder, a relative path) share
// one lock. For a path without links it is the path made absolute. What this
// cannot join: hard links (two names of one inode; the file's replacement by
// an atomic rename gives the saved name a new inode anyway, so the names stop
// being one file at the first save), and a link changed after the object was
// made: the object keeps the lock of the file the link named then (a writer
// made after the change locks the new file, which is the one it writes),
// and enter() opens that file: its name in the folder found then, never
// through a link (ErrnoError ELOOP for a link put there since), so nothing
// is followed that the check above did not see.
//
// One object is re-entrant for the thread that holds it: lock() and enter()
// by that thread count up, unlock() and exit() count down, and only the last
// release removes the directory. Any other thread using the same object, and
// any other object for the same file (in the same thread too), waits and
// times out exactly as another process does. A process releases only a lock
// it took: in a process forked while the object held the lock (a worker
// that leaves the block or ends) the object is free, and its unlock() and
// end remove nothing; and only the folder this object made is released
// (one removed by hand and made anew by another locker stays).
//
// The holder's process id and host name are kept in the file "holder" inside
// the lock directory (removed before the directory), followed by the line
// "flock": the mark of this library's records, which their holders keep
// flocked. The lock directory is
// built as a private directory "<lock>.new-<random>" holding that record,
// synced, and renamed to the lock's name by a rename that never replaces, so
// no lock ever exists without its record; where such a rename is missing the
// directory is made in place and the record written into it (as
// "holder.tmp", flocked before it is written, then renamed to "holder"):
// such a directory carries the sticky bit until its record has its final
// name (then the record speaks for it, and a record removed later never
// makes a live holder's lock look half-made), and its maker holds a shared
// flock on the folder until the record has its final name (or, when the
// record cannot be written, for as long as it holds the lock; where the folder
// cannot be flocked shared, also while someone else flocks it exclusively,
// the lock is made unmarked: valid, never taken over). A lock made in place
// whose maker was killed before that is therefore recognised and taken over
// as below: "holder.tmp" stands for the record while "holder" is missing,
// and a marked lock without any whole record is stale once the folder can
// be flocked exclusively (no maker is half-way there), never while its
// maker lives. What a waiter reads counts only while the lock's name still
// leads to the folder it read (not to a lock made since). Private
// directories of killed lockers are removed by the next lock() (see
// remove_leftovers).
//
// The holder keeps its record open with an exclusive flock for as long as it
// holds the lock; the system drops that flock when the holder dies. A waiter
// takes over a lock whose marked record can be flocked (its holder was killed
// or crashed, whatever process now has its id: containers restart as process
// 1, ids are reused), on a local file system whatever host the record names
// (a container has a host name of its own and shares this kernel's flocks);
// on a network file system (NFS, CIFS, SMB2, ..., told by statfs) only a
// record naming this host counts, and the wait for one naming another host
// ends with RuntimeError "could not acquire lock: <that host, its process,
// and which directory to remove once it has ended>": under an exclusive flock
// of the lock folder itself (no flock of, nor read access to, the folder
// around it is needed) the stale directory is renamed away atomically, then
// removed, and a WARNING names the lock. Where the file system refuses
// flock, and for a record without the mark (another program's plain
// "<pid>\n<host>\n", whose holder flocks nothing), the recorded process id
// decides (a process of that id no longer exists). A stale lock that this
// user cannot remove (another user's, in a shared sticky folder) is taken
// over where it stands: the waiter holds the dead holder's marked record
// with an exclusive flock, as its holder did, for as long as it holds the
// lock (two waiters never both get that flock; every other waiter, older
// versions of this library too, takes the record for a live holder's), with
// a WARNING (once per process and lock) naming the lock and who may remove
// it; released, it is stale again, until its owner's or the folder owner's
// next lock, or root's, removes it. A stale lock that can be neither removed
// nor taken over so (another program's unmarked record; one made in place
// without its record; one whose folder this user may not read; a record
// with a second link, as a hard-link snapshot gives it; a record this user
// may not read, of another user, that others may write or in no form this
// library writes; a link or file under the lock's name; a lock folder the
// file system refuses to flock) ends the
// wait with RuntimeError "could not acquire lock: <why, who removes which
// directory, and the command>". A lock held by a live process, by another host or without
// holder information (an empty lock of another program, or a record that is
// not a regular file, or a lock that is a link) is never broken; so is a
// lock not made in place whose record is gone (removed by a cleaner of old
// files while its holder may still run, keeping it open and flocked under no
// name): the wait's end names it, its owner and the command that removes it;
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
    // regular file (symbolic links followed; the lock is that file's);
    // ErrnoError EACCES for a link that the rule above refuses. `mode` is the
    // open mode used by enter() (host open() modes such as "r+b"); empty
    // opens nothing.
    //
    // With a `root` (a folder whose path `path` begins with, such as a
    // mandate directory): the root is found by that rule, but below it no
    // link is followed: every folder on the way and the file itself are
    // taken one name at a time from the root's descriptor (see
    // open_folder_below), and a link anywhere there is refused with
    // ErrnoError ELOOP naming the path up to it. The lock's folder and
    // record then live in the file's folder so found. With `links` as well,
    // a link below the root is followed where that rule allows it (see
    // find_below), the file's own name included: the lock is then the
    // file's at the link's target, and file_path() names it there.
    explicit LockFile(std::string path, std::string mode = {}, double timeout = default_timeout,
                      const std::string& root = {}, const BelowLinks* links = nullptr);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    const std::string& path() const noexcept { return path_; }
    const std::string& lock_dir() const noexcept { return lock_dir_; }
    // The file's own path (links followed as above), its folder (open) and
    // its name in it: what enter(), open_locked_file() and writers that
    // replace the file through the folder use.
    const std::string& file_path() const noexcept { return own_path_; }
    int folder_fd() const noexcept { return folder_fd_.get(); }
    const std::string& file_name() const noexcept { return file_name_; }
    const std::string& mode() const noexcept { return mode_; }
    double timeout() const noexcept { return timeout_; }
    void set_timeout(double seconds) noexcept { timeout_ = seconds; }
    // Whether this object holds the lock (for any thread of this process).
    bool locked() const;
    // How often the holding thread has taken the lock and not yet released
    // it (0 when the object is free).
    std::size_t hold_count() const;

    // Takes the lock, polling every 0.05 s for about `timeout` seconds on a
    // monotonic clock. Counts up at once when the calling thread holds it.
    // RuntimeError "could not acquire lock" when the time is up (with the
    // reason after a colon where a stale lock cannot be taken over); any other
    // failure to create the directory raises ErrnoError at once.
    // `between_attempts`, when given, runs before every pause; an error it
    // throws ends the wait (the host uses it to deliver its signals).
    // `reading`: the holder only reads the file; where the volume has no room
    // for the holder record (ENOSPC, EDQUOT) the lock is the directory alone,
    // made in place. It keeps the mark of a lock made in place, and its holder
    // the shared flock on the folder that making it took, for as long as it
    // stands: taken over, as one whose maker was killed before its record,
    // once its holder has ended (where the folder could not be flocked it is
    // unmarked: valid, never taken over).
    void lock(const std::function<void()>& between_attempts = {}, bool reading = false);

    // Counts down if this object holds the lock; the last release removes
    // the lock directory, with whatever lies at its record's names ("holder",
    // "holder.tmp": a file, link, FIFO or folder tree, never followed, a
    // bounded removal; what is beyond it stays beside under a leftover's
    // name, with a WARNING, and the lock is free). The count is lowered
    // first; a failing removal (something under another name in the lock
    // directory) raises ErrnoError.
    void unlock();

    // Takes the lock and, with a mode, opens the file (owned by this object).
    // Entered again by the holding thread, it hands out the file already
    // open. When opening fails, this level of the lock is released before
    // the error propagates. Returns the open file or nullptr without a mode.
    std::FILE* enter();
    // Opens the locked file with open(2) `flags` as enter() does (the name
    // found when the object was made, in the folder found then, never
    // through a link); ErrnoError naming path() when the system refuses.
    int open_locked_file(int flags) const;
    // The locked file opened for reading only (as above); ErrnoError ELOOP
    // for a link put at its name, EISDIR or EINVAL for anything but a
    // regular file (a FIFO is never waited for), naming path().
    int read_locked_file() const;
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
    std::string own_path_;   // the file's own path
    std::string lock_dir_;
    std::string lock_name_;  // the lock folder's name in the file's folder
    // The folder of the file (opened when the object was made, every link
    // followed, by the rule above) and the file's name in it. Every name of
    // the lock (its folder, its record, the private folders from which it
    // is built) is handled through this descriptor.
    UniqueFd folder_fd_;
    std::string file_name_;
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

    // The process that took the lock: a process forked from it meanwhile
    // shares this object but never holds (nor releases) the lock.
    int holder_pid_ = 0;
    // The lock folder this object made (device and inode; 0 when unknown):
    // the only one it releases.
    struct LockId {
        unsigned long long dev = 0, ino = 0;
    };
    LockId lock_id_;

    // Whether renames that never replace are missing here (found out once).
    std::atomic<bool> mkdir_only_{false};
    // The holder record of the lock this object holds, open and flocked for
    // as long as the lock stands (-1 otherwise).
    int record_fd_ = -1;
    // A lock made in place that stands without its record (no room for it):
    // the shared flock on the folder around it, held for as long as the lock
    // stands, which tells waiters that its holder lives (-1 otherwise).
    int folder_flock_fd_ = -1;

    void open_below(const std::string& root, const BelowLinks* links);
    void release_directory();
    // `in_place`: the stale lock is held where it stands (see lock()).
    bool take_over_stale(std::string& why, bool& in_place);
};

}  // namespace zelvo
