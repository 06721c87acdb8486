/*
 * Groups enabled sections that share a name before a "#" mark and picks one section from each
 * group. The picks form a number with one digit per group, the group's size being that digit's
 * base and the last group changing fastest. take_index turns choices into that number and
 * takes_set_combo turns it back, so stepping and random picking are plain arithmetic on it.
 * build_takes_from must come first, since it fills the groups the others rely on.
 */
#include "takes/takes.h"

#include <algorithm>
#include <cstdint>

#include "lib/utf8.h"

namespace velmora {

std::optional<std::string> take_group_name(std::string_view title) {
  size_t a = title.find('#');
  size_t b = title.find("＃");
  // npos is the largest size_t, so the minimum is the earlier mark, or npos when neither is
  // present.
  size_t mark = std::min(a, b);
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view before = title.substr(0, mark);
  size_t p = 0;
  while (p < before.size() && before[p] >= '0' && before[p] <= '9') ++p;
  if (p > 0)
    while (p < before.size() && before[p] == '.') ++p;
  std::string_view rest = before.substr(p);
  // "1.Verse#2" gives "Verse", while "12#a" has nothing after its number and keeps "12".
  if (rest.empty()) rest = before;
  return std::string(trim_unicode_space(rest));
}

Takes build_takes_from(const std::vector<Section>& sections) {
  Takes t;
  t.saved_enabled.reserve(sections.size());
  // Recorded for all sections, grouped or not, so positions match the section list.
  for (const Section& s : sections) t.saved_enabled.push_back(s.enabled);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!sections[i].enabled) continue;
    auto name = take_group_name(sections[i].title);
    if (!name) continue;
    size_t g = 0;
    while (g < t.names.size() && t.names[g] != *name) ++g;
    if (g == t.names.size()) {
      t.names.push_back(*name);
      t.groups.emplace_back();
    }
    // names and groups run in parallel, in order of first appearance, and a group holds ascending
    // section indexes.
    t.groups[g].push_back(i);
  }
  t.choices.assign(t.groups.size(), 0);
  return t;
}

std::optional<uint64_t> take_total_checked(const Takes& takes) {
  if (takes.groups.empty()) return 0;
  uint64_t total = 1;
  for (const auto& g : takes.groups)
    if (__builtin_mul_overflow(total, static_cast<uint64_t>(g.size()), &total)) return std::nullopt;
  return total;
}

uint64_t take_total(const Takes& takes) { return take_total_checked(takes).value_or(UINT64_MAX); }

uint64_t take_index(const Takes& takes) {
  uint64_t index = 0;
  size_t n = std::min(takes.groups.size(), takes.choices.size());
  // With sizes 2 and 3, choices 1 and 2 give (0 * 2 + 1) * 3 + 2 = 5, the last of six.
  for (size_t k = 0; k < n; ++k) index = index * takes.groups[k].size() + takes.choices[k];
  return index;
}

std::vector<size_t> take_choices(const Takes& takes) {
  std::vector<size_t> out;
  size_t n = std::min(takes.groups.size(), takes.choices.size());
  for (size_t k = 0; k < n; ++k) {
    const auto& g = takes.groups[k];
    // An out-of-range choice falls back to the group's last section.
    if (!g.empty()) out.push_back(g[std::min(takes.choices[k], g.size() - 1)]);
  }
  return out;
}

void takes_set_combo(Takes& takes, uint64_t index) {
  auto total = take_total_checked(takes);
  // No groups, an empty group, or more combinations than an index can name.
  if (!total || *total == 0) return;
  index %= *total;
  takes.choices.assign(takes.groups.size(), 0);
  // Takes digits from the last group back: 5 with sizes 2 and 3 gives 5 % 3 = 2, then 1 % 2 = 1. A
  // non-zero total rules out a size of 0.
  for (size_t k = takes.groups.size(); k-- > 0;) {
    const uint64_t size = takes.groups[k].size();
    takes.choices[k] = static_cast<size_t>(index % size);
    index /= size;
  }
}

void takes_next_combo(Takes& takes) {
  auto total = take_total_checked(takes);
  if (!total || *total == 0) return;
  takes_set_combo(takes, (take_index(takes) + 1) % *total);
}

void takes_random_combo(Takes& takes, uint64_t seed) {
  auto total = take_total_checked(takes);
  if (!total || *total <= 1) return;
  uint64_t x = seed + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x = x ^ (x >> 31);
  uint64_t pick = x % *total;
  const uint64_t current = take_index(takes);
  // Stepping one on guarantees a change, which is why totals of 0 and 1 return early.
  if (pick == current) pick = (pick + 1) % *total;
  takes_set_combo(takes, pick);
}

}  // namespace velmora
