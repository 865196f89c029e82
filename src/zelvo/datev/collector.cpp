#include "zelvo/datev/collector.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "zelvo/calendar.hpp"
#include "zelvo/datev/module.hpp"
#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/zip.hpp"

namespace zelvo::datev {

namespace {

std::string five(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%05zu", n);
    return buf;
}

bool ends_with_zip(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return tail == ".zip";
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Makes the file `path` in the folder open at `folder` with `data`: written
// and synced under a temporary name, then linked to its name, which never
// replaces or follows what is there (EEXIST). No one finds it half-written
// under its name, not even after a kill or on a full volume. Returns the
// file's identity, for removing it again.
std::pair<dev_t, ino_t> write_new_file(int folder, const std::string& data, const std::string& path) {
    TempFile temp(folder, path, 0666);
    temp.write(data);
    temp.sync();
    struct stat st{};
    if (::fstat(temp.fd(), &st) != 0) throw ErrnoError(errno, path);
    temp.link_to(path);
    return {st.st_dev, st.st_ino};
}

// A save into an existing folder builds the export in a folder of its own
// inside it ("EV01.new-<random>", held by a flock while its saver lives),
// puts the data files in place from there as further links (so that the
// built folder still tells which of them it made) and the volume file
// "EV01" last, then removes the built folder. No DATEV reader takes data
// files without their volume file, so the folder holds no export or a
// complete one, also after a kill. The folder itself is only written into:
// its owner, group, mode and ACLs stay as they were, and the files get what
// it gives new files.
const std::string volume_name = "EV01";

// The entries of the folder open at `folder` (for reading), "." and ".."
// left out; ErrnoError naming `shown` when it cannot be listed.
std::vector<std::string> entries_of(int folder, const std::string& shown) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) throw ErrnoError(errno, shown);
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        const int e = errno;
        ::close(listed);
        throw ErrnoError(e, shown);
    }
    std::vector<std::string> out;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    ::closedir(dir);
    return out;
}

