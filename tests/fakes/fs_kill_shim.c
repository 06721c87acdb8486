// See fs_kill_shim.h. Each wrapper counts (and maybe kills) at its entry,
// then calls the C library's own function, found with dlsym(RTLD_NEXT).
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include "fs_kill_shim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static atomic_int g_armed;
static atomic_long g_count;
// This and the next two are plain variables: fs_kill_shim_arm writes them before its final atomic
// store to g_armed, which makes them visible to a thread that then reads 1.
static long g_kill_at;
static int g_all_threads;
static pthread_t g_thread;

void fs_kill_shim_arm(long kill_at, int all_threads) {
  // Disarmed first, so a call that checks g_armed during the update passes through uncounted
  // instead of meeting half-set values.
  atomic_store(&g_armed, 0);
  g_kill_at = kill_at;
  g_all_threads = all_threads;
  // With all_threads 0 this is the one thread whose calls count, so arm from the thread that will
  // do the work.
  g_thread = pthread_self();
  atomic_store(&g_count, 0);
  atomic_store(&g_armed, 1);
}

long fs_kill_shim_count(void) { return atomic_load(&g_count); }

// With FS_KILL_SHIM_TRACE set, each counted call is named on standard error.
static void trace(long n, const char* call, const char* path) {
  // -1 means the environment has not been asked yet; the answer is then kept. The variable only
  // has to exist, even an empty value turns tracing on.
  static int on = -1;
  if (on < 0) on = getenv("FS_KILL_SHIM_TRACE") != NULL;
  if (on) fprintf(stderr, "fs_kill_shim: %ld %s %s\n", n, call, path ? path : "");
}

static void step_named(const char* call, const char* path) {
  if (!atomic_load(&g_armed)) return;
  if (!g_all_threads && !pthread_equal(pthread_self(), g_thread)) return;
  // The old value plus one numbers calls from 1, and the atomic add gives each thread its own
  // number, so one call at most matches g_kill_at. With kill_at 3, two calls go through and the
  // third dies before its change.
  long n = atomic_fetch_add(&g_count, 1) + 1;
  // Traced before the kill, so the fatal call is named as well.
  trace(n, call, path);
  // SIGKILL cannot be caught: no exit handler runs and no buffered output is flushed, as in a real
  // crash.
  if (g_kill_at > 0 && n == g_kill_at) kill(getpid(), SIGKILL);
}

// Needs a local called step_path where it is used. __func__ is the enclosing function, so
// descriptor writes are traced as "step_fd (descriptor)", not under the wrapper's name.
#define step() step_named(__func__, step_path)

// A write that changes a file (not a pipe, socket or terminal; not the
// standard streams the log goes to).
static void step_fd(int fd) {
  struct stat st;
  const char* step_path = "(descriptor)";
  // The cheap tests come first, so fstat runs only while armed. A bad descriptor is not counted,
  // and the real call reports the error.
  if (fd > 2 && atomic_load(&g_armed) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) step();
}

// O_RDONLY is 0 and has no bit to test, so the bits that can change a file are looked for.
// O_RDONLY | O_CREAT counts, since it may make the file.
static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// "r+" counts through its plus sign, "rb" does not, and neither does a null mode.
static int mode_writes(const char* mode) { return mode && strpbrk(mode, "wa+") != NULL; }

// RTLD_NEXT finds the next definition after this one, so a wrapper does not call itself. The
// pointer is static within each wrapper, looked up on its first call and typed from the header's
// own prototype.
#define REAL(name) \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

// The mode argument is read only when the flags say the caller passed one, as reading an absent
// variadic argument is undefined. __O_TMPFILE is tested alone because O_TMPFILE also contains
// O_DIRECTORY, which would match plain directory opens.
#define OPEN_MODE(flags, mode)                                    \
  mode_t mode = 0;                                               \
  if ((flags) & (O_CREAT | __O_TMPFILE)) {                        \
    va_list ap;                                                  \
    va_start(ap, flags);                                         \
    mode = va_arg(ap, mode_t);                                   \
    va_end(ap);                                                  \
  }

