// Temporary files, atomic replacement, private directories of locks and the
// removal of what killed writers left behind.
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

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace zelvo {

// ---------------------------------------------------------------------------
// Test hooks

namespace file_faults {
namespace {

std::atomic<bool> any{false};
std::mutex table_lock;
std::map<std::string, std::string, std::less<>>& table() {
    static auto* t = new std::map<std::string, std::string, std::less<>>();
    return *t;
}

}  // namespace

void set(const std::string& point, const std::string& action) {
    std::lock_guard<std::mutex> guard(table_lock);
    if (action.empty()) table().erase(point);
    else table()[point] = action;
    any = !table().empty();
}

void clear() {
    std::lock_guard<std::mutex> guard(table_lock);
    table().clear();
    any = false;
}

int at(std::string_view point) {
    if (!any) return 0;
    std::string action;
    {
        std::lock_guard<std::mutex> guard(table_lock);
        auto it = table().find(point);
        if (it == table().end()) return 0;
        action = it->second;
    }
    if (action == "stop") {
        ::raise(SIGSTOP);
        return 0;
    }
    if (action == "kill") {
        ::raise(SIGKILL);
        return 0;
    }
    if (action.rfind("errno:", 0) == 0) return std::atoi(action.c_str() + 6);
    if (action.rfind("sleep:", 0) == 0) {  // this thread only, for that many seconds
        const int e = errno;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(action.c_str() + 6)));
        errno = e;
        return 0;
    }
    return 0;
}

}  // namespace file_faults

std::string absolute_path(std::string_view path) {
    std::string joined;
    if (!path.empty() && path[0] == '/') {
        joined.assign(path);
    } else {
        std::vector<char> buf(4096);
        while (::getcwd(buf.data(), buf.size()) == nullptr) {
            if (errno != ERANGE) throw ErrnoError(errno, "");
            buf.resize(buf.size() * 2);
        }
        joined = buf.data();
        if (joined.empty() || joined.back() != '/') joined.push_back('/');
        joined += path;
    }
    // The host's posixpath.normpath.
    int initial = 0;
    if (!joined.empty() && joined[0] == '/')
        initial = (joined.size() > 1 && joined[1] == '/' && (joined.size() == 2 || joined[2] != '/')) ? 2 : 1;
    std::vector<std::string_view> comps;
    std::string_view rest = joined;
    while (true) {
        size_t pos = rest.find('/');
        std::string_view comp = rest.substr(0, pos);
        if (comp.empty() || comp == ".") {
        } else if (comp != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
            comps.push_back(comp);
        } else if (!comps.empty()) {
            comps.pop_back();
        }
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
    }
    std::string out(static_cast<size_t>(initial), '/');
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i) out.push_back('/');
        out += comps[i];
    }
    return out.empty() ? "." : out;
}

std::string dir_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string user_text(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw{}, *found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
        *found->pw_name != '\0')
        return std::string("user ") + found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void inherit_sticky(int folder, const std::string& name, bool sticky) noexcept {
    if (!sticky) return;
    const UniqueFd made(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!made || ::fstat(made.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & S_ISVTX) != 0)
        return;
    // chmod clears the set-group-id bit of a folder whose group its caller
    // is no member of (unless root): that folder keeps its mode.
    if ((st.st_mode & S_ISGID) != 0 && ::geteuid() != 0 && st.st_gid != ::getegid()) {
        const int n = ::getgroups(0, nullptr);
        if (n <= 0) return;
        std::unique_ptr<gid_t[]> groups(new (std::nothrow) gid_t[static_cast<std::size_t>(n)]);
        if (!groups || ::getgroups(n, groups.get()) != n || std::find(groups.get(), groups.get() + n, st.st_gid) == groups.get() + n)
            return;
    }
    (void)::fchmod(made.get(), (st.st_mode & 07777) | S_ISVTX);
}

void write_all(int fd, std::string_view data, const std::string& name) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ErrnoError(errno, name);
        }
        done += static_cast<std::size_t>(n);
    }
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        const int e = errno;
        ::close(fd_);
        errno = e;
    }
    fd_ = fd;
}

