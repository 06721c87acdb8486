/*
 * Cleans text values and commits settings edits: each edit works on a copy, which replaces the
 * live record only after it is written.
 */
#include "commands/settings_edits.h"

#include <utility>

#include "lib/utf8.h"
#include "settings/settings_file.h"
#include "state/app_state.h"

namespace velmora::commands {

std::string trimmed(std::string_view text) {
  if (valid_utf8(text)) return std::string(trim_unicode_space(text));
  // The bridge hands over valid UTF-8; this only guards the trimmer's precondition.
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Empty or all-blank text ends here, so last is always found below; " ab " gives first 1, last
  // 2, length 2.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

Status change_settings(AppState& st, const std::function<void(AppConfig&)>& edit) {
  auto lock = st.lock_main();
  AppConfig changed = clone_app_config(st.config);
  edit(changed);
  if (Status s = state::save_app_config(changed); !s) return s;
  st.config = std::move(changed);
  return ok();
}

}  // namespace velmora::commands
