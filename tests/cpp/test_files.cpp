// Temporary files and private lock directories: held while their writer
// keeps them open, removed by the next writer once nobody holds them; the
// in-place write where a file cannot be renamed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/sepa/mandate.hpp"
#include "zelvo/sepa/mandate_directory.hpp"

namespace fs = std::filesystem;

// A name that leads elsewhere the moment it is opened: the first open() or
// openat() of `swap_at` renames `swap_from` to `swap_to` (`swap_at` when
// empty), or exchanges the two with `swap_exchange` (a folder for a link),
// just before the file is opened, or just after with `swap_after_open` (as
// a deployment tool or another user may between any two system calls).
// With `grab_new`, the next new file "*.new-*" is opened and flocked at once
// by another (`grabbed_fd`), as a user who may read the folder can.
namespace {
std::atomic<const char*> swap_at{nullptr};
std::string swap_from, swap_to;
bool swap_after_open = false;
bool swap_exchange = false;
std::atomic<bool> grab_new{false};
int grabbed_fd = -1;

// The full name that `name`, relative to the folder open at `dirfd`, stands for.
std::string full_name(int dirfd, const char* name) {
    if (dirfd == AT_FDCWD || name[0] == '/') return name;
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) + "/" + name : name;
}

void swap_names(const char* at) {
    const std::string to = swap_to.empty() ? std::string(at) : swap_to;
    ::syscall(SYS_renameat2, AT_FDCWD, swap_from.c_str(), AT_FDCWD, to.c_str(), swap_exchange ? 2 : 0);
}

int hooked_open(int dirfd, const char* path, int flags, mode_t mode) {
    const char* at = swap_at.load();
    const bool grab = grab_new.load() && (flags & O_CREAT) != 0;
    if (at == nullptr && !grab) return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
    const std::string full = full_name(dirfd, path);
    const bool hit = at != nullptr && full == at && swap_at.compare_exchange_strong(at, nullptr);
    if (hit && !swap_after_open) swap_names(at);
    const int fd = static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
    if (hit && swap_after_open) swap_names(at);
    if (fd >= 0 && grab && full.find(".new-") != std::string::npos && grab_new.exchange(false)) {
        grabbed_fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, full.c_str(), O_RDONLY | O_CLOEXEC, 0));
        ::flock(grabbed_fd, LOCK_EX | LOCK_NB);
    }
    return fd;
}

mode_t mode_argument(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return hooked_open(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return hooked_open(dirfd, path, flags, mode);
}

// A name that leads elsewhere the moment a file is renamed to it: the first
// rename to `plant_at` is followed by a link to `plant_to` taking the
// renamed file's place (a user who may write the folder, in that
// millisecond); `renamed_mode` is the mode the renamed file had.
namespace {
std::atomic<const char*> plant_at{nullptr};
std::string plant_to;
mode_t renamed_mode = 0;
}  // namespace

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0) != 0) return -1;
    const char* at = plant_at.load();
    if (at != nullptr && full_name(to_dir, to) == at && plant_at.compare_exchange_strong(at, nullptr)) {
        struct stat st{};
        if (::lstat(at, &st) == 0) renamed_mode = st.st_mode & 07777;
        const std::string aside = std::string(at) + ".renamed";
        ::syscall(SYS_renameat2, AT_FDCWD, at, AT_FDCWD, aside.c_str(), 0);
        if (::symlink(plant_to.c_str(), at) != 0) std::abort();
    }
    return 0;
}

extern "C" int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

