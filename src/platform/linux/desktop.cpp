#include "platform/desktop.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// "file:///a%20b" for "/a b": every byte but the unreserved ones and "/" escaped.
std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    // ASCII letters and digits by value: the process locale must not widen the set.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> config_home() {
  if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto cfg = config_home()) {
    std::ifstream in(*cfg / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      line = trim(line);
      const std::string key = "XDG_DOCUMENTS_DIR=";
      if (line.rfind(key, 0) != 0) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) value = home->string() + value.substr(5);
      // A documents folder equal to the home folder means "not configured".
      if (!value.empty() && fs::path(value).is_absolute() && fs::path(value) != *home) return fs::path(value);
    }
  }
  return *home / "Documents";
}

std::optional<fs::path> where_executable(const std::string& program) {
  if (program.empty()) return std::nullopt;
  auto executable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return fs::path(program);
    return std::nullopt;
  }
  auto path = env("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(*path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

void open_path(const std::string& path) {
  // xdg-open takes no "--": a relative path that starts with "-" would be read as an option.
  spawn_detached({"xdg-open", !path.empty() && path[0] == '-' ? "./" + path : path});
}

void select_in_explorer(const std::string& path, std::chrono::milliseconds call_limit) {
  // The bus call waits for an answer; do it off the caller's thread.
  std::thread([path, call_limit] {
    // The throwing overload would end the program from this detached thread.
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec || p.empty()) return;
    // A session bus that never answers: killed at the bound, the folder is opened instead.
    ChildOptions options;
    options.discard_stdin = true;
    options.time_limit = call_limit;
    auto r = run_child({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                        "array:string:" + file_uri(p), "string:"},
                       options);
    if (!r.started || r.exit_code != 0) open_path(p.parent_path().string());
  }).detach();
}

std::string machine_id() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string id = trim(ss.str());
    if (!id.empty()) return id;
  }
  return {};
}

}  // namespace velmora::platform
