/* A preload shim for the crash tests of files written in place: it counts the
 * steps that change a file (write, pwrite, ftruncate, fsync, fdatasync) on
 * descriptors whose file's path starts with $ZELVO_KILL_PATH (the key file,
 * its temporary files and copies beside it), and kills the process with
 * SIGKILL at the step numbered $ZELVO_KILL_AT (from 1). Without those two
 * variables, or once the count is past, it only passes the calls on. The
 * variables are read at every call, so a process may set them just before
 * the write it means to stop.
 *
 * With $ZELVO_NO_KEEP_SIZE set (not empty, not "0") it also plays a file
 * system that cannot reserve room beyond a file's end (ext4 made without
 * extents, NFSv3): fallocate fails with EOPNOTSUPP, and posix_fallocate does
 * what glibc then does, writing a zero byte into every block of the range
 * that holds none yet, so that the file grows with zeros to the range's end
 * (each of those writes a step of its own). With $ZELVO_NO_TMPFILE set it
 * plays one that cannot make unnamed files: openat with O_TMPFILE fails with
 * EOPNOTSUPP. With $ZELVO_NO_LINKS set it plays one that has neither hard
 * links nor a rename that replaces nothing (vfat, some FUSE and network file
 * systems): link and linkat fail with EPERM, renameat2 with RENAME_NOREPLACE
 * (also through syscall) with EINVAL. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static long steps;

static void step(int fd) {
    const char* at = getenv("ZELVO_KILL_AT");
    const char* prefix = getenv("ZELVO_KILL_PATH");
    if (at == NULL || prefix == NULL || *prefix == '\0') return;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return;
    path[n] = '\0';
    if (strncmp(path, prefix, strlen(prefix)) != 0) return;
    if (++steps == atol(at)) kill(getpid(), SIGKILL);
}

#define NEXT(name) static __typeof__(name)* next; if (!next) next = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t count) {
    NEXT(write);
    step(fd);
    return next(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    NEXT(pwrite);
    step(fd);
    return next(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    NEXT(pwrite64);
    step(fd);
    return next(fd, buf, count, offset);
}

int ftruncate(int fd, off_t length) {
    NEXT(ftruncate);
    step(fd);
    return next(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    NEXT(ftruncate64);
    step(fd);
    return next(fd, length);
}

int fsync(int fd) {
    NEXT(fsync);
    step(fd);
    return next(fd);
}

int fdatasync(int fd) {
    NEXT(fdatasync);
    step(fd);
    return next(fd);
}

static int no_keep_size(void) {
    const char* v = getenv("ZELVO_NO_KEEP_SIZE");
    return v != NULL && *v != '\0' && strcmp(v, "0") != 0;
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
    NEXT(fallocate);
    if (no_keep_size()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(fd, mode, offset, len);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t len) {
    NEXT(fallocate64);
    if (no_keep_size()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(fd, mode, offset, len);
}

/* glibc's posix_fallocate where the kernel's fallocate is not supported
 * (sysdeps/posix/posix_fallocate.c): the error number, or 0. */
static int emulated_fallocate(int fd, off64_t offset, off64_t len) {
    struct stat st;
    struct statfs fs;
    if (offset < 0 || len < 0) return EINVAL;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISFIFO(st.st_mode)) return ESPIPE;
    if (!S_ISREG(st.st_mode)) return ENODEV;
    if (len == 0) return st.st_size < offset && ftruncate(fd, offset) != 0 ? errno : 0;
    if (fstatfs(fd, &fs) != 0) return errno;
    const off64_t increment = fs.f_bsize == 0 ? 512 : fs.f_bsize < 4096 ? fs.f_bsize : 4096;
    for (offset += (len - 1) % increment; len > 0; offset += increment) {
        len -= increment;
        if (offset < st.st_size) {
            unsigned char c;
            const ssize_t n = pread(fd, &c, 1, offset);
            if (n < 0) return errno;
            if (n == 1 && c != 0) continue;
        }
        if (pwrite(fd, "", 1, offset) != 1) return errno;
    }
    return 0;
}

int posix_fallocate(int fd, off_t offset, off_t len) {
    NEXT(posix_fallocate);
    return no_keep_size() ? emulated_fallocate(fd, offset, len) : next(fd, offset, len);
}

int posix_fallocate64(int fd, off64_t offset, off64_t len) {
    NEXT(posix_fallocate64);
    return no_keep_size() ? emulated_fallocate(fd, offset, len) : next(fd, offset, len);
}

int openat(int dirfd, const char* path, int flags, ...) {
    NEXT(openat);
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const char* v = getenv("ZELVO_NO_TMPFILE");
    if ((flags & O_TMPFILE) == O_TMPFILE && v != NULL && *v != '\0' && strcmp(v, "0") != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(dirfd, path, flags, mode);
}

static int no_links(void) {
    const char* v = getenv("ZELVO_NO_LINKS");
    return v != NULL && *v != '\0' && strcmp(v, "0") != 0;
}

int link(const char* from, const char* to) {
    NEXT(link);
    if (no_links()) {
        errno = EPERM;
        return -1;
    }
    return next(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    NEXT(linkat);
    if (no_links()) {
        errno = EPERM;
        return -1;
    }
    return next(from_dir, from, to_dir, to, flags);
}

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    NEXT(renameat2);
    if (no_links() && (flags & RENAME_NOREPLACE)) {
        errno = EINVAL;
        return -1;
    }
    return next(from_dir, from, to_dir, to, flags);
}

/* syscall(2) as the library calls renameat2 through it: six register
 * arguments passed on as they came (x86-64 and AArch64 pass them so). */
long syscall(long number, ...) {
    NEXT(syscall);
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
    va_end(args);
#ifdef SYS_renameat2
    if (number == SYS_renameat2 && no_links() && ((unsigned int)a[4] & RENAME_NOREPLACE)) {
        errno = EINVAL;
        return -1;
    }
#endif
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