namespace {

struct Folder {
    std::string path;
    Folder() {
        char tmpl[] = "/tmp/zelvo-files-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string dir_of_name(const std::string& p) { return p.substr(0, p.rfind('/')); }

std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct FaultGuard {
    ~FaultGuard() { zelvo::file_faults::clear(); }
};

}  // namespace

TEST(TempFiles, HeldWhileOpenRemovedOnceLeft) {
    Folder dir;
    const std::string target = dir.path + "/keys.json";
    std::optional<zelvo::TempFile> live;
    live.emplace(target, 0600);
    live->write("live");
    std::string left;
    {
        zelvo::TempFile dead(target, 0600);
        dead.write("complete copy");
        dead.sync();
        dead.release();  // stays on disk, its lock ends with the object: a killed writer's file
        left = dead.name();
    }
    EXPECT_EQ(zelvo::recovery_copies(target), std::vector<std::string>{left});
    zelvo::remove_leftovers(target);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(live->name()));  // a live writer's file stays
    EXPECT_TRUE(zelvo::recovery_copies(target).empty());
    live->rename_to(target);
    EXPECT_EQ(read_all(target), "live");
    live.reset();
    EXPECT_EQ(dir.names(), std::vector<std::string>{"keys.json"});
}

TEST(TempFiles, AFolderOpenAsAMerePathIsSyncedWithItsFileSystem) {
    // A folder its user may not list opens only as a path, which fsync refuses.
    Folder dir;
    const zelvo::UniqueFd path_only(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const zelvo::UniqueFd listed(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(path_only && listed);
    ASSERT_NE(::fsync(path_only.get()), 0);
    EXPECT_EQ(zelvo::sync_folder_names(listed.get(), -1), 0);
    EXPECT_EQ(zelvo::sync_folder_names(path_only.get(), listed.get()), 0);
    // Nothing of that file system to flush it through: the failure stays.
    EXPECT_EQ(zelvo::sync_folder_names(path_only.get(), -1), EBADF);
    const zelvo::UniqueFd elsewhere(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(zelvo::sync_folder_names(path_only.get(), elsewhere.get()), EBADF);
}

TEST(TempFiles, PathsInCommandsForOthersAreAbsolute) {
    // Named as the caller's path led: relative to her current folder, ".."
    // after a link taken where the link led; the last name as written.
    Folder dir;
    fs::create_directories(dir.path + "/real/sub");
    fs::create_directory_symlink(dir.path + "/real/sub", dir.path + "/link");
    const std::string before = fs::current_path().string();
    fs::current_path(dir.path);
    EXPECT_EQ(zelvo::command_path("keys.json"), dir.path + "/keys.json");
    EXPECT_EQ(zelvo::command_path("link/../keys.json"), dir.path + "/real/keys.json");
    EXPECT_EQ(zelvo::command_path("link"), dir.path + "/link");
    EXPECT_EQ(zelvo::command_path("gone/x"), dir.path + "/gone/x");
    EXPECT_EQ(zelvo::command_path("real/sub/"), dir.path + "/real/sub");
    fs::current_path(before);
}

TEST(TempFiles, PrivateDirectoriesOfLocks) {
    Folder dir;
    const std::string lock = dir.path + "/m.pdf.lock";
    int held = -1;
    std::string built = zelvo::make_private_dir(lock, "1\nhost\n", held);
    ASSERT_GE(held, 0);
    EXPECT_EQ(read_all(built + "/holder"), "1\nhost\n");
    zelvo::remove_leftovers(lock);
    EXPECT_TRUE(fs::exists(built + "/holder"));  // its maker still holds it
    ::close(held);
    zelvo::remove_leftovers(lock);
    EXPECT_TRUE(dir.names().empty());
    // Renamed into place it never replaces a lock that exists, even an empty one.
    built = zelvo::make_private_dir(lock, "1\nhost\n", held);
    fs::create_directory(lock);
    int err = zelvo::rename_noreplace(built, lock);
    EXPECT_TRUE(err == EEXIST || err == ENOTEMPTY || err == EINVAL || err == ENOSYS) << err;
    EXPECT_TRUE(fs::is_empty(lock));
    ::close(held);
}

TEST(TempFiles, InPlaceWhereTheFileCannotBeRenamedOver) {
    Folder dir;
    FaultGuard guard;
    const std::string target = dir.path + "/keys.json";
    std::ofstream(target) << "the old content, longer than the new";
    struct stat before{}, after{};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    zelvo::file_faults::set("rename", "errno:" + std::to_string(EBUSY));
    zelvo::AtomicWrite how;
    how.mode = 0600;
    how.exact_mode = true;
    try {
        zelvo::write_file_atomic(target, "new", how);
        ADD_FAILURE() << "no error without the fallback";
    } catch (const zelvo::ErrnoError& e) {
        EXPECT_EQ(e.error_number(), EBUSY);
        EXPECT_EQ(e.filename(), target);
    }
    EXPECT_EQ(read_all(target), "the old content, longer than the new");
    how.in_place_fallback = true;
    zelvo::write_file_atomic(target, "new", how);
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"keys.json"});
}

// A recoverable write in place stopped after its new content went to the head
// but before the file was cut: the whole new content is found from the copy
// behind everything, shorter or longer than the old one; a copy that no longer
// matches its hash is none; the old head counts while no copy is whole; a head
// made unreadable without a whole copy is cut; a file without NUL is none.
TEST(TempFiles, WhatAStoppedRecoverableWriteInPlaceLeaves) {
    Folder dir;
    FaultGuard guard;
    const std::string target = dir.path + "/keys.json";
    for (const std::string& fresh : {std::string("{\"new\": 1}"), std::string(300, 'n')}) {
        const std::string old = "{\"the old content\": \"longer than the short new one\"}";
        std::ofstream(target, std::ios::trunc) << old;
        const zelvo::UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
        zelvo::file_faults::set("in-place", "errno:" + std::to_string(EIO));
        EXPECT_THROW(zelvo::rewrite_in_place(fd.get(), fresh, target), zelvo::ErrnoError);
        zelvo::file_faults::clear();
        std::string raw = read_all(target);
        zelvo::InPlaceRemains left = zelvo::in_place_remains(raw);
        EXPECT_EQ(left.kind, zelvo::InPlaceRemains::whole_copy);
        EXPECT_EQ(left.content, fresh);
        raw[raw.size() - 70] ^= 1;  // inside the copy
        EXPECT_NE(zelvo::in_place_remains(raw).kind, zelvo::InPlaceRemains::whole_copy);
        zelvo::rewrite_in_place(fd.get(), fresh, target);
        EXPECT_EQ(read_all(target), fresh);
        EXPECT_EQ(zelvo::in_place_remains(fresh).kind, zelvo::InPlaceRemains::none);
    }
    const std::string head = "{\"old\": 1}";
    zelvo::InPlaceRemains left = zelvo::in_place_remains(head + std::string("\0{\"new\": ", 9));
    EXPECT_EQ(left.kind, zelvo::InPlaceRemains::head);
    EXPECT_EQ(left.content, head);
    EXPECT_EQ(zelvo::in_place_remains(std::string("\0\"old\": 1}", 11)).kind, zelvo::InPlaceRemains::cut);
}

// What a power loss may keep of a recoverable write in place once its copy
// was flushed: any part of the head's three writes (NUL first, the rest,
// the first byte), in any combination, never hides the copy, which stands
// whole and last; nor do the zeros that a reservation writes behind it on a
// volume that reserves no room beyond a file's end. The head's writes need
// no flush between them.
TEST(TempFiles, AStoppedRecoverableWriteInPlaceIsFoundWhateverOfItsHeadWasKept) {
    Folder dir;
    FaultGuard guard;
    const std::string target = dir.path + "/keys.json";
    const std::string old = "{\"the old content\": \"longer than the short new one\"}";
    for (const std::string& fresh : {std::string("{\"new\": 1}"), "{" + std::string(300, 'n') + "}"}) {
        std::ofstream(target, std::ios::trunc) << old;
        const zelvo::UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
        zelvo::file_faults::set("in-place", "errno:" + std::to_string(EIO));
        EXPECT_THROW(zelvo::rewrite_in_place(fd.get(), fresh, target), zelvo::ErrnoError);
        zelvo::file_faults::clear();
        const std::string raw = read_all(target);
        const std::size_t at = std::max(old.size(), fresh.size());
        const std::string copy = raw.substr(at);  // its NUL, the copy, the trailer
        for (int kept = 0; kept < 8; ++kept) {
            std::string head = old + std::string(at - old.size(), '\0');
            if (kept & 1) head[0] = '\0';
            if (kept & 2) head.replace(1, fresh.size() - 1, fresh.substr(1));
            if (kept & 4) head[0] = fresh[0];
            for (std::size_t zeros : {0, 1, 4096}) {
                const zelvo::InPlaceRemains left = zelvo::in_place_remains(head + copy + std::string(zeros, '\0'));
                EXPECT_EQ(left.kind, zelvo::InPlaceRemains::whole_copy) << kept << " " << zeros;
                EXPECT_EQ(left.content, fresh);
                EXPECT_TRUE(left.trailer);
            }
        }
    }
    // Zeros alone are no trailer.
    EXPECT_FALSE(zelvo::in_place_remains(std::string(100, '\0')).trailer);
}

// A copy that could not be written whole behind an earlier one (a full volume,
// a kill or a power loss in the middle of its write, before the head is
// touched) never hides the earlier copy: it is cut off again where the write
// fails, and the newest whole copy is found behind whatever a kill left.
TEST(TempFiles, AHalfWrittenCopyNeverHidesTheWholeOneBeforeIt) {
    Folder dir;
    FaultGuard guard;
    const std::string target = dir.path + "/keys.json";
    const std::string old = "{\"the old content\": 1}", fresh = "{\"new\": 2}", newer = "{\"newer\": 3}";
    std::ofstream(target, std::ios::trunc) << old;
    const zelvo::UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
    zelvo::file_faults::set("in-place", "errno:" + std::to_string(EIO));
    EXPECT_THROW(zelvo::rewrite_in_place(fd.get(), fresh, target), zelvo::ErrnoError);
    std::string cut = read_all(target);
    cut[0] = '\0';  // the head made unreadable: only the copy holds a whole content
    std::ofstream(target, std::ios::trunc | std::ios::binary) << cut;
    zelvo::file_faults::set("in-place-copy", "errno:" + std::to_string(ENOSPC));
    EXPECT_THROW(zelvo::rewrite_in_place(fd.get(), newer, target), zelvo::ErrnoError);
    zelvo::file_faults::clear();
    EXPECT_EQ(read_all(target), cut);
    for (const std::string& behind : {std::string("\0{\"newer\""), std::string("\0{\"newer\": 3}") + std::string(20, 'x')}) {
        const zelvo::InPlaceRemains left = zelvo::in_place_remains(cut + std::string(7, '\0') + behind);
        EXPECT_EQ(left.kind, zelvo::InPlaceRemains::whole_copy);
        EXPECT_EQ(left.content, fresh);
    }
}

// Something that is not a regular file is written into; a regular file is
// replaced whole. Which of the two is decided by the file that is opened and
// written, not by an earlier look at the name: here the name a link led to
// holds a regular file by the time it is opened.
TEST(TempFiles, StreamedOnlyIntoTheSpecialFileThatIsOpened) {
    // Each makes the save's name and gives the name it leads to.
    const std::pair<const char*, std::function<std::string(const std::string&)>> table[] = {
        {"link to a fifo",
         [](const std::string& p) {
             const std::string fifo = dir_of_name(p) + "/fifo";
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, p);
             return fifo;
         }},
        {"fifo",
         [](const std::string& p) {
             EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
             return p;
         }},
    };
    for (const auto& [kind, make] : table) {
        Folder dir;
        const std::string target = dir.path + "/out.pdf";
        const std::string named = make(target);
        swap_from = dir.path + "/regular";
        std::ofstream(swap_from) << "the old content, longer than the new";
        struct stat before{}, after{};
        ASSERT_EQ(::stat(swap_from.c_str(), &before), 0);
        zelvo::AtomicWrite how;
        how.follow_links = true;
        how.stream_into_special = true;
        swap_at = named.c_str();
        zelvo::write_file_atomic(target, "new", how);
        swap_at = nullptr;
        ASSERT_EQ(::lstat(named.c_str(), &after), 0) << kind;
        EXPECT_TRUE(S_ISREG(after.st_mode)) << kind;
        EXPECT_NE(after.st_ino, before.st_ino) << kind << ": written in place, not replaced";
        EXPECT_EQ(read_all(target), "new") << kind;
        std::vector<std::string> names{"out.pdf"};
        if (named != target) names.insert(names.begin(), "fifo");
        EXPECT_EQ(dir.names(), names) << kind;
    }
}

// A save that follows links checks them by hand; a link put at the name
// after that check is never followed by the open that comes next: the one
// that asks what the name is (a PDF saved anywhere) or the one of an
// in-place write (a key file that is a mount point of its own).
TEST(TempFiles, ALinkPutAfterTheCheckIsNeverFollowed) {
    FaultGuard faults;
    for (const bool in_place : {false, true}) {
        Folder dir;
        const std::string target = dir.path + "/out.pdf";
        if (in_place) std::ofstream(target) << "old";
        const std::string victim = dir.path + "/victim";
        std::ofstream(victim) << "root's own";
        swap_from = dir.path + "/link";
        fs::create_symlink(victim, swap_from);
        zelvo::AtomicWrite how;
        how.follow_links = true;
        how.stream_into_special = !in_place;
        how.in_place_fallback = in_place;
        zelvo::file_faults::set("rename", in_place ? "errno:" + std::to_string(EBUSY) : "");
        swap_at = target.c_str();
        try {
            zelvo::write_file_atomic(target, "new", how);
        } catch (const zelvo::ErrnoError& e) {
            EXPECT_EQ(e.error_number(), ELOOP) << in_place;
        }
        swap_at = nullptr;
        EXPECT_EQ(read_all(victim), "root's own") << in_place;
    }
}

// A mandate's name is resolved once: the file read is the one at that name,
// and the new file is renamed to that name, so a link put there after the
// read is replaced itself, never followed.
TEST(TempFiles, AMandateNameIsResolvedOnce) {
    Folder dir;
    const std::string target = dir.path + "/M1.pdf";
    std::ofstream(target) << "%PDF-1.4\n%%SEPA e30=\nstartxref\n9\n%%EOF\n";
    const std::string victim = dir.path + "/victim";
    std::ofstream(victim) << "root's own";
    swap_from = dir.path + "/link";
    fs::create_symlink(victim, swap_from);
    swap_after_open = true;
    swap_at = target.c_str();
    zelvo::sepa::write_info_line(target, "eyJhIjoxfQ==", nullptr);
    swap_at = nullptr;
    swap_after_open = false;
    EXPECT_EQ(read_all(victim), "root's own");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_NE(read_all(target).find("%%SEPA eyJhIjoxfQ=="), std::string::npos);
}

// Leftovers are looked at and removed through their folder's descriptor: a
// leftover private directory exchanged for a link to another folder, while
// it is being removed, leads nothing to be removed there.
TEST(TempFiles, LeftoversAreRemovedOnlyThroughTheirFolder) {
    Folder dir, elsewhere;
    const std::string target = dir.path + "/keys.json";
    const std::string left = target + std::string(zelvo::temp_marker) + "0000000000000000";
    fs::create_directory(left);
    std::ofstream(left + "/holder") << "1\nhost\nflock\n";
    for (const char* name : {"holder", "holder.tmp"}) std::ofstream(elsewhere.path + "/" + name) << "another's";
    swap_from = dir.path + "/link";
    fs::create_symlink(elsewhere.path, swap_from);
    swap_to = left;
    swap_exchange = true;
    const std::string trigger = left + "/holder";
    swap_at = trigger.c_str();
    zelvo::remove_leftovers(target);
    swap_at = nullptr;
    swap_exchange = false;
    swap_to.clear();
    EXPECT_EQ(elsewhere.names(), (std::vector<std::string>{"holder", "holder.tmp"}));
}

// A file this library has just created is locked without waiting: one that
// another user opened and locked first is removed and another name taken,
// where a wait for that lock would last for ever.
TEST(TempFiles, ANewFileLockedByAnotherIsGivenUp) {
    Folder dir;
    const std::string target = dir.path + "/out.pdf";
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        grab_new = true;
        {
            zelvo::TempFile temp(target, 0644);
            temp.write("new");
            temp.rename_to(target);
        }
        const bool grabbed_gone = grabbed_fd >= 0 && [] {
            struct stat st{};
            return ::fstat(grabbed_fd, &st) == 0 && st.st_nlink == 0;
        }();
        ::_exit(grabbed_gone && read_all(target) == "new" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.pdf"});
}

// A replaced mandate file gets its mode (never a set-user-id, set-group-id
// or sticky bit) before it is renamed into place; afterwards nothing is done
// to its name, which may lead to any other file by then.
TEST(TempFiles, NothingIsDoneToANameAfterTheRename) {
    const std::pair<const char*, std::function<void(const std::string&)>> table[] = {
        {"replace_file",
         [](const std::string& p) {
             zelvo::LockFile lock(p, {}, zelvo::LockFile::default_timeout, p.substr(0, p.rfind('/')));
             zelvo::sepa::mandates::replace_file(lock, "%PDF new");
         }},
        {"write_info_line", [](const std::string& p) { zelvo::sepa::write_info_line(p, "e30=", nullptr); }},
    };
    for (const auto& [call, replace] : table) {
        Folder dir;
        const std::string target = dir.path + "/M1.pdf";
        std::ofstream(target) << "%PDF-1.4\n%%SEPA e30=\nstartxref\n9\n%%EOF\n";
        ASSERT_EQ(::chmod(target.c_str(), 07750), 0);
        plant_to = dir.path + "/victim";
        std::ofstream(plant_to) << "another file";
        ASSERT_EQ(::chmod(plant_to.c_str(), 0600), 0);
        renamed_mode = 0;
        plant_at = target.c_str();
        replace(target);
        plant_at = nullptr;
        EXPECT_EQ(renamed_mode, 0750u) << call;
        struct stat victim{};
        ASSERT_EQ(::stat(plant_to.c_str(), &victim), 0);
        EXPECT_EQ(victim.st_mode & 07777, 0600u) << call;
    }
}

// A mandate is never signed with its own file: checked on the document that
// is opened and read, so a name that leads to the mandate itself by then
// (a link made in the meantime) is refused all the same.
TEST(TempFiles, AMandateIsSignedOnlyWithAnotherFileAsItIsOpened) {
    Folder dir;
    const std::string mandate = dir.path + "/M1.pdf";
    const std::string content = "%PDF-1.4\n%%SEPA e30=\nstartxref\n9\n%%EOF\n";
    std::ofstream(mandate) << content;
    const std::string document = dir.path + "/signed.pdf";
    std::ofstream(document) << "%PDF-1.4\nstartxref\n9\n%%EOF\n";
    swap_from = dir.path + "/same";
    ASSERT_EQ(::link(mandate.c_str(), swap_from.c_str()), 0);
    swap_at = document.c_str();
    try {
        zelvo::LockFile lock(mandate, {}, zelvo::LockFile::default_timeout, dir.path);
        zelvo::sepa::mandates::replace_with_document(lock, document, "e30=", "M1");
        ADD_FAILURE() << "signed with its own file";
    } catch (const zelvo::ValueError& e) {
        EXPECT_STREQ(e.what(), "mandate 'M1' cannot be signed with its own file");
    }
    swap_at = nullptr;
    EXPECT_EQ(read_all(mandate), content);
}
