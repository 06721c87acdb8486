#pragma once
// Value rules of the settings commands, kept apart so they can be checked alone.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "settings/app_config.h"

namespace velmora {
struct AppState;
}

namespace velmora::commands {

// The slideshow step as stored: any value below 2 becomes 1; no upper bound.
constexpr int32_t stored_autocycle_secs(int32_t requested) { return requested < 2 ? 1 : requested; }

// `text` without Unicode white space at both ends (U+3000 included). Text that
// is not valid UTF-8 is trimmed of ASCII white space only.
std::string trimmed(std::string_view text);

// Applies `edit` to a copy of the settings and saves the copy (save_app_config);
// only when it is on disk does the copy replace the AppState's record, so the
// settings in memory never hold a change the file does not. Fails with
// "设置无法保存：…" and changes nothing otherwise. Takes the main lock for the
// whole of it (saves never overlap); `edit` runs under it.
Status change_settings(AppState& st, const std::function<void(AppConfig&)>& edit);

}  // namespace velmora::commands
