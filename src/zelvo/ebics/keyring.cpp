#include "zelvo/ebics/keyring.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "zelvo/files.hpp"
#include "zelvo/helper_threads.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::ebics::keyring {

namespace {

// Wipes a secret when it goes out of scope.
struct Cleansed {
    std::string& s;
    ~Cleansed() { OPENSSL_cleanse(s.data(), s.size()); }
};

const char* kind_name(json::Value::Kind k) {
    switch (k) {
        case json::Value::Kind::Null: return "null";
        case json::Value::Kind::Bool: return "a boolean";
        case json::Value::Kind::Int:
        case json::Value::Kind::Float: return "a number";
        case json::Value::Kind::String: return "a string";
        case json::Value::Kind::Array: return "an array";
        case json::Value::Kind::Object: return "an object";
    }
    return "a value";
}

std::string base64_decoded(std::string_view text) {
    try {
        return b64decode(text);
    } catch (const ValueError& e) {
        throw CustomError(base64_error_class, e.message());
    }
}

// A legacy blob (IV and ciphertext, 1000 iterations) as the current blob
// layout: the count, masked with the IV's first three bytes, in front.
std::string legacy_plain(const Pbkdf2& pbkdf, const json::Value& member) {
    if (member.kind() != json::Value::Kind::String) throw ValueError("legacy key entries must be Base64 text");
    std::string blob = base64_decoded(member.as_string());
    unsigned long mask = 0;
    for (size_t i = 0; i < 3; ++i) mask = (mask << 8) | (i < blob.size() ? static_cast<unsigned char>(blob[i]) : 0u);
    if (blob.size() < 3) mask >>= 8 * (3 - blob.size());
    unsigned long count = 1000ul ^ mask;
    std::string current;
    current.push_back(static_cast<char>((count >> 16) & 0xff));
    current.push_back(static_cast<char>((count >> 8) & 0xff));
    current.push_back(static_cast<char>(count & 0xff));
    current += blob;
    return pbkdf.unwrap(current, 16);
}

json::Value record_of(std::string_view version, const std::string& key_bytes) {
    json::Value::Object record;
    record.emplace_back("version", json::Value(version));
    record.emplace_back("key", json::Value(b64encode(key_bytes)));
    record.emplace_back("certs", json::Value::array());
    return json::Value::object(std::move(record));
}

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

SetKind set_kind(std::string_view upper_name) {
    if (upper_name.empty()) throw IndexError("string index out of range");
    switch (upper_name.front()) {
        case '#': return SetKind::Private;
        case '@': return SetKind::Active;
        case '~': return SetKind::Pending;
        default: throw KeyError("'" + std::string(upper_name) + "'");
    }
}

namespace {

// The wrapped keys this process made or opened, each with a digest of its
// plain key (salted with a secret of this process, so the digest tells
// nothing outside it): a save that finds a stored key gone tells a key kept
// under another name or wrapped anew from one removed without unwrapping
// the keys again, where it met both blobs before. The newest ones are kept.
class KnownBlobs {
public:
    void remember(const std::string& blob, std::string_view der) {
        std::string digest = crypto::sha256(salt_ + std::string(der));
        std::lock_guard<std::mutex> guard(lock_);
        if (digests_.emplace(blob, std::move(digest)).second) {
            order_.push_back(blob);
            if (order_.size() > kept) {
                digests_.erase(order_.front());
                order_.pop_front();
            }
        }
    }
    std::optional<std::string> digest(const std::string& blob) const {
        std::lock_guard<std::mutex> guard(lock_);
        auto at = digests_.find(blob);
        if (at == digests_.end()) return std::nullopt;
        return at->second;
    }

private:
    static constexpr std::size_t kept = 4096;
    const std::string salt_ = crypto::random_bytes(32);
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::string> digests_;  // Base64 of the blob -> digest
    std::deque<std::string> order_;
};

KnownBlobs& known_blobs() {
    static auto* known = new KnownBlobs();  // lives as long as the process
    return *known;
}

}  // namespace

json::Value make_record(const PlainKey& key, bool private_set, const Pbkdf2* pbkdf, long long iterations) {
    std::string bytes;
    if (private_set) {
        if (pbkdf == nullptr) throw RuntimeError("passphrase required to store private keys");
        bytes = pbkdf->wrap(key.der, iterations, 16);
    } else {
        bytes = key.der;
    }
    json::Value::Object record;
    record.emplace_back("version", json::Value(key.version));
    record.emplace_back("key", json::Value(b64encode(bytes)));
    if (private_set) known_blobs().remember(record.back().second.as_string(), key.der);
    json::Value::Array certs;
    for (const std::string& cert : key.certs) certs.emplace_back(b64encode(cert));
    record.emplace_back("certs", json::Value::array(std::move(certs)));
    return json::Value::object(std::move(record));
}

PlainKey read_record(const json::Value& record, bool private_set, const Pbkdf2* pbkdf) {
    if (record.kind() != json::Value::Kind::Object) throw ValueError("key record must be an object");
    const json::Value* version = record.find("version");
    const json::Value* key = record.find("key");
    if (version == nullptr || version->kind() != json::Value::Kind::String)
        throw ValueError("key record without version");
    if (key == nullptr || key->kind() != json::Value::Kind::String) throw ValueError("key record without key");
    PlainKey out;
    out.version = version->as_string();
    std::string bytes = base64_decoded(key->as_string());
    if (private_set) {
        Cleansed wipe{bytes};
        if (pbkdf == nullptr) throw RuntimeError("passphrase required to read private keys");
        out.der = pbkdf->unwrap(bytes, 16);
        known_blobs().remember(key->as_string(), out.der);
    } else {
        out.der = std::move(bytes);
    }
    if (const json::Value* certs = record.find("certs"); certs != nullptr && !certs->is_null()) {
        if (certs->kind() != json::Value::Kind::Array) throw ValueError("key record certs must be a list");
        for (const json::Value& cert : certs->items()) {
            if (cert.kind() != json::Value::Kind::String) throw ValueError("certificates must be Base64 text");
            out.certs.push_back(base64_decoded(cert.as_string()));
        }
    }
    return out;
}

namespace {

// Runs job(i) for i < n, on threads when `parallel` and n > 1.
template <class Job>
void run_jobs(size_t n, bool parallel, Job job) {
    if (!parallel || n < 2) {
        for (size_t i = 0; i < n; ++i) job(i);
        return;
    }
    helper_threads::run(n, job);
}

}  // namespace

std::vector<ReadOutcome> read_records(const std::vector<const json::Value*>& records, bool private_set,
                                      const Pbkdf2* pbkdf) {
    std::vector<ReadOutcome> out(records.size());
    run_jobs(records.size(), private_set && pbkdf != nullptr, [&](size_t i) {
        try {
            out[i].key = read_record(*records[i], private_set, pbkdf);
        } catch (...) {
            out[i].error = std::current_exception();
        }
    });
    return out;
}

std::vector<json::Value> make_records(const std::vector<PlainKey>& keys, bool private_set, const Pbkdf2* pbkdf,
                                      long long iterations) {
    std::vector<json::Value> out(keys.size());
    std::vector<std::exception_ptr> errors(keys.size());
    run_jobs(keys.size(), private_set && pbkdf != nullptr, [&](size_t i) {
        try {
            out[i] = make_record(keys[i], private_set, pbkdf, iterations);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    return out;
}

json::Value parse_key_file(std::string_view text) {
    host::check_ascii_bytes(text);
    json::Value keys = json::loads(text);
    if (keys.kind() != json::Value::Kind::Object)
        throw ValueError(std::string("key file must hold a JSON object, not ") + kind_name(keys.kind()));
    return keys;
}

std::string key_file_text(const json::Value& keys) {
    json::DumpOptions options;
    options.indent = 2;
    options.sort_keys = true;
    options.ensure_ascii = true;
    return json::dumps(keys, options);
}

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

// The whole content of the open file at `fd`, read from its start.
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
    for (const std::string& name : recovery_copies(file)) {
        const UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{};
        if (!fd || ::fstat(fd.get(), &st) != 0) continue;
        std::string text;
        try {
            text = read_from_start(fd.get(), name);
        } catch (const Error&) {
            continue;
        }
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

namespace {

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

}  // namespace

namespace {
bool keeps_lost_keys(int fd, const std::string& name, std::string_view text);
}  // namespace

void write_key_text(const std::string& path, std::string_view text, bool replace,
                    const std::function<void()>& between_attempts, int held_lock, std::string_view shown) {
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
    how.keep_leftover = [text, &path](int fd, const std::string& name) {
        std::string folder;
        try {
            folder = dir_of(final_link_target(path));
        } catch (const Error&) {
            folder = dir_of(path);
        }
        return keeps_lost_keys(fd, (folder == "/" ? folder : folder + "/") + name, text);
    };
    how.warning_logger = "zelvo.ebics";
    how.between_attempts = between_attempts;
    try {
        write_file_atomic(path, text, how);
    } catch (const ErrnoError& e) {
        if (e.error_number() != ESTALE) throw;
        throw RuntimeError("the key file " + std::string(shown_or(shown, path)) +
                           " was replaced outside this process's view and must be loaded again");
    } catch (const RuntimeError& e) {
        // The in-place write's own wait for the file's lock.
        if (e.message() != "could not acquire lock") throw;
        lock_held_elsewhere(shown_or(shown, path));
    }
}

namespace {

bool same_set(const json::Value* a, const json::Value* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return key_file_text(*a) == key_file_text(*b);
}

// What the refusal of a save or load that would lose private keys says to do.
const std::string keep_advice =
    "To keep the keys this process holds, save its key ring with keyring.save(keep_keys=True): the key file then "
    "holds every key of the key ring, and the file as it is now is kept beside it as <key file>.put-back-<random> "
    "where its folder may be written";

[[noreturn]] void changed_since_loaded(std::string_view shown, const std::string& why) {
    throw RuntimeError("the key file " + std::string(shown) + " changed since it was loaded (" + why +
                       ") and must be loaded again");
}

// What stands for a private key's record when two are compared without
// unwrapping: its wrapped blob (each wrap has a salt of its own, so the same
// blob is the same key), or the record's text where it has none.
std::string record_identity(const json::Value& record) {
    if (record.kind() == json::Value::Kind::Object)
        if (const json::Value* key = record.find("key"); key != nullptr && key->kind() == json::Value::Kind::String)
            return key->as_string();
    return key_file_text(record);
}

// The member of the key file that lists the private keys that processes of
// this library removed or replaced there on purpose (`del`, a set stored over
// another): the SHA-256 of each key's stored blob, never the blob itself. A
// running key ring that still holds such a key takes its removal in; a key
// that the file lacks without such a mark was lost by a copy put back. It is
// no key set (no "#", "@" or "~" in front), so every version of this library
// passes over it and keeps it as it is.
constexpr std::string_view removal_member = "_removed_private_keys";
constexpr std::size_t removal_marks_kept = 1024;

std::string removal_mark(const json::Value& record) { return hexlify(crypto::sha256(record_identity(record))); }

// The marks listed in `keys`, in order (anything else in the list is passed over).
std::vector<std::string> removal_marks(const json::Value& keys) {
    std::vector<std::string> out;
    if (keys.kind() != json::Value::Kind::Object) return out;
    const json::Value* list = keys.find(removal_member);
    if (list == nullptr || list->kind() != json::Value::Kind::Array) return out;
    for (const json::Value& item : list->items())
        if (item.kind() == json::Value::Kind::String) out.push_back(item.as_string());
    return out;
}

// A change of passphrase removes no key, yet the blobs it leaves behind are
// gone from the file: another running key ring that still holds them must
// tell that from a copy put back under another passphrase. So the change
// notes them in the same list, as one item of its own that names no removal,
// {"rewrapped": [<mark>, ...]}, which earlier versions pass over. The newest
// few such items are kept.
constexpr std::string_view rewrap_member = "rewrapped";
constexpr std::size_t rewraps_kept = 4;

// The passphrase changes noted in `keys`, in order.
std::vector<json::Value> rewraps_noted(const json::Value& keys) {
    std::vector<json::Value> out;
    if (keys.kind() != json::Value::Kind::Object) return out;
    const json::Value* list = keys.find(removal_member);
    if (list == nullptr || list->kind() != json::Value::Kind::Array) return out;
    for (const json::Value& item : list->items())
        if (item.kind() == json::Value::Kind::Object)
            if (const json::Value* marks = item.find(rewrap_member); marks != nullptr && marks->kind() == json::Value::Kind::Array)
                out.push_back(item);
    return out;
}

// The marks of the blobs that passphrase changes noted in `keys` left behind.
std::vector<std::string> rewrapped_marks(const json::Value& keys) {
    std::vector<std::string> out;
    for (const json::Value& item : rewraps_noted(keys))
        for (const json::Value& mark : item.find(rewrap_member)->items())
            if (mark.kind() == json::Value::Kind::String) out.push_back(mark.as_string());
    return out;
}

// `keys` with its list set to `marks` (each once, the newest kept) and the
// passphrase changes `rewraps` (each once, the newest kept), in place of the
// one it has; no list where there is nothing to list.
json::Value with_removal_marks(const json::Value& keys, const std::vector<std::string>& marks,
                               const std::vector<json::Value>& rewraps = {}) {
    std::vector<std::string> unique;
    std::unordered_set<std::string> had;
    for (auto it = marks.rbegin(); it != marks.rend() && unique.size() < removal_marks_kept; ++it)
        if (had.insert(*it).second) unique.push_back(*it);
    std::vector<const json::Value*> changes;
    std::unordered_set<std::string> seen_changes;
    for (auto it = rewraps.rbegin(); it != rewraps.rend() && changes.size() < rewraps_kept; ++it)
        if (seen_changes.insert(key_file_text(*it)).second) changes.push_back(&*it);
    json::Value::Object out;
    for (const auto& [name, value] : keys.members())
        if (name != removal_member) out.emplace_back(name, value);
    if (!unique.empty() || !changes.empty()) {
        json::Value::Array list;
        for (auto it = changes.rbegin(); it != changes.rend(); ++it) list.push_back(**it);
        for (auto it = unique.rbegin(); it != unique.rend(); ++it) list.emplace_back(*it);
        out.emplace_back(std::string(removal_member), json::Value::array(std::move(list)));
    }
    return json::Value::object(std::move(out));
}

// The passphrase changes noted in each of `sources`, in order.
std::vector<json::Value> rewraps_of(std::initializer_list<const json::Value*> sources) {
    std::vector<json::Value> out;
    for (const json::Value* keys : sources)
        for (json::Value& item : rewraps_noted(*keys)) out.push_back(std::move(item));
    return out;
}

// The private keys of the records that one comparison of the key file
// unwraps, each once, by record identity; wiped when it ends.
class Unwrapped {
public:
    explicit Unwrapped(const Pbkdf2* pbkdf) : pbkdf_(pbkdf) {}
    ~Unwrapped() {
        for (auto& [identity, key] : keys_)
            if (key) OPENSSL_cleanse(key->der.data(), key->der.size());
    }
    Unwrapped(const Unwrapped&) = delete;
    Unwrapped& operator=(const Unwrapped&) = delete;

    bool can_unwrap() const { return pbkdf_ != nullptr; }

    // Unwraps those of `records` not unwrapped yet, side by side.
    void unwrap(const std::vector<const json::Value*>& records) {
        if (pbkdf_ == nullptr) return;
        std::vector<const json::Value*> todo;
        std::unordered_set<std::string> asked;
        for (const json::Value* record : records) {
            std::string identity = record_identity(*record);
            if (keys_.count(identity) == 0 && asked.insert(identity).second) todo.push_back(record);
        }
        std::vector<ReadOutcome> plain = read_records(todo, true, pbkdf_);
        for (std::size_t i = 0; i < todo.size(); ++i) {
            std::optional<PlainKey>& key = keys_[record_identity(*todo[i])];
            if (!plain[i].error && plain[i].key) key = std::move(plain[i].key);
            if (plain[i].key) OPENSSL_cleanse(plain[i].key->der.data(), plain[i].key->der.size());
        }
    }

    // The plain key of a record unwrapped before; null where it did not open.
    const PlainKey* plain(const json::Value& record) const {
        auto at = keys_.find(record_identity(record));
        return at == keys_.end() || !at->second ? nullptr : &*at->second;
    }

private:
    const Pbkdf2* pbkdf_;
    std::unordered_map<std::string, std::optional<PlainKey>> keys_;
};

// The "version" of a key record ("" where it has none).
std::string record_version(const json::Value& record) {
    const json::Value* v = record.kind() == json::Value::Kind::Object ? record.find("version") : nullptr;
    return v != nullptr && v->kind() == json::Value::Kind::String ? v->as_string() : std::string();
}

std::vector<const json::Value*> records_of(const json::Value& set) {
    std::vector<const json::Value*> out;
    if (set.kind() == json::Value::Kind::Object)
        for (const auto& member : set.members()) out.push_back(&member.second);
    return out;
}

// Whether every key of the private set `set` opens under the key ring's
// passphrase (and `check_key` takes it).
bool opens_under(const json::Value& set, Unwrapped& unwrapped,
                 const std::function<void(std::string_view der)>& check_key) {
    if (set.kind() != json::Value::Kind::Object) return false;
    if (!unwrapped.can_unwrap()) return true;  // a key ring without passphrase reads and wraps none
    const std::vector<const json::Value*> records = records_of(set);
    unwrapped.unwrap(records);
    for (const json::Value* record : records) {
        const PlainKey* key = unwrapped.plain(*record);
        if (key == nullptr) return false;
        try {
            check_key(key->der);
        } catch (const Error&) {
            return false;
        }
    }
    return true;
}

// Whether two private sets hold the same keys, wrapped apart (two processes
// that converted the same file of the older layout, or stored the same
// keys): each key as the passphrase unwraps it, with its version and
// certificates.
bool same_keys(const json::Value* a, const json::Value* b, Unwrapped& unwrapped) {
    if (a == nullptr || b == nullptr || !unwrapped.can_unwrap() || a->kind() != json::Value::Kind::Object ||
        b->kind() != json::Value::Kind::Object || a->members().size() != b->members().size())
        return false;
    std::vector<const json::Value*> records;
    for (const auto& member : a->members()) {
        const json::Value* other = b->find(member.first);
        if (other == nullptr) return false;
        records.push_back(&member.second);
        records.push_back(other);
    }
    unwrapped.unwrap(records);
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        const PlainKey *x = unwrapped.plain(*records[i]), *y = unwrapped.plain(*records[i + 1]);
        if (x == nullptr || y == nullptr || x->version != y->version || x->der != y->der || x->certs != y->certs)
            return false;
    }
    return true;
}

bool is_private_name(std::string_view name) { return name.starts_with('#'); }

// The sets that another process of this library removes on purpose: pending
// keys the bank did not take (dropped), backups no longer wanted.
bool removed_on_purpose(std::string_view name) {
    return name == "#USER_PENDING" || name.starts_with("#USER_BACKUP_");
}

// The private sets of `mine` with a key that `result` no longer holds under
// any name: its stored blob is nowhere in `result`, nor, unwrapped, its key.
std::vector<std::string> sets_losing_keys(const json::Value& mine, const json::Value& result, Unwrapped& unwrapped,
                                         const std::unordered_set<std::string>& recorded) {
    std::unordered_set<std::string> kept, held;
    std::vector<const json::Value*> theirs;  // records of `result` that `mine` does not hold as they are
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) held.insert(record_identity(*record));
    for (const auto& [name, set] : result.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) {
                kept.insert(record_identity(*record));
                if (held.count(record_identity(*record)) == 0) theirs.push_back(record);
            }
    std::vector<std::pair<std::string, const json::Value*>> missing;
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set))
                if (kept.count(record_identity(*record)) == 0 && recorded.count(removal_mark(*record)) == 0)
                    missing.emplace_back(name, record);
    if (!missing.empty() && !unwrapped.can_unwrap()) {
        // A key ring without passphrase cannot open the keys to compare them:
        // they count as kept where the file holds, for each key version, at
        // least as many keys that this key ring does not hold as it misses.
        std::unordered_map<std::string, long> spare;
        for (const json::Value* record : theirs) ++spare[record_version(*record)];
        for (const auto& m : missing) --spare[record_version(*m.second)];
        bool enough = true;
        for (const auto& [version, count] : spare) enough = enough && count >= 0;
        if (enough) missing.clear();
    }
    if (!missing.empty() && unwrapped.can_unwrap()) {
        // The same keys wrapped apart (a backup copied from a set, a set
        // stored again): compared unwrapped, the file's own records first.
        std::vector<const json::Value*> wanted = theirs;
        for (const auto& m : missing) wanted.push_back(m.second);
        unwrapped.unwrap(wanted);
        auto found_among = [&](const PlainKey& key, const std::vector<const json::Value*>& records) {
            for (const json::Value* record : records)
                if (const PlainKey* other = unwrapped.plain(*record); other != nullptr && other->der == key.der)
                    return true;
            return false;
        };
        auto still_missing = [&](const std::vector<const json::Value*>& among) {
            std::vector<std::pair<std::string, const json::Value*>> left;
            for (const auto& m : missing) {
                const PlainKey* key = unwrapped.plain(*m.second);
                if (key == nullptr || !found_among(*key, among)) left.push_back(m);
            }
            return left;
        };
        missing = still_missing(theirs);
        if (!missing.empty()) {
            // The same key twice in this key ring, one of them kept as it is.
            std::vector<const json::Value*> rest;
            for (const auto& [name, set] : result.members())
                if (is_private_name(name))
                    for (const json::Value* record : records_of(set))
                        if (held.count(record_identity(*record)) != 0) rest.push_back(record);
            unwrapped.unwrap(rest);
            missing = still_missing(rest);
        }
    }
    std::vector<std::string> names;
    for (const auto& m : missing)
        if (names.empty() || names.back() != m.first) names.push_back(m.first);
    return names;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Where a merge would lose private keys that this key ring holds: refused,
// unless (for a load) the sets were removed there on purpose, or they are
// listed there as removed by another process of this library. With `keep`
// (a save asked to keep this key ring's keys) such a loss is returned as
// true instead, for the caller to write this key ring's keys.
bool refuse_lost_keys(std::string_view shown, const json::Value& mine, const json::Value& now,
                      const json::Value& result, Unwrapped& unwrapped,
                      const std::function<void(std::string_view der)>& check_key, bool loading, bool keep = false,
                      bool cut = false) {
    std::vector<std::string> marks = removal_marks(now);
    for (std::string& mark : rewrapped_marks(now)) marks.push_back(std::move(mark));
    const std::vector<std::string> losing =
        sets_losing_keys(mine, result, unwrapped, std::unordered_set<std::string>(marks.begin(), marks.end()));
    if (losing.empty()) return false;
    bool on_purpose = true;
    for (const std::string& name : losing) on_purpose = on_purpose && removed_on_purpose(name) && now.find(name) == nullptr;
    // Only in a file whose private keys all open under this key ring's
    // passphrase: one that does not is no state this key ring could load
    // and keep its keys (a backup from before a change of passphrase).
    if (on_purpose)
        for (const auto& [name, set] : now.members())
            if (is_private_name(name) && !opens_under(set, unwrapped, check_key)) on_purpose = false;
    if (on_purpose && !keep) {
        if (loading) return false;
        changed_since_loaded(shown, std::string(losing.size() == 1 ? "the key set " : "the key sets ") +
                                        listed(losing) + (losing.size() == 1 ? " was" : " were") +
                                        " removed there, with private keys that the file no longer holds");
    }
    if (keep) return true;
    throw RuntimeError("the key file " + std::string(shown) + " no longer holds private keys that this process holds (" +
                       (losing.size() == 1 ? "key set " : "key sets ") + listed(losing) +
                       (cut ? "): a writer was stopped while it wrote the file in place, and no whole content of it "
                              "is left anywhere"
                            : "): it was probably replaced while this process ran (a backup or another copy put back, "
                              "an editor's save)") +
                       ", and nothing was written. " + keep_advice);
}

// Whether the private keys of a file of the older layout (`legacy`) are
// exactly those of `mine`, each unwrapped: a backup from before the
// conversion that lacks none of this key ring's keys and holds no other.
bool legacy_holds_the_same_keys(const json::Value& legacy, const json::Value& mine, const Pbkdf2* pbkdf,
                                Unwrapped& unwrapped) {
    if (pbkdf == nullptr) return false;
    std::vector<std::string> theirs;
    bool same = true;
    try {
        for (std::string_view version : {"X002", "E002", "A005", "A006"})
            if (const json::Value* member = legacy.find(version)) theirs.push_back(legacy_plain(*pbkdf, *member));
    } catch (const Error&) {
        same = false;
    }
    std::vector<const json::Value*> records;
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) records.push_back(record);
    unwrapped.unwrap(records);
    std::unordered_set<std::string> held;
    for (const json::Value* record : records) {
        const PlainKey* key = unwrapped.plain(*record);
        if (key == nullptr) {
            same = false;
            break;
        }
        held.insert(key->der);
    }
    if (same) {
        std::unordered_set<std::string> found(theirs.begin(), theirs.end());
        same = !held.empty() && found == held;
    }
    for (std::string& plain : theirs) OPENSSL_cleanse(plain.data(), plain.size());
    return same;
}

// The key file as it is now (`current`, which changed since `seen`) with the
// sets that `mine` changed since `seen` put in. Nothing where `keep` is set
// and that would lose private keys of `mine` (the caller then writes `mine`).
// Lost keys are looked for first: while this key ring holds keys that the
// file lacks, no refusal asks to let go of it and load the file again.
std::optional<json::Value> merged_key_sets(std::string_view shown, const Seen& seen, std::string_view current,
                                           const json::Value& mine, const Pbkdf2* pbkdf,
                                           const std::function<void(std::string_view der)>& check_key,
                                           bool loading = false, bool keep = false) {
    json::Value base = json::Value::object();
    json::Value now;
    if (mine.kind() != json::Value::Kind::Object) changed_since_loaded(shown, "it cannot be read as a key file");
    Unwrapped unwrapped(pbkdf);
    try {
        if (seen.exists) base = parse_key_file(seen.text);
        now = parse_key_file(current);
    } catch (const Error&) {
        // Cut short, or no key file at all: it holds none of this key ring's
        // keys. One that still starts with the NUL of an in-place write was
        // cut by a writer that stopped (no whole content of it was found).
        if (refuse_lost_keys(shown, mine, json::Value::object(), json::Value::object(), unwrapped, check_key, loading, keep,
                             current.starts_with('\0')))
            return std::nullopt;
        changed_since_loaded(shown, "it cannot be read as a key file");
    }
    if (is_legacy(now)) {
        // A file of the older layout put back (a backup from before the key
        // file was converted): none of its members is a key set. Where its
        // keys are this key ring's, it is what this key ring converted it to.
        if (legacy_holds_the_same_keys(now, mine, pbkdf, unwrapped)) return mine;
        if (refuse_lost_keys(shown, mine, now, json::Value::object(), unwrapped, check_key, loading, keep)) return std::nullopt;
        changed_since_loaded(shown, "it cannot be read as a key file");
    }
    // Each name once, with its set on each side (none where it is absent).
    std::vector<std::string> names;
    std::unordered_map<std::string, std::array<const json::Value*, 3>> sides;
    auto note = [&](const json::Value& v, std::size_t side) {
        for (const auto& member : v.members()) {
            if (member.first == removal_member) continue;
            auto [at, added] = sides.try_emplace(member.first, std::array<const json::Value*, 3>{});
            if (added) names.push_back(member.first);
            at->second[side] = &member.second;
        }
    };
    note(now, 0);
    note(mine, 1);
    note(base, 2);
    // First what this key ring would lose whatever else stands in the way:
    // the file's sets, with every set that this key ring changed.
    {
        json::Value::Object each;
        for (const std::string& name : names) {
            const auto& [c, m, b] = sides.at(name);
            const json::Value* taken = same_set(m, b) ? c : m;
            if (taken != nullptr) each.emplace_back(name, *taken);
        }
        if (refuse_lost_keys(shown, mine, now, json::Value::object(std::move(each)), unwrapped, check_key, loading, keep))
            return std::nullopt;
    }
    json::Value::Object out;
    for (const std::string& name : names) {
        const auto& [c, m, b] = sides.at(name);
        const bool mine_changed = !same_set(m, b), theirs_changed = !same_set(c, b);
        const json::Value* taken = c;
        if (mine_changed) {
            if (theirs_changed && !same_set(m, c)) {
                if (!is_private_name(name) || !same_keys(m, c, unwrapped))
                    changed_since_loaded(shown, "the key set " + name + " was changed there too");
                // The same keys: theirs, as the file holds them.
            } else {
                taken = m;
            }
        } else if (theirs_changed && c != nullptr && is_private_name(name) && !opens_under(*c, unwrapped, check_key)) {
            changed_since_loaded(shown, "its private keys are no longer under this key ring's passphrase");
        }
        if (taken != nullptr) out.emplace_back(name, *taken);
    }
    // The removals that either side listed.
    std::vector<std::string> marks = removal_marks(now);
    for (std::string& mark : removal_marks(mine)) marks.push_back(std::move(mark));
    json::Value result = with_removal_marks(json::Value::object(std::move(out)), marks, rewraps_of({&now, &mine}));
    if (refuse_lost_keys(shown, mine, now, result, unwrapped, check_key, loading, keep)) return std::nullopt;
    return result;
}

// `mine` with the private keys it no longer holds since `seen` listed as
// removed on purpose (this key ring deleted or replaced their sets). A key
// that it still holds wrapped anew is no removal: kept under another name
// (a key change that keeps the old set as a backup, pending keys installed as
// "#USER") or wrapped under a new passphrase (`former` then opens what
// `seen` holds, `pbkdf` what `mine` holds). Those are told apart by their
// plain keys, unwrapped only where a stored blob of `seen` is gone from
// `mine`; a key that cannot be unwrapped counts as removed.
json::Value with_own_removals(const Seen& seen, const json::Value& mine, const Pbkdf2* pbkdf, const Pbkdf2* former) {
    if (!seen.exists || mine.kind() != json::Value::Kind::Object) return mine;
    json::Value base;
    try {
        base = parse_key_file(seen.text);
    } catch (const Error&) {
        return mine;
    }
    if (is_legacy(base)) return mine;
    std::unordered_set<std::string> held, before;
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) held.insert(record_identity(*record));
    std::vector<const json::Value*> gone, fresh, kept;
    json::Value::Array rewrapped;  // the marks of blobs that a new passphrase wrapped anew
    for (const auto& [name, set] : base.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) {
                before.insert(record_identity(*record));
                if (held.count(record_identity(*record)) == 0) gone.push_back(record);
            }
    if (!gone.empty()) {
        // First by the keys this process met wrapped: those it still holds.
        std::unordered_set<std::string> digests;
        for (const auto& [name, set] : mine.members())
            if (is_private_name(name))
                for (const json::Value* record : records_of(set))
                    if (auto digest = known_blobs().digest(record_identity(*record))) digests.insert(std::move(*digest));
        std::vector<const json::Value*> unknown;
        for (const json::Value* record : gone) {
            const auto digest = known_blobs().digest(record_identity(*record));
            if (!digest || digests.count(*digest) == 0) unknown.push_back(record);
            else if (former != nullptr) rewrapped.emplace_back(removal_mark(*record));
        }
        gone = std::move(unknown);
    }
    if (!gone.empty() && pbkdf != nullptr) {
        // Each side unwrapped under its own passphrase: first the keys that
        // `mine` wrapped since (a key change, a new passphrase), then, for
        // what is still missing, the rest (a backup made before), of the
        // versions missing only.
        std::unordered_set<std::string> versions;
        for (const json::Value* record : gone) versions.insert(record_version(*record));
        for (const auto& [name, set] : mine.members())
            if (is_private_name(name))
                for (const json::Value* record : records_of(set))
                    if (versions.count(record_version(*record)) != 0)
                        (before.count(record_identity(*record)) == 0 ? fresh : kept).push_back(record);
        Unwrapped theirs(former != nullptr ? former : pbkdf), ours(pbkdf);
        std::unordered_set<std::string_view> plain;  // wiped with `ours`
        for (const std::vector<const json::Value*>* among : {&fresh, &kept}) {
            if (gone.empty() || among->empty()) continue;
            theirs.unwrap(gone);
            ours.unwrap(*among);
            for (const json::Value* record : *among)
                if (const PlainKey* key = ours.plain(*record)) plain.insert(key->der);
            std::vector<const json::Value*> removed;
            for (const json::Value* record : gone) {
                const PlainKey* key = theirs.plain(*record);
                if (key == nullptr || plain.count(key->der) == 0) removed.push_back(record);
                else if (former != nullptr) rewrapped.emplace_back(removal_mark(*record));
            }
            gone = std::move(removed);
        }
    }
    std::vector<json::Value> rewraps = rewraps_of({&base, &mine});
    if (!rewrapped.empty()) {
        json::Value::Object change;
        change.emplace_back(std::string(rewrap_member), json::Value::array(std::move(rewrapped)));
        rewraps.push_back(json::Value::object(std::move(change)));
    }
    // The list the file held when this key ring last saw it goes on: the
    // key ring's own sets never carry it.
    std::vector<std::string> marks = removal_marks(base);
    for (std::string& mark : removal_marks(mine)) marks.push_back(std::move(mark));
    for (const json::Value* record : gone) marks.push_back(removal_mark(*record));
    if (marks.empty() && rewraps.empty()) return mine;
    return with_removal_marks(mine, marks, rewraps);
}

// What a save that keeps this key ring's keys writes over a file that lacks
// some of them: `mine` whole, and the sets of the file as it is now
// (`current`) under names that `mine` does not use, so that another running
// process's keys that this key ring never saw stay in the key file (two
// processes that each keep their keys then end with both in it). `mine`
// carries the list of keys removed on purpose as this save writes it: the
// list of the file as the key ring last saw it and the key ring's own
// removals since. Left out (they stay in the copy kept beside the key
// file), so that a set this key ring dropped never comes back:
//  - a private set with a key listed there as removed, one that holds no key
//    this key ring does not hold (under any name: pending keys installed as
//    "#USER"), or one that does not open under this key ring's passphrase;
//  - every set of public keys: nothing tells one this key ring removed (bank
//    keys it activated: "~<host>" as "@<host>", a bank it dropped) from one
//    another process stored, and public keys are fetched from the bank again;
//  - everything of a file that cannot be read as a key file or is of the
//    older layout.
json::Value kept_with_theirs(const json::Value& mine, std::string_view current,
                             const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key) {
    json::Value now;
    try {
        now = parse_key_file(current);
    } catch (const Error&) {
        return mine;
    }
    if (now.kind() != json::Value::Kind::Object || is_legacy(now)) return mine;
    const std::vector<std::string> own = removal_marks(mine);
    const std::unordered_set<std::string> removed(own.begin(), own.end());
    Unwrapped unwrapped(pbkdf);
    json::Value::Object out = mine.members();
    bool added = false;
    for (const auto& [name, set] : now.members()) {
        if (name == removal_member || mine.find(name) != nullptr) continue;
        if (!is_private_name(name)) continue;
        bool theirs = set.kind() == json::Value::Kind::Object && !records_of(set).empty();
        for (const json::Value* record : records_of(set))
            theirs = theirs && removed.count(removal_mark(*record)) == 0;
        if (!theirs || !opens_under(set, unwrapped, check_key)) continue;
        json::Value::Object alone;
        alone.emplace_back(name, set);
        if (sets_losing_keys(json::Value::object(std::move(alone)), mine, unwrapped, removed).empty()) continue;
        out.emplace_back(name, set);
        added = true;
    }
    if (!added) return mine;
    std::vector<std::string> marks = removal_marks(now);
    for (const std::string& mark : own) marks.push_back(mark);
    return with_removal_marks(json::Value::object(std::move(out)), marks, rewraps_of({&now, &mine}));
}

FileId named_file(const std::string& path) {
    struct stat st{};
    try {
        if (::stat(final_link_target(path).c_str(), &st) == 0) return FileId{st.st_dev, st.st_ino};
    } catch (const Error&) {
    }
    return FileId{};
}

bool same_id(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }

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

// Whether the file `name` is a whole key file of the older layout with both
// an A005 and an A006 signature key: its conversion carries the A006 key
// over, and the A005 key is in no other file.
bool holds_a_key_left_behind(const std::string& name) {
    const UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    try {
        const json::Value keys = parse_key_file(read_from_start(fd.get(), name));
        return is_legacy(keys) && keys.find("A005") != nullptr && keys.find("A006") != nullptr;
    } catch (const Error&) {
        return false;
    }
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
            if (!holds_a_key_left_behind(full)) return true;
            ebics_log.info("%s is kept beside the key file: it holds an A005 signature key that the key file lacks",
                           full);
            return false;
        });
    } catch (const Error&) {
    }
}

}  // namespace

