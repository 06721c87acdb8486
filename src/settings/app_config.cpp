/*
 * Creates, copies, reads and writes the settings record; defaults come from the member
 * initialisers and JSON keys from describe(), so neither is repeated here.
 */
#include "settings/app_config.h"

namespace velmora {

AppConfig default_app_config() { return AppConfig{}; }
AppConfig clone_app_config(const AppConfig& c) { return c; }

Result<AppConfig> read_app_config(std::string_view text) { return json::read_text<AppConfig>(text); }

std::string write_app_config_pretty(const AppConfig& c) { return json::write_pretty(c); }
std::string write_app_config_compact(const AppConfig& c) { return json::write_compact(c); }

}  // namespace velmora
