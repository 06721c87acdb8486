/*
 * Turns section titles into folder names, builds the text key of an item, and finds the item a
 * reference means. Keys and bare names both ask item_key_uses_desc, so they agree on whether an
 * item goes by its file or its description. The two rule-based lookups supply only the candidates
 * and their order; resolve_reference holds the matching they share. Results are indexes, so they
 * hold only while the sections and items keep their order.
 */
#include "room/item_key.h"

#include "room/text_util.h"

namespace velmora::room {

// The 5 repeats the table's size: a label added to self_control_label needs it raised here, while
// parse_self_control follows size().
const char* self_control_text(uint8_t value) { return self_control_label[value < 5 ? value : 0]; }
const char* when_next_show_text(uint8_t value) { return when_next_show_label[value == 0 ? 0 : 1]; }

// An unknown label gives 0, the same as the first label, which is why the loop can start at 1.
uint8_t parse_self_control(std::string_view label) {
  std::string_view t = trim_unicode_space(label);
  for (uint8_t v = 1; v < self_control_label.size(); ++v)
    if (t == self_control_label[v]) return v;
  return 0;
}

// Falls the other way from parse_self_control: an unknown or empty label gives 1, not 0.
uint8_t parse_when_next_show(std::string_view label) { return trim_unicode_space(label) == "仍然显示" ? 0 : 1; }

// Only the first ". " counts, so "12. A. B" gives "A. B". With anything but digits before it, as
// in "v1. Intro", the title comes back whole and untrimmed.
std::string strip_ordinal_prefix(std::string_view title) {
  size_t p = title.find(". ");
  if (p == std::string_view::npos) return std::string(title);
  for (char c : trim_unicode_space(title.substr(0, p)))
    if (c < '0' || c > '9') return std::string(title);
  return std::string(trim_unicode_space(title.substr(p + 2)));
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  // Goes by code point, not byte: the bytes of a multi-byte character can lie in 127 to 159 and
  // would be taken for control characters.
  for (char32_t c : decode_utf8(name)) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ',':
        out += '_';
        continue;
      default:
        break;
    }
    if (c <= 31 || (c >= 127 && c <= 159))
      out += '_';
    else
      append_utf8(out, c);
  }
  // Trimmed after the replacing, so a tab at the edge has already become "_" and stays.
  std::string t(trim_unicode_space(out));
  // "." and ".." would name the room folder or its parent.
  if (t.find_first_not_of('.') == std::string::npos) return "未命名";
  return t;
}

std::string desired_section_dir(std::string_view title) { return sanitize_file_name(strip_ordinal_prefix(title)); }

bool item_key_uses_desc(const Item& item) {
  return (item.files.empty() || item.files.front().empty()) && !trim_unicode_space(item.desc).empty();
}

// With path "Intro", the file "logo.png" gives "Intro/logo.png", the description " hello " gives
// "Intro/§hello", and an item with neither gives "Intro/".
std::string format_item_key(std::string_view section_path, const Item& item) {
  std::string key(section_path);
  key += '/';
  if (item_key_uses_desc(item)) {
    key += "§";
    key += trim_unicode_space(item.desc);
  } else if (!item.files.empty()) {
    key += item.files.front();
  }
  return key;
}

std::string item_key_at(const std::vector<Section>& sections, size_t section, size_t item) {
  return format_item_key(sections[section].path, sections[section].items[item]);
}

namespace {

// The three passes of the reference rule over the candidates that `each`
// visits in order: each(visit) calls visit(address, section path, item) and
// stops when visit answers true.
template <class Address, class Each>
std::optional<Address> resolve_reference(std::string_view reference, Each&& each) {
  // An item with an empty hotkey would otherwise match an empty reference in the first pass.
  if (reference.empty()) return std::nullopt;
  std::optional<Address> found;
  // A pass runs over all candidates before the next begins, so a hotkey on the last item beats a
  // key match on the first.
  auto pass = [&](auto&& matches) {
    each([&](const Address& at, std::string_view path, const Item& item) {
      if (!matches(path, item)) return false;
      found = at;
      return true;
    });
    return found.has_value();
  };
  if (pass([&](std::string_view, const Item& item) { return item.hotkey == reference; })) return found;
  const std::string wanted = ascii_lower(reference);
  if (pass([&](std::string_view path, const Item& item) { return ascii_lower(format_item_key(path, item)) == wanted; }))
    return found;
  if (pass([&](std::string_view, const Item& item) { return item_named(item, reference); })) return found;
  return std::nullopt;
}

}  // namespace

bool item_named(const Item& item, std::string_view name) {
  if (name.empty()) return false;
  if (item_key_uses_desc(item)) return trim_unicode_space(item.desc) == name;
  if (item.files.empty()) return false;
  std::string_view main = item.files.front();
  if (main == name) return true;
  const size_t dot = main.rfind('.');
  return dot != std::string_view::npos && dot > 0 && main.substr(0, dot) == name;
}

// The indexes count disabled sections and items too, so an address fits the full vectors.
std::optional<ItemAddress> find_item_by_key(const std::vector<Section>& sections, std::string_view reference) {
  return resolve_reference<ItemAddress>(reference, [&](auto&& visit) {
    for (size_t s = 0; s < sections.size(); ++s) {
      if (!sections[s].enabled) continue;
      for (size_t i = 0; i < sections[s].items.size(); ++i)
        if (sections[s].items[i].enabled && visit(ItemAddress{s, i}, sections[s].path, sections[s].items[i])) return;
    }
  });
}

std::optional<size_t> find_item_in_section(std::string_view section_path, const std::vector<Item>& items,
                                           std::string_view reference) {
  return resolve_reference<size_t>(reference, [&](auto&& visit) {
    for (size_t i = 0; i < items.size(); ++i)
      if (visit(i, section_path, items[i])) return;
  });
}

// Disabled items are found as well; among equal keys the first in room order wins.
std::optional<ItemAddress> find_item_by_exact_key(const std::vector<Section>& sections, std::string_view key) {
  for (size_t s = 0; s < sections.size(); ++s)
    for (size_t i = 0; i < sections[s].items.size(); ++i)
      if (item_key_at(sections, s, i) == key) return ItemAddress{s, i};
  return std::nullopt;
}

}  // namespace velmora::room