int open(const char* path, int flags, ...) {
  const char* step_path = path;
  OPEN_MODE(flags, mode);
  REAL(open);
  if (writes(flags)) step();
  return real_open(path, flags, mode);
}

// The 64-bit names are symbols of their own: a program built to call them would bypass the plain
// wrappers uncounted.
int open64(const char* path, int flags, ...) {
  const char* step_path = path;
  OPEN_MODE(flags, mode);
  REAL(open64);
  if (writes(flags)) step();
  return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  // Traced as given, not resolved against dir.
  const char* step_path = path;
  OPEN_MODE(flags, mode);
  REAL(openat);
  if (writes(flags)) step();
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  const char* step_path = path;
  OPEN_MODE(flags, mode);
  REAL(openat64);
  if (writes(flags)) step();
  return real_openat64(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  const char* step_path = path;
  REAL(creat);
  step();
  return real_creat(path, mode);
}

int creat64(const char* path, mode_t mode) {
  const char* step_path = path;
  REAL(creat64);
  step();
  return real_creat64(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
  const char* step_path = path;
  REAL(fopen);
  if (mode_writes(mode)) step();
  return real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  const char* step_path = path;
  REAL(fopen64);
  if (mode_writes(mode)) step();
  return real_fopen64(path, mode);
}

// One call is one step whatever its size: a kill here loses all n bytes, and a retry after a short
// write is another step.
ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  step_fd(fd);
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  REAL(pwrite);
  step_fd(fd);
  return real_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  REAL(pwrite64);
  step_fd(fd);
  return real_pwrite64(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  step_fd(fd);
  return real_writev(fd, iov, count);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  step_fd(fd);
  return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  step_fd(fd);
  return real_ftruncate64(fd, length);
}

int truncate(const char* path, off_t length) {
  const char* step_path = path;
  REAL(truncate);
  step();
  return real_truncate(path, length);
}

// Only the receiving descriptor matters, since the source is just read. sendfile below takes its
// descriptors in the opposite order.
ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned int flags) {
  REAL(copy_file_range);
  step_fd(out);
  return real_copy_file_range(in, in_at, out, out_at, n, flags);
}

ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  REAL(sendfile);
  step_fd(out);
  return real_sendfile(out, in, at, n);
}

ssize_t sendfile64(int out, int in, off64_t* at, size_t n) {
  REAL(sendfile64);
  step_fd(out);
  return real_sendfile64(out, in, at, n);
}

int rename(const char* from, const char* to) {
  // The trace shows the destination, the name that appears or is replaced. A kill at this step
  // leaves both names as they were.
  const char* step_path = to;
  REAL(rename);
  step();
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const char* step_path = to;
  REAL(renameat);
  step();
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  const char* step_path = to;
  REAL(renameat2);
  step();
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  const char* step_path = to;
  REAL(link);
  step();
  return real_link(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const char* step_path = to;
  REAL(linkat);
  step();
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int symlink(const char* target, const char* path) {
  const char* step_path = path;
  REAL(symlink);
  step();
  return real_symlink(target, path);
}

int symlinkat(const char* target, int dir, const char* path) {
  const char* step_path = path;
  REAL(symlinkat);
  step();
  return real_symlinkat(target, dir, path);
}

int unlink(const char* path) {
  const char* step_path = path;
  REAL(unlink);
  step();
  return real_unlink(path);
}

// Removes a file, or a directory with AT_REMOVEDIR; either is one step.
int unlinkat(int dir, const char* path, int flags) {
  const char* step_path = path;
  REAL(unlinkat);
  step();
  return real_unlinkat(dir, path, flags);
}

int remove(const char* path) {
  const char* step_path = path;
  REAL(remove);
  step();
  return real_remove(path);
}

int rmdir(const char* path) {
  const char* step_path = path;
  REAL(rmdir);
  step();
  return real_rmdir(path);
}

int mkdir(const char* path, mode_t mode) {
  const char* step_path = path;
  REAL(mkdir);
  // Counted before the result is known, so a mkdir that fails because the folder exists still
  // takes a number. Step numbers count attempts, not successful changes.
  step();
  return real_mkdir(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  const char* step_path = path;
  REAL(mkdirat);
  step();
  return real_mkdirat(dir, path, mode);
}
