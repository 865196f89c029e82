// The key file's bytes and their recovery: reading the file under its lock,
// writing it as a whole (by a rename, or in place where it cannot be renamed
// over), what a writer stopped during an in-place write left (the cut file,
// its copy and recovery copies) and putting its whole content back, and a
// save's course from the comparison to the rename. The files kept beside
// the key file are keyring_beside.cpp's.
//
// What holds here: no reader ever sees half a save (saves hold the file's
// exclusive flock, reads a shared one); a file a writer left cut is read as
// the whole content found in or beside it, never as the cut bytes; a
// leftover that holds a private key the key file lacks is never removed;
// nothing beside the key file that another user may have planted there is
// read (read_copy), nor anything beyond a key file's size; a
// save's course runs under the file's lock from the comparison to the
// rename, and what it writes is decided in one place (keyring_merge.cpp).
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include "zelvo/ebics/keyring.hpp"
#include "zelvo/ebics/keyring_rooms.hpp"
#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::ebics::keyring {

// The wait for a key file's lock: file_lock_timeout seconds in all, however
// often the file is replaced (and its lock waited for again) meanwhile.
class LockWait {
public:
    // The seconds the next attempt may wait for the lock (the whole timeout
    // for the first one, as before any replacement).
    double next(int attempt) const {
        if (attempt == 0) return file_lock_timeout;
        return std::max(std::chrono::duration<double>(deadline_ - clock::now()).count(), 0.0);
    }
    bool over() const { return clock::now() >= deadline_; }

private:
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline_ =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(file_lock_timeout));
};

namespace {

// The refusal of a wait for a key file's lock that ran out: another program
// (a key ring of another process that does not finish its save, flock(1), a
// stopped container) holds it.
[[noreturn]] void lock_held_elsewhere(std::string_view shown) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", file_lock_timeout);
    throw RuntimeError("could not acquire the lock of the key file " + std::string(shown) + " within " + seconds +
                       " seconds: another program holds it");
}

std::string_view shown_or(std::string_view shown, const std::string& path) {
    return shown.empty() ? std::string_view(path) : shown;
}

}  // namespace

namespace {

const log::Logger ebics_log("zelvo.ebics");


}  // namespace

std::string read_from_start(int fd, const std::string& path, std::uint64_t limit, std::string_view shown) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ErrnoError(errno, path);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
        if (out.size() > limit) key_file_too_large(path, shown, out.size());
    }
}

void key_file_too_large(const std::string& path, std::string_view shown, std::uint64_t size) {
    throw ErrnoError(EFBIG, path,
                     "the key file " + std::string(shown_or(shown, path)) + " is " + std::to_string(size) +
                         " bytes long (or more), more than the " + std::to_string(key_file_limit) +
                         " bytes any key file can have, so it is not read");
}

void refuse_odd_key_file(const struct stat& st, const std::string& path, std::string_view shown) {
    if (S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > key_file_limit) key_file_too_large(path, shown, st.st_size);
        return;
    }
    const char* kind = S_ISDIR(st.st_mode) ? "a folder" : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISSOCK(st.st_mode) ? "a socket"
                       : "no regular file";
    throw ErrnoError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path,
                     "the key file " + std::string(shown_or(shown, path)) + " is " + kind +
                         ", no key file, so it is not read");
}

