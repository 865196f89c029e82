// Sweeping what killed writers left, and the private directories of locks
// and builds it sweeps. A leftover (a temporary file, a lock's record, a
// built folder) is removed only while no live writer holds its lock, only
// where it is still the file that was opened, and only where its maker is
// one this process may speak for; anything else is left in place.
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

namespace files_internal {

// Holds the lock on a file this process has just created: never waits, as
// no one but a cleaner (for a moment, on its way to remove it) or another
// user who may open it has any business holding it. Returns false when it
// is held by another or was removed meanwhile (by a cleaner that took it for
// a leftover): the caller removes it and starts anew with another name.
bool hold(int fd) {
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0 && errno == EWOULDBLOCK) return false;
    // Otherwise held, or no locks here: nothing tells writers apart anyway.
    struct stat st{};
    return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

// Whether the open file at `fd` is free of live writers: the lock is taken
// (and kept until `fd` is closed) and the entry `name` of the folder open at
// `dfd` still is that file.
bool unheld(int fd, int dfd, const char* name) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat mine{}, now{};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == now.st_dev && mine.st_ino == now.st_ino;
}

}  // namespace files_internal

namespace {

using Keep = std::function<bool(int folder, int fd, const std::string& name)>;

// Removes the leftover file `name` of the folder open at `dfd` when no live
// writer holds it.
void remove_file_leftover(int dfd, const char* name, const Keep& keep = {}) {
    const UniqueFd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return;
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && unheld(fd.get(), dfd, name) &&
        !(keep && keep(dfd, fd.get(), name)))
        ::unlinkat(dfd, name, 0);
}

// What `mode` is, as the reasons of read_copy name it.
const char* kind_named(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

constexpr const char* record_name = "holder";
constexpr const char* record_temp_name = "holder.tmp";

}  // namespace

