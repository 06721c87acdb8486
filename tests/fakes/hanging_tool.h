#pragma once
// A stand-in for an outside program that does not end on its own: a shell
// script that ignores SIGTERM, SIGINT and SIGHUP, starts a long sleep of its
// own (through a link named after the script, so it can be told apart), notes
// both process ids, runs `then` (an answer printed at once, or one printed
// late) and waits for its child. Only SIGKILL of its process group ends it and
// what it started. Header-only.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class HangingTool {
 public:
  // Writes the script as `dir`/`name` (executable); its notes go beside it.
  HangingTool(const std::filesystem::path& dir, const std::string& name, const std::string& then = "")
      : path_(dir / name),
        sleeper_(dir / (name + ".sleep")),
        pid_file_(dir / (name + ".pid")),
        child_file_(dir / (name + ".child")) {
    std::filesystem::create_directories(dir);
    reset();
    std::error_code ec;
    std::filesystem::remove(sleeper_, ec);
    std::filesystem::create_symlink(std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep",
                                    sleeper_);
    std::ofstream(path_) << "#!/bin/sh\n"
                         << "PATH=/usr/bin:/bin\n"
                         << "trap '' TERM INT HUP\n"
                         << "'" << sleeper_.string() << "' 100000 &\n"
                         << "echo $! > '" << child_file_.string() << ".tmp' && mv '" << child_file_.string()
                         << ".tmp' '" << child_file_.string() << "'\n"
                         << "echo $$ > '" << pid_file_.string() << ".tmp' && mv '" << pid_file_.string()
                         << ".tmp' '" << pid_file_.string() << "'\n"
                         << then << "\n"
                         << "wait\n";
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& path() const { return path_; }

  // Once it has started and noted both ids (its notes are written whole).
  bool started() const { return read_pid(pid_file_).has_value() && read_pid(child_file_).has_value(); }

  // No process of it is left, whether or not it got as far as its notes:
  // none runs the script or its sleep (a zombie no one has reaped yet runs
  // nothing).
  bool gone() const {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool left = false;
    while (dirent* e = ::readdir(proc)) {
      const std::string pid = e->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = read_proc("/proc/" + pid + "/cmdline");
      const size_t end = cmdline.find('\0');
      const std::string first = cmdline.substr(0, end);
      const std::string second =
          end == std::string::npos ? "" : cmdline.substr(end + 1, cmdline.find('\0', end + 1) - end - 1);
      if ((first == sleeper_.string() || second == path_.string()) && !zombie(pid)) left = true;
    }
    ::closedir(proc);
    return !left;
  }

  // Forgets the notes of a run, so that the next run's can be waited for.
  void reset() const {
    std::error_code ec;
    std::filesystem::remove(pid_file_, ec);
    std::filesystem::remove(child_file_, ec);
  }

 private:
  static std::optional<int> read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
  }
  // A process's file in /proc; empty once the process has gone (reading it
  // then fails, which a stream would throw for).
  static std::string read_proc(const std::string& file) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  }
  static bool zombie(const std::string& pid) {
    const std::string text = read_proc("/proc/" + pid + "/stat");
    const size_t close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
  }

  std::filesystem::path path_;
  std::filesystem::path sleeper_;
  std::filesystem::path pid_file_;
  std::filesystem::path child_file_;
};

// The ways a tool does not end, for HangingTool's `then`, with `answer` what
// it would print: never a word; the answer at once, then no end; the answer
// only after 30 s (past any bound a test sets).
struct HangKind {
  std::string what;
  std::string then;
};
inline std::vector<HangKind> hang_kinds(const std::string& answer) {
  return {{"says nothing", ""},
          {"answers and does not end", "echo '" + answer + "'"},
          {"answers after the bound", "sleep 30; echo '" + answer + "'; exit 0"}};
}

}  // namespace velmora::testing