bool flock_within(int fd, int operation, double timeout, const std::function<void()>& between_attempts,
                  const std::string& name) {
    using clock = std::chrono::steady_clock;
    // A NaN timeout counts as 0 rather than waiting for ever.
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(std::isnan(timeout) ? 0.0 : std::max(timeout, 0.0)));
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        const int e = errno;
        if (e == ENOLCK || e == EINVAL || e == EOPNOTSUPP) return true;
        if (e != EWOULDBLOCK && e != EINTR) throw ErrnoError(e, name);
        if (e == EWOULDBLOCK && clock::now() > deadline) return false;
        if (between_attempts) between_attempts();
        if (e == EWOULDBLOCK) ::usleep(50000);
    }
}

namespace {

std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder of a file about to be renamed or linked into it is opened
// first and synced after: the names in it are handled through its
// descriptor, so nothing is done by a name that a rename may have made lead
// elsewhere.
void sync_folder(int fd) {
    if (fd >= 0) ::fsync(fd);  // refused (EBADF) where it is open as a mere path
}

}  // namespace

int open_folder(const std::string& dir) noexcept {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

int open_folder_without_links(const std::string& resolved) noexcept {
    UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t pos = 1; fd && pos < resolved.size();) {
        const std::size_t slash = std::min(resolved.find('/', pos), resolved.size());
        const std::string name = resolved.substr(pos, slash - pos);
        pos = slash + 1;
        if (name.empty()) continue;
        // A link opened with O_PATH | O_NOFOLLOW is the link itself: not a
        // folder (ENOTDIR).
        fd.reset(::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) return -1;
    const int readable = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0 && errno == EACCES) return fd.release();  // as a mere path
    return readable;
}

namespace {

// Whether no user but this process's and root may change the names in the
// folder open at `fd`: it belongs to one of them, and nobody else may write
// it. A sticky folder that others may write is no such folder: they cannot
// move or remove our names there, but they can move in a link of ours (or
// root's) from any folder they may write, where it carries its owner still.
// (An ACL that lets others write shows in the group bits, as its mask.)
bool only_ours(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string joined(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Where a walk below a root stands: the folder open at `fd`, its path
// without links, and whether every folder so far was only ours.
struct Walk {
    UniqueFd fd;
    std::string here;
    bool trusted = false;
};

// The link `name` of the folder the walk stands in (its lstat `st`), shown
// as `walked`, followed by the rule `links`: the resolved path of its
// target, or the refusal.
std::string follow_below(const Walk& w, const std::string& name, const struct stat& st, const std::string& walked,
                         const BelowLinks& links) {
    if (!w.trusted || (st.st_uid != ::geteuid() && st.st_uid != 0)) throw ErrnoError(ELOOP, walked, links.refusal);
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlinkat(w.fd.get(), name.c_str(), buf.data(), buf.size())) >= static_cast<ssize_t>(buf.size()))
        buf.resize(buf.size() * 2);
    if (n < 0) throw ErrnoError(errno, walked);
    std::string text(buf.data(), static_cast<size_t>(n));
    if (text.empty()) throw ErrnoError(ENOENT, walked);
    try {
        return resolved_path(text[0] == '/' ? text : joined(w.here, text));
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), walked);
    }
}

Walk walk_below(const std::string& root, std::string_view relative, bool make, const std::string& shown,
                bool root_resolved, const BelowLinks* links, std::string& walked) {
    Walk w;
    w.here = root;
    try {
        if (!root_resolved) w.here = resolved_path(root);
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), shown);
    }
    w.fd.reset(open_folder_without_links(w.here));
    if (!w.fd) throw ErrnoError(errno, shown);
    w.trusted = links != nullptr && only_ours(w.fd.get());
    // Whether a folder of the walk so far is sticky: the folders made below
    // it are made sticky too.
    const auto is_sticky = [](int fd) {
        struct stat st{};
        return ::fstat(fd, &st) == 0 && (st.st_mode & S_ISVTX) != 0;
    };
    bool sticky = is_sticky(w.fd.get());
    walked = root;
    for (std::size_t pos = 0; pos < relative.size();) {
        const std::size_t slash = std::min(relative.find('/', pos), relative.size());
        const std::string name(relative.substr(pos, slash - pos));
        pos = slash + 1;
        if (name.empty() || name == ".") continue;
        walked = joined(walked, name);
        if (name == "..") throw ErrnoError(EACCES, walked);  // never below the root
        constexpr int how = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(w.fd.get(), name.c_str(), how);
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(w.fd.get(), name.c_str(), 0777) == 0) {
                inherit_sticky(w.fd.get(), name, sticky);
                next = ::openat(w.fd.get(), name.c_str(), how);
            } else if (errno == EEXIST) {
                next = ::openat(w.fd.get(), name.c_str(), how);
            }
        }
        if (next < 0) {
            int e = errno;
            // A link opened so is refused as no folder: told as the link it is.
            struct stat st{};
            const bool link =
                ::fstatat(w.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (!link) throw ErrnoError(e, e != ENOENT ? walked : shown);
            if (links == nullptr) throw ErrnoError(ELOOP, walked);
            w.here = follow_below(w, name, st, walked, *links);
            // Opened without links: a folder on the way swapped for a link
            // since fails.
            next = open_folder_without_links(w.here);
            if (next < 0) throw ErrnoError(errno, walked);
            w.fd.reset(next);
            w.trusted = only_ours(next);
            sticky = sticky || is_sticky(next);
            continue;
        }
        w.fd.reset(next);
        w.here = joined(w.here, name);
        w.trusted = w.trusted && only_ours(next);
        sticky = sticky || is_sticky(next);
    }
    return w;
}