namespace {

// Whether `keys` holds a private key.
bool holds_private_keys(const json::Value* keys) {
    if (keys == nullptr || keys->kind() != json::Value::Kind::Object) return false;
    for (const auto& [name, set] : keys->members())
        if (is_private_name(name) && !records_of(set).empty()) return true;
    return false;
}

// Whether the leftover `name` of a killed writer beside the key file (open
// at `fd`) holds a private key that the key file's new `text` lacks, by its
// stored blob: then it stays, named by an INFO. A leftover that is no whole
// key file holds no key the library could load, and goes.
bool keeps_lost_keys(int fd, const std::string& name, std::string_view text) {
    json::Value left, now;
    try {
        left = key_sets_of(parse_key_file(read_from_start(fd, name)));
        now = key_sets_of(parse_key_file(text));
    } catch (const Error&) {
        return false;
    }
    std::set<std::string> held;
    for (const auto& [set_name, set] : now.members())
        if (is_private_name(set_name))
            for (const json::Value* record : records_of(set)) held.insert(record_identity(*record));
    for (const auto& [set_name, set] : left.members()) {
        if (!is_private_name(set_name)) continue;
        for (const json::Value* record : records_of(set)) {
            if (held.count(record_identity(*record)) != 0) continue;
            ebics_log.info("%s is kept beside the key file: it holds private keys (key set %s) that the key file "
                           "lacks",
                           name, set_name);
            return true;
        }
    }
    return false;
}

// The first private set of the key file text `left` with a key that the
// text `written` holds under no name, not even wrapped apart, and did not
// remove on purpose; nothing where `left` is no key file of this layout.
std::optional<std::string> set_losing_keys(std::string_view left, std::string_view written, const Pbkdf2* pbkdf) {
    json::Value theirs, result;
    try {
        theirs = parse_key_file(left);
        result = parse_key_file(written);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (theirs.kind() != json::Value::Kind::Object || is_legacy(theirs)) return std::nullopt;
    const std::vector<std::string> marks = removal_marks(result);
    Unwrapped unwrapped(pbkdf);
    const std::vector<std::string> lost = sets_losing_keys(key_sets_of(theirs), result, unwrapped,
                                                           std::unordered_set<std::string>(marks.begin(), marks.end()));
    if (lost.empty()) return std::nullopt;
    return lost.front();
}

// The key file's bytes as they are before a save that keeps this key ring's
// keys writes over them: a new file beside the file itself,
// "<file>.put-back-<16 random hex digits>", 0600. Its name is drawn at
// random and the file created under it at once (never over another name,
// never through a link), so nobody who may write the folder can know it
// beforehand and take it. Nothing where the folder may not be written (or is
// read-only): then it returns false.
bool keep_put_back(const std::string& path, std::string_view bytes) {
    const std::string file = final_link_target(path);
    const std::size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    UniqueFd folder(open_folder(dir_of(file)));
    if (!folder) {
        const int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS) return false;
        throw ErrnoError(err, path);
    }
    for (int attempt = 0;; ++attempt) {
        const std::string name = base + ".put-back-" + hexlify(zelvo::crypto::random_bytes(8));
        const std::string shown = slash == std::string::npos ? name : file.substr(0, slash + 1) + name;
        const int fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || (err == EEXIST && attempt < 100)) continue;
            if (err == EACCES || err == EPERM || err == EROFS) return false;
            throw ErrnoError(err, shown);
        }
        UniqueFd copy(fd);
        try {
            if (::fchmod(fd, 0600) != 0) throw ErrnoError(errno, shown);
            write_all(fd, bytes, shown);
            if (::fsync(fd) != 0) throw ErrnoError(errno, shown);
        } catch (...) {
            // Never half a copy under that name: the key file is not changed yet.
            ::unlinkat(folder.get(), name.c_str(), 0);
            throw;
        }
        if (::fsync(folder.get()) != 0 && errno != EBADF && errno != EINVAL) throw ErrnoError(errno, shown);
        return true;
    }
}

}  // namespace

