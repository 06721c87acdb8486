/*
 * Turns a subtitle style into JSON text and back, with the header's describe fixing the keys.
 */
#include "settings/sub_style.h"

namespace velmora {

std::string write_substyle_compact(const SubStyle& s) { return json::write_compact(s); }
std::string write_substyle_pretty(const SubStyle& s) { return json::write_pretty(s); }

Result<SubStyle> read_substyle(const json::Value& v) { return json::read_as<SubStyle>(v); }

}  // namespace velmora
