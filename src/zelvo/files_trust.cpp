// Trust by owner and ACL: whether a file or link in a folder could have been
// placed by someone other than the caller or the folder's owner (the rules
// the kernel keeps for sticky folders such as /tmp, kept here in every
// folder others may write), and whether a group, and no one else, may write
// a folder by its mode and access ACL.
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

}  // namespace files_internal

namespace files_internal {

bool foreign_in_shared(uid_t owner, const std::string& dir) {
    struct stat ds{};
    return ::stat(dir.c_str(), &ds) == 0 && foreign_in_shared(owner, ds);
}

}  // namespace files_internal

namespace {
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

}  // namespace

namespace files_internal {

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

}  // namespace files_internal

}  // namespace zelvo