json::Value key_sets_of(const json::Value& content) {
    if (content.kind() != json::Value::Kind::Object || content.find(removal_member) == nullptr) return content;
    json::Value::Object out;
    for (const auto& [name, value] : content.members())
        if (name != removal_member) out.emplace_back(name, value);
    return json::Value::object(std::move(out));
}

void refuse_unreadable(int err, const std::string& path, const json::Value* mine) {
    if ((err != EACCES && err != EPERM) || !holds_private_keys(mine)) return;
    throw ErrnoError(err, path,
                     std::string(std::strerror(err)) +
                         ": this process may not read the key file, so nothing was written: it cannot tell whether "
                         "the file still holds the private keys that this process holds. " +
                         keep_advice);
}

Saved save_key_file(const std::string& path, const std::string& text_given, const json::Value* mine_given,
                    const Seen* seen, bool replace, const Pbkdf2* pbkdf,
                    const std::function<void(std::string_view der)>& check_key,
                    const std::function<void()>& between_attempts, std::string_view shown, bool keep,
                    const Pbkdf2* former) {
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
                // lets it.
                write_key_text(path, text, true, between_attempts, -1, shown);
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
        if (st.st_nlink == 0)
            throw RuntimeError("the key file " + std::string(shown) +
                               " was replaced outside this process's view and must be loaded again");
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
            if (mine == nullptr) changed_since_loaded(shown, "its key sets cannot be merged with this key ring's");
            std::optional<json::Value> merged = merged_key_sets(shown, *seen, current, *mine, pbkdf, check_key, false, keep);
            if (merged) {
                out.merged = std::move(merged);
                written = key_file_text(*out.merged);
            } else {
                // Asked to keep this key ring's keys: written whole, the file
                // as it was kept beside it first (nothing of it where the
                // save would be refused: another owner's file, a read-only one).
                refuse_read_only(path);
                refuse_owners_file(path);
                const bool copied = keep_put_back(path, current);
                json::Value kept = kept_with_theirs(*mine, current, pbkdf, check_key);
                if (key_file_text(kept) != key_file_text(*mine)) {
                    written = key_file_text(kept);
                    out.merged = std::move(kept);
                }
                // With no copy beside it, a file that holds a private key
                // the new content lacks is never written over.
                if (!copied)
                    if (const std::optional<std::string> set_name = set_losing_keys(current, written, pbkdf))
                        throw RuntimeError(
                            "the key file " + std::string(shown) + " holds private keys that this key ring lacks "
                            "(key set " + *set_name + "), and no copy of it can be kept beside it (its folder may "
                            "not be written), so nothing was written. To keep every key, save this key ring to a "
                            "file of its own with keyring.save(<new path>) and keep both files");
            }
        }
        write_key_text(path, written, true, between_attempts, held.fd, shown);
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