// The folder of a walk opened for reading where allowed, else as a mere path.
int readable_folder(UniqueFd& fd, const std::string& shown) {
    const int readable = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) return readable;
    if (errno == EACCES) return fd.release();  // as a mere path
    throw ErrnoError(errno, shown);
}

}  // namespace

int open_folder_below(const std::string& root, std::string_view relative, bool make, const std::string& shown,
                      bool root_resolved, const BelowLinks* links) {
    std::string walked;
    Walk w = walk_below(root, relative, make, shown, root_resolved, links, walked);
    return readable_folder(w.fd, shown);
}

FoundBelow find_below(const std::string& root, std::string_view relative, const std::string& shown,
                      const BelowLinks& links, bool root_resolved) {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    const std::size_t slash = relative.rfind('/');
    std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    std::string walked;
    Walk w = walk_below(root, slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash), false,
                        shown, root_resolved, &links, walked);
    walked = joined(walked, name);
    struct stat st{};
    if (!name.empty() && name != "." && name != ".." &&
        ::fstatat(w.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (!links.file_itself) throw ErrnoError(ELOOP, walked, links.file_refusal);
        const std::string target = follow_below(w, name, st, walked, links);
        const std::size_t cut = target.rfind('/');
        w.fd.reset(open_folder_without_links(cut == 0 ? "/" : target.substr(0, cut)));
        if (!w.fd) throw ErrnoError(errno, walked);
        w.here = cut == 0 ? "/" : target.substr(0, cut);
        name = target.substr(cut + 1);
    }
    FoundBelow out;
    out.folder.reset(readable_folder(w.fd, shown));
    out.path = joined(w.here, name);
    out.name = std::move(name);
    return out;
}

int open_regular_at(int folder, const std::string& name, int flags, const std::string& shown) {
    int fd;
    do fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ErrnoError(errno, shown);
    UniqueFd opened(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw ErrnoError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, shown);
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return opened.release();
}

int open_regular_followed(const std::string& path, int flags) {
    std::string resolved;
    try {
        resolved = resolved_path(path);
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), path);
    }
    const std::size_t slash = resolved.rfind('/');
    const UniqueFd folder(open_folder_without_links(slash == 0 ? "/" : resolved.substr(0, slash)));
    if (!folder) throw ErrnoError(errno, path);
    const std::string name = resolved.substr(slash + 1);
    return open_regular_at(folder.get(), name.empty() ? "." : name, flags, path);
}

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

// Removes the leftover file `name` of the folder open at `dfd` when no live
// writer holds it.
void remove_file_leftover(int dfd, const char* name) {
    const UniqueFd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return;
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && unheld(fd.get(), dfd, name)) ::unlinkat(dfd, name, 0);
}

constexpr const char* record_name = "holder";
constexpr const char* record_temp_name = "holder.tmp";

