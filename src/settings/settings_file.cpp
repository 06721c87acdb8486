#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "lib/file_io.h"
#include "lib/log.h"
#include "settings/app_paths.h"
#include "lib/utf8.h"

namespace velmora::state {

namespace fs = std::filesystem;

const ApiKeyEnv kApiKeyEnv[6] = {
    {"DEEPSEEK_API_KEY", &LlmConfig::deepseek_key}, {"MINIMAX_API_KEY", &LlmConfig::minimax_key},
    {"ALIYUN_API_KEY", &LlmConfig::aliyun_key},     {"VOLCANO_API_KEY", &LlmConfig::volcano_key},
    {"ZHIPU_API_KEY", &LlmConfig::zhipu_key},       {"MIMO_API_KEY", &LlmConfig::mimo_key},
};

namespace {

struct WrappedKey {
  const char* name;
  std::string LlmConfig::*key;
};
// The seven keys stored wrapped, in order.
constexpr WrappedKey kWrappedKeys[7] = {
    {"deepseek_key", &LlmConfig::deepseek_key},   {"minimax_key", &LlmConfig::minimax_key},
    {"aliyun_key", &LlmConfig::aliyun_key},       {"volcano_key", &LlmConfig::volcano_key},
    {"zhipu_key", &LlmConfig::zhipu_key},         {"mimo_key", &LlmConfig::mimo_key},
    {"semantic_custom_key", &LlmConfig::semantic_custom_key},
};

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// `what` names the step and its file; the reason is errno's, in the operator's words.
Unexpected errno_fail(const std::string& what) { return fail(what + "：" + files::os_reason_text(errno)); }

// Creates `tmp` afresh with mode 0600, writes `bytes`, and flushes it to disk.
// On failure nothing of it is left (a full disk leaves no empty file behind).
Status write_private_file(const fs::path& tmp, const std::string& bytes) {
  // A leftover from a failed rename may carry a wider mode; start from a new inode.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno_fail("清不掉上次留下的临时文件 " + tmp.string());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_fail("建不了临时文件 " + tmp.string());
  auto give_up = [&] {
    Unexpected e = errno_fail("写不进临时文件 " + tmp.string());
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (!files::write_all(fd, bytes)) return give_up();
  if (::fsync(fd) != 0) return give_up();
  if (::close(fd) != 0) {
    Unexpected e = errno_fail("写不进临时文件 " + tmp.string());
    ::unlink(tmp.c_str());
    return e;
  }
  return ok();
}


// True when `file` exists as something a save's rename would replace (not a
// folder: a rename never replaces one) but cannot be read as a regular UTF-8
// file: unreadable, not UTF-8, a pipe, a dangling link. The reader leaves such
// a file where it is.
bool present_but_unreadable(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (!fs::exists(st) || fs::is_directory(st)) return false;
  auto text = files::read_regular_file(file);
  return !text || !valid_utf8(*text);
}

// Before a save replaces "app.json": a file there that the reader could not
// read (unreadable, not a regular file, not UTF-8) is moved to "app.json.bad",
// as an undecodable one is at start-up, so the user's bytes are never lost
// to the defaults. Fails when it cannot be moved; the save must not go on then.
Status set_aside_unreadable(const fs::path& dir) {
  const fs::path file = dir / "app.json";
  if (!present_but_unreadable(file)) return ok();
  std::error_code ec;
  fs::rename(file, dir / "app.json.bad", ec);
  if (ec) return fail("app.json 无法读取，也无法另存为 app.json.bad：" + files::os_reason_text(ec));
  files::fsync_dir(dir);
  return ok();
}

}  // namespace

fs::path app_json_path() { return paths::app_data_dir() / "app.json"; }

bool env_var_nonempty(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v) return false;
  std::string_view value(v);
  return valid_utf8(value) && !trim_unicode_space(value).empty();
}

void apply_api_key_env(std::string& key, const char* variable) {
  if (env_var_nonempty(variable)) key = std::getenv(variable);
}

AppConfig load_app_config() {
  const fs::path dir = paths::app_data_dir();
  const fs::path file = dir / "app.json";
  AppConfig config = default_app_config();
  if (auto text = files::read_regular_file(file); text && valid_utf8(*text)) {
    if (auto read = read_app_config(*text)) {
      config = std::move(*read);
    } else {
      std::error_code ec;
      fs::rename(file, dir / "app.json.bad", ec);
    }
  }
  for (const auto& w : kWrappedKeys) config.llm.*w.key = unwrap_api_key(config.llm.*w.key);
  for (const auto& e : kApiKeyEnv) apply_api_key_env(config.llm.*e.key, e.variable);
  return config;
}

namespace {

Status write_app_config_unlogged(const AppConfig& config, KeyWrapper wrapper) {
  std::lock_guard lock(save_mutex());
  const fs::path dir = paths::app_data_dir();
  std::error_code ec;
  // The folder's own failure is the cause to report (a read-only or full
  // home): the write below would only say the folder is missing.
  if (!fs::create_directories(dir, ec) && ec) return fail("建不了设置文件夹 " + dir.string() + "：" + files::os_reason_text(ec));

  AppConfig copy = clone_app_config(config);
  for (const auto& e : kApiKeyEnv)
    if (env_var_nonempty(e.variable)) copy.llm.*e.key = std::string();
  // Derived only when there is a key to wrap: the derivation starts OpenSSL
  // (a few MB), which a program without cloud keys otherwise never needs.
  std::optional<WrapKey> key;
  for (const auto& w : kWrappedKeys) {
    std::string& value = copy.llm.*w.key;
    if (value.empty()) continue;
    if (!key) key = key_wrap_key();
    auto wrapped = wrapper(value, *key);
    if (!wrapped) log_line(std::string("[velmora] 密钥加密失败，") + w.name + " 未写入设置文件: " + wrapped.error());
    value = wrapped ? std::move(*wrapped) : std::string();
  }
  const std::string bytes = write_app_config_pretty(copy);

  const fs::path tmp = dir / "app.json.tmp";
  if (Status s = write_private_file(tmp, bytes); !s) return s;
  if (Status s = set_aside_unreadable(dir); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // A failed rename leaves the temporary file; the next save replaces it.
  if (::rename(tmp.c_str(), (dir / "app.json").c_str()) != 0) return errno_fail("换不上新的设置文件 " + tmp.string());
  files::fsync_dir(dir);
  return ok();
}

}  // namespace

Status write_app_config_file(const AppConfig& config, KeyWrapper wrapper) {
  Status s = write_app_config_unlogged(config, wrapper);
  if (s) return s;
  log_line("[velmora] 设置未保存: " + s.error());
  return fail("设置无法保存：" + s.error());
}

Status save_app_config(const AppConfig& config) { return write_app_config_file(config); }

}  // namespace velmora::state
