// The key file's bytes and their recovery: reading the file under its lock,
// writing it as a whole (by a rename, or in place where it cannot be renamed
// over), what a writer stopped during an in-place write left (the cut file,
// its copy and recovery copies) and putting its whole content back, the
// put-back copy of a save that keeps its keys, the copies conversions made,
// and the leftovers of killed writers.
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

// The most that a file beside the key file which the library reads as a
// copy of it (a killed writer's leftover, a recovery copy, a conversion's
// copy) may hold: anything larger is passed over unread. A key file holds a
// few sets of a few keys: a 4096-bit key wrapped is about 3.5 KB as Base64, a
// certificate about 2 KB, so a set with certificate chains is some tens of
// KB, and even hundreds of backup sets stay within a few MB. 16 MiB is far
// beyond any key file, and all that a store reads of each such file.
constexpr std::uint64_t key_file_limit = std::uint64_t{16} << 20;

}  // namespace

std::string read_from_start(int fd, const std::string& path) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ErrnoError(errno, path);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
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
            ebics_log.info("%s is passed over unread: %s", name, copy.passed_over);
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
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
            throw ErrnoError(e, path);
        }
        struct stat st{};
        if (::fstat(held.fd, &st) != 0) throw ErrnoError(errno, path);
        if (!S_ISREG(st.st_mode)) return std::nullopt;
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
        std::string data = read_from_start(held.fd, path);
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
bool keeps_lost_keys(int folder, int fd, const std::string& base, const std::string& name, std::string_view text,
                     bool* holds_keys = nullptr, const Pbkdf2* pbkdf = nullptr);
}  // namespace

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

// What follows "<key file>.legacy" in `name` once a further copy's "-<n>"
// is passed over; nothing for a name of no copy of `base`.
std::optional<std::string_view> after_copy_name(std::string_view name, const std::string& base) {
    if (name.substr(0, base.size()) != base) return std::nullopt;
    std::string_view rest = name.substr(base.size());
    if (rest.starts_with('-')) {
        std::size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == 1) return std::nullopt;
        rest.remove_prefix(digits);
    }
    return rest;
}

// What a copy beside the key file that a conversion made (or its temporary
// file) holds: nothing of note, an A005 signature key left behind (a whole
// key file of the older layout with both an A005 and an A006 key: its
// conversion carries the A006 key over, and the A005 key is in no other
// file), or nothing known, as it may not be read (read_copy: what anyone who
// may write the folder can plant there, or larger than a key file; `why`
// then says why, for the INFO that names it).
enum class LeftBehind { nothing, a005_key, planted, too_large };

LeftBehind held_by_copy(const std::string& name, std::string& why) {
    const std::size_t slash = name.rfind('/');
    const UniqueFd folder(open_folder(slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash)));
    if (!folder) return LeftBehind::nothing;
    CopyRead copy = read_copy_at(folder.get(), name.substr(slash + 1), key_file_limit);
    if (!copy.text) {
        if (copy.error == ENOENT) return LeftBehind::nothing;  // gone meanwhile
        why = std::move(copy.passed_over);
        return copy.planted ? LeftBehind::planted : LeftBehind::too_large;
    }
    try {
        const json::Value keys = parse_key_file(*copy.text);
        if (is_legacy(keys) && keys.find("A005") != nullptr && keys.find("A006") != nullptr) return LeftBehind::a005_key;
    } catch (const Error&) {
    }
    return LeftBehind::nothing;
}