namespace files_internal {

// The folder open at `folder` opened once more to be listed (closedir
// closes that descriptor); nullptr when it cannot be.
DIR* open_listing(int folder) {
    UniqueFd listed(folder < 0 ? -1 : ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listed ? ::fdopendir(listed.get()) : nullptr;
    if (d != nullptr) listed.release();  // now the listing's
    return d;
}

}  // namespace files_internal

namespace {

// Removes the private directory `name` of the folder open at `dfd` (its
// record, the record being written, itself) when no live writer holds its
// record, or whatever holds it with `unless_held` false. Everything through
// descriptors: a link put in the directory's place is never followed, and
// only the directory that was opened is removed.
void remove_record_dir(int dfd, const char* name, bool unless_held) {
    if (unless_held) file_faults::at("leftover-folder");
    UniqueFd sub(::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub && errno == EACCES) sub.reset(::openat(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return;
    // The probe of a record is never inherited by a child forked meanwhile:
    // its flock would keep a killed writer's record held.
    ForkClosedFd probe;
    const int fd = open_held(
        &probe.fd, [&] { return ::openat(sub.get(), record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd >= 0) {
        bool free = !unless_held || unheld(fd, sub.get(), record_name);
        if (free) ::unlinkat(sub.get(), record_name, 0);
        set_held(&probe.fd, -1);
        if (!free) return;
    }
    // Empty now, or still being made by a writer that has no record yet: that
    // writer notices the folder is gone and makes another.
    ::unlinkat(sub.get(), record_temp_name, 0);
    struct stat opened{}, named{};
    if (::fstat(sub.get(), &opened) == 0 && ::fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        ::unlinkat(dfd, name, AT_REMOVEDIR);
}

// The entries "<base>.new-*" of the folder open at `dfd`, sorted.
std::vector<std::string> leftover_names(int dfd, const std::string& target) {
    std::vector<std::string> out;
    const std::string prefix = base_of(target) + std::string(temp_marker);
    DIR* d = open_listing(dfd);
    if (d == nullptr) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) out.emplace_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

void remove_leftovers_of(int folder, const std::function<bool(std::string_view name)>& is_target) {
    std::vector<std::string> names;
    DIR* d = open_listing(folder);
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
        // Exactly "<name>.new-" and the 16 hex digits of temp_name.
        std::string_view name(e->d_name);
        if (name.size() <= temp_marker.size() + 16) continue;
        const std::string_view random = name.substr(name.size() - 16);
        const std::size_t at = name.size() - 16 - temp_marker.size();
        if (name.substr(at, temp_marker.size()) != temp_marker) continue;
        if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        if (!is_target(name.substr(0, at))) continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) remove_record_dir(folder, name.c_str(), true);
        else if (S_ISREG(st.st_mode)) remove_file_leftover(folder, name.c_str());
    }
}

void remove_leftovers(const std::string& target) {
    const UniqueFd folder(open_folder(dir_of(target)));
    remove_leftovers(folder.get(), target);
}

void remove_leftovers(int folder, const std::string& target) { remove_leftovers(folder, target, {}); }

void remove_leftovers(int folder, const std::string& target, const Keep& keep) {
    for (const std::string& name : leftover_names(folder, target)) {
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) && (!keep || st.st_uid == ::geteuid())) remove_record_dir(folder, name.c_str(), true);
        else if (S_ISREG(st.st_mode)) remove_file_leftover(folder, name.c_str(), keep);
        else if (keep) keep(folder, -1, name);  // told, never opened
    }
}

CopyRead read_copy(int folder, int fd, std::uint64_t limit) {
    CopyRead out;
    struct stat st{}, ds{};
    if (::fstat(fd, &st) != 0) {
        out.error = errno;
        out.passed_over = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        out.passed_over = std::string("it is ") + kind_named(st.st_mode);
        out.planted = true;
    } else if (st.st_uid != ::geteuid() && !(::fstat(folder, &ds) == 0 && st.st_uid == ds.st_uid)) {
        out.passed_over = "it belongs to uid " + std::to_string(st.st_uid) +
                          ", neither this process's user nor the folder's owner";
        out.planted = true;
    } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
        out.passed_over = "it is " + std::to_string(st.st_size) + " bytes long, more than the " +
                          std::to_string(limit) + " such a copy can have";
    }
    if (!out.passed_over.empty()) return out;
    // In pieces, one byte past the limit at most: a file that grew meanwhile
    // costs no more memory than one within it.
    std::string text;
    char buf[65536];
    for (;;) {
        const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, limit + 1 - text.size());
        const ssize_t n = pread_all(fd, buf, static_cast<std::size_t>(want), static_cast<off_t>(text.size()));
        if (n < 0) {
            out.error = errno;
            out.passed_over = std::strerror(errno);
            return out;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > limit) {
            out.passed_over = "it grew past the " + std::to_string(limit) + " bytes such a copy can have";
            return out;
        }
        if (static_cast<std::uint64_t>(n) < want) break;
    }
    out.text = std::move(text);
    return out;
}

CopyRead read_copy_at(int folder, const std::string& name, std::uint64_t limit) {
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return CopyRead{std::nullopt, std::strerror(errno), false, errno};
    if (!S_ISREG(st.st_mode)) return CopyRead{std::nullopt, std::string("it is ") + kind_named(st.st_mode), true};
    // Whatever took its place since is judged again by its descriptor; a
    // link put there fails to open (ELOOP), a FIFO does not wait.
    const UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // A link put there meanwhile (ELOOP) is planted too.
    if (!fd) return CopyRead{std::nullopt, std::strerror(errno), errno == ELOOP, errno};
    return read_copy(folder, fd.get(), limit);
}

std::vector<std::string> recovery_copies(const std::string& target) {
    std::vector<std::string> out;
    const UniqueFd folder(open_folder(dir_of(target)));
    const std::string dir = dir_of(target);
    // Only a copy of the saver or of the folder's owner is one: anyone else
    // who may write the folder could plant one there with keys of their own.
    struct stat ds{};
    const bool folder_known = folder && ::fstat(folder.get(), &ds) == 0;
    for (const std::string& name : leftover_names(folder.get(), target)) {
        const UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat st{};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_uid == ::geteuid() || (folder_known && st.st_uid == ds.st_uid)) &&
            ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
            out.push_back((dir == "/" ? dir : dir + "/") + name);
    }
    return out;
}

