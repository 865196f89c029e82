// Atomic and in-place writes. A new file is written in full to a temporary
// file beside the target, synced and renamed over it (or, where no rename
// is possible, written into it in place, with its room reserved first and
// its old bytes put back on any failure), so that a reader, a kill or a
// power loss finds the old content or the new, never a mix. Renames that
// must not replace anything use RENAME_NOREPLACE (or link and unlink).
#include "zelvo/files.hpp"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/crypto.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

#include "zelvo/files_internal.hpp"

namespace zelvo {

using namespace files_internal;

std::string temp_name(const std::string& target) {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {  // no entropy yet: unique within this boot is enough
        static std::atomic<unsigned long long> counter{0};
        unsigned long long v = (static_cast<unsigned long long>(::getpid()) << 32) ^ ++counter ^
                               static_cast<unsigned long long>(::time(nullptr));
        std::memcpy(bytes, &v, sizeof bytes);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = target;
    name += temp_marker;
    for (unsigned char b : bytes) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name;
}

namespace {

// How write_in_place treats the file it writes.
enum class InPlace {
    // An existing file that cannot be renamed over; a complete copy of the
    // new content is kept beside it by the caller.
    beside_copy,
    // No copy anywhere: the file is created when missing.
    restore,
    // Not a regular file (device, FIFO, terminal): already opened for
    // writing by the caller (who found it no regular file), written and
    // closed.
    stream,
};

}  // namespace

namespace files_internal {

ssize_t pread_all(int fd, char* buf, std::size_t size, off_t at) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, buf + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void pwrite_all(int fd, std::string_view data, const std::string& name, off_t at) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ErrnoError(errno, name);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace files_internal

namespace {

// Reads the whole content of the open regular file at `fd` into `out`.
// Returns 0, or the errno of the read that failed; EIO when the file's size
// changed while it was read (a writer that keeps to no lock).
int read_whole(int fd, std::string& out) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = pread_all(fd, out.data(), out.size(), 0);
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) != out.size()) return EIO;
    char extra;
    n = pread_all(fd, &extra, 1, st.st_size);
    if (n < 0) return errno;
    return n == 0 ? 0 : EIO;
}

// Whether the open regular file at `fd` holds exactly `data`, read back in
// pieces of bounded size (no second copy of a large file in memory).
// Returns 0, the errno of the read that failed, or EIO for other content.
int reads_back(int fd, std::string_view data) {
    constexpr std::size_t piece = 1 << 16;
    std::string buf(std::min(piece, data.size() + 1), '\0');
    for (std::size_t at = 0;; at += piece) {
        // One byte beyond the end: the file must end there.
        const std::size_t want = std::min(piece, data.size() - at + 1);
        ssize_t n = pread_all(fd, buf.data(), want, static_cast<off_t>(at));
        if (n < 0) return errno;
        const std::size_t got = static_cast<std::size_t>(n);
        const std::size_t expect = std::min(want, data.size() - at);
        if (got != expect || std::memcmp(buf.data(), data.data() + at, got) != 0) return EIO;
        if (want > expect) return 0;  // the end was reached where `data` ends
    }
}

// Reserves the room for `size` bytes of the open regular file at `fd`
// (whose size is `old_size`) without changing a byte of it: 0 or the error
// number. Where the file system reserves no room beyond the end (ext4 made
// without extents, as ext3 volumes are; NFSv3), the file is extended with
// zeros instead (glibc's emulation), up to `grow_to` bytes only, and cut back
// when that fails. A recoverable in-place write reserves so up to its copy's
// place: zeros behind the copy's trailer would hide it from a reader that
// looks for it last (an older version of this library); the copy's own
// write, flushed before the head is touched, takes the rest of the room.
int reserve(int fd, off_t old_size, std::size_t size, std::size_t grow_to) {
    if (size == 0) return 0;
    int r;
    do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    while (r != 0 && errno == EINTR);
    if (r == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    if (static_cast<off_t>(grow_to) <= old_size) return 0;  // the room is the file's already
    const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(grow_to));
    // The allocation's error is the one told; the cut back is best effort.
    if (e != 0 && ::ftruncate(fd, old_size) != 0) return e;
    return e;
}

// The trailer of the copy of the new content that a recoverable in-place
// write puts behind everything else in the file before it touches the head:
// the content's length, the old length and the content's SHA-256 (each
// length 8 bytes, little-endian), then this mark. Only a copy whose trailer
// stands last (but for zeros behind it: the room a reservation wrote where
// the file system reserves none beyond the end) and whose hash matches
// counts as whole.
constexpr std::string_view copy_mark("\0zelvo-whole-copy", 17);
constexpr std::size_t copy_trailer_size = 8 + 8 + 32 + copy_mark.size();

void put_length(std::string& out, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

std::uint64_t get_length(std::string_view in) {
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    return n;
}

// Where the copy of `size` bytes goes in a file of `old_size` bytes (after a
// NUL byte at this offset): behind both the old content and the room the new
// one takes at the head.
off_t copy_offset(off_t old_size, std::size_t size) { return std::max(old_size, static_cast<off_t>(size)); }

// Writes `data` into the open, locked regular file at `fd` (`old_size` bytes
// now, its room reserved) so that a kill at any step leaves the old content
// or the new one whole and findable (in_place_remains): the new content with
// its trailer behind everything else, synced; then the head made unreadable
// (NUL first, synced), the new content copied there, its first byte last,
// synced; then the file cut after it and synced.
void journaled_write(int fd, off_t old_size, std::string_view data, const std::string& shown) {
    const off_t at = copy_offset(old_size, data.size());
    // One write: the NUL in front ends the head's text (a reader finds
    // where the old content ends) from the copy's first byte on.
    std::string copy;
    copy.reserve(1 + data.size() + copy_trailer_size);
    copy += '\0';
    copy += data;
    put_length(copy, data.size());
    put_length(copy, static_cast<std::uint64_t>(old_size));
    copy += crypto::sha256(data);
    copy += copy_mark;
    // A copy that cannot be written or flushed whole (a full volume that
    // reserves no room beyond the end) is cut off again: what stood last
    // before (a trailer of an earlier copy) must stand last again.
    try {
        pwrite_all(fd, copy, shown, at);
        if (int e = file_faults::at("in-place-copy")) throw ErrnoError(e, shown);
        if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
    } catch (...) {
        if (::ftruncate(fd, old_size) == 0) ::fsync(fd);
        throw;
    }
    // Three flushes: the copy before the head is touched, the head before
    // the copy is cut off, the cut. The head's own steps (NUL first, the
    // rest, the first byte last) need none between them: a kill leaves them
    // in the order they were made, and whatever part of them a power loss
    // keeps, the copy stands whole and last until the head is flushed, and
    // every reader takes the copy before the head (in_place_remains, and
    // the previous version alike).
    if (!data.empty()) {
        pwrite_all(fd, std::string_view("\0", 1), shown);
        pwrite_all(fd, data.substr(1), shown, 1);
        pwrite_all(fd, data.substr(0, 1), shown);
        if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
    }
    if (int e = file_faults::at("in-place")) throw ErrnoError(e, shown);
    if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) throw ErrnoError(errno, shown);
    if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
}

// Removes the file that an in-place write created as `base` in the folder
// open at `dir_fd` (the file open at `fd`), only while the name still leads
// to it: someone who may write the folder may have put another file there.
void remove_created(int dir_fd, const std::string& base, int fd) {
    struct stat mine{}, named{};
    if (::fstat(fd, &mine) == 0 && ::fstatat(dir_fd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
        ::unlinkat(dir_fd, base.c_str(), 0);
}

// The one writer of a file in place. A regular file is locked (exclusive
// flock on the file itself, so that its writers take turns from the first
// byte to the read-back, in every process and container that has it open;
// waited for as AtomicWrite says), its room for the new content reserved,
// its old bytes kept, then written from its start without being truncated
// first (the first byte NUL until the end, see AtomicWrite), cut after the
// new content, synced and read back (in pieces: besides `data` the writer
// holds the old bytes, no third copy). The file is `target`'s name in the
// folder open at `dir_fd`, opened through it. A FIFO or device comes opened
// as `given` (InPlace::stream). ErrnoError naming `shown`; EIO when the file
// reads back otherwise, ESTALE when it has no link left. `*damaged` (when
// given) tells whether a failure left the file changed: its old bytes could
// not be put back.
void write_in_place(int dir_fd, const std::string& target, std::string_view data, const AtomicWrite& how,
                    InPlace kind, const std::string& shown, int given = -1, bool* damaged = nullptr) {
    const std::string base = base_of(target);
    const mode_t mode = static_cast<mode_t>(how.mode);
    if (damaged != nullptr) *damaged = false;
    int opened = -1;
    bool created = false;
    // The flock below keeps other writers out: a child forked meanwhile by
    // another thread must not keep it once this writer is done, so the file
    // is opened into its slot as one step for fork().
    ForkClosedFd held;
    auto open_here = [&](int flags) {
        return open_held(&held.fd, [&] { return ::openat(dir_fd, base.c_str(), flags, mode); });
    };
    // `target` is the name resolved once: a link put there since is never
    // followed (ELOOP).
    constexpr int rw = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (kind == InPlace::stream) {
        opened = given;
        if (opened >= 0) set_held(&held.fd, opened);
    } else if (kind == InPlace::beside_copy) {
        opened = open_here(rw);
    } else {
        if (how.replace) opened = open_here(rw);
        if (!how.replace || (opened < 0 && errno == ENOENT)) {
            opened = open_here(rw | O_CREAT | O_EXCL);
            created = opened >= 0;
            if (opened < 0 && errno == EEXIST && how.replace) opened = open_here(rw);
        }
    }
    if (opened < 0) throw ErrnoError(errno, shown);
    const int fd = held.fd;
    struct stat st{};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Another user's FIFO or file planted at the name in a folder others may
    // write is never written, sticky or not: it would hand over what the
    // saver writes (its reader gets the PDF, its owner the keys).
    struct stat ds{};
    if (!created && (regular || S_ISFIFO(st.st_mode)) && ::fstat(dir_fd, &ds) == 0 && foreign_in_shared(st.st_uid, ds))
        throw ErrnoError(EACCES, shown);
    bool locked = !regular;
    // The caller may hold the file's flock already, through another
    // descriptor of the same file.
    if (struct stat mine{}; regular && how.held_lock >= 0 && ::fstat(how.held_lock, &mine) == 0 &&
                            mine.st_dev == st.st_dev && mine.st_ino == st.st_ino)
        locked = true;
    try {
        locked = locked || flock_within(fd, LOCK_EX, how.lock_timeout, how.between_attempts, shown);
    } catch (...) {  // a signal's handler ended the wait
        if (created) remove_created(dir_fd, base, fd);
        throw;
    }
    if (!locked) {
        if (created) remove_created(dir_fd, base, fd);
        throw RuntimeError("could not acquire lock");
    }
    // The old bytes, for as long as they may have to be put back; nothing
    // changes before the room for the new content is reserved.
    std::optional<std::string> old;
    if (regular && !created) {
        old.emplace();
        if (int e = read_whole(fd, *old)) throw ErrnoError(e, shown);
        const std::size_t at = static_cast<std::size_t>(copy_offset(static_cast<off_t>(old->size()), data.size()));
        const std::size_t room = how.recoverable_in_place ? at + 1 + data.size() + copy_trailer_size : data.size();
        if (int e = reserve(fd, static_cast<off_t>(old->size()), room, how.recoverable_in_place ? at : room))
            throw ErrnoError(e, shown);
    }
    try {
        if (how.exact_mode && (created || kind != InPlace::stream)) ::fchmod(fd, mode);
        if (regular && how.recoverable_in_place) {
            journaled_write(fd, old ? static_cast<off_t>(old->size()) : 0, data, shown);
            if (int e = reads_back(fd, data)) throw ErrnoError(e, shown);
        } else if (regular && !data.empty()) {
            // Unreadable from here until the last step: a reader that takes
            // no lock, or a crash, never finds a file that parses and mixes
            // two contents.
            pwrite_all(fd, std::string_view("\0", 1), shown);
            if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
            pwrite_all(fd, data.substr(1), shown, 1);
        } else if (!regular) {
            write_all(fd, data, shown);
        }
        if (!regular || !how.recoverable_in_place)
            if (int e = file_faults::at("in-place")) throw ErrnoError(e, shown);
        if (regular && !how.recoverable_in_place) {
            if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) throw ErrnoError(errno, shown);
            if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
            if (!data.empty()) {
                pwrite_all(fd, data.substr(0, 1), shown);
                if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
            }
            if (int e = reads_back(fd, data)) throw ErrnoError(e, shown);
        }
    } catch (...) {
        if (created) {
            remove_created(dir_fd, base, fd);
        } else if (old) {
            // Within the old size nothing needs room the file did not have.
            bool back = false;
            try {
                pwrite_all(fd, *old, shown);
                back = ::ftruncate(fd, static_cast<off_t>(old->size())) == 0 && ::fsync(fd) == 0 &&
                       reads_back(fd, *old) == 0;
            } catch (...) {
            }
            if (damaged != nullptr) *damaged = !back;
        }
        throw;
    }
    // Written, but into a file that no name leads to any more: whoever reads
    // the file by its name reads another one.
    if (regular && ::fstat(fd, &st) == 0 && st.st_nlink == 0) throw ErrnoError(ESTALE, shown);
    if (set_held(&held.fd, -1) != 0) throw ErrnoError(errno, shown);
}

// Gives a new file (open at `fd`, in the folder open at `dir_fd`) the owner, group
// and mode of the file it replaces, as far as this process may: a group
// alone where the owner cannot be given away; nothing where neither can.
// Owner and group pass only from a file of the folder's owner (a service's
// file saved under sudo stays the service's) or of this process: anyone
// who may rename in the folder can put a file of their own at the name,
// and the new content is not theirs. With `exact_mode` the asked mode stays.
void adopt_owner(int fd, const struct stat& old, int dir_fd, const AtomicWrite& how) {
    struct stat mine{}, folder{};
    if (::fstat(fd, &mine) != 0) return;
    const bool owned = old.st_uid == ::geteuid() || (::fstat(dir_fd, &folder) == 0 && folder.st_uid == old.st_uid);
    if (owned && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
        // At least the group where the owner cannot be given (best effort).
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && mine.st_gid != old.st_gid &&
            ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        }
    }
    // A change of owner drops set-id bits: the mode is set after it. Set-id
    // and sticky bits never pass on: a replaced file is data, and a name
    // that a rename gave it may lead to another file a moment later. The
    // old mode passes only with the old owner: another user's file planted
    // at the name (0666 in a folder others may write) must not open the new
    // one to all; the new file then keeps the mode it was made with.
    if (how.exact_mode) {
        ::fchmod(fd, static_cast<mode_t>(how.mode) & 0777);
    } else if (::fstat(fd, &mine) == 0 && mine.st_uid == old.st_uid) {
        ::fchmod(fd, old.st_mode & 0777);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Temporary files

TempFile::TempFile(const std::string& target, unsigned mode, bool exact_mode)
    : target_(target), dir_fd_(open_folder(dir_of(target))) {
    start(mode, exact_mode);
}

TempFile::TempFile(int folder, const std::string& target, unsigned mode, bool exact_mode)
    : target_(target), dir_fd_(::fcntl(folder, F_DUPFD_CLOEXEC, 0)) {
    start(mode, exact_mode);
}

void TempFile::start(unsigned mode, bool exact_mode) {
    if (!dir_fd_) throw ErrnoError(errno, target_);
    create(mode, exact_mode);
}

void TempFile::create(unsigned mode, bool exact_mode) {
    if (int e = file_faults::at("temp-create")) throw ErrnoError(e, target_);
    // A new file that someone else holds the moment it appears (a cleaner on
    // its way to remove it, or another user who opened it) is given up for
    // another name; no wait, and not for ever.
    int busy = ENOENT;
    for (int attempt = 0;; ++attempt) {
        name_ = temp_name(target_);
        base_ = base_of(name_);
        const int fd = open_held(&fd_.fd, [&] {
            return ::openat(dir_fd_.get(), base_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            static_cast<mode_t>(mode));
        });
        if (fd < 0) {
            int e = errno;
            if ((e == EEXIST || e == EINTR) && attempt < 100) continue;
            name_.clear();
            throw ErrnoError(e, target_);
        }
        if (!hold(fd)) {
            struct stat st{};
            if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
                busy = EWOULDBLOCK;
                ::unlinkat(dir_fd_.get(), base_.c_str(), 0);
            }
            set_held(&fd_.fd, -1);
            if (attempt < 100) continue;
            name_.clear();
            throw ErrnoError(busy, target_);
        }
        break;
    }
    if (exact_mode && ::fchmod(fd_.fd, static_cast<mode_t>(mode)) != 0) {
        int e = errno;
        ::unlinkat(dir_fd_.get(), base_.c_str(), 0);
        set_held(&fd_.fd, -1);
        name_.clear();
        throw ErrnoError(e, target_);
    }
}

TempFile::~TempFile() {
    if (!keep_ && !name_.empty()) ::unlinkat(dir_fd_.get(), base_.c_str(), 0);
    set_held(&fd_.fd, -1);  // ends the lock
}

void TempFile::write(std::string_view data) { write_all(fd_.fd, data, target_); }

void TempFile::sync() {
    if (::fsync(fd_.fd) != 0) throw ErrnoError(errno, target_);
}

void TempFile::rename_to(const std::string& target) {
    int e = file_faults::at("rename");
    if (e == 0 && ::renameat(dir_fd_.get(), base_.c_str(), dir_fd_.get(), base_of(target).c_str()) != 0) e = errno;
    if (e != 0) throw ErrnoError(e, target_);
    keep_ = true;
    sync_folder_names(dir_fd_.get(), fd_.fd);
}

void TempFile::link_to(const std::string& target) {
    if (::linkat(dir_fd_.get(), base_.c_str(), dir_fd_.get(), base_of(target).c_str(), 0) != 0)
        throw ErrnoError(errno, target_);
    ::unlinkat(dir_fd_.get(), base_.c_str(), 0);
    keep_ = true;
    sync_folder_names(dir_fd_.get(), fd_.fd);
}

void TempFile::rename_aside(std::string_view marker) {
    for (int attempt = 0;; ++attempt) {
        std::string name = temp_name(target_);
        name.replace(name.size() - 16 - temp_marker.size(), temp_marker.size(), marker);
        const std::string base = base_of(name);
        const int e = rename_noreplace_at(dir_fd_.get(), base_, base);
        if (e == EEXIST && attempt < 100) continue;
        if (e != 0) throw ErrnoError(e, target_);
        name_ = std::move(name);
        base_ = base;
        break;
    }
    if (::fsync(dir_fd_.get()) != 0 && errno != EBADF && errno != EINVAL) throw ErrnoError(errno, target_);
}

void TempFile::remove() {
    if (!keep_ && !name_.empty()) ::unlinkat(dir_fd_.get(), base_.c_str(), 0);
    keep_ = true;
    ::fsync(dir_fd_.get());
}

int rename_noreplace_at(int from_folder, const std::string& from, int to_folder, const std::string& to) noexcept {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
#else
    (void)from_folder;
    (void)from;
    (void)to_folder;
    (void)to;
    return ENOSYS;
#endif
}

int rename_noreplace_at(int folder, const std::string& from, const std::string& to) noexcept {
    return rename_noreplace_at(folder, from, folder, to);
}

int rename_noreplace(const std::string& from, const std::string& to) noexcept {
    return rename_noreplace_at(AT_FDCWD, from, to);
}

// ---------------------------------------------------------------------------
// Atomic replacement

void write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
    AtomicWrite how;
    how.mode = mode;
    write_file_atomic(path, data, how);
}

namespace {

// Opens `target`, the name that `path` was resolved to, in its folder open
// at `dir_fd` (opened without following a link) with `flags`: the
// last step follows no link (a link put there after the name was resolved
// fails with ELOOP). Only where `target` is missing in /proc, whose links to
// pipes, sockets and terminals name no file (/dev/stdout), is `path` opened
// the kernel's way: /proc's links are the kernel's own.
int open_resolved(const std::string& path, int dir_fd, const std::string& target, int flags) {
    const int fd = ::openat(dir_fd, base_of(target).c_str(), flags | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT || target == path) return fd;
    struct statfs fs{};
    if (::fstatfs(dir_fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
        errno = ENOENT;
        return -1;
    }
    return ::open(path.c_str(), flags);
}

// The one writer behind both forms: `fill` gives the temporary file its
// content; `data` is that content where it is held in memory (only then can
// the file be written in place when it must be).
void replace_atomically(const std::string& path, const std::function<void(TempFile&)>& fill,
                        const std::string_view* data, const AtomicWrite& how) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    const bool in_place = how.in_place_fallback && data != nullptr;
    // The links on the way are checked before anything is opened through
    // them: the open below follows them itself, and another user's link in
    // a shared sticky folder must no more lead a write into a pipe,
    // terminal or disk than into a regular file.
    // The name is resolved once; what is opened, replaced or written below
    // is that name, never a link the kernel would follow there.
    const bool given = how.folder >= 0;
    const std::string target = how.follow_links && !given ? final_link_target(path) : path;
    // The links of the folders on the way obey the same rule: the system
    // follows them for every name below, whoever planted them.
    // The folder is then opened by that link-free path without following
    // a link: one put in the place of a folder on the way meanwhile fails.
    std::string folder_path;
    try {
        if (!given) folder_path = resolved_path(dir_of(target));
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), path);
    }
    if (int e = file_faults::at("folder-resolved")) throw ErrnoError(e, path);
    const UniqueFd folder(given ? ::fcntl(how.folder, F_DUPFD_CLOEXEC, 0) : open_folder_without_links(folder_path));
    if (!folder) throw ErrnoError(errno, path);
    if (how.stream_into_special && data != nullptr) {
        // Whatever the name finally leads to, decided by the one descriptor
        // that is then written: the name may lead elsewhere a moment later,
        // and a regular file must never be written into. Opening a regular
        // file for writing changes nothing in it. A FIFO waits here for its
        // reader; a signal (Ctrl-C) ends the wait with EINTR, raised, never
        // retried: the caller may want out.
        UniqueFd fd(open_resolved(path, folder.get(), target, O_WRONLY | O_NOCTTY | O_CLOEXEC));
        struct stat st{};
        if (fd) {
            if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
                write_in_place(folder.get(), target, *data, how, InPlace::stream, path, fd.release());
                return;
            }
            fd.reset();
        } else {
            // Something there that is no regular file and refuses to be
            // opened is never replaced by one.
            const int e = errno;
            if (e == EINTR) throw ErrnoError(e, path);
            if (e != ENOENT && ::fstatat(folder.get(), base_of(target).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISREG(st.st_mode))
                throw ErrnoError(e, path);
        }
    }
    struct stat old{};
    const std::string base = base_of(target);
    const bool replacing = ::fstatat(folder.get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!how.replace && replacing) throw ErrnoError(EEXIST, path);
    // A file that may be written in place can have a recovery copy among the
    // leftovers (of a damaged write): those go only once the file is
    // replaced, so a save that fails leaves them.
    if (!in_place) remove_leftovers(folder.get(), target, how.keep_leftover);
    std::optional<TempFile> temp;
    try {
        temp.emplace(folder.get(), target, how.mode, how.exact_mode);
    } catch (const ErrnoError& e) {
        const int err = e.error_number();
        if (!in_place || (err != EACCES && err != EPERM && err != EROFS)) throw ErrnoError(err, path);
        logger_named(how.warning_logger)
            .warning("no temporary file can be made beside %s (%s); it is written in place, without the "
                     "protection of a complete copy",
                     path, std::string(std::strerror(err)));
        write_in_place(folder.get(), target, *data, how, InPlace::restore, path);
        return;
    }
    if (replacing && S_ISREG(old.st_mode)) adopt_owner(temp->fd(), old, folder.get(), how);
    try {
        fill(*temp);
        temp->sync();
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), path);
    }
    if (int e = file_faults::at("temp-synced")) throw ErrnoError(e, path);
    if (how.check) how.check(temp->fd());
    if (!how.replace) {
        try {
            temp->link_to(target);
        } catch (const ErrnoError& e) {
            throw ErrnoError(e.error_number(), path);
        }
        if (in_place) remove_leftovers(folder.get(), target, how.keep_leftover);
        return;
    }
    try {
        temp->rename_to(target);
        if (in_place) remove_leftovers(folder.get(), target, how.keep_leftover);
        return;
    } catch (const ErrnoError& e) {
        const int err = e.error_number();
        if (how.journal_in_place && (err == EPERM || err == EACCES) && sticky_and_theirs(folder.get(), base)) {
            write_journaled(folder.get(), target, *temp, path, err);
            return;
        }
        if (!in_place || (err != EBUSY && err != EXDEV)) throw ErrnoError(err, path);
    }
    // The target is a mount point of its own. The complete copy stays (held)
    // until the file itself is written, synced and read back, and for good
    // when that fails and the old bytes cannot be put back: the file may be
    // damaged then.
    bool damaged = false;
    try {
        write_in_place(folder.get(), target, *data, how, InPlace::beside_copy, path, -1, &damaged);
    } catch (...) {
        if (damaged) temp->release();
        throw;
    }
    remove_leftovers(folder.get(), target, how.keep_leftover);  // not this copy: it is still held
}

}  // namespace