bool same_file(int folder_a, const std::string& a, int folder_b, const std::string& b) {
    struct stat x{}, y{};
    return ::fstatat(folder_a, a.c_str(), &x, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(folder_b, b.c_str(), &y, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(x.st_mode) &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// A folder a save builds in is marked, as it is made, with a file under its
// own name (taken away just before a folder built beside its place takes
// that place). The entries of the folder `name` open at `built` when a save
// made it: it is empty (a save killed as it made it) or holds its mark and
// nothing but regular files of the folder's owner. A folder renamed to such
// a name (another user's private folder, say) never holds its mark, nor does
// a save's folder renamed to another's name, so neither is taken for one
// and emptied.
std::optional<std::vector<std::string>> marked_build(const std::string& name, int built, struct stat& maker) {
    if (::fstat(built, &maker) != 0 || !S_ISDIR(maker.st_mode)) return std::nullopt;
    std::vector<std::string> names;
    try {
        names = entries_of(built, "");
    } catch (const ErrnoError&) {
        return std::nullopt;
    }
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    for (const std::string& file : names) {
        struct stat st{};
        if (::fstatat(built, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != maker.st_uid)
            return std::nullopt;
    }
    return names;
}

// The mark is synced before anything else goes into the folder: no power
// loss leaves the folder holding files but not its mark (which no later save
// would take for a save's, and so never remove).
void mark_build(int built, const std::string& name, const std::string& path) {
    const UniqueFd marked(
        ::openat(built, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!marked) throw ErrnoError(errno, path);
    if (::fsync(built) != 0) throw ErrnoError(errno, path);
}

// Whether the folder `name` open at `built` (found beside the place of the
// new folder `export_name`) is what a save into that new folder left: a
// marked build as above, except that the export is built in a folder under
// the export's own name inside it, holding nothing but the maker's regular
// files, which is renamed to its place from there. The mark never goes into
// the export, so the built folder stays recognisable at every step, also
// after the export has left it. The export's folder in it is emptied and
// removed here (the caller removes the rest). Only the saver's own counts
// (any user's for root): a save's built folder is its maker's alone, so
// another user's folder of that shape that this saver may open and write
// was no save's.
bool export_build_left(const std::string& name, int built, const std::string& export_name) {
    struct stat maker{};
    if (::fstat(built, &maker) != 0 || !S_ISDIR(maker.st_mode)) return false;
    const uid_t me = ::geteuid();
    if (me != 0 && maker.st_uid != me) return false;
    std::vector<std::string> names;
    try {
        names = entries_of(built, "");
    } catch (const ErrnoError&) {
        return false;
    }
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) return false;
    UniqueFd inner;
    for (const std::string& file : names) {
        struct stat st{};
        if (::fstatat(built, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != maker.st_uid) return false;
        if (S_ISREG(st.st_mode)) continue;
        if (!S_ISDIR(st.st_mode) || file != export_name) return false;
        inner.reset(::openat(built, file.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened{};
        if (!inner || ::fstat(inner.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return false;
        std::vector<std::string> files;
        try {
            files = entries_of(inner.get(), "");
        } catch (const ErrnoError&) {
            return false;
        }
        for (const std::string& f : files)
            if (::fstatat(inner.get(), f.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != maker.st_uid)
                return false;
    }
    if (inner) {
        try {
            for (const std::string& f : entries_of(inner.get(), "")) ::unlinkat(inner.get(), f.c_str(), 0);
        } catch (const ErrnoError&) {
            return false;
        }
        ::unlinkat(built, export_name.c_str(), AT_REMOVEDIR);
        ::fsync(built);  // gone before the mark goes
    }
    return true;
}

const log::Logger& datev_logger() {
    static const log::Logger logger("zelvo.datev");
    return logger;
}

// Who removes by hand a save's built folder of `owner` that no save of
// this user's removes, in words. No command is given: that user may swap
// the folder, anything in it, or a folder of theirs on its path, for a link
// between the message and the command's run, and a command naming its path,
// run by root, would then remove what that user chooses.
std::string build_removed_by(uid_t owner) {
    return "its owner (" + user_text(owner) +
           ") removes it with what it holds, or root once it has checked that it is still a folder of that user's, "
           "not a link, on a path no other user may change (that user may swap it, or a folder of theirs on its "
           "path, for a link, so no command is given)";
}

// The name of the folder in which this user's saves to the new folder
// `target` build it where the folder it goes into cannot be listed:
// "<name>.new-" and 16 hex digits, the user id and a hash of `target`, the
// shape of any save's built folder, so that every sweep knows it.
std::string own_build_name(const std::string& target) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const unsigned char c : target) hash = (hash ^ c) * 16777619u;
    char tail[17];
    std::snprintf(tail, sizeof tail, "%08x%08x", static_cast<unsigned>(::geteuid()), static_cast<unsigned>(hash));
    return base_name(target) + std::string(temp_marker) + tail;
}

// Warns of the built folders that another user's saves into the new folder
// `target` (in the folder open at `parent`) left beside it: a save's built
// folder is 0700, so only its maker's next save to that path, or root, can
// empty and remove it; unnamed, it would stay unnoticed, perhaps holding
// part of an export. Named only where it may be a save's: one this user may
// not look into, or one that is empty or holds its mark. Root's saves
// remove every killed save's and warn of none.
void warn_of_others_builds(int parent, const std::string& target) {
    const uid_t me = ::geteuid();
    if (me == 0) return;
    const std::string prefix = base_name(target) + std::string(temp_marker);
    std::vector<std::string> names;
    try {
        names = entries_of(parent, "");
    } catch (const ErrnoError&) {
        return;
    }
    for (const std::string& name : names) {
        if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
            continue;
        struct stat st{};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid == me)
            continue;
        const UniqueFd built(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (built) {
            std::vector<std::string> inside;
            try {
                inside = entries_of(built.get(), "");
            } catch (const ErrnoError&) {
                continue;
            }
            if (!inside.empty() && std::find(inside.begin(), inside.end(), name) == inside.end()) continue;
        }
        const std::string full = join_path(dir_of(target), name);
        const std::string who = user_text(st.st_uid);
        datev_logger().warning("%s is a folder of %s in which a save to %s builds its export, most likely left by a "
                               "save of that user's that was killed (or one still at work); this user cannot remove "
                               "it: the next save of %s to that path removes it, or %s",
                               full, who, target, who, build_removed_by(st.st_uid));
    }
}

// Removes what killed saves into the new folder `name` (`target` in the
// folder open at `parent`) left beside it: their built folders, at
// whatever step they were killed, and warns of those it may not remove
// (another user's). Whether any was removed.
bool remove_export_builds(int parent, const std::string& target, const std::string& name) {
    bool removed = false;
    const auto visit = [&](const std::string& leftover, int fd) {
        const bool left = export_build_left(leftover, fd, name);
        removed = removed || left;
        return left;
    };
    visit_build_leftovers(parent, target, visit);
    // The one a save of this user's made where the folder cannot be listed.
    visit_build_leftover(parent, own_build_name(target), visit);
    warn_of_others_builds(parent, target);
    return removed;
}

// Makes the folder in which a save builds the new folder `target` (`path`
// as given) in the folder open at `parent`, held; `built` gets its name.
// Where the saver may not list that folder (it is open as a mere path), no
// later save could find a random name: the name is the one this user's next
// save to `target` computes (own_build_name), so that it removes what a
// killed save left there. Where that name is taken by something that is no
// leftover of this user's (planted, or a save of hers still at work), a
// random name serves, with a WARNING naming what is in the way.
int make_export_build(int parent, const std::string& target, const std::string& path, std::string& built) {
    try {
        const int flags = ::fcntl(parent, F_GETFL);
        if (flags >= 0 && (flags & O_PATH) != 0) {
            const std::string own = join_path(dir_of(target), own_build_name(target));
            try {
                const int fd = make_named_build_dir(parent, target, own, 0700);
                built = own;
                return fd;
            } catch (const ErrnoError& e) {
                if (e.error_number() != EEXIST) throw;
            }
            const UniqueFd held(
                ::openat(parent, base_name(own).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const bool at_work = held && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (!at_work)
                datev_logger().warning("%s is in the way of the folder in which a save to %s builds its export; it "
                                       "is no leftover of this user's saves and stays: the save builds under "
                                       "another name, which no later save can find if this one is killed",
                                       command_path(own), target);
        }
        return make_build_dir(parent, target, 0700, built);
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), path);
    }
}

// The folder in which a save into the folder `path` makes it, and the path
// of that folder there (its links followed by their rule; the last name is
// the folder's own, a trailing slash left out, as to the host's mkdir).
std::string new_folder_target(const std::string& path) {
    std::string named = path;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    if (named == "/") return named;
    return resolved_path(dir_of(named)) + "/" + base_name(named);
}

// What the built folder `name` open at `built` (found in the folder open at
// `folder`) tells of a killed save that left it: nothing when it cannot be
// one, else the data files that save had put in place (the same file under
// the same name; never the volume file, whose presence means that save was
// complete). Only what its maker could have made there counts: a marked
// build (above) that is the caller's own (any user's for root); a file put
// in place has no link but those two. Anything else under such a name (a
// folder made to look like one, holding further links to anyone's files, a
// subfolder, a FIFO, a link) is no leftover of a save and is never removed.
// (Its mode tells nothing: a file system without modes, FAT, shows one of
// its mount options.)
std::optional<std::vector<std::string>> killed_save(int folder, const std::string& name, int built) {
    struct stat maker{};
    const auto names = marked_build(name, built, maker);
    if (!names) return std::nullopt;
    const uid_t me = ::geteuid();
    if (me != 0 && maker.st_uid != me) return std::nullopt;
    std::vector<std::string> out;
    for (const std::string& file : *names) {
        struct stat st{};
        if (file != volume_name && file != name && ::fstatat(built, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_nlink == 2 && same_file(built, file, folder, file))
            out.push_back(file);
    }
    return out;
}

// Whether the folder open at `folder` holds anything but what a killed save
// of this library left in it: its built folder and the data files put in
// place from there while the volume file was still missing.
bool holds_entries(int folder, const std::string& shown) {
    std::vector<std::string> ours;
    visit_build_leftovers(folder, volume_name, [&](const std::string& name, int built) {
        if (auto files = killed_save(folder, name, built)) {
            ours.push_back(name);
            for (std::string& file : *files) ours.push_back(std::move(file));
        }
        return false;
    });
    for (const std::string& name : entries_of(folder, shown))
        if (std::find(ours.begin(), ours.end(), name) == ours.end()) return true;
    return false;
}

// Removes what killed saves left in the folder open at `folder` (as
// holds_entries finds it): the data files they had put in place first,
// then their built folders. Nothing once a volume file is there.
void remove_killed_saves(int folder) {
    struct stat st{};
    if (::fstatat(folder, volume_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    bool removed = false;
    visit_build_leftovers(folder, volume_name, [&](const std::string& name, int built) {
        const auto files = killed_save(folder, name, built);
        if (!files) return false;
        for (const std::string& file : *files) ::unlinkat(folder, file.c_str(), 0);
        removed = true;
        return true;
    });
    if (removed) ::fsync(folder);
}

// Removes the built folders that killed saves left in the folder open at
// `folder` once their export was complete there (its volume file in place):
// a killed save's (killed_save: the saver's own, marked) that holds nothing
// but its mark, files of its own (not yet put in place) and further links
// to the export's own files under their names, so that removing it takes
// nothing from the export.
void remove_complete_saves(int folder) {
    struct stat st{};
    if (::fstatat(folder, volume_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    bool removed = false;
    visit_build_leftovers(folder, volume_name, [&](const std::string& name, int built) {
        const auto placed = killed_save(folder, name, built);
        if (!placed) return false;
        std::vector<std::string> names;
        try {
            names = entries_of(built, "");
        } catch (const ErrnoError&) {
            return false;
        }
        for (const std::string& file : names) {
            if (file == name) continue;
            struct stat f{};
            if (::fstatat(built, file.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0 ||
                (f.st_nlink != 1 && (f.st_nlink != 2 || !same_file(built, file, folder, file))))
                return false;
        }
        removed = true;
        return true;
    });
    if (removed) ::fsync(folder);
}

// Gives the file `name` of the built folder open at `built` the same name in
// the folder open at `folder` without ever replacing anything there: as a
// further link (the built folder keeps its own), or, on a file system
// without links (FAT), by moving it. Returns the file's identity.
std::pair<dev_t, ino_t> put_in_place(int built, int folder, const std::string& name, const std::string& path) {
    struct stat st{};
    if (::fstatat(built, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw ErrnoError(errno, path);
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (::linkat(built, name.c_str(), folder, name.c_str(), 0) == 0) return id;
    int e = errno;
    if (e == EPERM || e == EOPNOTSUPP || e == EMLINK) {
        e = rename_noreplace_at(built, name, folder, name);
        if (e == EINVAL || e == ENOSYS) {
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) e = EEXIST;
            else e = ::renameat(built, name.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
        }
        if (e == 0) return id;
    }
    throw ErrnoError(e, path);
}

// Writes the file set into the existing folder `target` (found for `path`),
// opened without following a link, as told above. A save that fails takes
// back the files it put in place (while their names still lead to them).
void fill_folder(const std::string& path, const std::string& target, const FileSet& files) {
    const UniqueFd folder(open_folder_without_links(target));
    if (!folder) throw ErrnoError(errno, path);
    remove_killed_saves(folder.get());
    // Something put there since it was found empty is never written over.
    if (holds_entries(folder.get(), path)) throw ErrnoError(EEXIST, path);
    if (files.empty()) return;
    ForkClosedFd build;
    std::string built;
    std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> placed;
    try {
        try {
            set_held(&build.fd, make_build_dir(folder.get(), volume_name, 0700, built));
        } catch (const ErrnoError& e) {
            throw ErrnoError(e.error_number(), path);
        }
        mark_build(build.fd, base_name(built), path);
        if (int e = file_faults::at("build-marked")) throw ErrnoError(e, path);
        for (const auto& [file, data] : files) {
            write_new_file(build.fd, data, join_path(path, file));
            if (int e = file_faults::at("file-written")) throw ErrnoError(e, path);
        }
        if (::fsync(build.fd) != 0) throw ErrnoError(errno, path);
        if (int e = file_faults::at("export-built")) throw ErrnoError(e, path);
        for (int volume = 0; volume < 2; ++volume) {
            if (volume == 1)
                if (int e = file_faults::at("volume-file")) throw ErrnoError(e, path);
            for (const auto& [file, data] : files) {
                if ((file == volume_name) != (volume == 1)) continue;
                placed.emplace_back(file, put_in_place(build.fd, folder.get(), file, path));
                if (volume == 0)
                    if (int e = file_faults::at("file-placed")) throw ErrnoError(e, path);
            }
            ::fsync(folder.get());  // the data files are there before their volume file
        }
        if (int e = file_faults::at("export-placed")) throw ErrnoError(e, path);
    } catch (...) {
        for (const auto& [file, id] : placed) {
            struct stat st{};
            if (::fstatat(folder.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == id.first &&
                st.st_ino == id.second)
                ::unlinkat(folder.get(), file.c_str(), 0);
        }
        if (!built.empty()) {
            int fd = -1;
            move_held(&fd, &build.fd);  // closed by remove_build_dir
            remove_build_dir(folder.get(), built, fd);
        }
        throw;
    }
    int fd = -1;
    move_held(&fd, &build.fd);
    remove_build_dir(folder.get(), built, fd);
    ::fsync(folder.get());
}

}  // namespace

int current_year() { return calendar::today().year; }

std::string Collector::checked(Field field, std::string_view value) {
    const char* name = "";
    std::size_t max = 0;
    std::string_view stored = value;
    switch (field) {
        case Field::Adviserid: name = "adviserid"; max = 7; break;
        case Field::Advisername: name = "advisername"; max = 9; break;
        case Field::Clientid: name = "clientid"; max = 5; break;
        case Field::Dfv: name = "dfv"; max = 2; stored = strip(value); break;
        case Field::Mediumid: name = "mediumid"; max = 3; break;
        case Field::Password: name = "password"; max = 4; stored = strip(value); break;
    }
    const bool number = field == Field::Adviserid || field == Field::Clientid || field == Field::Mediumid;
    if (number && !stored.empty() && stored.front() == '-') throw ValueError(std::string("invalid ") + name);
    if (char_count(stored) > max) throw ValueError(std::string("max length of ") + name + " exceeded");
    return std::string(stored);
}

void Collector::check_number(std::string_view keyword, std::string_view value) const {
    const bool account = keyword == "account" || keyword == "creditaccount" || keyword == "debitaccount";
    if (!account && keyword != "accountingkey") return;
    if (!value.empty() && value.front() == '-') throw ValueError("invalid " + std::string(keyword));
    // G/L accounts have kne digits, subledger accounts one more.
    if (account && value.size() > static_cast<std::size_t>(id_.kne) + 1)
        throw ValueError("max length of " + std::string(keyword) + " exceeded");
}

void Collector::check_numbers(const Booking& b) const {
    check_number("creditaccount", b.creditaccount);
    check_number("debitaccount", b.debitaccount);
    if (b.accountingkey) check_number("accountingkey", *b.accountingkey);
}

void Collector::check_numbers(const CoreRecord& r) const { check_number("account", r.account); }

Collector::Collector(std::string_view adviserid, std::string_view advisername, std::string_view clientid,
                     std::string_view dfv, int kne, std::string_view mediumid, std::string_view password) {
    id_.adviserid = checked(Field::Adviserid, adviserid);
    id_.advisername = checked(Field::Advisername, advisername);
    id_.clientid = checked(Field::Clientid, clientid);
    id_.dfv = checked(Field::Dfv, dfv);
    id_.kne = kne;
    id_.mediumid = checked(Field::Mediumid, mediumid);
    id_.password = checked(Field::Password, password);
}

DataFile& Collector::file_for(int year, long long accountingno, std::string_view inputinfo) {
    auto key = std::make_tuple(year, accountingno, std::string(inputinfo));
    auto it = index_.find(key);
    if (it != index_.end()) return *files_[it->second];
    if (files_.size() >= kMaxDataFiles) throw RuntimeError("max number of data files exceeded");
    auto file = std::make_unique<DataFile>(year, accountingno, inputinfo);
    files_.push_back(std::move(file));
    index_.emplace(std::move(key), files_.size() - 1);
    return *files_.back();
}

RecordType entry_type(const std::vector<std::string>& keywords) {
    auto given = [&](std::string_view name) {
        for (const auto& k : keywords)
            if (k == name) return true;
        return false;
    };
    if (given("amount")) return RecordType::Account;
    if (given("account")) return RecordType::Core;
    throw ValueError("unrecognized data record");
}

long long accounting_number(RecordType type, std::optional<long long> given) {
    if (given && *given != 0) return *given;
    return type == RecordType::Core ? 189 : 1;
}

void Collector::add(std::string_view inputinfo, std::optional<long long> accountingno, const Booking& b) {
    check_numbers(b);
    file_for(b.date.year, accounting_number(RecordType::Account, accountingno), inputinfo).add(b);
}

void Collector::add(std::string_view inputinfo, std::optional<long long> accountingno, const CoreRecord& r) {
    check_numbers(r);
    file_for(current_year(), accounting_number(RecordType::Core, accountingno), inputinfo).add(r);
}

DataFile& Collector::file_for_entry(RecordType type, int year, std::optional<long long> accountingno,
                                    std::string_view inputinfo, const std::vector<std::string>& keywords,
                                    const NumberText& number_text) {
    const long long number = accounting_number(type, accountingno);
    // The numbers that the file's record type takes are checked before a
    // data file is made for the record.
    for (const char* key : {"account", "creditaccount", "debitaccount", "accountingkey"}) {
        if (!has_keyword(record_type_of(number), key)) continue;
        if (std::optional<std::string> text = number_text(key)) check_number(key, *text);
    }
    DataFile& file = file_for(type == RecordType::Core ? current_year() : year, number, inputinfo);
    check_keywords(file.record_type(), keywords);
    return file;
}

std::string Collector::volume_file(const std::vector<const DataFile*>& files) const {
    std::string kne = std::to_string(id_.kne).substr(0, 1);
    std::string out;
    out.reserve(128 * (files.size() + 1));
    out += zero_fill(id_.mediumid, 3);
    out += "   ";
    out += zero_fill(id_.adviserid, 7);
    out += pad_right(prepare_text(id_.advisername, 9), 9);
    out += " ";
    out += five(files.size());
    out += five(files.size());
    out.append(95, ' ');
    std::size_t number = 0;
    for (const DataFile* f : files) {
        const bool core = f->record_type() == RecordType::Core;
        out += "V";
        out += five(++number);
        out += core ? "13" : "11";
        out += pad_right(prepare_text(id_.dfv, 2), 2);
        out += zero_fill(id_.adviserid, 7);
        out += zero_fill(id_.clientid, 5);
        out += zero_fill(std::to_string(f->accountingno()), 4);
        out += zero_fill(std::to_string(f->year()), 2);
        if (core) {
            out.append(16, ' ');
        } else {
            out += "0000";
            out += f->date_min() ? ddmmyy(*f->date_min()) : std::string(6, ' ');
            out += f->date_max() ? ddmmyy(*f->date_max()) : std::string(6, ' ');
        }
        out += "001";
        out += pad_right(prepare_text(id_.password, 4), 4);
        out += five(f->length());
        out += "001 11," + kne + "," + kne + ",----";
        out.append(57, ' ');
    }
    return out;
}

FileSet Collector::as_files() const {
    FileSet set;
    std::vector<const DataFile*> numbered;
    for (const auto& f : files_) {
        if (f->length() == 0) continue;
        numbered.push_back(f.get());
        set.emplace_back("ED" + five(numbered.size()), f->read(id_));
    }
    if (set.empty()) return set;
    set.emplace_back("EV01", volume_file(numbered));
    return set;
}

// The system's calls end a path at its first NUL: a path holding one would
// name another file or folder than the caller's, so it is refused outright.
void refuse_embedded_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
}

namespace {

// The message for a folder that holds entries (holds_entries) where one of
// them is a folder in which another user's save built its export, killed
// (or still at work): the saver cannot remove it, and without its name
// "path already exists" leaves her guessing. Named only where it may be a
// save's: a marked build (marked_build), or one this user may not look into.
std::string already_exists(int folder, const std::string& path) {
    std::string message = "path already exists";
    if (::geteuid() == 0) return message;  // root's saves remove any killed save's
    const std::string prefix = volume_name + std::string(temp_marker);
    for (const std::string& name : entries_of(folder, path)) {
        if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
            continue;
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid == ::geteuid())
            continue;
        const UniqueFd built(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat maker{};
        if (built && !marked_build(name, built.get(), maker)) continue;
        const std::string full = join_path(command_path(path), name);
        const std::string who = user_text(st.st_uid);
        return message + ": " + full + " is a folder of " + who +
               " in which a save builds its export, most likely left by a save of that user's that was killed "
               "(or one still at work); this user cannot remove it: the next save of " + who +
               " into this folder removes it with the files that save had put in place, or " +
               build_removed_by(st.st_uid);
    }
    return message;
}

}  // namespace

void check_save_path(const std::string& path) {
    refuse_embedded_nul(path);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        // A save into a new folder killed once the folder was in place left
        // its built folder beside it: gone with its maker's (or root's) next
        // save to that path, also one that is refused (a save into a new
        // folder removes them itself); another user's is named in a WARNING.
        // Nothing else is removed; errors leave them.
        try {
            const std::string target = new_folder_target(path);
            const std::string name = base_name(target);
            if (!name.empty() && name != "." && name != "..") {
                const UniqueFd parent(open_folder_without_links(dir_of(target)));
                if (parent && remove_export_builds(parent.get(), target, name)) ::fsync(parent.get());
            }
        } catch (const ErrnoError&) {
        }
        if (S_ISREG(st.st_mode)) throw OSError("path already exists");
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!folder) throw ErrnoError(errno, path);
            // What a killed save of this library left there does not count;
            // its built folder beside a complete export goes.
            if (holds_entries(folder.get(), path)) {
                remove_complete_saves(folder.get());
                throw OSError(already_exists(folder.get(), path));
            }
        }
    }
    if (int e = file_faults::at("save-checked")) throw ErrnoError(e, path);
}

void write_files(const std::string& path, const FileSet& files) {
    refuse_embedded_nul(path);
    // The host's open("") and mkdir("") find no such file.
    if (path.empty()) throw ErrnoError::of_empty_name(ENOENT);
    if (ends_with_zip(path)) {
        // Never over a file put at the name since it was found free.
        AtomicWrite how;
        how.replace = false;
        write_file_atomic(path, zip::write(files), how);
        return;
    }
    // The links on the way are followed by the rule for links in shared
    // folders (before anything is made); the folder is then opened by that
    // link-free path without following a link, and everything after goes
    // through its descriptor.
    struct stat old{};
    if (::stat(path.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
        std::string target;
        try {
            target = resolved_path(path);
        } catch (const ErrnoError& e) {
            throw ErrnoError(e.error_number(), path);
        }
        if (int e = file_faults::at("folder-resolved")) throw ErrnoError(e, path);
        fill_folder(path, target, files);
        return;
    }
    // A new folder: the export is built whole in a folder of its own under
    // its name, inside a fresh marked folder beside its place, and put there
    // in one step (a rename that never replaces anything, so the folder under
    // the export's name is absent or complete, also after a kill); then the
    // emptied built folder goes. The mark stays behind in the built folder,
    // so no power loss ever brings it into the export, and what a killed
    // save left beside it (at any step) is removed by its maker's next save
    // (or root's; another user's save names it in a WARNING).
    // A trailing slash names the folder itself, as to the host's mkdir.
    std::string target;
    try {
        target = new_folder_target(path);
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), path);
    }
    if (int e = file_faults::at("parent-resolved")) throw ErrnoError(e, path);
    if (int e = file_faults::at("folder-resolved")) throw ErrnoError(e, path);
    const std::string name = base_name(target);
    const UniqueFd parent(open_folder_without_links(dir_of(target)));
    if (!parent) throw ErrnoError(errno, path);
    ForkClosedFd build;
    std::string built;
    int unsynced = 0;
    try {
        if (name.empty() || name == "." || name == ".." || target == "/") throw ErrnoError(EEXIST, path);
        // What killed saves to this name left beside it (marked builds only).
        remove_export_builds(parent.get(), target, name);
        set_held(&build.fd, make_export_build(parent.get(), target, path, built));
        mark_build(build.fd, base_name(built), path);
        if (int e = file_faults::at("build-marked")) throw ErrnoError(e, path);
        // The export's own folder gets what the parent gives a new folder
        // (the built folder passes on its group and default ACL unchanged).
        if (::mkdirat(build.fd, name.c_str(), 0777) != 0) throw ErrnoError(errno, path);
        const UniqueFd made(::openat(build.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) throw ErrnoError(errno, path);
        for (const auto& [file, data] : files) {
            write_new_file(made.get(), data, join_path(path, file));
            if (int e = file_faults::at("file-written")) throw ErrnoError(e, path);
        }
        if (::fsync(made.get()) != 0) throw ErrnoError(errno, path);
        if (int e = file_faults::at("export-built")) throw ErrnoError(e, path);
        int e = rename_noreplace_at(build.fd, name, parent.get(), name);
        if (e == EINVAL || e == ENOSYS)  // no such rename here: one that replaces an empty folder at most
            e = ::renameat(build.fd, name.c_str(), parent.get(), name.c_str()) == 0 ? 0 : errno;
        // Anything put at the name since it was found free is never replaced.
        if (e != 0) throw ErrnoError(e == ENOTEMPTY || e == ENOTDIR ? EEXIST : e, path);
        // The export in its place, and gone from the built folder, before
        // anything of that folder goes: no power loss leaves the export in
        // a built folder that lost its mark.
        // (A folder the saver may not list is flushed with its file system.)
        if (const int e3 = sync_folder_names(parent.get(), build.fd)) unsynced = e3;
        else if (::fsync(build.fd) != 0) unsynced = errno;
        else unsynced = file_faults::at("export-synced");
        if (int e2 = file_faults::at("export-placed")) throw ErrnoError(e2, path);
    } catch (...) {
        if (!built.empty()) {
            // The export's folder, if it is still in there, goes first.
            export_build_left(base_name(built), build.fd, name);
            int fd = -1;
            move_held(&fd, &build.fd);  // closed by remove_build_dir
            remove_build_dir(parent.get(), built, fd);
        }
        throw;
    }
    // Where the export's new place is not known to be on disk, the built
    // folder keeps its mark (the next save removes it) and the save fails.
    // In a folder the saver may not list (open as a mere path) no later save
    // finds it: the failure names it.
    if (unsynced != 0) {
        const int flags = ::fcntl(parent.get(), F_GETFL);
        if (flags < 0 || (flags & O_PATH) == 0) throw ErrnoError(unsynced, path);
        const std::string left = command_path(join_path(dir_of(target), base_name(built)));
        const std::string who = base_name(built) == own_build_name(target)
                                    ? "the folder it was built in, " + left + ", stays: the saver's next save to " +
                                          command_path(target) + " removes it, or "
                                    : "so no later save finds the folder it was built in, " + left + ": ";
        throw ErrnoError(unsynced, path,
                         std::string(std::strerror(unsynced)) +
                             ": the export is in place but not known to be on disk; its folder may not be listed, " +
                             who + build_removed_by(::geteuid()));
    }
    int fd = -1;
    move_held(&fd, &build.fd);
    remove_build_dir(parent.get(), built, fd);
    // The built folder is gone for good: in a folder the saver may not list
    // no later save of hers could find it.
    const UniqueFd placed(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    sync_folder_names(parent.get(), placed.get());
}

}  // namespace zelvo::datev
