// Internals shared by the files that implement files.hpp (files*.cpp); each
// is described where it is defined.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "zelvo/core.hpp"
#include "zelvo/files.hpp"

// Each of those files says `using namespace files_internal;`: these
// names are not part of zelvo's own.
namespace zelvo::files_internal {

// files.cpp
const log::Logger& logger_named(const std::string& name);

// files_open.cpp
std::string base_of(const std::string& path);
void sync_folder(int fd);
std::string joined(const std::string& dir, const std::string& name);

// files_trust.cpp
bool foreign_in_shared(uid_t owner, const struct stat& ds);
bool foreign_in_shared(uid_t owner, const std::string& dir);
bool named_writers(int dir_fd, gid_t gid);
bool group_may_write(int dir_fd, const std::string& base, const struct stat& st);

// files_journal.cpp
bool sticky_and_theirs(int dir_fd, const std::string& base);
void write_journaled(int dir_fd, const std::string& target, TempFile& temp, const std::string& shown, int refused);

// files_write.cpp
ssize_t pread_all(int fd, char* buf, std::size_t size, off_t at);
void pwrite_all(int fd, std::string_view data, const std::string& name, off_t at = 0);

// files_sweep.cpp
bool hold(int fd);
bool unheld(int fd, int dfd, const char* name);
DIR* open_listing(int folder);

}  // namespace zelvo::files_internal