// The temporary files of copies that conversions made beside the key file
// (`<key file>.legacy.new-*`, `<key file>.legacy-<n>.new-*`) whose writer
// was killed: each holds the private keys as they were then, all of them in
// the key file too but an A005 key beside an A006 one: such a copy stays,
// named by an INFO.
void remove_conversion_temporaries(const std::string& path) {
    try {
        const std::string file = final_link_target(path);
        const std::size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        const std::string base = (slash == std::string::npos ? file : file.substr(slash + 1)) + ".legacy";
        remove_copies(file, [&base, &folder](std::string_view name) {
            const std::optional<std::string_view> rest = after_copy_name(name, base);
            if (!rest || !rest->starts_with(temp_marker) || rest->size() <= temp_marker.size()) return false;
            const std::string full = (folder == "/" ? folder : folder + "/") + std::string(name);
            std::string why;
            const LeftBehind held = held_by_copy(full, why);
            if (held == LeftBehind::nothing) return true;
            if (held == LeftBehind::a005_key)
                ebics_log.info("%s is kept beside the key file: it holds an A005 signature key that the key file "
                               "lacks",
                               full);
            else
                ebics_log.info("%s is passed over unread: %s", full, why);
            return false;
        });
    } catch (const Error&) {
    }
}

}  // namespace

bool same_id(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }

namespace {

// Whether the leftover `base` of a killed writer in the folder open at
// `folder` (shown as `name`; open at `fd`, or -1 for anything but a regular
// file) holds a private key that the key file's new `text` lacks, by its
// stored blob: then it stays, named by an INFO. A leftover that is no whole
// key file holds no key the library could load, and goes. One that may not
// be read (read_copy: what anyone who may write the folder can plant there,
// or larger than a key file) stays unread, named by an INFO.
// The digest of the plain key of a private record that this process made
// or opened (see known_digest); nothing for any other.
std::optional<std::string> opened_digest(const json::Value& record) {
    const json::Value* blob = record.kind() == json::Value::Kind::Object ? record.find("key") : nullptr;
    if (blob == nullptr || blob->kind() != json::Value::Kind::String) return std::nullopt;
    return known_digest(blob->as_string());
}

// With `pbkdf`, a record of the leftover that the file holds under no stored
// form is opened under it and counts as held where the file holds the same
// key wrapped anew (one that this process opened or made: a conversion killed
// before its rename left the same keys, wrapped apart).
bool keeps_lost_keys(int folder, int fd, const std::string& base, const std::string& name, std::string_view text,
                     bool* holds_keys, const Pbkdf2* pbkdf) {
    CopyRead copy = fd >= 0 ? read_copy(folder, fd, key_file_limit) : read_copy_at(folder, base, key_file_limit);
    if (!copy.text) {
        if (copy.error != ENOENT) ebics_log.info("%s is passed over unread: %s", name, copy.passed_over);
        return true;
    }
    json::Value left, now;
    try {
        left = key_sets_of(parse_key_file(*copy.text));
        now = key_sets_of(parse_key_file(text));
    } catch (const Error&) {
        return false;
    }
    std::set<std::string> held, held_keys;
    for (const auto& [set_name, set] : now.members())
        if (is_private_name(set_name))
            for (const json::Value* record : records_of(set)) {
                held.insert(record_identity(*record));
                if (pbkdf != nullptr)
                    if (std::optional<std::string> digest = opened_digest(*record)) held_keys.insert(std::move(*digest));
            }
    Unwrapped unwrapped(pbkdf);
    for (const auto& [set_name, set] : left.members()) {
        if (!is_private_name(set_name)) continue;
        for (const json::Value* record : records_of(set)) {
            if (held.count(record_identity(*record)) != 0) continue;
            if (pbkdf != nullptr && !held_keys.empty()) {
                unwrapped.unwrap({record});
                const std::optional<std::string> digest =
                    unwrapped.plain(*record) != nullptr ? opened_digest(*record) : std::nullopt;
                if (digest && held_keys.count(*digest) != 0) continue;
            }
            ebics_log.info("%s is kept beside the key file: it holds private keys (key set %s) that the key file "
                           "lacks",
                           name, set_name);
            if (holds_keys != nullptr) *holds_keys = true;
            return true;
        }
    }
    return false;
}

}  // namespace