std::optional<Saved> reload_key_text(std::string current, const FileId& id, const json::Value* mine, const Seen& seen,
                                     const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key,
                                     std::string_view shown) {
    if (seen.exists && same_id(seen.id, id) && current == seen.text) return std::nullopt;
    if (mine == nullptr) changed_since_loaded(shown, "its key sets cannot be merged with this key ring's");
    Saved out;
    out.merged = merged_key_sets(shown, seen, current, *mine, pbkdf, check_key, true);
    if (!out.merged) return std::nullopt;  // (never: a load does not keep)
    out.seen = Seen{true, id, std::move(current)};
    return out;
}

bool is_legacy(const json::Value& keys) {
    return keys.kind() == json::Value::Kind::Object && keys.find("X002") != nullptr;
}

Converted convert_legacy(const json::Value& keys, const Pbkdf2& pbkdf, const std::function<long long()>& iterations,
                         const std::function<void(std::string_view der)>& check_key) {
    static constexpr std::string_view user_versions[] = {"X002", "E002", "A005", "A006"};
    Converted out;
    json::Value::Object user;
    auto put = [](json::Value::Object& set, std::string type, json::Value record) {
        for (auto& [name, value] : set)
            if (name == type) {
                value = std::move(record);
                return;
            }
        set.emplace_back(std::move(type), std::move(record));
    };
    bool a005 = false, a006 = false;
    for (std::string_view version : user_versions) {
        const json::Value* member = keys.find(version);
        if (member == nullptr) continue;
        std::string plain = legacy_plain(pbkdf, *member);
        Cleansed wipe{plain};
        check_key(plain);
        std::string wrapped = pbkdf.wrap(plain, iterations(), 16);
        put(user, std::string(1, version.front()), record_of(version, wrapped));
        a005 |= version == "A005";
        a006 |= version == "A006";
    }
    out.dropped_signature_key = a005 && a006;
    std::vector<std::pair<std::string, json::Value::Object>> banks;
    for (const auto& [name, member] : keys.members()) {
        out.removed.push_back(name);
        bool user_key = false;
        for (std::string_view version : user_versions) user_key |= name == version;
        if (user_key) continue;
        size_t dot = name.rfind('.');
        if (dot == std::string::npos) throw ValueError("not enough values to unpack (expected 2, got 1)");
        std::string host = name.substr(0, dot), version = name.substr(dot + 1);
        const bool pending = !host.empty() && host.front() == '_';
        std::string set_name(1, pending ? '~' : '@');
        set_name.append(host, pending ? 1 : 0);
        set_name = ascii_upper(std::move(set_name));
        std::string plain = legacy_plain(pbkdf, member);
        check_key(plain);
        json::Value::Object* set = nullptr;
        for (auto& [n, s] : banks)
            if (n == set_name) set = &s;
        if (set == nullptr) set = &banks.emplace_back(set_name, json::Value::Object{}).second;
        put(*set, version.empty() ? std::string() : std::string(1, version.front()), record_of(version, plain));
    }
    out.sets.emplace_back("#USER", json::Value::object(std::move(user)));
    for (auto& [name, set] : banks) out.sets.emplace_back(name, json::Value::object(std::move(set)));
    return out;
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
        if (!holds_a_key_left_behind(full)) return true;
        if (kept != nullptr) kept->push_back(full);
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

long long settle_iterations(long long iterations, double duration, const Pbkdf2* timed) {
    if (iterations < min_iterations) throw ValueError("number of iterations must be at least 1000");
    const std::string too_many = "number of iterations must not exceed " + std::to_string(max_wrap_iterations);
    if (iterations > max_wrap_iterations) throw ValueError(too_many);
    long long calculated = 0;
    if (duration != 0.0) {
        static const Pbkdf2 calibration(std::string_view("zelvo-calibrates"), 16);
        static const std::string salt = "fixed-salt-16-by";
        const Pbkdf2& deriver = timed != nullptr ? *timed : calibration;
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        long long loops = 0;
        double run_time = 0.0;
        while (run_time < 0.1) {
            std::string key = deriver.derive(16, salt, default_iterations);
            OPENSSL_cleanse(key.data(), key.size());
            ++loops;
            run_time = std::chrono::duration<double>(clock::now() - start).count();
        }
        double count = 10000.0 * static_cast<double>(loops) * duration / run_time;
        // The count is cut to an integer as the host's int() cuts a float:
        // NaN and the infinities have no integer, and a negative count only
        // loses against `iterations` (no cast of a number out of range).
        if (std::isnan(count)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(count)) throw OverflowError("cannot convert float infinity to integer");
        if (count > static_cast<double>(max_wrap_iterations)) throw ValueError(too_many);
        calculated = count > 0.0 ? static_cast<long long>(count) : 0;
    }
    return calculated > iterations ? calculated : iterations;
}

}  // namespace zelvo::ebics::keyring
