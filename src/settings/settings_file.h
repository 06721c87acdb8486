#pragma once
// The settings file "app.json" in the per-user folder: reading at start-up,
// provider keys from the environment, and saving after every change.
//
// Saving: the caller holds the AppState main lock and passes the `config`
// member (start-up passes its own record before the AppState exists). The file
// is written to "app.json.tmp" (created fresh with mode 0600), flushed to disk,
// and renamed over "app.json"; the stored API keys are wrapped and keys that
// come from the environment are written blank. Saves are also serialised
// internally (a leaf lock, never held while taking another).
#include <filesystem>
#include <string>

#include "lib/result.h"
#include "settings/app_config.h"
#include "settings/key_wrap.h"

namespace velmora::state {

// app_data_dir() / "app.json".
std::filesystem::path app_json_path();

// The six provider-key variables and the LlmConfig member each one replaces, in order.
struct ApiKeyEnv {
  const char* variable;
  std::string LlmConfig::*key;
};
extern const ApiKeyEnv kApiKeyEnv[6];

// True when the variable is set, valid UTF-8, and not blank after trimming.
bool env_var_nonempty(const char* variable);
// Replaces `key` by the variable's value, untrimmed, when env_var_nonempty.
void apply_api_key_env(std::string& key, const char* variable);

// Reads the settings at start-up. A missing, unreadable or non-UTF-8 file gives
// the built-in defaults and is left where it is (the first save moves an
// unreadable or non-UTF-8 one to "app.json.bad" before writing); a file that does not decode
// (empty, byte-order mark, trailing text, wrong types, duplicates, ...) is
// moved to "app.json.bad" (replacing an older one; a failed move is ignored)
// and the defaults are used. Then the seven stored keys are unwrapped and the
// provider-key variables applied. Never fails; main thread, before the AppState exists.
AppConfig load_app_config();

// Writes the settings file. A file in the way that cannot be read
// (unreadable, not UTF-8, a pipe, a dangling link; a folder is never replaced
// anyway) is first moved to "app.json.bad", replacing an older one; when that
// move fails the save fails and the file stays untouched. On failure the
// previous "app.json" stays as it was, the failure is logged
// ("[velmora] 设置未保存: …") and the answer is "设置无法保存：" + the cause,
// the text a command answers when the change did not reach the disk; a failed
// write (a full disk) leaves no "app.json.tmp", a failed final rename leaves it
// for the next save. Callers that answer a command put the record in memory
// back as it was before their change (or say what they keep) and answer the
// error; start-up and the tray, which answer nobody, may drop it.
[[nodiscard]] Status save_app_config(const AppConfig& config);

// The same save with a chosen key wrapper (tests). A key whose wrap fails is
// written as the empty text and logged by name, never in the clear.
using KeyWrapper = Result<std::string> (*)(std::string_view key_text, const WrapKey& key);
Status write_app_config_file(const AppConfig& config, KeyWrapper wrapper = &try_wrap_api_key);

}  // namespace velmora::state
