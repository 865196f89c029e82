/* A preload shim for the crash tests of files written in place: it counts the
 * steps that change a file (write, pwrite, ftruncate, fsync, fdatasync) on
 * descriptors whose file's path starts with $ZELVO_KILL_PATH (the key file,
 * its temporary files and copies beside it), and kills the process with
 * SIGKILL at the step numbered $ZELVO_KILL_AT (from 1). Without those two
 * variables, or once the count is past, it only passes the calls on. The
 * variables are read at every call, so a process may set them just before
 * the write it means to stop. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
