// The files beside the key file: the leftovers of killed writers (kept
// while they hold a private key the key file lacks), the put-back copy of a
// save that keeps its keys, and the copies that conversions of the older
// layout keep.
//
// What holds here: a leftover that holds a private key the key file lacks
// is never removed; nothing beside the key file that another user may have
// planted there is read (read_copy: only the saver's or the folder owner's
// regular files, never through a link, never beyond a key file's size), nor
// removed; a copy gets its name only once it is whole, never over another
// file, or is written so that no reader takes it for a copy until it is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "zelvo/crypto.hpp"
#include "zelvo/ebics/keyring.hpp"
#include "zelvo/ebics/keyring_rooms.hpp"
#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::ebics::keyring {

namespace {

const log::Logger ebics_log("zelvo.ebics");

thread_local int saves_open = 0;
thread_local std::unordered_set<std::string> named_in_save;

}  // namespace

namespace {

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
// Also a file at such a name that holds a private key that the key file's
// content (`text`, where given) lacks: the owner's own file, or a copy of
// keys that were changed since; no save removes the only file of a key.
enum class LeftBehind { nothing, a005_key, planted, too_large, lost_keys };

LeftBehind held_by_copy(const std::string& name, std::string& why, std::string_view text = {},
                        const Pbkdf2* pbkdf = nullptr) {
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
    if (!text.empty() && copy_holds_lost_keys(*copy.text, text, pbkdf)) return LeftBehind::lost_keys;
    return LeftBehind::nothing;
}

// The INFO of a file at a conversion copy's name that stays for its keys.
void kept_for_its_keys(const std::string& full) {
    ebics_log.info("%s is kept beside the key file: it holds private keys that the key file lacks", full);
}

// The temporary files of copies that conversions made beside the key file
// (`<key file>.legacy.new-*`, `<key file>.legacy-<n>.new-*`) whose writer
// was killed: each holds the private keys as they were then, all of them in
// the key file too but an A005 key beside an A006 one: such a copy stays,
// named by an INFO. Whether the one named `name` goes.
bool conversion_temporary_goes(std::string_view name, const std::string& base, const std::string& folder,
                               std::string_view text, const Pbkdf2* pbkdf) {
    const std::optional<std::string_view> rest = after_copy_name(name, base);
    if (!rest || !rest->starts_with(temp_marker) || rest->size() <= temp_marker.size()) return false;
    const std::string full = (folder == "/" ? folder : folder + "/") + std::string(name);
    std::string why;
    const LeftBehind held = held_by_copy(full, why, text, pbkdf);
    if (held == LeftBehind::nothing) return true;
    if (held == LeftBehind::lost_keys)
        kept_for_its_keys(full);
    else if (held == LeftBehind::a005_key)
        ebics_log.info("%s is kept beside the key file: it holds an A005 signature key that the key file lacks",
                       full);
    else
        passed_over(full, why);
    return false;
}

// The temporary file of a put-back copy whose writer was killed before the
// copy got its name (`<key file>.put-back-<16 hex>.new-<16 hex>`): whether
// the one named `name` goes (not where it holds a private key that the key
// file's `text` lacks: see keeps_lost_keys).
bool put_back_temporary_goes(int folder_fd, std::string_view name, const std::string& base, const std::string& folder,
                             std::string_view text) {
    auto hex = [](std::string_view digits) {
        return digits.size() == 16 && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    if (folder_fd < 0 || !name.starts_with(base)) return false;
    const std::string_view rest = name.substr(base.size());
    if (rest.size() != 16 + temp_marker.size() + 16 || !hex(rest.substr(0, 16)) ||
        rest.substr(16, temp_marker.size()) != temp_marker || !hex(rest.substr(16 + temp_marker.size())))
        return false;
    const std::string full = (folder == "/" ? folder : folder + "/") + std::string(name);
    return !keeps_lost_keys(folder_fd, -1, std::string(name), full, text);
}


}  // namespace

// One look at the folder for both kinds of temporary files: a save of an
// unchanged key ring walks the key file's path and lists its folder once
// more than it writes, not once per kind.
void remove_copy_temporaries(const std::string& path, std::string_view text, const Pbkdf2* pbkdf) {
    try {
        const std::string file = final_link_target(path);
        const std::size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        const std::string legacy = name + ".legacy", put_back = name + ".put-back-";
        const UniqueFd folder_fd(open_folder(folder));
        remove_copies(file, [&](std::string_view entry) {
            if (entry.starts_with(put_back))
                return put_back_temporary_goes(folder_fd ? folder_fd.get() : -1, entry, put_back, folder, text);
            return conversion_temporary_goes(entry, legacy, folder, text, pbkdf);
        });
    } catch (const Error&) {
    }
}

void passed_over(const std::string& path, std::string_view why) {
    if (saves_open > 0 && !named_in_save.insert(path).second) return;
    ebics_log.info("%s is passed over unread: %s", path, std::string(why));
}

OneSave::OneSave() {
    if (saves_open++ == 0) named_in_save.clear();
}

OneSave::~OneSave() {
    if (--saves_open == 0) named_in_save.clear();
}

namespace {

// The digest of the plain key of a private record that this process made
// or opened (see known_digest); nothing for any other.
std::optional<std::string> opened_digest(const json::Value& record) {
    const json::Value* blob = record.kind() == json::Value::Kind::Object ? record.find("key") : nullptr;
    if (blob == nullptr || blob->kind() != json::Value::Kind::String) return std::nullopt;
    return known_digest(blob->as_string());
}

}  // namespace

// Whether the leftover `base` of a killed writer in the folder open at
// `folder` (shown as `name`; open at `fd`, or -1 for anything but a regular
// file) holds a private key that the key file's new `text` lacks, by its
// stored blob: then it stays, named by an INFO. A leftover that is no whole
// key file holds no key the library could load, and goes. One that may not
// be read (read_copy: what anyone who may write the folder can plant there,
// or larger than a key file) stays unread, named by an INFO.
// With `pbkdf`, a record of the leftover that the file holds under no stored
// form is opened under it and counts as held where the file holds the same
// key wrapped anew (one that this process opened or made: a conversion killed
// before its rename left the same keys, wrapped apart).
bool keeps_lost_keys(int folder, int fd, const std::string& base, const std::string& name, std::string_view text,
                     bool* holds_keys, const Pbkdf2* pbkdf) {
    CopyRead copy = fd >= 0 ? read_copy(folder, fd, key_file_limit) : read_copy_at(folder, base, key_file_limit);
    if (!copy.text) {
        if (copy.error != ENOENT) passed_over(name, copy.passed_over);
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
                                                          std::vector<std::string>* kept, std::string_view text,
                                                          const Pbkdf2* pbkdf) {
    const std::size_t slash = path.rfind('/');
    const std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".legacy";
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return remove_copies(path, [&base, &folder, kept, text, pbkdf](std::string_view name) {
        // A copy, or the temporary of one whose writer was killed.
        const std::optional<std::string_view> rest = after_copy_name(name, base);
        if (!rest || !(rest->empty() || rest->starts_with(temp_marker))) return false;
        // The A005 key that the conversion left behind is in no other file.
        const std::string full = (folder == "/" ? folder : folder + "/") + std::string(name);
        std::string why;
        const LeftBehind held = held_by_copy(full, why, text, pbkdf);
        // Another user's file, a link and the like: never removed (see
        // remove_copies), named by the WARNING of a copy left in place.
        if (held == LeftBehind::nothing || held == LeftBehind::planted) return true;
        if (held == LeftBehind::lost_keys) kept_for_its_keys(full);
        if (held == LeftBehind::a005_key && kept != nullptr) kept->push_back(full);
        if (held == LeftBehind::too_large) passed_over(full, why);
        return false;
    }, left);
}

}  // namespace

std::vector<std::string> remove_conversion_copies(const std::string& path, std::vector<std::string>* left,
                                                  std::vector<std::string>* kept, std::string_view text,
                                                  const Pbkdf2* pbkdf) {
    // Beside the key file itself (see keep_backup), and beside the link that
    // names it, where a copy made through the link was once kept.
    std::string file = path;
    try {
        file = final_link_target(path);
    } catch (const Error&) {
    }
    std::vector<std::string> out = conversion_copies_removed_beside(file, left, kept, text, pbkdf);
    if (file != path) {
        std::vector<std::string> more = conversion_copies_removed_beside(path, left, kept, text, pbkdf);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

}  // namespace zelvo::ebics::keyring
