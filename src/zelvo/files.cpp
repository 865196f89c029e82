// The shared ground of files.hpp: the test hooks that fail a step on
// purpose, absolute paths, the text of users and shell words, whole writes,
// waits for a flock within a bound, and descriptors held across fork()
// (closed in a child, so that a lock a parent holds is never kept by a child
// that outlives it). Opening beneath a folder, atomic and in-place writes,
// journals, trust by owner and ACL and the sweeping of what killed writers
// left each have a file of their own (files_*.cpp).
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
#include <cstdlib>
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
#include "zelvo/waits.hpp"

#include "zelvo/files_internal.hpp"

namespace zelvo {

using namespace files_internal;

// ---------------------------------------------------------------------------
// Test hooks

namespace file_faults {
namespace {

// Lets code that passes a hook point skip the mutex while no action is set. It is rewritten under
// table_lock after each change of the table, so it is true exactly while the table has entries.
std::atomic<bool> any{false};
std::mutex table_lock;
// Allocated once and never destroyed, so the table can still be used while static objects are torn
// down at exit. Callers hold table_lock.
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
    // The action is copied out so that the lock is free before the process stops or the thread
    // sleeps; otherwise set() and clear() in other threads would block for that long.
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
    // Both prefixes are six characters long, so the number starts at offset 6: "errno:28" returns
    // 28, which the caller treats as the failure of its step.
    if (action.rfind("errno:", 0) == 0) return std::atoi(action.c_str() + 6);
    if (action.rfind("sleep:", 0) == 0) {  // this thread only, for that many seconds
        // The sleep may change errno, and a caller may still have to report the value it had
        // before the hook.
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
        // ERANGE only means that the buffer is too small, so it doubles (4096, 8192, ...) until
        // the path fits; any other failure is thrown.
        while (::getcwd(buf.data(), buf.size()) == nullptr) {
            if (errno != ERANGE) throw ErrnoError(errno, "");
            buf.resize(buf.size() * 2);
        }
        joined = buf.data();
        // In the root folder getcwd gives "/" already; a second slash would turn "x" into "//x",
        // whose two leading slashes are kept below.
        if (joined.empty() || joined.back() != '/') joined.push_back('/');
        joined += path;
    }
    // The host's posixpath.normpath.
    int initial = 0;
    // POSIX lets exactly two leading slashes have a meaning of their own, so "//a" keeps both,
    // while "/a" and "///a" get one.
    if (!joined.empty() && joined[0] == '/')
        initial = (joined.size() > 1 && joined[1] == '/' && (joined.size() == 2 || joined[2] != '/')) ? 2 : 1;
    // The components are views into `joined`, which must not change until the result is built.
    std::vector<std::string_view> comps;
    std::string_view rest = joined;
    while (true) {
        size_t pos = rest.find('/');
        std::string_view comp = rest.substr(0, pos);
        // Empty components (from doubled or trailing slashes) and "." are dropped. ".." removes
        // the name before it and vanishes at the root: "/a/b/../c" becomes "/a/c", and "/../a"
        // becomes "/a".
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

std::string command_path(const std::string& path) {
    std::string named = path;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    const std::size_t slash = named.rfind('/');
    const std::string base = slash == std::string::npos ? named : named.substr(slash + 1);
    // Such an ending is no name that could be kept as written: "link/.." depends on where the link
    // leads, so the whole path is resolved. Where that fails, the path is only normalised as text.
    if (base.empty() || base == "." || base == "..") {
        if (char* real = ::realpath(named.c_str(), nullptr)) {
            std::string out(real);
            std::free(real);
            return out;
        }
        return absolute_path(named);
    }
    // Only the folder is resolved. If /srv/link leads to /data, "/srv/link/key" becomes
    // "/data/key", even when key is itself a link or does not exist yet.
    char* real = ::realpath(dir_of(named).c_str(), nullptr);
    if (real == nullptr) return absolute_path(named);
    std::string out(real);
    std::free(real);
    if (out.back() != '/') out.push_back('/');
    return out + base;
}

std::string dir_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    // Cuts at the last slash without normalising: "a/b" gives "a", "/a" gives "/", and "a/b/"
    // gives "a/b".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string user_text(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw{}, *found = nullptr;
    // A failed lookup, an unknown uid and an empty name all end in the numeric form, so this never
    // reports an error.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
        *found->pw_name != '\0')
        return std::string("user ") + found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void inherit_sticky(int folder, const std::string& name, bool sticky) noexcept {
    if (!sticky) return;
    // The checks and the chmod go through this one descriptor, so a folder or link swapped in
    // under the name after the open is not what gets changed.
    const UniqueFd made(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!made || ::fstat(made.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & S_ISVTX) != 0)
        return;
    // chmod clears the set-group-id bit of a folder whose group its caller
    // is no member of (unless root): that folder keeps its mode.
    if ((st.st_mode & S_ISGID) != 0 && ::geteuid() != 0 && st.st_gid != ::getegid()) {
        // The first call only counts the supplementary groups. If the count has changed by the
        // second call, or memory is short (this function must not throw), the folder is left as it
        // is.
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
        // write() may take only part of the data; the next round goes on from the first byte not
        // yet written.
        done += static_cast<std::size_t>(n);
    }
}

void UniqueFd::reset(int fd) noexcept {
    // Resetting to the descriptor already held must not close it, or the object would keep a dead
    // number.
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
        // Tried before the clock is looked at, so even a timeout of 0 makes one attempt. LOCK_NB
        // keeps the wait in this loop, where the deadline and the callback apply.
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        const int e = errno;
        if (e == ENOLCK || e == EINVAL || e == EOPNOTSUPP) return true;
        if (e != EWOULDBLOCK && e != EINTR) throw ErrnoError(e, name);
        // Only a lock held by someone else can run out of time; an interrupted attempt runs the
        // callback and is tried again without a pause.
        if (e == EWOULDBLOCK && clock::now() > deadline) return false;
        if (between_attempts) between_attempts();
        if (e == EWOULDBLOCK) {
            waits::Waiting waiting;
            ::usleep(50000);
        }
    }
}

namespace files_internal {

const log::Logger& logger_named(const std::string& name) {
    static std::mutex lock;
    static auto* loggers = new std::map<std::string, log::Logger>();
    std::lock_guard<std::mutex> guard(lock);
    // The logger is built only on the first use of a name. Map nodes do not move when others are
    // added, so the returned reference stays valid after the lock is released.
    return loggers->try_emplace(name, name).first->second;
}

}  // namespace files_internal

// ---------------------------------------------------------------------------
// Held descriptors and fork()

namespace {

std::mutex& held_lock() {
    static auto* m = new std::mutex();
    return *m;
}

// Holds the addresses of the slots, not descriptor numbers, so a child sees what each slot holds
// at the moment of the fork. A slot must therefore stay at its address until it is unregistered.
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
    // Fork handlers cannot be taken back, and a second registration would lock held_lock twice in
    // one fork and hang, hence call_once.
    std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    std::lock_guard<std::mutex> guard(held_lock());
    try {
        held_slots().push_back(slot);
    } catch (...) {  // out of memory: the slot stays unregistered
    }
}

// The slot should hold -1 by now, as ForkClosedFd's destructor sees to: a fork after this call no
// longer closes what it holds.
void stop_closing_in_children(int* slot) noexcept {
    std::lock_guard<std::mutex> guard(held_lock());
    auto& slots = held_slots();
    slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
}

int set_held(int* slot, int fd) noexcept {
    // Without the lock, a fork between the close and the store would find a number in the slot
    // that is closed or already belongs to another file.
    std::lock_guard<std::mutex> guard(held_lock());
    int r = *slot >= 0 ? ::close(*slot) : 0;
    *slot = fd;
    return r;
}

int open_held(int* slot, const std::function<int()>& open) noexcept {
    int fd;
    {
        // held_lock is not recursive and is held while `open` runs, so `open` must neither fork
        // nor call the functions here that take it. An exception from it would end the process, as
        // this function is noexcept.
        std::lock_guard<std::mutex> guard(held_lock());
        if (*slot >= 0) ::close(*slot);
        *slot = -1;
        // The old descriptor is gone by now, so a failed open leaves the slot at -1 rather than
        // restoring what it held.
        fd = open();
        *slot = fd;
    }
    const int e = errno;
    // Runs after the lock is released, so a pause here does not hold up forks in other threads.
    // The result is ignored: an "errno:" action has no effect at this point.
    file_faults::at("held-opened");
    errno = e;
    return fd;
}

void move_held(int* to, int* from) noexcept {
    // Moving a slot onto itself would otherwise close its descriptor and leave -1.
    if (to == from) return;
    std::lock_guard<std::mutex> guard(held_lock());
    if (*to >= 0) ::close(*to);
    *to = *from;
    *from = -1;
}

}  // namespace zelvo
