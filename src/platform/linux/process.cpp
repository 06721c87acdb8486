#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace velmora::platform {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Children start with SIGPIPE at its default: we ignore it ourselves, and an
// ignored signal would otherwise stay ignored across exec.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &set);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// What a child does with its descriptors before exec. A child keeps only the
// ones the spawn gives it (0, 1, 2, and 3 for a lifeline): the rest of this
// process's table (the LAN server's listening socket and connections, which
// the network library opens without close-on-exec, files, pipes of other
// children) is closed. A child that outlives the program (a browser opened on
// the remote page, a task still running after a kill) would otherwise keep the
// LAN port listening, so the next start could not take it and the phones'
// connections queued there unanswered, and it would hold the program's
// connections open after the program closed them.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  // After the dup2 and open actions: closes every descriptor from `first` up.
  void close_from(int first) { posix_spawn_file_actions_addclosefrom_np(&actions, first); }
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Serves the descriptors poll reported ready: writes more of `input` to the
// child's stdin (closed once all is written or writing fails) and appends
// what stdout and stderr give (each closed at its end or on an error).
void serve_ready(const pollfd* fds, int n, Pipe& in, Pipe& out, Pipe& err, const std::string& input,
                 size_t& written, std::string& out_text, std::string& err_text) {
  char buf[8192];
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == in.fd[1]) {
      ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) in.close_end(1);
      continue;
    }
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r > 0) {
      (fds[i].fd == out.fd[0] ? out_text : err_text).append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      (fds[i].fd == out.fd[0] ? out : err).close_end(0);
    }
  }
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::optional<std::filesystem::path>& cwd) {
  // A child that exits before reading its input must not kill us with SIGPIPE;
  // the program ignores SIGPIPE everywhere anyway.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  ProcessOutput result;
  if (argv.empty()) return result;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    result.start_error = errno;
    return result;
  }

  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err.fd[1], 2);
  spawn.close_from(3);
  if (cwd) posix_spawn_file_actions_addchdir_np(&spawn.actions, cwd->c_str());
  auto args = c_argv(argv);
  pid_t pid = -1;
  SpawnAttr attr;
  int rc = ::posix_spawnp(&pid, args[0], &spawn.actions, &attr.attr, args.data(), environ);
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  if (rc != 0) {
    result.start_error = rc;
    return result;
  }
  result.started = true;

  size_t written = 0;
  if (input.empty()) in.close_end(1);
  else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  for (;;) {
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    serve_ready(fds, n, in, out, err, input, written, result.out, result.err);
  }
  result.exit_code = wait_child(pid);
  return result;
}

namespace {

// The inherited environment with `extra` set on top (same names replaced).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

// The children run_child is running, by pid, and whether kill_running_children
// killed them. A pid leaves before it is reaped, so a group killed here is
// always still ours.
struct Running {
  std::mutex m;
  std::map<pid_t, bool> children;
};
Running& running() {
  static Running* r = new Running;  // never destroyed: used while the program ends
  return *r;
}

int wait_child_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessOutput run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  ProcessOutput result;
  if (argv.empty()) return result;
  Pipe in, out, err, lifeline;
  if ((!options.discard_stdin && !in.open()) || !out.open() || (!options.discard_stderr && !err.open()) ||
      (!options.lifeline_env.empty() && !lifeline.open())) {
    result.start_error = errno;
    return result;
  }
  if (lifeline.fd[0] == 3) {  // dup2 onto itself would keep close-on-exec
    lifeline.fd[0] = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
    ::close(3);
  }
  SpawnActions spawn;
  if (options.discard_stdin) posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&spawn.actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out.fd[1], 1);
  if (options.discard_stderr) posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&spawn.actions, err.fd[1], 2);
  std::vector<std::pair<std::string, std::string>> extra_env = options.env;
  if (lifeline.fd[0] >= 0) {
    posix_spawn_file_actions_adddup2(&spawn.actions, lifeline.fd[0], 3);
    extra_env.emplace_back(options.lifeline_env, "3");
  }
  spawn.close_from(lifeline.fd[0] >= 0 ? 4 : 3);
  auto args = c_argv(argv);
  auto env_text = child_environment(extra_env);
  auto envp = c_argv(env_text);
  SpawnAttr attr;
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up on the PATH of the calling process.
  int rc = ::posix_spawnp(&pid, args[0], &spawn.actions, &attr.attr, args.data(), envp.data());
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  lifeline.close_end(0);
  if (rc != 0) {
    result.start_error = rc;
    return result;
  }
  result.started = true;
  {
    std::lock_guard lock(running().m);
    running().children[pid] = false;
  }
  const auto deadline = options.time_limit ? std::optional(std::chrono::steady_clock::now() + *options.time_limit)
                                           : std::nullopt;
  const std::string& input = options.input;
  size_t written = 0;
  if (in.fd[1] >= 0) {
    if (input.empty()) in.close_end(1);
    else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  }
  bool killed = false;
  for (;;) {
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (n == 0) break;
    int wait_ms = 200;  // the stop token is looked at this often
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        killed = true;
        break;
      }
      if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
    }
    if (options.cancel.stop_requested()) {
      result.cancelled = true;
      killed = true;
      break;
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    serve_ready(fds, n, in, out, err, input, written, result.out, result.err);
  }
  if (killed) kill_group(pid);
  // Wait for the end without reaping, so the group id is still ours when
  // whatever the child left running in its group goes with it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  kill_group(pid);
  {
    std::lock_guard lock(running().m);
    auto it = running().children.find(pid);
    if (it != running().children.end()) {
      if (it->second && !result.timed_out) {
        result.cancelled = true;
        killed = true;
      }
      running().children.erase(it);
    }
  }
  result.exit_code = wait_child_status(pid);
  if (killed) result.exit_code = -1;
  return result;
}

void kill_running_children() {
  std::lock_guard lock(running().m);
  for (auto& [pid, killed] : running().children) {
    killed = true;
    kill_group(pid);
  }
}

void kill_descendants() {
  // Twice over: a helper forking while the first pass reads is caught by the second.
  for (int pass = 0; pass < 2; ++pass) {
    std::multimap<pid_t, pid_t> children;  // parent -> child
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const char* close = std::strrchr(buf, ')');
        if (!close) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2)
          children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
      }
      ::closedir(proc);
    }
    std::vector<pid_t> todo{::getpid()};
    while (!todo.empty()) {
      const pid_t parent = todo.back();
      todo.pop_back();
      auto [from, to] = children.equal_range(parent);
      for (auto it = from; it != to; ++it) {
        ::kill(it->second, SIGKILL);
        todo.push_back(it->second);
      }
    }
  }
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  auto args = c_argv(argv);
  pid_t pid = -1;
  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  spawn.close_from(3);
  SpawnAttr attr;
  int rc = ::posix_spawnp(&pid, args[0], &spawn.actions, &attr.attr, args.data(), environ);
  if (rc != 0) return false;
  std::thread([pid] { wait_child(pid); }).detach();
  return true;
}

}  // namespace velmora::platform
