// The lock file: lock directories, their holder records and the takeover
// of locks whose holders were killed.
#include "zelvo/lock_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "zelvo/files_internal.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/waits.hpp"

namespace zelvo {

namespace {

bool is_regular_file(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Holder of a lock directory: "<pid>\n<host name>\nflock\n" in the file
// "holder". The third line marks the records of this library, whose holders
// keep them flocked. Other programs write "<pid>\n<host name>\n" and flock
// nothing: for them the process id decides.

constexpr std::string_view record_mark = "flock";

struct Holder {
    long long pid = 0;
    std::string host;
    bool flocked = false;  // marked: its holder keeps it flocked
    friend bool operator==(const Holder&, const Holder&) = default;
};

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// The record this process writes as a holder.
std::string holder_record() {
    return std::to_string(::getpid()) + "\n" + host_name() + "\n" + std::string(record_mark) + "\n";
}

// The holder in the text of a record, or nothing when it is in neither form
// (another program's lock, a torn write).
std::optional<Holder> parse_holder(int fd) {
    char buf[512];
    ssize_t n;
    do n = ::pread(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
    std::string_view text(buf, static_cast<size_t>(n));
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos || nl == 0 || nl > 18 || text.back() != '\n') return std::nullopt;
    Holder h;
    for (char c : text.substr(0, nl)) {
        if (c < '0' || c > '9') return std::nullopt;
        h.pid = h.pid * 10 + (c - '0');
    }
    std::string_view rest = text.substr(nl + 1);
    const size_t end = rest.find('\n');
    h.host.assign(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    // Marked: exactly one more line, the mark. Unmarked: nothing more.
    if (!rest.empty()) {
        if (rest.size() != record_mark.size() + 1 || rest.substr(0, record_mark.size()) != record_mark)
            return std::nullopt;
        h.flocked = true;
    }
    if (h.pid <= 0 || h.host.empty()) return std::nullopt;
    return h;
}

// What a bounded removal may take: folders below the one removed, and
// entries in all. A tree planted deeper or larger stays (see remove_tree).
constexpr int removal_depth = 16;
constexpr int removal_entries = 4096;

// Removes the entry `name` of the folder open at `dfd`, whatever it is, a
// folder with all it holds included, never following a link (a link is
// removed, not what it names) and never crossing into another file system
// (a mount planted there stays). Through descriptors alone: each folder is
// opened from its parent with O_NOFOLLOW | O_DIRECTORY, so a folder swapped
// for a link meanwhile is not entered. At most `depth` folders deep and
// `budget` entries in all, so that no planted tree holds the caller up or
// exhausts its stack or descriptors. Whether the entry is gone (ENOENT
// counts: someone else removed it).
bool remove_tree(int dfd, const char* name, dev_t dev, int depth, int& budget) {
    if (--budget < 0) return false;
    if (::unlinkat(dfd, name, 0) == 0 || errno == ENOENT) return true;
    // Linux says EISDIR for a folder, POSIX allows EPERM.
    if (errno != EISDIR && errno != EPERM) return false;
    if (::unlinkat(dfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if ((errno != ENOTEMPTY && errno != EEXIST) || depth <= 0) return false;
    const UniqueFd sub(::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!sub || ::fstat(sub.get(), &st) != 0 || st.st_dev != dev) return false;
    // Listed whole before anything in it goes: removing while listing may
    // skip entries.
    std::vector<std::string> names;
    {
        DIR* d = files_internal::open_listing(sub.get());
        if (d == nullptr) return false;
        while (struct dirent* e = ::readdir(d)) {
            const std::string_view n(e->d_name);
            if (n == "." || n == "..") continue;
            if (names.size() >= static_cast<size_t>(std::max(budget, 0)) + 1) break;
            names.emplace_back(n);
        }
        ::closedir(d);
    }
    bool all = true;
    for (const std::string& n : names)
        if (!remove_tree(sub.get(), n.c_str(), dev, depth - 1, budget)) all = false;
    // Only the folder that was emptied: one put under its name meanwhile stays.
    struct stat named{};
    if (!all || ::fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
        return false;
    return ::unlinkat(dfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes what lies at the record's names in the lock folder open at `dfd`
// ("holder" and "holder.tmp": a record, or anything put there), as above.
// Whether both are gone.
bool remove_records(int dfd) {
    struct stat st{};
    if (::fstat(dfd, &st) != 0) return false;
    int budget = removal_entries;
    const bool record = remove_tree(dfd, LockFile::holder_name, st.st_dev, removal_depth, budget);
    const std::string tmp = std::string(LockFile::holder_name) + ".tmp";
    return remove_tree(dfd, tmp.c_str(), st.st_dev, removal_depth, budget) && record;
}

// Whether the lock folder open at `dfd` holds nothing but what lies at the
// record's names.
bool only_records(int dfd) {
    DIR* d = files_internal::open_listing(dfd);
    if (d == nullptr) return false;
    const std::string tmp = std::string(LockFile::holder_name) + ".tmp";
    bool only = true;
    while (struct dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != ".." && n != LockFile::holder_name && n != tmp) only = false;
    }
    ::closedir(d);
    return only;
}

// Records this process as the holder in the lock folder open at `dfd`.
// Written beside and renamed into place, so a reader sees the whole record
// or none; the record is flocked before it appears, and the open file
// holding that lock goes to `*slot` (through set_held, closing what it held).
// Returns whether the record has its final name; when writing failed the
// lock is without holder information, and the record written so far is
// removed but stays flocked in `*slot` (-1 only where it was never flocked):
// a waiter that opened it meanwhile must not find a whole record free while
// the lock stands.
bool write_holder(int dfd, int* slot) {
    const std::string text = holder_record();
    const std::string tmp = std::string(LockFile::holder_name) + ".tmp";
    // Never waits on what someone put under its name: a FIFO, a device, a
    // link or a folder there goes (see remove_tree) and a new file is made,
    // as a file in the way is rewritten (a FIFO without a reader is refused
    // at once, ENXIO; one with a reader and a device are opened, found no
    // regular file, closed; a folder is refused, EISDIR).
    const int fd = open_held(slot, [&] {
        if (dfd < 0) return -1;
        constexpr int how = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
        const int f = ::openat(dfd, tmp.c_str(), how, 0644);
        struct stat st{};
        if (f >= 0 && ::fstat(f, &st) == 0 && S_ISREG(st.st_mode)) return f;
        const int e = f >= 0 ? EINVAL : errno;
        if (f >= 0) ::close(f);
        struct stat folder{};
        int budget = removal_entries;
        if (::fstatat(dfd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode) ||
            ::fstat(dfd, &folder) != 0 || !remove_tree(dfd, tmp.c_str(), folder.st_dev, removal_depth, budget)) {
            errno = e;
            return -1;
        }
        return ::openat(dfd, tmp.c_str(), how | O_EXCL, 0644);
    });
    if (fd < 0) return false;
    // Just made: no one but another user who may open it can hold it, and no
    // holder waits for him (the lock then stands without its record).
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    bool ok = (r == 0 || errno != EWOULDBLOCK) &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (ok && file_faults::at("lock-recorded") != 0) ok = false;
    if (!ok || ::renameat(dfd, tmp.c_str(), dfd, LockFile::holder_name) != 0) {
        ::unlinkat(dfd, tmp.c_str(), 0);
        if (r != 0) set_held(slot, -1);
        return false;
    }
    return true;
}

// Whether a process of this host exists; a zombie counts as ended, as it can
// never release anything again.
bool process_exists(long long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Whether the file open at `fd` lies on a file system that other hosts may
// share (network and cluster file systems, and FUSE, which may be either):
// there a flock may be another host's or not reach it, so a record naming
// another host is judged by no flock.
bool on_shared_file_system(int fd) {
    if (file_faults::at("lock-network-fs") != 0) return true;
    struct statfs fs{};
    if (::fstatfs(fd, &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x564CUL:      // NCP
    case 0x73757245UL:  // Coda
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9p
    case 0x65735546UL:  // FUSE (sshfs, virtiofs, ...)
    case 0x01161970UL:  // GFS2
    case 0x7461636FUL:  // OCFS2
    case 0x0BD00BD0UL:  // Lustre
    case 0x13661366UL:  // OrangeFS
    case 0x786F4256UL:  // vboxsf
        return true;
    default:
        return false;
    }
}

// What a waiter finds in one record file of a lock directory.
enum class Record {
    missing,  // no such file
    blank,    // a regular file without a whole record (being written, or its writer was killed)
    ended,    // a record whose holder has ended
    kept,     // a live holder, not a regular file
    elsewhere,  // a holder on another host that this host cannot check
};

// Reads the record `name` in the lock folder open at `dfd` without blocking
// and without following links; only a regular file of the folder's owner
// counts (anything else planted there holds the lock as a record of another
// program does). The
// holder of a marked record has ended when the record can be flocked (where
// flock is refused, when its process no longer exists); the holder of an
// unmarked one, which no one flocks, only when its process no longer exists.
// On a local file system a marked record's flock decides whatever host it
// names: every holder there shares this kernel, also one in a container
// with a host name of its own. Elsewhere (and for unmarked records) a record
// of another host is never judged: `holder` names it (Record::elsewhere).
Record read_record(int dfd, const char* name, Holder& holder) {
    // Its flock, however short, is never shared with a child forked meanwhile.
    ForkClosedFd probe;
    const int fd =
        open_held(&probe.fd, [&] { return ::openat(dfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return errno == ENOENT ? Record::missing : Record::kept;
    struct stat st{}, folder{};
    Record out = Record::kept;
    // A record is its lock folder's owner's, who made both: one of anyone
    // else (put in a folder that others may write, made so by a umask that
    // lets them) says nothing about the holder and is never taken for a
    // record whose holder has ended. Nor is one that the lock's own code
    // cannot have written: a record has one link (another name of a file
    // of the owner's, linked into the folder, is not one) and no one but
    // its owner may write it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
        ::fstat(dfd, &folder) == 0 && st.st_uid == folder.st_uid) {
        std::optional<Holder> h = parse_holder(fd);
        if (!h) {
            out = Record::blank;
        } else if (const bool here = h->host == host_name(); here || (h->flocked && !on_shared_file_system(fd))) {
            int r = -1;
            if (h->flocked)
                while ((r = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
                }
            if (r == 0 || (here && (!h->flocked || errno != EWOULDBLOCK) && !process_exists(h->pid))) {
                out = Record::ended;
                holder = *h;
            }
        } else {
            out = Record::elsewhere;
            holder = *h;
        }
    }
    set_held(&probe.fd, -1);  // drops the probe's lock
    return out;
}

// A lock directory that was made in place (where renames that never replace
// are missing) carries the sticky bit from its mkdir on: it is this
// library's, not another program's empty lock. Its maker holds a shared
// flock on the folder from before the mkdir until the record has its final
// name, so a half-made lock whose folder can be flocked exclusively has no
// live maker.
constexpr mode_t made_in_place = S_ISVTX;

// Clears the mark of a lock made in place (open at `dfd`) that stays without
// a record while its holder lives: such a lock is never broken. Through the
// folder's descriptor: what is changed is the folder that was looked at.
void unmark(int dfd) {
    struct stat st{};
    if (dfd >= 0 && ::fstat(dfd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & made_in_place))
        ::fchmod(dfd, st.st_mode & 0777);
}

// A lock that may be taken over: the holder recorded in the lock directory
// `dir` ran on this host and has ended (pid 0: the lock was made in place
// and has no whole record, which counts only under the folder's exclusive
// flock, see take_over_stale).
struct Stale {
    Holder holder;
    bool half_made = false;
};

// The lock folder `name` of the folder open at `folder`, opened for reading
// its records; a lock that is a link is not this library's: it is never
// followed (-1 then).
int open_lock_folder(int folder, const std::string& name) {
    return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder open at `folder` opened again for reading (for its flock).
int reopen_folder(int folder) { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the name `name` of the folder open at `folder` is the folder with
// that identity (no link followed).
bool names_folder(int folder, const std::string& name, dev_t dev, ino_t ino) {
    struct stat st{};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == dev && st.st_ino == ino;
}

// The holder of the lock folder open at `dfd` (the lock directory `name` of
// the folder open at `folder` when it was opened), when it may be taken over. The record is "holder";
// while it is missing, the record being written ("holder.tmp", flocked
// before it is written) stands for it. A holder on another host that this
// host cannot check goes to `*elsewhere` (when given).
std::optional<Stale> stale_lock(int folder, const std::string& name, int dfd, Holder* elsewhere = nullptr) {
    if (dfd < 0) return std::nullopt;
    file_faults::at("lock-probe");
    Stale out;
    Record r = read_record(dfd, LockFile::holder_name, out.holder);
    // A "holder" without a whole record is another program's.
    if (r == Record::missing) {
        r = read_record(dfd, (std::string(LockFile::holder_name) + ".tmp").c_str(), out.holder);
        if (r == Record::missing || r == Record::blank) {
            struct stat st{};
            out.half_made = ::fstat(dfd, &st) == 0 && (st.st_mode & made_in_place) != 0;
            out.holder = Holder{};
            r = out.half_made ? Record::ended : Record::kept;
        }
    }
    // What was read is the folder opened, which the lock's name may no
    // longer lead to: its holder may have released it meanwhile (moved away,
    // its record removed: an empty marked folder) and another locker made a
    // lock of his own under the name. Only the folder still standing under
    // the name counts; held open, its inode number is not given to another.
    if (r == Record::ended) {
        struct stat opened{};
        if (::fstat(dfd, &opened) != 0 || !names_folder(folder, name, opened.st_dev, opened.st_ino)) r = Record::kept;
    }
    if (r == Record::elsewhere && elsewhere != nullptr) *elsewhere = out.holder;
    if (r != Record::ended) return std::nullopt;
    return out;
}

// Removes the record and the one being written (or whatever lies at their
// names, see remove_records) from the lock folder that was moved to `name`
// in the folder open at `folder`, then the folder itself; a link moved there
// is never followed (nor removed). Returns rmdir's errno (0 when removed;
// ENOTDIR for a link); `*records_stay` tells whether what stays in it is
// only what lies at the record's names, beyond what a bounded removal takes.
int remove_lock_folder(int folder, const std::string& name, bool* records_stay = nullptr) {
    UniqueFd dfd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) return errno == ENOENT ? ENOENT : ENOTDIR;
    const bool removed = remove_records(dfd.get());
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) return 0;
    const int e = errno;
    if (records_stay != nullptr) *records_stay = !removed && only_records(dfd.get());
    return e;
}

const log::Logger& package_logger() {
    static const log::Logger logger("zelvo");
    return logger;
}

// Whether this process has not yet warned of the stale lock whose record is
// `record` (its identity) of the holder `pid`: a lock taken over in place
// stays, and every later take-over of it by this process goes without a
// further WARNING.
bool first_warning(const struct stat& record, long long pid) {
    static std::mutex guard;
    static auto* warned = new std::set<std::tuple<unsigned long long, unsigned long long, long long>>();
    std::lock_guard<std::mutex> hold(guard);
    return warned->emplace(record.st_dev, record.st_ino, pid).second;
}

// Who may remove a lock folder owned by `owner`, and how. No command is
// given: the folder and all in it are that user's, who may swap any name
// in it, or the folder's own, for a link between the message and its run,
// so a command naming a path there would open, create or remove, run by
// root, what that user chooses. Root checks the folder by hand first.
std::string who_removes(uid_t owner) {
    return "its owner (" + user_text(owner) +
           ") removes that directory with what it holds, or root once it has checked that it is still a "
           "directory of that user's, not a link (that user may swap it or anything in it for a link, so no "
           "command is given)";
}

// The same for a lock whose marked record (`record`) a waiter may hold
// where it stands (see take_in_place), or its live holder: removed while
// one holds it, the lock would let the next locker in beside that holder.
// Either keeps the record flocked, which /proc/locks lists under the
// record's device and inode, a check that names no path.
std::string who_removes_unheld(uid_t owner, const struct stat& record) {
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(record.st_dev), minor(record.st_dev),
                  static_cast<unsigned long long>(record.st_ino));
    return std::string("while a process holds it, /proc/locks lists a FLOCK on ") + id +
           " (its holder record), and removing it then would let the next locker in beside that holder: once the "
           "programs that use the file are stopped and none is listed there, " + who_removes(owner);
}

// A stale lock (`stale`, whose folder is open at `dfd` and flocked
// exclusively) that this user cannot remove is taken over where it stands:
// this object holds the dead holder's record flocked exclusively, as its
// holder did, for as long as it holds the lock (`*record_slot` gets it). Every waiter, this
// library's older versions too, takes a record it cannot flock for a live
// holder's; two takers never both get the flock. Released, the lock is
// stale again, and taken over so by the next locker (removed by its owner,
// or root). Only a whole record of this library's counts: one that its
// holder kept flocked.
enum class InPlace { taken, busy, impossible };
InPlace take_in_place(int folder, const std::string& lock_name, const std::string& lock_dir, int dfd,
                      const Stale& stale, int* record_slot) {
    if (stale.half_made || !stale.holder.flocked) return InPlace::impossible;
    ForkClosedFd record;
    const int fd = open_held(&record.fd, [&] {
        return ::openat(dfd, LockFile::holder_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    });
    struct stat st{}, owner{}, named{}, opened{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || ::fstat(dfd, &owner) != 0 || st.st_uid != owner.st_uid)
        return InPlace::impossible;
    // Changed since it was read: looked at again at the next attempt.
    const std::optional<Holder> h = parse_holder(fd);
    if (!h || !(*h == stale.holder)) return InPlace::busy;
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Taken over by another waiter a moment before (or refused by the file
    // system: judged by its process id, it stays a lock of the dead).
    if (r != 0) return errno == EWOULDBLOCK ? InPlace::busy : InPlace::impossible;
    // Still the record of the lock that stands under the lock's name.
    if (::fstatat(dfd, LockFile::holder_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino || ::fstat(dfd, &opened) != 0 ||
        !names_folder(folder, lock_name, opened.st_dev, opened.st_ino))
        return InPlace::busy;
    move_held(record_slot, &record.fd);
    if (first_warning(st, stale.holder.pid))
        package_logger().warning("took over stale lock %s of process %s on %s, which no longer exists, where it "
                                 "stands: this user cannot remove it; %s",
                                 lock_dir, stale.holder.pid, stale.holder.host, who_removes_unheld(owner.st_uid, st));
    return InPlace::taken;
}


// What the lock folder open at `dfd` holds in place of a record that can be
// judged, said for the wait's end; empty where it has one (a live holder's,
// or one already judged). `*maybe_held` tells that it may be a record of
// this library's that a waiter holds where it stands (one this user cannot
// read): `*record_id` then identifies it, for the check of its flock.
std::string missing_record(int dfd, bool* maybe_held, struct stat* record_id) {
    *maybe_held = false;
    const std::string tmp = std::string(LockFile::holder_name) + ".tmp";
    struct stat st{};
    if (::fstatat(dfd, LockFile::holder_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return {};
        if (::fstatat(dfd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? "has no holder record (a cleaner of old files may have removed it, or its maker "
                                     "never wrote it)"
                                   : std::string();
        return "has no holder record, only " + tmp +
               ", one never put in place (its maker may have been killed while writing it)";
    }
    if (!S_ISREG(st.st_mode))
        return std::string("has no holder record: its ") + LockFile::holder_name + " is " +
               (S_ISLNK(st.st_mode) ? "a link" : S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
               " (another program's, or put there by hand)";
    // A regular file: a record, judged above where it could be (a live
    // holder's, one of another host, one with a second link); what keeps
    // the others from being judged is said here.
    const UniqueFd fd(::openat(dfd, LockFile::holder_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return {};  // released meanwhile
        *maybe_held = true;
        *record_id = st;
        return std::string("has a holder record that this user cannot read (") + std::strerror(errno) + ")";
    }
    struct stat record{}, folder{};
    if (::fstat(fd.get(), &record) != 0 || ::fstat(dfd, &folder) != 0 || !S_ISREG(record.st_mode)) return {};
    if (record.st_uid != folder.st_uid)
        return "has a holder record of " + user_text(record.st_uid) +
               ", not of the directory's owner (put there by another user, or copied in)";
    if ((record.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "has a holder record that users other than its owner may write (another program's, or changed "
               "by hand)";
    if (!parse_holder(fd.get()))
        return "has a holder record in no form this library writes (another program's, or damaged)";
    return {};
}

}  // namespace

LockFile::LockFile(std::string path, std::string mode, double timeout, const std::string& root,
                   const BelowLinks* links)
    : path_(std::move(path)), mode_(std::move(mode)), timeout_(timeout) {
    if (!root.empty()) {
        open_below(root, links);
    } else {
        if (!is_regular_file(path_)) throw ValueError("file does not exist");
        // Named after the file itself, whatever name reached it: every link
        // followed, ".." taken after the link before it. A file removed since
        // the test above no longer exists either.
        // Links are followed by the rule for links followed by hand: another
        // user's link in a shared sticky folder leads no lock elsewhere.
        try {
            own_path_ = resolved_path(path_);
        } catch (const ErrnoError& e) {
            if (e.error_number() == ENOENT || e.error_number() == ENOTDIR) throw ValueError("file does not exist");
            throw;
        }
        // What is opened later is the file found here, by its name in the
        // folder found here (opened one name at a time without following a
        // link): no name is resolved again.
        const std::size_t slash = own_path_.rfind('/');
        file_name_ = own_path_.substr(slash + 1);
        folder_fd_.reset(open_folder_without_links(slash == 0 ? "/" : own_path_.substr(0, slash)));
    }
    lock_name_ = file_name_ + ".lock";
    lock_dir_ = own_path_ + ".lock";
    struct stat st{};
    if (!folder_fd_ || ::fstatat(folder_fd_.get(), file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        const bool link = folder_fd_ && S_ISLNK(st.st_mode);
        if (link && !root.empty()) throw ErrnoError(ELOOP, path_);
        throw ValueError("file does not exist");
    }
    close_in_children(&record_fd_);
    close_in_children(&folder_flock_fd_);
}

// The file `path_` below the folder `root` (whose path `path_` begins
// with): every folder and the file itself are taken one name at a time from
// the root's descriptor, and a link anywhere below the root is refused.
void LockFile::open_below(const std::string& root, const BelowLinks* links) {
    if (path_.find('\0') != std::string::npos) throw ValueError("file does not exist");
    std::string_view relative(path_);
    if (relative.substr(0, root.size()) != root) throw ValueError("file does not exist");
    relative.remove_prefix(root.size());
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    const std::size_t slash = relative.rfind('/');
    file_name_ = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    try {
        if (links != nullptr) {
            // The links the rule allows are followed, the file's own too.
            FoundBelow found = find_below(root, relative, path_, *links);
            folder_fd_ = std::move(found.folder);
            file_name_ = std::move(found.name);
            own_path_ = std::move(found.path);
            return;
        }
        own_path_ = resolved_path(root);
        folder_fd_.reset(open_folder_below(
            root, slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash), false, path_));
    } catch (const ErrnoError& e) {
        if (e.error_number() == ENOENT || e.error_number() == ENOTDIR) throw ValueError("file does not exist");
        throw;
    }
    if (own_path_.back() != '/') own_path_ += '/';
    own_path_ += relative;
}

LockFile::~LockFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    bool held;
    {
        std::lock_guard<std::mutex> guard(state_);
        held = count_ > 0 && holder_pid_ == ::getpid();
        count_ = 0;
    }
    if (held) {
        try {
            release_directory();
        } catch (...) {
        }
    }
    // Also the record of a lock that could not be removed.
    set_held(&record_fd_, -1);
    stop_closing_in_children(&record_fd_);
    set_held(&folder_flock_fd_, -1);
    stop_closing_in_children(&folder_flock_fd_);
}

bool LockFile::locked() const { return hold_count() > 0; }

std::size_t LockFile::hold_count() const {
    std::lock_guard<std::mutex> guard(state_);
    return holder_pid_ == ::getpid() ? count_ : 0;
}

// Takes over the lock when its recorded holder ran on this host and has
// ended. Takeovers of one lock are serialised by an exclusive flock on the
// lock folder itself, which the system drops when its process dies: under
// it the holder is read, so of several waiters only the first renames the
// stale folder away, and none ever moves a lock that a live process has
// taken since (a new lock is a new folder; the one read is held open, so
// its inode is not given to another). Nothing here needs the folder that
// holds the lock to be readable or free of other programs' flocks. Only a
// lock made in place without a whole record needs more: a locker half-way
// through making one holds a shared flock on that folder, so such a lock is
// stale only when the folder can be flocked exclusively.
//
// When the lock is stale but cannot be taken over, `why` says why and what
// the operator removes (empty otherwise).
bool LockFile::take_over_stale(std::string& why, bool& in_place) {
    why.clear();
    in_place = false;
    ForkClosedFd folder;
    const int dfd = open_held(&folder.fd, [&] { return open_lock_folder(folder_fd_.get(), lock_name_); });
    if (dfd < 0 && errno == EACCES) {
        // Another user's lock folder that this user may not read (made under
        // a umask that keeps the group out): its holder cannot be checked.
        struct stat st{};
        if (::fstatat(folder_fd_.get(), lock_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            why = lock_dir_ + " cannot be read by this user, so whether its holder still runs cannot be told; once "
                  "it no longer runs, " + who_removes(st.st_uid);
        return false;
    }
    if (dfd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        // Something else under the lock's name: a link (never followed) or a
        // file, another program's lock or put there by hand.
        struct stat st{};
        if (::fstatat(folder_fd_.get(), lock_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            why = lock_dir_ + " (" + user_text(st.st_uid) + ") is " +
                  (S_ISLNK(st.st_mode) ? "a link" : S_ISREG(st.st_mode) ? "a file" : "no regular file") +
                  ", not a lock directory (another program's lock, or put there by hand), so whether its holder "
                  "still runs cannot be told and it is never taken over; once no process holds it, its owner (" +
                  user_text(st.st_uid) + ") or root removes it: rm " + shell_quoted(lock_dir_);
        return false;
    }
    if (dfd < 0) return false;
    int flocked = file_faults::at("lock-takeover-flock");
    if (flocked == 0)
        while ((flocked = ::flock(dfd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno) == EINTR) {
        }
    if (flocked != 0) {
        // Held by another waiter taking it over (a moment), or refused by the
        // file system: a stale lock is then never taken over, which is said.
        if (flocked == EWOULDBLOCK) return false;
        struct stat owner{};
        std::optional<Stale> stale = stale_lock(folder_fd_.get(), lock_name_, dfd);
        if (stale && ::fstat(dfd, &owner) == 0)
            why = lock_dir_ + " (" + user_text(owner.st_uid) + "), left by " +
                  (stale->half_made ? std::string("a process that no longer exists without a holder record")
                                    : "process " + std::to_string(stale->holder.pid) + " on " + stale->holder.host +
                                          ", which no longer exists") +
                  ", cannot be flocked here (" + std::strerror(flocked) +
                  "), which taking a lock over needs, so it is never taken over; " +
                  who_removes(owner.st_uid);
        return false;
    }
    Holder elsewhere;
    std::optional<Stale> stale = stale_lock(folder_fd_.get(), lock_name_, dfd, &elsewhere);
    if (!elsewhere.host.empty())
        why = lock_dir_ + " is held by process " + std::to_string(elsewhere.pid) + " on host " + elsewhere.host +
              ", which this host cannot check (the lock lies on a network file system, or another program made "
              "it); once that process no longer runs, remove that directory";
    if (!stale) {
        // A record with a further name never counts as a dead holder's: a
        // hard-link snapshot taken while the lock stood (cp -al of the folder)
        // keeps it so, which the wait's end then says.
        struct stat st{}, owner{};
        if (why.empty() && ::fstatat(dfd, holder_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_nlink > 1 && ::fstat(dfd, &owner) == 0)
            why = lock_dir_ + " has a holder record with a second (hard) link, most likely a snapshot of its folder "
                  "made of hard links on the same volume (cp -al, or rsync --link-dest naming the folder itself), "
                  "so it is never taken for the record "
                  "of a holder that has ended; " + who_removes_unheld(owner.st_uid, st);
        // A lock without its record that is not marked as one being made in
        // place (judged above): its record was removed
        // while the lock stood (a cleaner of old files), its maker was killed
        // while writing it (no flock on the folder, so never marked), or
        // another program made it. Its holder may well live, keeping its
        // record open and flocked under no name, so it is never taken over;
        // the wait's end says so and who removes it. Only while the lock's
        // name still leads to the folder looked at: a released lock (moved
        // away, its record removed) is empty too.
        if (why.empty() && ::fstat(dfd, &owner) == 0 && (owner.st_mode & made_in_place) == 0 &&
            names_folder(folder_fd_.get(), lock_name_, owner.st_dev, owner.st_ino)) {
            bool maybe_held = false;
            struct stat record{};
            if (const std::string missing = missing_record(dfd, &maybe_held, &record); !missing.empty())
                why = lock_dir_ + " (" + user_text(owner.st_uid) + ") " + missing +
                      ", so whether its holder still runs cannot be told and it is never taken over; " +
                      (maybe_held ? who_removes_unheld(owner.st_uid, record)
                                  : "once no process holds it, " + who_removes(owner.st_uid));
        }
        return false;
    }
    ForkClosedFd guard;
    if (stale->half_made) {
        open_held(&guard.fd, [&] { return reopen_folder(folder_fd_.get()); });
        const bool readable = guard.fd >= 0;
        if (!readable || ::flock(guard.fd, LOCK_EX | LOCK_NB) != 0) {
            // Shared flocks alone: those of lockers making a lock, perhaps
            // this one; no more is said about a lock that may be alive.
            if (readable && ::flock(guard.fd, LOCK_SH | LOCK_NB) == 0) return false;
            why = lock_dir_ + " has no holder record, and " +
                  (readable ? std::string("another process holds a flock on its folder")
                            : "its folder cannot be read by this user") +
                  ", so a process still making it cannot be ruled out; remove that directory once no process "
                  "is making it";
            return false;
        }
        // Under the folder's flock the record is read again: none is half-way.
        stale = stale_lock(folder_fd_.get(), lock_name_, dfd);
        if (!stale) return false;
    }
    // Moved away under a leftover's name: should this process die before the
    // folder is gone, the next locker removes it.
    const std::string away = temp_name(lock_dir_);
    if (::renameat(folder_fd_.get(), lock_name_.c_str(), folder_fd_.get(), base_name(away).c_str()) != 0) {
        const int e = errno;
        if (e == ENOENT) return false;
        // In a shared folder with the sticky bit only the lock's owner (or
        // the folder's, or root) may move it; a folder may refuse writes
        // altogether. The lock is then taken over where it stands.
        if (e == EPERM || e == EACCES) {
            const InPlace taken = take_in_place(folder_fd_.get(), lock_name_, lock_dir_, dfd, *stale, &record_fd_);
            if (taken == InPlace::busy) return false;
            if (taken == InPlace::taken) {
                lock_id_ = {};  // not this object's folder: never moved nor removed by it
                in_place = true;
                return true;
            }
        }
        struct stat st{};
        const bool known = ::fstat(dfd, &st) == 0;
        why = lock_dir_ + (known ? " (" + user_text(st.st_uid) + ")" : std::string()) + ", left by " +
              (stale->half_made ? std::string("a process that no longer exists without a holder record")
                                : "process " + std::to_string(stale->holder.pid) + " on " + stale->holder.host +
                                      ", which no longer exists") +
              ", cannot be removed by this user (" + std::strerror(e) + ")" +
              (stale->half_made || !stale->holder.flocked
                   ? std::string(", nor taken over where it stands without a record of this library's")
                   : std::string()) +
              "; " + (known ? who_removes(st.st_uid) : std::string("its owner or root removes that directory"));
        return false;
    }
    // A lock taken by a locker that keeps to no flock of its folder (an older
    // version of this library) in the moment before the rename goes back.
    struct stat opened{};
    if (::fstat(dfd, &opened) != 0 || !names_folder(folder_fd_.get(), base_name(away), opened.st_dev, opened.st_ino)) {
        rename_noreplace_at(folder_fd_.get(), base_name(away), lock_name_);
        return false;
    }
    set_held(&guard.fd, -1);  // releases the folder lock
    remove_lock_folder(folder_fd_.get(), base_name(away));
    if (stale->half_made)
        package_logger().warning("removed stale lock %s, which a process that no longer exists made without "
                                 "recording itself",
                                 lock_dir_);
    else
        package_logger().warning("removed stale lock %s of process %s on %s, which no longer exists", lock_dir_,
                                 stale->holder.pid, stale->holder.host);
    return true;
}

void LockFile::lock(const std::function<void()>& between_attempts, bool reading) {
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(state_);
        if (count_ > 0 && holder_pid_ == ::getpid() && owner_ == me) {
            ++count_;
            return;
        }
        // Held by the process this one was forked from: not this process's.
        if (count_ > 0 && holder_pid_ != ::getpid()) count_ = 0;
    }
    // The deadline is taken once on a monotonic clock, so a change of the
    // wall-clock time neither shortens nor prolongs the wait. A NaN timeout
    // counts as 0 rather than waiting for ever.
    const double start = monotonic_seconds();
    const double timeout = timeout_;
    const double deadline = std::isnan(timeout) ? start : start + timeout;
    // What killed lockers left: private folders never renamed into place.
    remove_leftovers(folder_fd_.get(), lock_dir_);
    // The lock appears with its holder record in it, or not at all: it is
    // built as a private folder beside it and renamed to the lock's name by a
    // rename that never replaces. Where that rename is missing, the folder
    // is made in place and the record written into it.
    const std::string record = holder_record();
    std::string built;
    // The record of the private folder, flocked from the start.
    ForkClosedFd building;
    int& held = building.fd;
    // Why the lock, left by a holder that has ended, cannot be taken over.
    std::string why;
    auto drop = [&]() noexcept {
        if (!built.empty()) remove_private_dir(folder_fd_.get(), built);
        built.clear();
        set_held(&held, -1);
    };
    // A read on a volume without room for the record: the lock is made in
    // place (the record, failing too, leaves the directory alone).
    bool no_room = false;
    for (;;) {
        int e = 0;
        if (!mkdir_only_ && !no_room) {
            if (built.empty()) {
                try {
                    built = make_private_dir(folder_fd_.get(), lock_dir_, record, held);
                } catch (const ErrnoError& error) {
                    if (!reading || (error.error_number() != ENOSPC && error.error_number() != EDQUOT)) throw;
                    no_room = true;
                    continue;
                }
                if (int f = file_faults::at("lock-built")) {
                    drop();
                    throw ErrnoError(f, lock_dir_);
                }
            }
            e = file_faults::at("lock-rename");
            // The folder that becomes the lock, known by its identity: only
            // that folder is ever released.
            struct stat made{};
            if (e == 0 && ::fstatat(folder_fd_.get(), base_name(built).c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) e = errno;
            if (e == 0) e = rename_noreplace_at(folder_fd_.get(), base_name(built), lock_name_);
            if (e == 0) {
                lock_id_ = {made.st_dev, made.st_ino};
                built.clear();
                move_held(&record_fd_, &held);  // flocked since the record was made
                break;
            }
            // EPERM too: a system call filter that does not know the call.
            if (e == EINVAL || e == ENOSYS || e == EPERM) {
                drop();
                mkdir_only_ = true;
                continue;
            }
            if (e == ENOTEMPTY) e = EEXIST;
        } else {
            // Made in place: marked, and made under a shared flock on the
            // folder that lasts until the record has its final name (see
            // take_over_stale). Where the folder cannot be flocked the lock
            // is made unmarked: a maker killed before its record then leaves
            // a lock that is never broken. So it is where the folder is
            // flocked exclusively: by a takeover of a lock made in place
            // without its record (for a moment; it moves only a lock that
            // exists, so none made meanwhile) or by anyone else who may read
            // the folder, for as long as he likes, who must not keep every
            // locker out.
            ForkClosedFd folder;
            open_held(&folder.fd, [&] { return reopen_folder(folder_fd_.get()); });
            int f = -1;
            if (folder.fd >= 0)
                while ((f = ::flock(folder.fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
                }
            // No one but its maker may write into it (0755 at most), so no
            // one else can put a record there.
            if (::mkdirat(folder_fd_.get(), lock_name_.c_str(), f == 0 ? (0755 | made_in_place) : 0755) == 0) {
                // Recorded through the folder's descriptor: the folder made,
                // whatever the name leads to by then.
                ForkClosedFd made;
                open_held(&made.fd, [&] { return open_lock_folder(folder_fd_.get(), lock_name_); });
                if (int fault = file_faults::at("lock-made")) {
                    ::unlinkat(folder_fd_.get(), lock_name_.c_str(), AT_REMOVEDIR);
                    throw ErrnoError(fault, lock_dir_);
                }
                struct stat st{};
                lock_id_ = made.fd >= 0 && ::fstat(made.fd, &st) == 0 ? LockId{st.st_dev, st.st_ino} : LockId{};
                const bool recorded = write_holder(made.fd, &record_fd_);
                // With its record the lock is whole: the mark goes, so that a
                // record removed later (by a cleaner of old files, while this
                // holder lives) never makes it look half-made.
                if (recorded) unmark(made.fd);
                // Without its record (no room for it) the lock stays marked
                // while this object keeps the folder's shared flock: waiters
                // leave it alone until its holder has ended, then take it
                // over. Made unmarked, it is valid all the same, never taken
                // over.
                if (!recorded && f == 0) move_held(&folder_flock_fd_, &folder.fd);
                break;
            } else {
                e = errno;
            }
        }
        if (e == EINTR) continue;
        if (e != EEXIST) {
            drop();
            throw ErrnoError(e, lock_dir_);
        }
        bool in_place = false;
        if (take_over_stale(why, in_place)) {
            if (!in_place) continue;
            drop();  // held where it stands
            break;
        }
        if (monotonic_seconds() > deadline) {
            drop();
            throw RuntimeError(why.empty() ? "could not acquire lock" : "could not acquire lock: " + why);
        }
        if (between_attempts) {
            try {
                between_attempts();
            } catch (...) {
                drop();
                throw;
            }
        }
        {
            waits::Waiting waiting;
            std::this_thread::sleep_for(poll_interval);
        }
    }
    std::lock_guard<std::mutex> guard(state_);
    owner_ = me;
    holder_pid_ = ::getpid();
    count_ = 1;
}

void LockFile::unlock() {
    {
        std::lock_guard<std::mutex> guard(state_);
        // A process forked while this object held the lock (a worker that
        // leaves the block or ends) releases nothing: the lock is its parent's.
        if (count_ > 0 && holder_pid_ != ::getpid()) count_ = 0;
        if (count_ == 0 || --count_ > 0) return;
        owner_ = std::thread::id();
    }
    release_directory();
}

// The lock is moved away first, so it is either whole or free: a holder
// killed while releasing leaves a private folder for the next locker to
// remove, never a lock without its record. Whatever lies at the record's
// names goes with the record (see remove_records); a folder into which
// someone put something under another name is moved back and its removal
// error raised.
void LockFile::release_directory() {
    // The record's flock ends with the lock (after its record is removed), so
    // a waiter never sees a free record in a lock that still stands. It is
    // taken from this object before the lock is moved away: another thread
    // of this object may take the lock, with a record of its own, as soon
    // as the lock is gone.
    ForkClosedFd record;
    move_held(&record.fd, &record_fd_);
    // The folder's flock of a lock without its record ends with the lock too.
    ForkClosedFd folder_flock;
    move_held(&folder_flock.fd, &folder_flock_fd_);
    // Only the folder this object made is released: a lock that someone
    // else removed and another locker made since stays.
    const LockId mine = lock_id_;
    lock_id_ = {};
    auto is_mine = [&](const std::string& name) {
        return mine.ino != 0 && names_folder(folder_fd_.get(), name, static_cast<dev_t>(mine.dev), static_cast<ino_t>(mine.ino));
    };
    if (!is_mine(lock_name_)) return;
    const std::string away = base_name(temp_name(lock_dir_));
    if (::renameat(folder_fd_.get(), lock_name_.c_str(), folder_fd_.get(), away.c_str()) != 0) {
        const int e = errno;
        if (e == ENOENT) return;
        throw ErrnoError(e, lock_dir_);
    }
    // Replaced between the look and the rename: it goes back.
    if (!is_mine(away)) {
        rename_noreplace_at(folder_fd_.get(), away, lock_name_);
        return;
    }
    bool records_stay = false;
    if (const int e = remove_lock_folder(folder_fd_.get(), away, &records_stay)) {
        // Gone: the next locker took the moved folder for a leftover. A link
        // put in the lock's place: the lock is gone all the same.
        if (e == ENOENT || e == ENOTDIR) return;
        // Only what was put at the record's names stays, more than a bounded
        // removal takes (or what this user may not remove): the lock is
        // released all the same, and that stays where it was moved, under a
        // leftover's name that no locker waits for.
        if (records_stay) {
            package_logger().warning("released lock %s, but what was put at its holder record's names could not "
                                     "be removed (%s): it stays in %s",
                                     lock_dir_, std::strerror(e),
                                     lock_dir_.substr(0, lock_dir_.size() - lock_name_.size()) + away);
            return;
        }
        // It goes back with a record, or no one could ever take it over; the
        // record stays held by this object (until it is destroyed or locks
        // again), as the lock was before, unless the lock was taken meanwhile.
        {
            ForkClosedFd moved;
            open_held(&moved.fd, [&] { return open_lock_folder(folder_fd_.get(), away); });
            if (!write_holder(moved.fd, &record.fd) && folder_flock.fd < 0) unmark(moved.fd);
        }
        struct stat st{};
        int back = rename_noreplace_at(folder_fd_.get(), away, lock_name_);
        if ((back == EINVAL || back == ENOSYS) && ::fstatat(folder_fd_.get(), lock_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            back = ::renameat(folder_fd_.get(), away.c_str(), folder_fd_.get(), lock_name_.c_str()) == 0 ? 0 : errno;
        if (back == 0) {
            move_held(&record_fd_, &record.fd);
            move_held(&folder_flock_fd_, &folder_flock.fd);
            lock_id_ = mine;
        }
        throw ErrnoError(e, lock_dir_);
    }
}

std::FILE* LockFile::enter() {
    lock();
    if (mode_.empty()) return nullptr;
    // Entered again by the holding thread: the file already open.
    if (file_ != nullptr) return file_;
    try {
        file_ = open_file(path_, mode_, folder_fd_.get(), file_name_);
        file_level_ = hold_count();
    } catch (...) {
        // Opening failed: release this level before the error propagates.
        try {
            unlock();
        } catch (...) {
        }
        throw;
    }
    return file_;
}

int LockFile::read_locked_file() const { return open_regular_at(folder_fd_.get(), file_name_, O_RDONLY, path_); }

int LockFile::open_locked_file(int flags) const {
    int fd;
    do fd = ::openat(folder_fd_.get(), file_name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ErrnoError(errno, path_);
    return fd;
}

void LockFile::exit() {
    std::exception_ptr error;
    if (file_ != nullptr && hold_count() <= file_level_) {
        std::FILE* f = file_;
        file_ = nullptr;
        file_level_ = 0;
        if (std::fclose(f) != 0) error = std::make_exception_ptr(ErrnoError(errno, ""));
    }
    try {
        unlock();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

LockFile::Scope::~Scope() {
    if (lock_ == nullptr) return;
    try {
        lock_->exit();
    } catch (...) {
    }
}

void LockFile::Scope::close() {
    LockFile* l = lock_;
    lock_ = nullptr;
    file_ = nullptr;
    if (l != nullptr) l->exit();
}

}  // namespace zelvo
