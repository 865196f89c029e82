// Opening by descriptor beneath a folder. A folder is opened first and every
// name below it is opened from that descriptor, one name at a time: nothing
// is reached through a name that a rename may have made lead elsewhere. A
// link is followed only where no user but the caller and root could have
// placed it (or, in a folder others may write, only a link of the caller or
// the folder's owner); any other link fails the call with ELOOP or a
// PermissionError and nothing it leads to is opened.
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

}  // namespace files_internal

int sync_folder_names(int folder, int inside) noexcept {
    if (::fsync(folder) == 0) return 0;
    const int e = errno;
    struct stat a{}, b{};
    const int flags = ::fcntl(folder, F_GETFL);
    if (e != EBADF || flags < 0 || (flags & O_PATH) == 0 || inside < 0 || ::fstat(folder, &a) != 0 ||
        ::fstat(inside, &b) != 0 || a.st_dev != b.st_dev)
        return e;
    return ::syncfs(inside) == 0 ? 0 : errno;
}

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

}  // namespace

namespace files_internal {

std::string joined(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace files_internal

namespace {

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

}  // namespace zelvo