void write_file_atomic(const std::string& path, std::string_view data, const AtomicWrite& how) {
    replace_atomically(path, [&](TempFile& temp) { temp.write(data); }, &data, how);
}

void write_file_atomic(const std::string& path, const std::function<void(int fd)>& fill, const AtomicWrite& how) {
    replace_atomically(path, [&](TempFile& temp) { fill(temp.fd()); }, nullptr, how);
}

InPlaceRemains in_place_remains(std::string_view raw) {
    InPlaceRemains out;
    // Zeros behind the trailer: room reserved where the file system has no
    // other way (a writer stopped right after reserving, or an older one).
    const std::size_t last = raw.find_last_not_of('\0');
    const std::string_view copied = raw.substr(0, last == std::string_view::npos ? 0 : last + 1);
    out.trailer = copied.size() >= copy_trailer_size && copied.ends_with(copy_mark);
    // The newest whole copy: the last trailer that describes one. Whatever
    // stands behind it is the start of a copy that a later writer was
    // stopped (or lost power) while writing, before it touched the head.
    // A few marks at most are looked at: a file full of them is no writer's.
    std::size_t end = copied.size();
    for (int marks = 0; marks < 16; ++marks) {
        const std::size_t mark = copied.substr(0, end).rfind(copy_mark);
        if (mark == std::string_view::npos) break;
        end = mark;
        const std::size_t stop = mark + copy_mark.size();
        if (stop < copy_trailer_size) break;
        const std::string_view trailer = copied.substr(stop - copy_trailer_size, copy_trailer_size);
        const std::uint64_t size = get_length(trailer), old_size = get_length(trailer.substr(8));
        const std::size_t room = stop - copy_trailer_size;
        if (size < room && old_size < room && copied[room - size - 1] == '\0' &&
            static_cast<std::uint64_t>(copy_offset(static_cast<off_t>(old_size), size)) + 1 + size == room) {
            const std::string_view copy = copied.substr(room - size, size);
            if (crypto::sha256(copy) == trailer.substr(16, 32)) {
                out.kind = InPlaceRemains::whole_copy;
                out.content.assign(copy);
                out.trailer = true;
                return out;
            }
        }
    }
    const std::size_t nul = raw.find('\0');
    if (nul == std::string_view::npos) return out;
    if (nul == 0) {
        out.kind = InPlaceRemains::cut;
        return out;
    }
    out.kind = InPlaceRemains::head;
    out.content.assign(raw.substr(0, nul));
    return out;
}

void rewrite_in_place(int fd, std::string_view data, const std::string& shown) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw ErrnoError(errno, shown);
    const off_t old_size = st.st_size;
    const std::size_t at = static_cast<std::size_t>(copy_offset(old_size, data.size()));
    if (int e = reserve(fd, old_size, at + 1 + data.size() + copy_trailer_size, at)) throw ErrnoError(e, shown);
    journaled_write(fd, old_size, data, shown);
    if (int e = reads_back(fd, data)) throw ErrnoError(e, shown);
}

}  // namespace zelvo
