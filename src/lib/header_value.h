#pragma once
// The one check every client runs on header names and values before they go
// on the wire, so that a value taken from a setting (an API key pasted with a
// line break, say) can never add a header line or split the request.
//
// Pure functions; any thread.
#include <string_view>

#include "lib/result.h"

namespace velmora {

// True when `value` may stand in one header line: no CR, LF, NUL, no other
// C0 control character and no DEL. Horizontal tab and bytes from 0x80 up are
// allowed.
bool header_value_ok(std::string_view value);

// True when `name` is a non-empty HTTP token (letters, digits and
// !#$%&'*+-.^_`|~).
bool header_name_ok(std::string_view name);

// For a value that comes from a setting: ok, or a text that names the setting
// (`setting_label`, e.g. "MiniMax API Key") and never holds the value:
// "「MiniMax API Key」含有换行或控制字符，请检查后重新填写".
Status check_setting_header_value(std::string_view value, std::string_view setting_label);

}  // namespace velmora
