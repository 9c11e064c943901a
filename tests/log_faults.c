/* Fault injection for tests/test_log_units.py, loaded with LD_PRELOAD into a child Python.
 *
 * Stands in for pwrite(2): every write to a file named wal.log goes first to the hook a test
 * sets with log_faults_set_hook (through ctypes), which sees the path, the bytes and the
 * offset, and answers 0 for the write to go ahead, or an errno for it to fail with that
 * error, unwritten. A kill -9 at a write leaves what the hook can copy of the directory before
 * it goes ahead; so one run of a call yields a crash at each of its writes, in one process,
 * where strace would need a process for each.
 *
 * fsync and fdatasync do nothing: what a kill leaves is what the writes left, forced or not,
 * and a force costs more than the rest of a case. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*log_hook)(const char *path, const void *bytes, size_t len, long long offset);

static log_hook hook;
static __thread int inside;  /* what the hook itself writes goes straight through */

void log_faults_set_hook(log_hook h) { hook = h; }

/* Whether the hook fails this write: then errno holds its error. */
static int refused(int fd, const void *bytes, size_t len, long long offset) {
  if (!hook || inside) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 8) return 0;
  path[n] = 0;
  if (strcmp(path + n - 8, "/wal.log") != 0) return 0;
  inside = 1;
  int error = hook(path, bytes, len, offset);
  inside = 0;
  if (error) errno = error;
  return error != 0;
}

static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);

ssize_t pwrite(int fd, const void *bytes, size_t len, off_t offset) {
  if (!real_pwrite) real_pwrite = (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  return refused(fd, bytes, len, (long long)offset) ? -1 : real_pwrite(fd, bytes, len, offset);
}

ssize_t pwrite64(int fd, const void *bytes, size_t len, off64_t offset) {
  if (!real_pwrite64) real_pwrite64 = (ssize_t (*)(int, const void *, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
  return refused(fd, bytes, len, (long long)offset) ? -1 : real_pwrite64(fd, bytes, len, offset);
}

int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
