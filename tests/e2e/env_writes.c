// Preloaded into the program by the start-up tests (LD_PRELOAD): records
// every change of the process environment the program makes, its libraries
// included, so a test can tell whether one happened while other threads ran.
//
// glibc's getenv reads the environment array without a lock, and setenv or
// putenv of a name not there yet moves that array to a larger one and frees
// the old: a getenv on another thread at that moment reads freed memory. A
// change of an existing name's value only swaps one pointer (the old text is
// never freed), and is harmless.
//
// Active only in a process whose executable is named "velmora" and whose
// environment names a log file in ENV_WRITES_LOG (read once, before main).
// Each call appends one line, written with one write(2):
//   <op> <name> new=<0|1> threads=<n>
// followed by the caller's frames, each line indented by a tab.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static char log_path[4096];

__attribute__((constructor)) static void env_writes_init(void) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  const char* path = getenv("ENV_WRITES_LOG");
  if (strcmp(base, "velmora") != 0 || !path || strlen(path) >= sizeof log_path) return;
  strcpy(log_path, path);
}

static int thread_count(void) {
  char buf[4096];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* t = strstr(buf, "\nThreads:");
  return t ? atoi(t + 9) : -1;
}

static int name_present(const char* name, size_t len) {
  for (char** ep = environ; ep && *ep; ++ep)
    if (strncmp(*ep, name, len) == 0 && (*ep)[len] == '=') return 1;
  return 0;
}

static void record(const char* op, const char* name, size_t len, int added) {
  if (!log_path[0]) return;
  int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[1024];
  int n = snprintf(line, sizeof line, "%s %.*s new=%d threads=%d\n", op, (int)(len > 200 ? 200 : len), name, added,
                   thread_count());
  void* frames[24];
  int depth = backtrace(frames, 24);
  char** names = backtrace_symbols(frames, depth);
  for (int i = 1; names && i < depth && n < (int)sizeof line - 2; ++i)
    n += snprintf(line + n, sizeof line - n, "\t%s\n", names[i]);
  free(names);
  if (n > (int)sizeof line - 1) n = sizeof line - 1;
  (void)!write(fd, line, n);
  close(fd);
}

int setenv(const char* name, const char* value, int overwrite) {
  static int (*real)(const char*, const char*, int);
  if (!real) real = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  if (name) record("setenv", name, strlen(name), !name_present(name, strlen(name)));
  return real(name, value, overwrite);
}

int putenv(char* string) {
  static int (*real)(char*);
  if (!real) real = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  if (string) {
    const char* eq = strchr(string, '=');
    size_t len = eq ? (size_t)(eq - string) : strlen(string);
    record("putenv", string, len, eq ? !name_present(string, len) : 0);
  }
  return real(string);
}

int unsetenv(const char* name) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
  if (name) record("unsetenv", name, strlen(name), 0);
  return real(name);
}

int clearenv(void) {
  static int (*real)(void);
  if (!real) real = (int (*)(void))dlsym(RTLD_NEXT, "clearenv");
  record("clearenv", "", 0, 0);
  return real();
}