void remove_leftovers_keeping_keys(const std::string& path, std::string_view text, const Pbkdf2* pbkdf,
                                   std::vector<std::string>* kept) {
    const std::string file = final_link_target(path);
    const std::string folder_name = dir_of(file);
    UniqueFd folder(open_folder(folder_name));
    if (!folder) return;  // nothing to look at: the save that follows meets what stands in the way
    const std::size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string shown_folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    remove_leftovers(folder.get(), base, [&](int folder_fd, int fd, const std::string& name) {
        bool holds = false;
        const bool keep = keeps_lost_keys(folder_fd, fd, name, shown_folder + name, text, &holds, pbkdf);
        if (holds && kept != nullptr) kept->push_back(shown_folder + name);
        return keep;
    });
}

// The key file's bytes as they are before a save that keeps this key ring's
// keys writes over them: a new file beside the file itself,
// "<file>.put-back-<16 random hex digits>", 0600. Its name is drawn at
// random and given to the file at once or not at all (never over another
// name, never through a link), so nobody who may write the folder can know
// it beforehand and take it. The copy is written and flushed before it is
// named: unnamed where the file system can make such a file (O_TMPFILE),
// else as a temporary file created anew beside it ("<that name>.new-<random>",
// held by its flock while it is written) that is then linked (renamed
// without replacing anything where the file system has no links) to its
// name. A writer killed at any step leaves no empty or half copy under that
// name (that temporary file at most, which a later save sweeps). Where the
// file system has neither links nor such a rename, the copy is made anew
// under its name and written as a file written in place is: a kill leaves
// there an empty file or one cut without a whole copy in it, both of which
// every reader refuses, never one taken for a copy. Nothing where the
// folder may not be written (or is read-only): then it returns false.
bool keep_put_back(const std::string& path, std::string_view bytes) {
    const std::string file = final_link_target(path);
    const std::size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string shown_folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    UniqueFd folder(open_folder(dir_of(file)));
    if (!folder) {
        const int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS) return false;
        throw ErrnoError(err, path);
    }
    auto shown_as = [&](const std::string& name) {
        return slash == std::string::npos ? name : file.substr(0, slash + 1) + name;
    };
    auto fill = [&](int fd, const std::string& shown) {
        if (::fchmod(fd, 0600) != 0) throw ErrnoError(errno, shown);
        write_all(fd, bytes, shown);
        if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
    };
    auto named = [&](const std::string& shown) {
        if (::fsync(folder.get()) != 0 && errno != EBADF && errno != EINVAL) throw ErrnoError(errno, shown);
        return true;
    };
    UniqueFd unnamed(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!unnamed && (errno == EACCES || errno == EPERM || errno == EROFS)) return false;
    if (unnamed) {
        fill(unnamed.get(), file);  // gone with its descriptor on failure
        const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
        for (int attempt = 0;; ++attempt) {
            const std::string name = base + ".put-back-" + hexlify(zelvo::crypto::random_bytes(8));
            if (::linkat(AT_FDCWD, proc.c_str(), folder.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return named(shown_as(name));
            const int err = errno;
            if (err == EINTR || (err == EEXIST && attempt < 100)) continue;
            if (err == EACCES || err == EROFS) return false;
            // No /proc, or a file system that links nothing: the named way below.
            if (err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) break;
            throw ErrnoError(err, shown_as(name));
        }
    }
    bool links = true;  // false once the file system has shown it links nothing and renames none aside
    for (int attempt = 0;; ++attempt) {
        const std::string name = base + ".put-back-" + hexlify(zelvo::crypto::random_bytes(8));
        const std::string shown = shown_as(name);
        if (!links) {
            // Neither links nor a rename that replaces nothing (vfat, some
            // FUSE and network file systems): made anew under its name and
            // written there as a file written in place is, behind a NUL
            // first byte with its length and SHA-256 until it stands whole,
            // under its flock; a kill leaves a file that no reader takes for
            // a copy (empty, or cut without a whole copy in it: refused as
            // such), or the whole copy.
            ForkClosedFd made;
            const int fd = open_held(&made.fd, [&] {
                return ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            });
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR || (err == EEXIST && attempt < 100)) continue;
                if (err == EACCES || err == EPERM || err == EROFS) return false;
                throw ErrnoError(err, shown);
            }
            try {
                while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
                }
                if (::fchmod(fd, 0600) != 0) throw ErrnoError(errno, shown);
                rewrite_in_place(fd, bytes, shown);
            } catch (...) {
                ::unlinkat(folder.get(), name.c_str(), 0);
                throw;
            }
            return named(shown);
        }
        // A temporary file beside it ("<that name>.new-<random>"), held by its
        // flock while it is written, as every live writer's is: the sweep of
        // killed writers' leftovers passes it over.
        std::optional<TempFile> temp;
        try {
            temp.emplace(folder.get(), shown, 0600, true);
        } catch (const ErrnoError& e) {
            if (e.error_number() == EACCES || e.error_number() == EPERM || e.error_number() == EROFS) return false;
            throw;
        }
        fill(temp->fd(), shown);
        // The name is given last, to a whole copy, never over another file:
        // a link (a rename that replaces nothing where the file system has
        // no links), the temporary name then removed.
        const std::string made = temp->name().substr(temp->name().rfind('/') + 1);
        int err = 0;
        if (::linkat(folder.get(), made.c_str(), folder.get(), name.c_str(), 0) != 0) {
            err = errno;
            if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) {
                err = rename_noreplace_at(folder.get(), made, name);
                if (err == 0) temp->release();  // its temporary name is gone with the rename
                else if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM) links = false;
            }
        }
        temp.reset();  // the temporary name removed (after a link), the lock ended
        if (!links || (err == EEXIST && attempt < 100)) continue;
        if (err != 0) throw ErrnoError(err, shown);
        return named(shown);
    }
}