// The folder open at `folder` opened once more to be listed (closedir
// closes that descriptor); nullptr when it cannot be.
DIR* open_listing(int folder) {
    UniqueFd listed(folder < 0 ? -1 : ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listed ? ::fdopendir(listed.get()) : nullptr;
    if (d != nullptr) listed.release();  // now the listing's
    return d;
}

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

const log::Logger& logger_named(const std::string& name) {
    static std::mutex lock;
    static auto* loggers = new std::map<std::string, log::Logger>();
    std::lock_guard<std::mutex> guard(lock);
    return loggers->try_emplace(name, name).first->second;
}

// Whether a file or link of `owner` in the folder `dir` falls under the
// kernel's rules for shared sticky folders such as /tmp (protected symlinks,
// FIFOs and regular files), here kept in every folder that anyone but its
// owner may write (its group or everyone), sticky or not: the file belongs
// neither to this process nor to the folder's owner. Anyone who may write
// the folder could have planted it there, to lead a save into a file only
// the saver may write, or to read what the saver writes.
bool foreign_in_shared(uid_t owner, const struct stat& ds) {
    return (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0 && owner != ::geteuid() && owner != ds.st_uid;
}
bool foreign_in_shared(uid_t owner, const std::string& dir) {
    struct stat ds{};
    return ::stat(dir.c_str(), &ds) == 0 && foreign_in_shared(owner, ds);
}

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

void pwrite_all(int fd, std::string_view data, const std::string& name, off_t at = 0) {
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
// number. Where the file system reserves no room beyond the end, the file is
// extended with zeros (glibc's emulation) and cut back when that fails.
int reserve(int fd, off_t old_size, std::size_t size) {
    if (size == 0) return 0;
    int r;
    do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    while (r != 0 && errno == EINTR);
    if (r == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    // The allocation's error is the one told; the cut back is best effort.
    if (e != 0 && static_cast<off_t>(size) > old_size && ::ftruncate(fd, old_size) != 0) return e;
    return e;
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
        if (int e = reserve(fd, static_cast<off_t>(old->size()), data.size())) throw ErrnoError(e, shown);
    }
    try {
        if (how.exact_mode && (created || kind != InPlace::stream)) ::fchmod(fd, mode);
        if (regular && !data.empty()) {
            // Unreadable from here until the last step: a reader that takes
            // no lock, or a crash, never finds a file that parses and mixes
            // two contents.
            pwrite_all(fd, std::string_view("\0", 1), shown);
            if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
            pwrite_all(fd, data.substr(1), shown, 1);
        } else if (!regular) {
            write_all(fd, data, shown);
        }
        if (int e = file_faults::at("in-place")) throw ErrnoError(e, shown);
        if (regular) {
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
    ::fsync(dir_fd_.get());
}

void TempFile::link_to(const std::string& target) {
    if (::linkat(dir_fd_.get(), base_.c_str(), dir_fd_.get(), base_of(target).c_str(), 0) != 0)
        throw ErrnoError(errno, target_);
    ::unlinkat(dir_fd_.get(), base_.c_str(), 0);
    keep_ = true;
    ::fsync(dir_fd_.get());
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

namespace {

// Why a file `shown` (`st`) with a further name is not written in place, and
// what ends that. Such a name is mostly a snapshot that shares the files
// (cp -al of the folder, or rsync --link-dest naming the folder itself; a
// snapshot linked to an earlier snapshot, as rsnapshot rotates them, shares
// nothing with the folder); writing through it would change the snapshot
// too. The rename of a new file by the file's owner (who may rename
// over it in a sticky folder) or by root leaves the snapshot its own file.
std::string second_link(const struct stat& st, const std::string& shown) {
    const std::string q = shell_quoted(shown), tmp = shell_quoted(shown + ".tmp");
    return "Too many links: the file has a second (hard) link, most likely a snapshot of its folder made of hard "
           "links on the same volume (cp -al, or rsync --link-dest naming the folder itself), which writing it in "
           "place would change as well; "
           "its owner (" + user_text(st.st_uid) + ") or root ends that: the owner's next change of the file "
           "replaces it with a file of its own; or at once: cp -p " + q + " " + tmp + " && mv " + tmp + " " + q;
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
    if (st.st_nlink != 1) throw ErrnoError(EMLINK, shown, second_link(st, shown));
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

// Whether the rename over the file `base` of the folder open at `dir_fd`
// was refused for the sticky bit: the folder is sticky, the file a regular
// file of another user.
bool sticky_and_theirs(int dir_fd, const std::string& base) {
    struct stat ds{}, st{};
    return ::fstat(dir_fd, &ds) == 0 && (ds.st_mode & S_ISVTX) != 0 &&
           ::fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid != ::geteuid();
}

// The entries of the access ACL of the open file or folder `fd`: 0 and
// `out` filled, ENODATA where it has none (its mode says it all), or the
// error that kept it from being read.
struct AclEntry {
    unsigned tag, perm;
    unsigned long id;
};
constexpr unsigned acl_user = 0x02, acl_group_obj = 0x04, acl_group = 0x08, acl_mask = 0x10;
int access_acl(int fd, std::vector<AclEntry>& out) {
    UniqueFd readable;
    std::vector<unsigned char> acl(4096);
    ssize_t size;
    // A long ACL (some file systems hold thousands of entries) is read with
    // room for all of it.
    for (int tries = 0;; ++tries) {
        const int at = readable ? readable.get() : fd;
        size = ::fgetxattr(at, "system.posix_acl_access", acl.data(), acl.size());
        if (size < 0 && errno == EBADF && !readable) {  // a folder open as a mere path
            readable = UniqueFd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (readable) continue;
            break;  // the error of that opening
        }
        if (size >= 0 || errno != ERANGE || tries >= 3) break;
        const ssize_t needed = ::fgetxattr(at, "system.posix_acl_access", nullptr, 0);
        if (needed < 0) break;
        acl.resize(static_cast<std::size_t>(needed) + 4096);
    }
    if (size < 0) return errno == ENOTSUP ? ENODATA : errno;
    // A version word, then entries of a 16-bit tag, 16-bit permissions and
    // a 32-bit id, all little-endian.
    if (size < 4 || (size - 4) % 8 != 0) return EINVAL;
    const auto byte = [&](ssize_t at) { return static_cast<unsigned>(acl[at]); };
    for (ssize_t at = 4; at < size; at += 8)
        out.push_back({byte(at) | (byte(at + 1) << 8), byte(at + 2) | (byte(at + 3) << 8),
                       static_cast<unsigned long>(byte(at + 4) | (byte(at + 5) << 8) | (byte(at + 6) << 16)) |
                           (static_cast<unsigned long>(byte(at + 7)) << 24)});
    return 0;
}

// Whether the access ACL of the folder open at `dir_fd` lets a named user or
// a named group other than `gid` make files there (its write bit within the
// mask). A file such a user makes in a set-group-id folder gets the
// folder's group without its maker being one of that group, so the group
// of a file there no longer tells that its maker may write as the group
// `gid`. A folder whose ACL cannot be read counts as one that does.
bool named_writers(int dir_fd, gid_t gid) {
    std::vector<AclEntry> acl;
    if (const int e = access_acl(dir_fd, acl)) return e != ENODATA;
    unsigned mask = 7;
    bool named = false;
    for (const AclEntry& entry : acl) {
        if (entry.tag == acl_mask) mask = entry.perm;
        // A named user, or a named group but the file's own.
        else if ((entry.perm & 2) && (entry.tag == acl_user || (entry.tag == acl_group && entry.id != gid)))
            named = true;
    }
    return named && (mask & 2) != 0;
}

// Whether the group of the regular file `base` of the folder open at
// `dir_fd` (`st` as it was looked at) may write it. Where the file has an
// ACL, its mode's group bits show the mask (the most any named user or group
// gets), not the group's own entries, which are read instead: the owning
// group's, and one naming that same group (`setfacl -m g:<group>:rw`, how a
// file whose owning group's entry is read-only is opened to its group). A
// file that cannot be asked counts as one its group may not write.
bool group_may_write(int dir_fd, const std::string& base, const struct stat& st) {
    if ((st.st_mode & S_IWGRP) == 0) return false;
    const UniqueFd fd(::openat(dir_fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now{};
    if (!fd || ::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
    std::vector<AclEntry> acl;
    if (const int e = access_acl(fd.get(), acl)) return e == ENODATA;
    unsigned mask = 7, group = 0;
    for (const AclEntry& entry : acl) {
        if (entry.tag == acl_mask) mask = entry.perm;
        else if (entry.tag == acl_group_obj || (entry.tag == acl_group && entry.id == st.st_gid))
            group |= entry.perm;
    }
    return (group & mask & 2) != 0;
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

}  // namespace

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

void remove_leftovers(const std::string& target) {
    const UniqueFd folder(open_folder(dir_of(target)));
    remove_leftovers(folder.get(), target);
}

void remove_leftovers(int folder, const std::string& target) {
    for (const std::string& name : leftover_names(folder, target)) {
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) remove_record_dir(folder, name.c_str(), true);
        else if (S_ISREG(st.st_mode)) remove_file_leftover(folder, name.c_str());
    }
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
// Held descriptors and fork()

namespace {

std::mutex& held_lock() {
    static auto* m = new std::mutex();
    return *m;
}

std::vector<int*>& held_slots() {
    static auto* v = new std::vector<int*>();
    return *v;
}

// The registry stays locked across fork(), so the child finds it whole; the
// child (one thread, nothing allocated) closes its copies of the descriptors.
void before_fork() { held_lock().lock(); }
void after_fork_parent() { held_lock().unlock(); }
void after_fork_child() {
    for (int* slot : held_slots()) {
        if (*slot >= 0) ::close(*slot);
        *slot = -1;
    }
    held_lock().unlock();
}

}  // namespace

void close_in_children(int* slot) noexcept {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    std::lock_guard<std::mutex> guard(held_lock());
    try {
        held_slots().push_back(slot);
    } catch (...) {  // out of memory: the slot stays unregistered
    }
}

void stop_closing_in_children(int* slot) noexcept {
    std::lock_guard<std::mutex> guard(held_lock());
    auto& slots = held_slots();
    slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
}

int set_held(int* slot, int fd) noexcept {
    std::lock_guard<std::mutex> guard(held_lock());
    int r = *slot >= 0 ? ::close(*slot) : 0;
    *slot = fd;
    return r;
}

int open_held(int* slot, const std::function<int()>& open) noexcept {
    int fd;
    {
        std::lock_guard<std::mutex> guard(held_lock());
        if (*slot >= 0) ::close(*slot);
        *slot = -1;
        fd = open();
        *slot = fd;
    }
    const int e = errno;
    file_faults::at("held-opened");
    errno = e;
    return fd;
}

void move_held(int* to, int* from) noexcept {
    if (to == from) return;
    std::lock_guard<std::mutex> guard(held_lock());
    if (*to >= 0) ::close(*to);
    *to = *from;
    *from = -1;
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

int make_build_dir(int folder, const std::string& target, unsigned mode, std::string& name) {
    if (int e = file_faults::at("build-folder")) throw ErrnoError(e, target);
    for (int attempt = 0;; ++attempt) {
        const std::string dir = temp_name(target);
        const std::string base = base_of(dir);
        if (::mkdirat(folder, base.c_str(), static_cast<mode_t>(mode)) != 0) {
            const int e = errno;
            if ((e == EEXIST || e == EINTR) && attempt < 100) continue;
            throw ErrnoError(e, target);
        }
        file_faults::at("build-made");  // made, not yet held
        UniqueFd fd(::openat(folder, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            const int e = errno;
            ::unlinkat(folder, base.c_str(), AT_REMOVEDIR);
            if ((e == ENOENT || e == ENOTDIR || e == ELOOP || e == EINTR) && attempt < 100) continue;
            throw ErrnoError(e, target);
        }
        // Held from here on; a cleaner that took it for a leftover a moment
        // before (and holds it, or removed it) leaves it for another name.
        int r;
        while ((r = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        struct stat mine{}, named{};
        if ((r == 0 || errno != EWOULDBLOCK) && ::fstat(fd.get(), &mine) == 0 && mine.st_nlink > 0 &&
            ::fstatat(folder, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino) {
            name = dir;
            return fd.release();
        }
        fd.reset();
        if (attempt >= 100) throw ErrnoError(EWOULDBLOCK, target);
    }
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

void visit_build_leftovers(int folder, const std::string& target,
                           const std::function<bool(const std::string& name, int fd)>& visit) {
    const std::size_t size = base_of(target).size() + temp_marker.size() + 16;
    for (const std::string& name : leftover_names(folder, target)) {
        if (name.size() != size ||
            name.find_first_not_of("0123456789abcdef", size - 16) != std::string::npos)
            continue;
        ForkClosedFd dir;
        const int sub = open_held(
            &dir.fd, [&] { return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (sub < 0 || ::flock(sub, LOCK_EX | LOCK_NB) != 0) continue;
        if (!visit(name, sub)) continue;
        empty_build_dir(sub, name);
        struct stat opened{}, named{};
        if (::fstat(sub, &opened) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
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

// A link is followed only by the rule above: in a folder others may write,
// only when it belongs to the follower or to the folder's owner.
bool may_follow(const struct stat& link, const std::string& dir) { return !foreign_in_shared(link.st_uid, dir); }

}  // namespace

namespace {

// The text of the link `name` (whose lstat is `st`); errors name `shown`.
std::string link_text(const std::string& name, const struct stat& st, const std::string& shown) {
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlink(name.c_str(), buf.data(), buf.size())) >= static_cast<ssize_t>(buf.size()))
        buf.resize(buf.size() * 2);
    if (n < 0) throw ErrnoError(errno, shown);
    return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::string final_link_target(const std::string& path) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        if (hops == 40) throw ErrnoError(ELOOP, path);
        // Followed here by hand, a link obeys the kernel's rule, and so do
        // the links to folders on the way to it (which the system followed
        // for the lstat above whatever the rule): another user's link to
        // their own folder, planted in /tmp, must not lead on to a link
        // there, where no sticky bit protects the saver.
        const std::size_t slash = current.rfind('/');
        std::string dir;
        try {
            dir = resolved_path(slash == std::string::npos ? "." : slash == 0 ? "/" : current.substr(0, slash));
        } catch (const ErrnoError& e) {
            throw ErrnoError(e.error_number(), path);
        }
        if (!may_follow(st, dir)) throw ErrnoError(EACCES, path);
        // The text as it is: ".." in it is taken by the system after the
        // links before it, never against the text.
        std::string link = link_text(current, st, path);
        if (link.empty() || link[0] != '/') link = (dir == "/" ? dir : dir + "/") + link;
        current = std::move(link);
    }
}

std::string resolved_path(const std::string& path) {
    if (path.empty()) throw ErrnoError(ENOENT, path);
    // `done` is resolved (absolute, without links; empty for the root);
    // `rest` is still to be walked, one name at a time, so that ".." is
    // taken after the link before it, also ".." in a link's text.
    std::string done = path[0] == '/' ? std::string() : absolute_path(".");
    if (done == "/") done.clear();
    std::string rest = path;
    std::size_t pos = 0;
    for (int links = 0; pos < rest.size();) {
        const std::size_t slash = std::min(rest.find('/', pos), rest.size());
        const std::string name = rest.substr(pos, slash - pos);
        pos = slash + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            done.erase(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
            continue;
        }
        const std::string next = done + "/" + name;
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) throw ErrnoError(errno, path);
        if (!S_ISLNK(st.st_mode)) {
            if (pos < rest.size() && !S_ISDIR(st.st_mode)) throw ErrnoError(ENOTDIR, path);
            done = next;
            continue;
        }
        if (++links > 40) throw ErrnoError(ELOOP, path);
        // The link, followed by the rule above; its text is walked on from
        // its own folder (or from the root), name by name.
        if (!may_follow(st, done.empty() ? "/" : done)) throw ErrnoError(EACCES, path);
        const std::string link = link_text(next, st, path);
        if (link.empty()) throw ErrnoError(ENOENT, path);
        if (link[0] == '/') done.clear();
        rest = pos < rest.size() ? link + "/" + rest.substr(pos) : link;
        pos = 0;
    }
    return done.empty() ? "/" : done;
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
    if (!in_place) remove_leftovers(folder.get(), target);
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
        if (in_place) remove_leftovers(folder.get(), target);
        return;
    }
    try {
        temp->rename_to(target);
        if (in_place) remove_leftovers(folder.get(), target);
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
    remove_leftovers(folder.get(), target);  // not this copy: it is still held
}

}  // namespace

void write_file_atomic(const std::string& path, std::string_view data, const AtomicWrite& how) {
    replace_atomically(path, [&](TempFile& temp) { temp.write(data); }, &data, how);
}

void write_file_atomic(const std::string& path, const std::function<void(int fd)>& fill, const AtomicWrite& how) {
    replace_atomically(path, [&](TempFile& temp) { fill(temp.fd()); }, nullptr, how);
}

}  // namespace zelvo
