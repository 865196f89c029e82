// Journals: a change of a file its writer may not rename over (another
// member's file in a sticky folder) is written in place through a journal
// beside it, the whole new content synced first, so that a writer killed
// at any moment leaves the file old or new once the next call has put the
// journal in place. Only a journal that the file's group may have written,
// and no one else, is ever put in place.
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

#include "zelvo/files_internal.hpp"

namespace zelvo {

using namespace files_internal;

namespace {

// Why a file `shown` (`st`) with a further name is not written in place, and
// what ends that. Such a name is mostly a snapshot that shares the files
// (cp -al of the folder, or rsync --link-dest naming the folder itself; a
// snapshot linked to an earlier snapshot, as rsnapshot rotates them, shares
// nothing with the folder); writing through it would change the snapshot
// too. The rename of a new file by the file's owner (who may rename
// over it in a sticky folder) or by root leaves the snapshot its own file.
// No command is given: in a shared folder a member may put a link at the
// copy's name, or the owner swap the file for one, between the message and
// its run, and a copy run by root would then write or read what they choose.
std::string second_link(const struct stat& st) {
    return "Too many links: the file has a second (hard) link, most likely a snapshot of its folder made of hard "
           "links on the same volume (cp -al, or rsync --link-dest naming the folder itself), which writing it in "
           "place would change as well; "
           "its owner (" + user_text(st.st_uid) + ") or root ends that: the owner's next change of the file "
           "replaces it with a file of its own; or at once its owner copies it to a new name of their own in its "
           "folder and renames the copy over it, or root does so, keeping its owner and mode, once it has checked "
           "that the file is still a regular file of that user's and that nothing lies at the new name, each not a "
           "link, on a path no other user may change (a member may put a link at a new name, or its owner swap the "
           "file for one, so no command is given)";
}

// Copies the content of the file open at `from` into the file `base` of the
// folder open at `dir_fd` (opened without following a link, never created),
// cuts it after that and syncs it. ErrnoError naming `shown`.
void copy_into(int dir_fd, const std::string& base, int from, const std::string& shown, bool* started = nullptr) {
    int fd;
    do fd = ::openat(dir_fd, base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ErrnoError(errno, shown);
    const UniqueFd to(fd);
    struct stat st{}, src{};
    if (::fstat(fd, &st) != 0) throw ErrnoError(errno, shown);
    if (!S_ISREG(st.st_mode)) throw ErrnoError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, shown);
    // One name only: a hard link put at the name (of a file elsewhere that
    // its maker may not write) is never written through.
    if (st.st_nlink != 1) throw ErrnoError(EMLINK, shown, second_link(st));
    if (::fstat(from, &src) != 0) throw ErrnoError(errno, shown);
    const auto size = static_cast<std::size_t>(src.st_size);
    // The room for the whole content first, so that a full volume fails
    // before the first byte changes. Where the file system reserves no room
    // without changing the file's size, the part beyond the file's end is
    // made first, of zeros (the old bytes stay as they are), and cut off
    // again when there is no room for it.
    std::vector<char> buf(65536);
    if (size > 0) {
        int r;
        do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
        while (r != 0 && errno == EINTR);
        if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) throw ErrnoError(errno, shown);
        if (r != 0 && static_cast<off_t>(size) > st.st_size) {
            try {
                for (auto at = static_cast<std::size_t>(st.st_size); at < size;) {
                    const std::size_t n = std::min(buf.size(), size - at);
                    pwrite_all(fd, std::string_view(buf.data(), n), shown, static_cast<off_t>(at));
                    at += n;
                }
                if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
            } catch (...) {
                (void)::ftruncate(fd, st.st_size);
                throw;
            }
        }
    }
    if (started != nullptr) *started = true;  // the file may differ from here on
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = pread_all(from, buf.data(), std::min(buf.size(), size - done), static_cast<off_t>(done));
        if (n < 0) throw ErrnoError(errno, shown);
        if (n == 0) throw ErrnoError(EIO, shown);  // the journal got shorter
        pwrite_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)), shown, static_cast<off_t>(done));
        done += static_cast<std::size_t>(n);
        if (done >= size / 2 && done - static_cast<std::size_t>(n) < size / 2)
            if (int e = file_faults::at("journal-copy")) throw ErrnoError(e, shown);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw ErrnoError(errno, shown);
    if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
}

}  // namespace

namespace files_internal {

// Whether the rename over the file `base` of the folder open at `dir_fd`
// was refused for the sticky bit: the folder is sticky, the file a regular
// file of another user.
bool sticky_and_theirs(int dir_fd, const std::string& base) {
    struct stat ds{}, st{};
    return ::fstat(dir_fd, &ds) == 0 && (ds.st_mode & S_ISVTX) != 0 &&
           ::fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid != ::geteuid();
}

// The write through a journal (AtomicWrite::journal_in_place) of the
// complete, synced temporary file `temp` into `target`, whose rename was
// refused with `refused`.
void write_journaled(int dir_fd, const std::string& target, TempFile& temp, const std::string& shown, int refused) {
    const std::string base = base_of(target);
    struct stat old{}, mine{}, ds{};
    if (::fstatat(dir_fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) throw ErrnoError(errno, shown);
    // Whoever may write the file may complete the journal: the file's group
    // gets it, able to write it where it may write the file. Nobody the
    // file keeps out may read it (it holds the file's next content).
    if ((old.st_mode & S_IWGRP) != 0 && ::fstat(temp.fd(), &mine) == 0) {
        if (mine.st_gid != old.st_gid && ::fchown(temp.fd(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        }  // best effort: a group this user is no member of
        ::fchmod(temp.fd(), (mine.st_mode & old.st_mode & 0666 & ~S_IWOTH) | S_IRGRP | S_IWGRP);
    }
    // Only a journal that every other writer of the file counts (see
    // complete_journal: one of the file's group, which may write it, in a
    // folder not everyone may write) is written. Any other would be left
    // alone by them when its writer is killed, and put back by that writer
    // later over what they wrote since: the rename's refusal stands.
    if (::fstat(temp.fd(), &mine) != 0 || ::fstat(dir_fd, &ds) != 0 || !group_may_write(dir_fd, base, old) ||
        mine.st_gid != old.st_gid || (ds.st_mode & S_IWOTH) != 0 || named_writers(dir_fd, old.st_gid))
        throw ErrnoError(refused, shown);
    try {
        temp.rename_aside(journal_marker);
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), shown);
    }
    bool started = false;
    try {
        copy_into(dir_fd, base, temp.fd(), shown, &started);
    } catch (...) {
        // Once the file may be changed, the journal stays for the next
        // operation to put in place; before, nothing needs it.
        if (started) temp.release();
        throw;
    }
    temp.remove();
}

}  // namespace files_internal

bool has_journal(int folder, const std::string& target) {
    const std::string prefix = base_of(target) + std::string(journal_marker);
    DIR* d = open_listing(folder);
    if (d == nullptr) return false;
    bool found = false;
    while (struct dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).starts_with(prefix)) found = true;
    ::closedir(d);
    return found;
}