namespace {

// The temporary files of put-back copies beside the key file
// ("<key file>.put-back-<16 hex>.new-<16 hex>") whose writer was killed
// before the copy got its name: each holds the key file's bytes of that
// moment, which the key file held then. They go as the key file's own
// leftovers go (the saver's or the folder owner's, regular, opened without
// following a link, none that a live writer holds by its flock), except one
// that holds a private key the key file's `text` lacks: that one stays,
// named by an INFO, as anything that may not be read does.
void remove_put_back_temporaries(const std::string& path, std::string_view text) {
    try {
        const std::string file = final_link_target(path);
        const std::size_t slash = file.rfind('/');
        const std::string folder_name = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        const std::string base = (slash == std::string::npos ? file : file.substr(slash + 1)) + ".put-back-";
        const UniqueFd folder(open_folder(folder_name));
        if (!folder) return;
        auto hex = [](std::string_view digits) {
            return digits.size() == 16 && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
        };
        remove_copies(file, [&](std::string_view name) {
            if (!name.starts_with(base)) return false;
            const std::string_view rest = name.substr(base.size());
            if (rest.size() != 16 + temp_marker.size() + 16 || !hex(rest.substr(0, 16)) ||
                rest.substr(16, temp_marker.size()) != temp_marker || !hex(rest.substr(16 + temp_marker.size())))
                return false;
            const std::string full = (folder_name == "/" ? folder_name : folder_name + "/") + std::string(name);
            return !keeps_lost_keys(folder.get(), -1, std::string(name), full, text);
        });
    } catch (const Error&) {
    }
}

}  // namespace

Saved save_key_file(const std::string& path, const std::string& text_given, const json::Value* mine_given,
                    const Seen* seen, bool replace, const Pbkdf2* pbkdf,
                    const std::function<void(std::string_view der)>& check_key,
                    const std::function<void()>& between_attempts, std::string_view shown, bool keep,
                    const Pbkdf2* former, const std::vector<std::string>& unread) {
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
        remove_put_back_temporaries(path, written);
        out.seen = Seen{true, id, std::move(written)};
        remove_conversion_temporaries(path);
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
        std::string current = read_from_start(held.fd, path);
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
                                        out.merged);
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

