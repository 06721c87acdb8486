/*
 * Scans header names and values byte by byte and refuses at the first byte not allowed; an empty
 * value passes, an empty name does not.
 */
#include "lib/header_value.h"

#include <string>

namespace velmora {

bool header_value_ok(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, byte 0xE4 would be negative and wrongly count as below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kExtra.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

Status check_setting_header_value(std::string_view value, std::string_view setting_label) {
  if (header_value_ok(value)) return ok();
  return fail("「" + std::string(setting_label) + "」含有换行或控制字符，请检查后重新填写");
}

}  // namespace velmora