namespace {

// The folder of `path` opened for removing names in it: its links followed
// by their rule, then opened one name at a time without following any.
int removal_folder(const std::string& path) noexcept {
    try {
        return open_folder_without_links(resolved_path(dir_of(path)));
    } catch (...) {
        return -1;
    }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool remove_same_file(const std::string& path, const FileId& id) noexcept {
    const UniqueFd folder(removal_folder(path));
    if (!folder) return false;
    const std::string base = base_of(path);
    struct stat st{};
    if (::fstatat(folder.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != id.dev || st.st_ino != id.ino)
        return false;
    if (::unlinkat(folder.get(), base.c_str(), 0) != 0) return false;
    sync_folder(folder.get());
    return true;
}

std::vector<std::string> remove_copies(const std::string& target,
                                       const std::function<bool(std::string_view name)>& is_copy,
                                       std::vector<std::string>* left) {
    std::vector<std::string> out;
    const UniqueFd folder(removal_folder(target));
    struct stat ds{};
    if (!folder || ::fstat(folder.get(), &ds) != 0) return out;
    const std::string dir = dir_of(target);
    std::vector<std::string> names;
    DIR* d = open_listing(folder.get());
    if (d == nullptr) return out;
    while (struct dirent* e = ::readdir(d))
        if (is_copy(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = (dir == "/" ? dir : dir + "/") + name;
        // The file that was looked at is the one removed: opened without
        // following a link, its owner checked, then its name compared with it.
        UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{}, named{};
        // The lock is kept until the name is gone: a writer that has just
        // made the file (a conversion's copy) and takes it meanwhile must
        // find it taken, never hold a file that is then removed under it.
        const bool ours = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                          (st.st_uid == ::geteuid() || st.st_uid == ds.st_uid) &&
                          ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                          same_file(st, named) &&
                          ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;  // none that a live writer holds
        if (ours) file_faults::at("copy-checked");
        const bool removed = ours && ::unlinkat(folder.get(), name.c_str(), 0) == 0;
        fd.reset();
        if (removed) out.push_back(path);
        else if (left != nullptr && ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0)
            left->push_back(path);
    }
    if (!out.empty()) sync_folder(folder.get());
    return out;
}

// ---------------------------------------------------------------------------
// Private directories of locks

std::string make_private_dir(const std::string& target, std::string_view record, int& held_fd) {
    held_fd = -1;
    const UniqueFd folder(open_folder(dir_of(target)));
    if (!folder) throw ErrnoError(errno, target);
    return make_private_dir(folder.get(), target, record, held_fd);
}

std::string make_private_dir(int folder_fd, const std::string& target, std::string_view record, int& held_fd) {
    held_fd = -1;
    // Made, filled and removed through descriptors: the directory's name, in
    // a folder others may write, may lead elsewhere a moment later.
    struct {
        int fd;
    } folder{folder_fd};
    int busy = ENOENT;
    for (int attempt = 0;; ++attempt) {
        const std::string dir = temp_name(target);
        const std::string base = base_of(dir);
        // No one else may write into it (0755 at most), so no one but its
        // maker can put a record there.
        if (::mkdirat(folder.fd, base.c_str(), 0755) != 0) {
            int e = errno;
            if ((e == EEXIST || e == EINTR) && attempt < 100) continue;
            throw ErrnoError(e, target);
        }
        ForkClosedFd sub;
        open_held(&sub.fd, [&] {
            return ::openat(folder.fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        const int fd = sub.fd < 0 ? -1 : open_held(&held_fd, [&] {
            return ::openat(sub.fd, record_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        });
        if (fd < 0) {
            int e = errno;
            ::unlinkat(folder.fd, base.c_str(), AT_REMOVEDIR);
            // ENOENT: a cleaner took the empty folder for a leftover.
            if ((e == ENOENT || e == EINTR || e == ENOTDIR || e == ELOOP) && attempt < 100) continue;
            throw ErrnoError(e, target);
        }
        if (!hold(fd)) {  // removed by a cleaner, or locked by another: another name
            struct stat st{};
            if (::fstat(fd, &st) == 0 && st.st_nlink > 0) busy = EWOULDBLOCK;
            set_held(&held_fd, -1);
            remove_record_dir(folder.fd, base.c_str(), false);
            if (attempt < 100) continue;
            throw ErrnoError(busy, target);
        }
        try {
            write_all(fd, record, target);
            if (::fsync(fd) != 0) throw ErrnoError(errno, target);
        } catch (...) {
            set_held(&held_fd, -1);
            remove_record_dir(folder.fd, base.c_str(), false);
            throw;
        }
        ::fsync(sub.fd);
        return dir;
    }
}

void remove_private_dir(const std::string& dir) noexcept {
    const UniqueFd folder(open_folder(dir_of(dir)));
    if (folder) remove_record_dir(folder.get(), base_of(dir).c_str(), false);
}

void remove_private_dir(int folder, const std::string& dir) noexcept {
    if (folder >= 0) remove_record_dir(folder, base_of(dir).c_str(), false);
}

namespace {

// Makes the folder `base` in the folder open at `folder` with `mode` and
// holds it (flock): its descriptor, or -1 with `error` set (EEXIST: the name
// is taken; EWOULDBLOCK: a cleaner holds what was just made, or it is gone).
int made_and_held(int folder, const std::string& base, unsigned mode, int& error) {
    if (::mkdirat(folder, base.c_str(), static_cast<mode_t>(mode)) != 0) {
        error = errno;
        return -1;
    }
    file_faults::at("build-made");  // made, not yet held
    UniqueFd fd(::openat(folder, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = errno;
        ::unlinkat(folder, base.c_str(), AT_REMOVEDIR);
        return -1;
    }
    // Held from here on; a cleaner that took it for a leftover a moment
    // before (and holds it, or removed it) leaves it for another name.
    int r;
    while ((r = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    struct stat mine{}, named{};
    if ((r == 0 || errno != EWOULDBLOCK) && ::fstat(fd.get(), &mine) == 0 && mine.st_nlink > 0 &&
        ::fstatat(folder, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino)
        return fd.release();
    error = EWOULDBLOCK;
    return -1;
}

}  // namespace

int make_build_dir(int folder, const std::string& target, unsigned mode, std::string& name) {
    if (int e = file_faults::at("build-folder")) throw ErrnoError(e, target);
    for (int attempt = 0;; ++attempt) {
        const std::string dir = temp_name(target);
        int e = 0;
        const int fd = made_and_held(folder, base_of(dir), mode, e);
        if (fd >= 0) {
            name = dir;
            return fd;
        }
        if ((e == EEXIST || e == EINTR || e == ENOENT || e == ENOTDIR || e == ELOOP || e == EWOULDBLOCK) &&
            attempt < 100)
            continue;
        throw ErrnoError(e, target);
    }
}

int make_named_build_dir(int folder, const std::string& target, const std::string& dir, unsigned mode) {
    if (int e = file_faults::at("build-folder")) throw ErrnoError(e, target);
    int e = 0;
    const int fd = made_and_held(folder, base_of(dir), mode, e);
    if (fd < 0) throw ErrnoError(e, target);
    return fd;
}

namespace {

// Empties a folder made by make_build_dir, `name` in its folder, open at
// `fd`: a file under the folder's own name (the mark a save puts in it) goes
// last, once the rest is gone for good, so that no kill or power loss in
// between leaves the folder holding entries but not its mark.
void empty_build_dir(int fd, const std::string& name) {
    DIR* d = open_listing(fd);
    if (d == nullptr) return;
    std::vector<std::string> names;
    bool marked = false;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_type == DT_DIR) continue;
        if (name == e->d_name) marked = true;
        else names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& n : names) ::unlinkat(fd, n.c_str(), 0);
    if (!marked) return;
    // Not known to be gone: the mark stays, and the next save removes the rest.
    if (!names.empty() && ::fsync(fd) != 0) return;
    ::unlinkat(fd, name.c_str(), 0);
}

}  // namespace

bool visit_build_leftover(int folder, const std::string& name,
                          const std::function<bool(const std::string& name, int fd)>& visit) {
    ForkClosedFd dir;
    const int sub = open_held(
        &dir.fd, [&] { return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (sub < 0 || ::flock(sub, LOCK_EX | LOCK_NB) != 0) return false;
    if (!visit(name, sub)) return false;
    empty_build_dir(sub, name);
    struct stat opened{}, named{};
    if (::fstat(sub, &opened) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
    return false;
}

void visit_build_leftovers(int folder, const std::string& target,
                           const std::function<bool(const std::string& name, int fd)>& visit) {
    const std::size_t size = base_of(target).size() + temp_marker.size() + 16;
    for (const std::string& name : leftover_names(folder, target)) {
        if (name.size() != size ||
            name.find_first_not_of("0123456789abcdef", size - 16) != std::string::npos)
            continue;
        visit_build_leftover(folder, name, visit);
    }
}

void remove_build_dir(int folder, const std::string& name, int fd) noexcept {
    const UniqueFd held(fd);
    if (!held) return;
    try {
        empty_build_dir(fd, base_of(name));
    } catch (...) {  // out of memory: the folder keeps its mark for the next save
        return;
    }
    struct stat opened{}, named{};
    if (::fstat(fd, &opened) == 0 && ::fstatat(folder, base_of(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        ::unlinkat(folder, base_of(name).c_str(), AT_REMOVEDIR);
}

}  // namespace zelvo