std::string keep_backup(const std::string& path, std::string_view data, FileId* made) {
    AtomicWrite how;
    how.mode = 0600;
    how.exact_mode = true;
    how.replace = false;
    // The new file is linked to its name as it is when checked: its identity
    // is the named file's.
    if (made != nullptr)
        how.check = [made](int fd) {
            struct stat st{};
            if (::fstat(fd, &st) != 0) throw ErrnoError(errno, "fstat");
            *made = FileId{st.st_dev, st.st_ino};
        };
    // Beside the file itself, where its writes go, whichever link leads to it.
    const std::string file = final_link_target(path);
    for (int n = 0;; ++n) {
        std::string name = file + ".legacy";
        if (n > 0) name.append(1, '-').append(std::to_string(n));
        try {
            write_file_atomic(name, data, how);
            return name;
        } catch (const ErrnoError& e) {
            if (e.error_number() != EEXIST || n >= 1000) throw;
        }
    }
}

bool reads_back_converted(const std::string& path, const Converted& converted, const Pbkdf2& pbkdf,
                          const std::function<void(std::string_view der)>& check_key,
                          const std::function<void()>& between_attempts) {
    try {
        std::optional<std::string> text = read_key_file(path, between_attempts);
        if (!text) return false;
        const json::Value keys = parse_key_file(*text);
        if (is_legacy(keys)) return false;
        for (const auto& [name, set] : converted.sets) {
            const json::Value* stored = keys.find(name);
            if (stored == nullptr || key_file_text(*stored) != key_file_text(set)) return false;
            if (set_kind(name) != SetKind::Private) continue;
            for (const auto& member : stored->members()) {
                PlainKey key = read_record(member.second, true, &pbkdf);
                Cleansed wipe{key.der};
                check_key(key.der);
            }
        }
        return true;
    } catch (const Error&) {
        // What the host's signal handlers raise during the wait goes on.
        return false;
    }
}

namespace {

std::vector<std::string> conversion_copies_removed_beside(const std::string& path, std::vector<std::string>* left,
                                                          std::vector<std::string>* kept) {
    const std::size_t slash = path.rfind('/');
    const std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".legacy";
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return remove_copies(path, [&base, &folder, kept](std::string_view name) {
        // A copy, or the temporary of one whose writer was killed.
        const std::optional<std::string_view> rest = after_copy_name(name, base);
        if (!rest || !(rest->empty() || rest->starts_with(temp_marker))) return false;
        // The A005 key that the conversion left behind is in no other file.
        const std::string full = (folder == "/" ? folder : folder + "/") + std::string(name);
        std::string why;
        const LeftBehind held = held_by_copy(full, why);
        // Another user's file, a link and the like: never removed (see
        // remove_copies), named by the WARNING of a copy left in place.
        if (held == LeftBehind::nothing || held == LeftBehind::planted) return true;
        if (held == LeftBehind::a005_key && kept != nullptr) kept->push_back(full);
        if (held == LeftBehind::too_large) ebics_log.info("%s is passed over unread: %s", full, why);
        return false;
    }, left);
}

}  // namespace

std::vector<std::string> remove_conversion_copies(const std::string& path, std::vector<std::string>* left,
                                                  std::vector<std::string>* kept) {
    // Beside the key file itself (see keep_backup), and beside the link that
    // names it, where a copy made through the link was once kept.
    std::string file = path;
    try {
        file = final_link_target(path);
    } catch (const Error&) {
    }
    std::vector<std::string> out = conversion_copies_removed_beside(file, left, kept);
    if (file != path) {
        std::vector<std::string> more = conversion_copies_removed_beside(path, left, kept);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

}  // namespace zelvo::ebics::keyring
