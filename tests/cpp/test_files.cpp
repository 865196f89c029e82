// Temporary files and private lock directories: held while their writer
// keeps them open, removed by the next writer once nobody holds them; the
// in-place write where a file cannot be renamed over.
#include <fcntl.h>
#include <gtest/gtest.h>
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

// A name that leads elsewhere the moment it is opened: the first open() of
// `swap_at` renames `swap_from` to that name just before the file is opened
// (as a deployment tool or another user may between any two system calls).
namespace {
std::atomic<const char*> swap_at{nullptr};
std::string swap_from;
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    const char* at = swap_at.load();
    if (at != nullptr && std::strcmp(path, at) == 0 && swap_at.compare_exchange_strong(at, nullptr))
        ::rename(swap_from.c_str(), at);
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// A name that leads elsewhere the moment a file is renamed to it: the first
// rename() to `plant_at` is followed by a link to `plant_to` taking the
// renamed file's place (a user who may write the folder, in that
// millisecond); `renamed_mode` is the mode the renamed file had.
namespace {
std::atomic<const char*> plant_at{nullptr};
std::string plant_to;
mode_t renamed_mode = 0;
}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (::renameat(AT_FDCWD, from, AT_FDCWD, to) != 0) return -1;
    const char* at = plant_at.load();
    if (at != nullptr && std::strcmp(to, at) == 0 && plant_at.compare_exchange_strong(at, nullptr)) {
        struct stat st{};
        if (::lstat(to, &st) == 0) renamed_mode = st.st_mode & 07777;
        const std::string aside = std::string(to) + ".renamed";
        ::renameat(AT_FDCWD, to, AT_FDCWD, aside.c_str());
        if (::symlink(plant_to.c_str(), to) != 0) std::abort();
    }
    return 0;
}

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

// Something that is not a regular file is written into; a regular file is
// replaced whole. Which of the two is decided by the file that is opened and
// written, not by an earlier look at the name: here the name leads to a
// regular file by the time it is opened.
TEST(TempFiles, StreamedOnlyIntoTheSpecialFileThatIsOpened) {
    const std::pair<const char*, std::function<void(const std::string&)>> table[] = {
        {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); }},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& [kind, make] : table) {
        Folder dir;
        const std::string target = dir.path + "/out.pdf";
        make(target);
        swap_from = dir.path + "/regular";
        std::ofstream(swap_from) << "the old content, longer than the new";
        struct stat before{}, after{};
        ASSERT_EQ(::stat(swap_from.c_str(), &before), 0);
        zelvo::AtomicWrite how;
        how.follow_links = true;
        how.stream_into_special = true;
        swap_at = target.c_str();
        zelvo::write_file_atomic(target, "new", how);
        swap_at = nullptr;
        ASSERT_EQ(::lstat(target.c_str(), &after), 0) << kind;
        EXPECT_TRUE(S_ISREG(after.st_mode)) << kind;
        EXPECT_NE(after.st_ino, before.st_ino) << kind << ": written in place, not replaced";
        EXPECT_EQ(read_all(target), "new") << kind;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.pdf"}) << kind;
    }
}

// A file written in place is read back in pieces: the writer holds the new
// content, the old one (which it puts back when the write fails), and no
// third copy. Run in a child whose address space has room for no more.
TEST(TempFiles, InPlaceWritesHoldNoThirdCopy) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory counts against the limit";
#endif
    constexpr std::size_t size = 64u << 20;
    struct Case {
        const char* point;
        int error;
        std::size_t room;  // beyond what the child has mapped when it starts
    };
    const Case table[] = {
        {"temp-create", EACCES, size + size / 2},  // no copy beside
        {"rename", EBUSY, size + size / 2},        // a mount point of its own: the copy is beside it
    };
    const std::string data(size, 'n');
    for (const Case& c : table) {
        Folder dir;
        const std::string target = dir.path + "/keys.json";
        std::ofstream(target) << std::string(size, 'o');
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            zelvo::file_faults::set(c.point, "errno:" + std::to_string(c.error));
            unsigned long pages = 0;
            std::FILE* statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) ::_exit(2);
            std::fclose(statm);
            const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + c.room;
            struct rlimit rl{limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
            try {
                zelvo::AtomicWrite how;
                how.in_place_fallback = true;
                zelvo::write_file_atomic(target, data, how);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.point << ": status " << status;
        EXPECT_TRUE(read_all(target) == data) << c.point;
    }
}

// A replaced mandate file gets its mode (never a set-user-id, set-group-id
// or sticky bit) before it is renamed into place; afterwards nothing is done
// to its name, which may lead to any other file by then.
TEST(TempFiles, NothingIsDoneToANameAfterTheRename) {
    const std::pair<const char*, std::function<void(const std::string&)>> table[] = {
        {"replace_file", [](const std::string& p) { zelvo::sepa::mandates::replace_file(p, "%PDF new"); }},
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
        zelvo::sepa::mandates::replace_with_document(mandate, document, "e30=", "M1");
        ADD_FAILURE() << "signed with its own file";
    } catch (const zelvo::ValueError& e) {
        EXPECT_STREQ(e.what(), "mandate 'M1' cannot be signed with its own file");
    }
    swap_at = nullptr;
    EXPECT_EQ(read_all(mandate), content);
}