void complete_journal(int folder, const std::string& target, bool must) {
    const std::string base = base_of(target), prefix = base + std::string(journal_marker);
    struct stat file{}, ds{};
    if (::fstatat(folder, base.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
        ::fstat(folder, &ds) != 0)
        return;
    // Whether any journal counts here: none in a folder where someone
    // outside the file's group may make files, who may move in a file of
    // anyone's from elsewhere (an old copy of the file, say) under a
    // journal's name; no journal is written there either. And whether a
    // journal counts by its group. Each read once, where a journal is found.
    std::optional<bool> folder_counts, group_counts;
    const auto in_folder = [&] {
        if (!folder_counts) folder_counts = (ds.st_mode & S_IWOTH) == 0 && !named_writers(folder, file.st_gid);
        return *folder_counts;
    };
    const auto by_group = [&] {
        if (!group_counts) group_counts = in_folder() && group_may_write(folder, base, file);
        return *group_counts;
    };
    std::vector<std::pair<std::pair<long long, long long>, std::string>> journals;
    DIR* d = open_listing(folder);
    if (d == nullptr) {
        if (must) throw ErrnoError(errno, target);
        return;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.size() != prefix.size() + 16 || name.substr(0, prefix.size()) != prefix ||
            name.substr(prefix.size()).find_first_not_of("0123456789abcdef") != std::string_view::npos)
            continue;
        struct stat st{};
        if (::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        journals.push_back({{static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)},
                            std::string(name)});
    }
    ::closedir(d);
    std::sort(journals.begin(), journals.end());
    for (const auto& [when, name] : journals) {
        const std::string shown = joined(dir_of(target), name);
        bool writable = true;
        // The flock taken on it below says that this process puts it in
        // place: a child forked meanwhile by another thread must not keep it
        // (an emptied journal that stays would be held for as long as that
        // child lives, and every writer of the file refused).
        ForkClosedFd held;
        const auto open_as = [&](int access) {
            return open_held(&held.fd, [&] {
                return ::openat(folder, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            });
        };
        int fd = open_as(O_RDWR);
        if (fd < 0 && errno == EACCES) {
            writable = false;
            fd = open_as(O_RDONLY);
        }
        const uid_t me = ::geteuid();
        const auto trusted = [&](const struct stat& st) {
            return in_folder() &&
                   (st.st_uid == me || st.st_uid == 0 || st.st_uid == file.st_uid || st.st_uid == ds.st_uid ||
                    (st.st_gid == file.st_gid && by_group()));
        };
        struct stat st{};
        if (fd < 0 && errno == EACCES && must && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size > 0 && trusted(st))
            // One that counts but that this user may not read (the file's
            // owner outside its group, say): writing the file now would be
            // undone when it is put in place later.
            throw ErrnoError(EACCES, shown);
        // A journal has one name: a hard link to another file is none.
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
        if (!trusted(st)) {
            // One that does not count now (the file's group lost its write,
            // the folder's ACL names a user) must not count later either:
            // the caller reads or writes the file without it, and put in
            // place once the trust is back it would undo what was written
            // meanwhile. Taken away where this user may (removed, or
            // emptied); otherwise left.
            if (must && st.st_size > 0 && unheld(fd, folder, name.c_str())) {
                if (::unlinkat(folder, name.c_str(), 0) == 0) ::fsync(folder);
                else if (writable && ::ftruncate(fd, 0) == 0) ::fsync(fd);
            }
            continue;
        }
        // A journal whose writer lives (and holds it) is that writer's. The
        // caller holds the file's lock, so whoever holds it now is no writer
        // at work (a child of a killed one, say): it stays, and a caller that
        // would write the file must not, or the journal, put in place
        // later, would undo that write.
        if (!unheld(fd, folder, name.c_str())) {
            if (must) throw ErrnoError(EWOULDBLOCK, shown);
            continue;
        }
        try {
            if (st.st_size > 0) copy_into(folder, base, fd, target);
            if (::unlinkat(folder, name.c_str(), 0) == 0) {
                ::fsync(folder);
            } else if (st.st_size > 0) {
                // Another user's journal in a sticky folder: emptied, it
                // counts for nothing from now on.
                if (!writable || ::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0)
                    throw ErrnoError(writable ? errno : EPERM, shown);
            }
        } catch (const ErrnoError&) {
            if (must) throw;
        }
    }
}

}  // namespace zelvo
