#include "shell/instance_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "lib/file_io.h"
#include "settings/app_paths.h"

namespace velmora::shell {

namespace {

long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string instance_name_text() {
  const char* env = std::getenv("VELMORA_INSTANCE_NAME");
  if (env && *env) return env;
  return "velmora-" + std::to_string(::getuid());
}

namespace {

std::string trimmed_folder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Empty when `folder` is this user's alone; else why not. `make`: create it
// (mode 0700) when missing.
std::string private_folder_fault(const std::string& folder, bool make) {
  if (make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return files::os_reason_text(errno);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return files::os_reason_text(errno);
  if (!S_ISDIR(st.st_mode)) return "不是文件夹";
  if (st.st_uid != ::geteuid()) return "属于另一个用户 (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 077) != 0) return "别的用户也能进入";
  return {};
}

}  // namespace

Result<InstancePaths> instance_paths(const std::string& name) {
  std::string lock_name = name;
  for (char& c : lock_name)
    if (c == '/') c = '_';
  std::string why;
  std::optional<InstancePaths> chosen;
  auto consider = [&](const std::string& folder, bool make) {
    if (chosen) return;
    const std::string socket = folder + "/" + name;
    std::string fault;
    if (folder.empty() || folder.front() != '/') fault = "不是绝对路径";
    else if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) fault = "路径太长";
    else fault = private_folder_fault(folder, make);
    if (fault.empty()) chosen = InstancePaths{folder, socket, folder + "/" + lock_name + ".start-lock"};
    else why += (why.empty() ? "" : "；") + folder + ": " + fault;
  };
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    consider(trimmed_folder(runtime), false);
  const char* tmp = std::getenv("TMPDIR");
  const std::string shared = trimmed_folder(tmp && *tmp ? tmp : "/tmp");
  consider((shared == "/" ? "" : shared) + "/velmora-run-" + std::to_string(::geteuid()), true);
  if (!chosen) {
    const auto user = paths::app_data_dir();
    std::error_code ec;
    std::filesystem::create_directories(user, ec);  // a failure shows in the check
    consider((user / "run").string(), true);
  }
  if (chosen) return *chosen;
  return fail(why);
}

std::string hand_off_queued_text(int wait_ms) {
  return "[velmora] 已在运行的 Velmora·导播中控 " + std::to_string(wait_ms / 1000) +
         " 秒内没有应答（它可能卡住了）；它恢复后会打开设置窗口";
}

HandOff hand_off_to_running_instance(const std::string& path, int wait_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return HandOff::no_instance;
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return HandOff::no_instance;
  // A listener's full backlog makes connect wait (a program that stopped
  // accepting); the wait's bound holds for it too.
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return HandOff::no_instance;
  if (::send(s.fd, kSecondStartHello.data(), kSecondStartHello.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kSecondStartHello.size()))
    return HandOff::no_instance;
  // The program closes the connection once it read the line: an end of stream.
  // Closed with the line unread, the kernel resets it.
  const long long end = now_ms() + wait_ms;
  for (;;) {
    const long long left = end - now_ms();
    if (left <= 0) return HandOff::queued;
    pollfd p{s.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return HandOff::queued;
    char byte;
    const ssize_t got = ::recv(s.fd, &byte, 1, 0);
    if (got == 0) return HandOff::taken;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return HandOff::no_instance;  // ECONNRESET: ended without reading it
    // Any byte the program may send some day before it closes: read on.
  }
}

}  // namespace velmora::shell
