#pragma once
// An overlay entry and exit animation template. The core stores templates and
// looks them up by `id`; it never interprets the other fields (the overlay view
// plays them). Only `id` is required; no key accepts null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_record.h"

namespace velmora {

struct AnimTemplate {
  uint64_t id = 0;  // what items name in `anim_id`; not checked for uniqueness
  std::string name;
  double enter_secs = 0.5;
  double enter_secs_max = 0.0;
  bool enter_rand_secs = false;
  std::string enter_from = "center";
  bool enter_rand_from = false;
  double enter_scale = 0.02;
  double enter_scale_max = 0.0;
  bool enter_rand_scale = false;
  std::vector<std::string> enter_actions;
  bool enter_rand_fx = false;
  double exit_secs = 0.5;
  double exit_secs_max = 0.0;
  bool exit_rand_secs = false;
  std::string exit_to = "origin";
  bool exit_rand_to = false;
  double exit_scale = 0.02;
  double exit_scale_max = 0.0;
  bool exit_rand_scale = false;
  std::vector<std::string> exit_actions;  // may hold "mirror"
  bool exit_rand_fx = false;

  bool operator==(const AnimTemplate&) const = default;
};

template <class V, class R>
  requires json::same_record<R, AnimTemplate>
void describe(V& v, R& r) {
  v.required("id", r.id);
  v.field("name", r.name);
  v.field("enter_secs", r.enter_secs);
  v.field("enter_secs_max", r.enter_secs_max);
  v.field("enter_rand_secs", r.enter_rand_secs);
  v.field("enter_from", r.enter_from);
  v.field("enter_rand_from", r.enter_rand_from);
  v.field("enter_scale", r.enter_scale);
  v.field("enter_scale_max", r.enter_scale_max);
  v.field("enter_rand_scale", r.enter_rand_scale);
  v.field("enter_actions", r.enter_actions);
  v.field("enter_rand_fx", r.enter_rand_fx);
  v.field("exit_secs", r.exit_secs);
  v.field("exit_secs_max", r.exit_secs_max);
  v.field("exit_rand_secs", r.exit_rand_secs);
  v.field("exit_to", r.exit_to);
  v.field("exit_rand_to", r.exit_rand_to);
  v.field("exit_scale", r.exit_scale);
  v.field("exit_scale_max", r.exit_scale_max);
  v.field("exit_rand_scale", r.exit_rand_scale);
  v.field("exit_actions", r.exit_actions);
  v.field("exit_rand_fx", r.exit_rand_fx);
}

// Compact JSON of one template, the 22 keys in declared order (overlay record, answers).
std::string write_anim_template(const AnimTemplate& t);
// Reads the `templates` argument: a list of templates by the record rules.
Result<std::vector<AnimTemplate>> read_anim_templates(const json::Value& v);
// The first template in list order whose id is `id`; none when no template has it.
const AnimTemplate* find_anim_template(const std::vector<AnimTemplate>& list, uint64_t id);

}  // namespace velmora