namespace {

bool whole_key_file(std::string_view text) {
    try {
        parse_key_file(text);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// A whole content that a writer stopped during an in-place write of the key
// file `file` (its bytes `raw`) left, and where it was found.
struct Remains {
    std::string content;
    std::string found;
};

// What a writer stopped during an in-place write left whole: the new content
// in the copy it writes behind everything first, the old content while that
// copy was not yet whole; of writers that keep no such copy, the new content
// behind the NUL they put first (all written but that first byte, which in a
// key file is always "{"), or a recovery copy "<file>.new-<random>" beside it
// that is a whole key file (the newest). Nothing where no whole content is
// left anywhere, or where `raw` is no such file (no NUL byte in it).
std::optional<Remains> remains_of_cut(const std::string& file, std::string_view raw) {
    const InPlaceRemains left = in_place_remains(raw);
    if (left.kind == InPlaceRemains::none) return std::nullopt;
    if (left.kind == InPlaceRemains::whole_copy && whole_key_file(left.content))
        return Remains{left.content, "its new content was whole in the copy written behind it"};
    if (left.kind == InPlaceRemains::head && whole_key_file(left.content))
        return Remains{left.content, "the content it was replacing was still whole"};
    if (!raw.starts_with('\0')) return std::nullopt;
    const std::size_t end = raw.find_last_not_of('\0');
    if (end != std::string_view::npos) {
        std::string behind = "{";
        behind.append(raw.substr(1, end));
        if (whole_key_file(behind)) return Remains{std::move(behind), "its new content was whole behind its first byte"};
    }
    std::optional<Remains> newest;
    struct timespec newest_time{};
    const UniqueFd folder(open_folder(dir_of(file)));
    for (const std::string& name : recovery_copies(file)) {
        const UniqueFd fd(::openat(folder.get(), name.substr(name.rfind('/') + 1).c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st{};
        if (!fd || ::fstat(fd.get(), &st) != 0) continue;
        CopyRead copy = read_copy(folder.get(), fd.get(), key_file_limit);
        if (!copy.text) {
            passed_over(name, copy.passed_over);
            continue;
        }
        std::string text = std::move(*copy.text);
        if (text.find('\0') != std::string::npos || !whole_key_file(text)) continue;
        if (newest && std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < std::tie(newest_time.tv_sec, newest_time.tv_nsec))
            continue;
        newest = Remains{std::move(text), "its new content was whole in the recovery copy " + name};
        newest_time = st.st_mtim;
    }
    return newest;
}

// The key file's whole content where `raw`, its bytes read through `fd`
// under its exclusive flock, are what a writer stopped during an in-place
// write left: written back into the file through `fd` where it may be
// written, and told by a WARNING either way. Nothing where there is no such
// content (the file then fails to load as it is).
std::optional<std::string> recover_cut(int fd, bool writable, const std::string& path, const std::string& file,
                                       std::string_view raw, std::string_view shown) {
    std::optional<Remains> left = remains_of_cut(file, raw);
    if (!left) return std::nullopt;
    bool restored = false;
    if (writable) {
        try {
            rewrite_in_place(fd, left->content, std::string(shown));
            restored = true;
        } catch (const Error&) {
        }
    }
    ebics_log.warning(restored ? "the key file %s was being written in place when its writer was stopped: %s, and "
                                 "the key file holds it again"
                               : "the key file %s was being written in place when its writer was stopped: %s, and "
                                 "is read from there (this process may not write the key file; its next save "
                                 "writes it back)",
                      path, left->found);
    return std::move(left->content);
}

// The same for a load, which reads the file (open at `fd`, `st`) under a
// shared flock: the whole content is written back where the file may be
// opened for writing, under its exclusive flock, from its bytes as they are
// then (another process may have written it back meanwhile).
std::optional<std::string> recover_cut_on_load(int fd, const struct stat& st, const std::string& file,
                                               std::string_view raw, double seconds,
                                               const std::function<void()>& between_attempts, const std::string& path,
                                               std::string_view shown) {
    if (!remains_of_cut(file, raw)) return std::nullopt;
    const UniqueFd writer(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat mine{};
    if (writer && ::fstat(writer.get(), &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino) {
        bool locked = false;
        try {
            locked = flock_within(fd, LOCK_EX, seconds, between_attempts, path);
        } catch (const ErrnoError&) {
        }
        if (locked) {
            const std::string now = read_from_start(writer.get(), path);
            if (now.find('\0') == std::string::npos) return now;
            return recover_cut(writer.get(), true, path, file, now, shown);
        }
    }
    return recover_cut(fd, false, path, file, raw, shown);
}

}  // namespace

std::optional<std::string> read_key_file(const std::string& path, const std::function<void()>& between_attempts,
                                         FileId* id, std::string_view shown) {
    // The file that is read is the one that was looked at: opened first (a
    // FIFO does not wait for a writer), then asked what it is. Links lead to
    // it by the rule a save follows them by: another user's link in a folder
    // others may write is refused, never read as the keys.
    const LockWait wait;
    for (int attempt = 0;; ++attempt) {
        const std::string file = final_link_target(path);
        // Opened into its slot as one step for fork(): the flock below must not
        // stay with a child that another thread forks meanwhile.
        ForkClosedFd held;
        int opened;
        do opened = open_held(&held.fd, [&] { return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW); });
        while (opened < 0 && errno == EINTR);
        if (opened < 0) {
            const int e = errno;
            struct stat st{};
            if (::stat(path.c_str(), &st) != 0) return std::nullopt;
            if (!S_ISREG(st.st_mode)) refuse_odd_key_file(st, path, shown);
            throw ErrnoError(e, path);
        }
        struct stat st{};
        if (::fstat(held.fd, &st) != 0) throw ErrnoError(errno, path);
        refuse_odd_key_file(st, path, shown);
        if (!flock_within(held.fd, LOCK_SH, wait.next(attempt), between_attempts, path))
            lock_held_elsewhere(shown_or(shown, path));
        // A save holds the lock until its new file has taken the name: a file
        // that lost the name meanwhile is the one that save replaced, and the
        // name's new file is read instead (while there is time left to wait
        // for its lock).
        struct stat named{};
        if (attempt < 100 && !wait.over() && ::stat(file.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
            (named.st_dev != st.st_dev || named.st_ino != st.st_ino))
            continue;
        if (id != nullptr) *id = FileId{st.st_dev, st.st_ino};
        std::string data = read_from_start(held.fd, path, key_file_limit, shown);
        // A writer stopped during an in-place write: its whole content first.
        if (data.find('\0') != std::string::npos)
            if (std::optional<std::string> whole = recover_cut_on_load(held.fd, st, file, data, wait.next(attempt),
                                                                       between_attempts, path, shown_or(shown, path)))
                return whole;
        return data;
    }
}

void write_key_file(const std::string& path, const json::Value& keys, bool replace,
                    const std::function<void()>& between_attempts) {
    write_key_text(path, key_file_text(keys), replace, between_attempts);
}

// A save that cannot write anything, refused before it tries (and before
// the WARNING of a write in place): the key file on a read-only file system
// (its folder, for a new one). A key file mounted writable into a read-only
// folder is written in place, as any such mount.
void refuse_read_only(const std::string& path) {
    std::string file;
    try {
        file = final_link_target(path);
    } catch (const Error&) {
        return;  // the write meets what stands in the way
    }
    struct statvfs vs{};
    if (::statvfs(file.c_str(), &vs) != 0) {
        if (errno != ENOENT || ::statvfs(dir_of(file).c_str(), &vs) != 0) return;
    }
    if ((vs.f_flag & ST_RDONLY) != 0) throw ErrnoError(EROFS, path);
}

namespace {

// A user's name as messages give it: "alice (uid 1001)", or the number.
std::string user_named(uid_t uid) {
    std::string out = "uid " + std::to_string(uid);
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
        *found->pw_name != '\0')
        out = std::string(found->pw_name) + " (" + out + ")";
    return out;
}

}  // namespace

// A key file of the owner of its folder (a service's, opened to its group in
// a shared folder): a save by anyone else who may write the folder would put
// a file of the saver's own in its place, which the owner can no longer read
// or replace. Refused before anything is written, naming the owner. Root's
// save keeps the owner; where the folder may not be written, the file is
// written in place and stays the owner's.
void refuse_owners_file(const std::string& path) {
    const uid_t me = ::geteuid();
    if (me == 0) return;
    std::string file;
    try {
        file = final_link_target(path);
    } catch (const Error&) {
        return;
    }
    struct stat st{}, ds{};
    const std::string folder = dir_of(file);
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == me) return;
    if (::stat(folder.c_str(), &ds) != 0 || ds.st_uid != st.st_uid) return;
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return;
    const std::string owner = user_named(st.st_uid);
    throw ErrnoError(EACCES, path,
                     "Permission denied: the key file belongs to " + owner +
                         ", who owns its folder; a save by " + user_named(me) +
                         " would replace it with a file of its own that " + owner +
                         " could no longer open. Save it as " + owner + " (or root)");
}


namespace {

// The file that a single-file mount shows has no name left: the other side
// put another file in its place by a rename, and no load in this process
// will ever read that one. A key ring that holds private keys is told how to
// keep them (the file in place may lack them: last night's copy, put back
// with rsync), not to load again, which changes nothing here.
[[noreturn]] void replaced_outside(std::string_view shown, const json::Value* mine) {
    if (!holds_private_keys(mine))
        throw RuntimeError("the key file " + std::string(shown) +
                           " was replaced outside this process's view and must be loaded again");
    throw RuntimeError("the key file " + std::string(shown) +
                       " was replaced outside this process's view (the other side of its mount put another file "
                       "in its place), so this process can no longer write it, and nothing was written. To keep "
                       "every key, save this key ring to a file of its own with keyring.save(<new path>) and keep "
                       "both files");
}

}  // namespace

void write_key_text(const std::string& path, std::string_view text, bool replace,
                    const std::function<void()>& between_attempts, int held_lock, std::string_view shown,
                    const json::Value* mine) {
    refuse_read_only(path);
    refuse_owners_file(path);
    AtomicWrite how;
    how.held_lock = held_lock;
    how.mode = 0600;
    how.exact_mode = true;
    how.follow_links = true;
    how.replace = replace;
    how.in_place_fallback = true;
    how.recoverable_in_place = true;
    how.keep_leftover = [text, &path](int folder_fd, int fd, const std::string& name) {
        std::string folder;
        try {
            folder = dir_of(final_link_target(path));
        } catch (const Error&) {
            folder = dir_of(path);
        }
        return keeps_lost_keys(folder_fd, fd, name, (folder == "/" ? folder : folder + "/") + name, text);
    };
    how.warning_logger = "zelvo.ebics";
    how.between_attempts = between_attempts;
    try {
        write_file_atomic(path, text, how);
    } catch (const ErrnoError& e) {
        if (e.error_number() != ESTALE) throw;
        replaced_outside(shown_or(shown, path), mine);
    } catch (const RuntimeError& e) {
        // The in-place write's own wait for the file's lock.
        if (e.message() != "could not acquire lock") throw;
        lock_held_elsewhere(shown_or(shown, path));
    }
}

namespace {

FileId named_file(const std::string& path) {
    struct stat st{};
    try {
        if (::stat(final_link_target(path).c_str(), &st) == 0) return FileId{st.st_dev, st.st_ino};
    } catch (const Error&) {
    }
    return FileId{};
}

}  // namespace


bool same_id(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }


Saved save_key_file(const std::string& path, const std::string& text_given, const json::Value* mine_given,
                    const Seen* seen, bool replace, const Pbkdf2* pbkdf,
                    const std::function<void(std::string_view der)>& check_key,
                    const std::function<void()>& between_attempts, std::string_view shown, bool keep,
                    const Pbkdf2* former, const std::vector<std::string>& unread) {
    const OneSave once;
    if (shown.empty()) shown = path;
    Saved out;
    // The private keys this key ring removed or replaced since it last saw
    // the file are listed there as removed on purpose.
    std::string text = text_given;
    const json::Value* mine = mine_given;
    json::Value own;
    if (mine != nullptr && seen != nullptr) {
        own = with_own_removals(*seen, *mine, pbkdf, former);
        if (key_file_text(own) != key_file_text(*mine)) {
            mine = &own;
            text = key_file_text(own);
            out.merged = own;
        }
    }
    auto done = [&](std::string written, const FileId& id) {
        out.seen = Seen{true, id, std::move(written)};
        remove_copy_temporaries(path, out.seen.text, pbkdf);
        return std::move(out);
    };
    if (seen == nullptr) {
        write_key_text(path, text, replace, between_attempts, -1, shown);
        return done(text, named_file(path));
    }
    const LockWait wait;
    for (int attempt = 0;; ++attempt) {
        // The file the name leads to, locked, and still the one it leads to
        // once locked: a writer that renamed its file into place meanwhile
        // leaves this one without a name.
        const std::string file = final_link_target(path);
        // Opened for writing where it may be (an exclusive flock needs that
        // where the system emulates it with record locks, as NFS does).
        // Into its slot as one step for fork(), as the lock's file is (see
        // read_key_file).
        ForkClosedFd held;
        int opened;
        bool writable = false;
        for (const int access : {O_RDWR, O_RDONLY}) {
            do opened = open_held(&held.fd,
                                  [&] { return ::open(file.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW); });
            while (opened < 0 && errno == EINTR);
            writable = opened >= 0 && access == O_RDWR;
            if (opened >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY)) break;
        }
        if (opened < 0) {
            const int err = errno;
            if ((err == EACCES || err == EPERM) && keep) {
                // A file this process may not read (another user's copy put
                // in place): replaced by this key ring's keys where the folder
                // lets it. Where it does not, the file stays as it is, and the
                // keys go to a file of their own or nowhere: say so.
                try {
                    write_key_text(path, text, true, between_attempts, -1, shown);
                } catch (const ErrnoError& e) {
                    if (e.error_number() != EACCES && e.error_number() != EPERM) throw;
                    throw ErrnoError(e.error_number(), path,
                                     std::string(std::strerror(e.error_number())) +
                                         ": this process may neither read the key file nor replace it (its folder "
                                         "may not be written), so nothing was written. To keep every key, save "
                                         "this key ring to a file of its own with keyring.save(<new path>) and "
                                         "keep both files");
                }
                return done(text, named_file(path));
            }
            refuse_unreadable(err, path, mine);
            if (err != ENOENT) throw ErrnoError(err, path);
            // Gone (or never made): made anew from this key ring's view, the
            // whole of it, never over a file that appears meanwhile.
            try {
                write_key_text(path, text, false, between_attempts, -1, shown);
            } catch (const ErrnoError& e) {
                if (e.error_number() != EEXIST || attempt >= 100) throw;
                continue;
            }
            return done(text, named_file(path));
        }
        struct stat st{};
        if (::fstat(held.fd, &st) != 0) throw ErrnoError(errno, path);
        if (!S_ISREG(st.st_mode)) {
            // No key file of anyone's: replaced as any save replaces it.
            set_held(&held.fd, -1);
            write_key_text(path, text, true, between_attempts, -1, shown);
            return done(text, named_file(path));
        }
        bool locked = false;
        try {
            locked = flock_within(held.fd, LOCK_EX, wait.next(attempt), between_attempts, path);
        } catch (const ErrnoError& e) {
            // A file this process may only read, where the system takes an
            // exclusive flock as a record lock for writing: no lock to take.
            if (e.error_number() != EBADF) throw;
            locked = true;
        }
        if (!locked) lock_held_elsewhere(shown);
        struct stat named{};
        if (::fstat(held.fd, &st) != 0) throw ErrnoError(errno, path);
        if (::stat(file.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
            if (attempt >= 100 || wait.over()) lock_held_elsewhere(shown);
            continue;
        }
        // The name leads to a file that has no name left: a single-file
        // mount whose other side saved by a rename.
        if (st.st_nlink == 0) replaced_outside(shown, mine);
        if (static_cast<std::uint64_t>(st.st_size) > key_file_limit) key_file_too_large(path, shown, st.st_size);
        std::string current = read_from_start(held.fd, path, key_file_limit, shown);
        // What a writer stopped during an in-place write left is put right
        // before anything else is judged: the file then holds its whole
        // content again.
        if (current.find('\0') != std::string::npos)
            if (std::optional<std::string> whole = recover_cut(held.fd, writable, path, file, current, shown))
                current = std::move(*whole);
        const FileId id{st.st_dev, st.st_ino};
        std::string written = text;
        if (!seen->exists || !same_id(seen->id, id) || current != seen->text) {
            written = text_over_changed(path, shown, *seen, current, text, mine, pbkdf, check_key, keep, unread,
                                        out.merged, former);
        } else if (mine != nullptr && !keep) {
            if (std::optional<json::Value> fewer = without_second_copies(*seen, *mine, unread, pbkdf)) {
                written = key_file_text(*fewer);
                out.merged = std::move(fewer);
            }
        }
        write_key_text(path, written, true, between_attempts, held.fd, shown, mine);
        // Still under the lock: whatever replaced the file is this text.
        return done(std::move(written), named_file(path));
    }
}

std::optional<Saved> reload_key_file(const std::string& path, const json::Value* mine, const Seen& seen,
                                     const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key,
                                     const std::function<void()>& between_attempts, std::string_view shown) {
    if (shown.empty()) shown = path;
    FileId id;
    std::optional<std::string> current = read_key_file(path, between_attempts, &id, shown);
    if (!current) return std::nullopt;
    return reload_key_text(std::move(*current), id, mine, seen, pbkdf, check_key, shown);
}


}  // namespace zelvo::ebics::keyring