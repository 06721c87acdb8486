/*
 * Turns animation templates into JSON and back through their shared member list, and finds one by
 * a linear scan.
 */
#include "settings/anim_template.h"

namespace velmora {

std::string write_anim_template(const AnimTemplate& t) { return json::write_compact(t); }

Result<std::vector<AnimTemplate>> read_anim_templates(const json::Value& v) {
  return json::read_as<std::vector<AnimTemplate>>(v);
}

// The pointer aims into `list`, so it is valid only while that vector stays alive and unmodified.
const AnimTemplate* find_anim_template(const std::vector<AnimTemplate>& list, uint64_t id) {
  for (const auto& t : list)
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace velmora
