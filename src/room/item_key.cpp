#include "room/item_key.h"

#include "room/text_util.h"

namespace velmora::room {

const char* self_control_text(uint8_t value) { return self_control_label[value < 5 ? value : 0]; }
const char* when_next_show_text(uint8_t value) { return when_next_show_label[value == 0 ? 0 : 1]; }

uint8_t parse_self_control(std::string_view label) {
  std::string_view t = trim_unicode_space(label);
  for (uint8_t v = 1; v < self_control_label.size(); ++v)
    if (t == self_control_label[v]) return v;
  return 0;
}

uint8_t parse_when_next_show(std::string_view label) { return trim_unicode_space(label) == "仍然显示" ? 0 : 1; }

std::string strip_ordinal_prefix(std::string_view title) {
  size_t p = title.find(". ");
  if (p == std::string_view::npos) return std::string(title);
  for (char c : trim_unicode_space(title.substr(0, p)))
    if (c < '0' || c > '9') return std::string(title);
  return std::string(trim_unicode_space(title.substr(p + 2)));
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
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
  std::string t(trim_unicode_space(out));
  // "." and ".." would name the room folder or its parent.
  if (t.find_first_not_of('.') == std::string::npos) return "未命名";
  return t;
}

std::string desired_section_dir(std::string_view title) { return sanitize_file_name(strip_ordinal_prefix(title)); }

bool item_key_uses_desc(const Item& item) {
  return (item.files.empty() || item.files.front().empty()) && !trim_unicode_space(item.desc).empty();
}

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

std::optional<ItemAddress> find_item_by_key(const std::vector<Section>& sections, std::string_view reference) {
  if (reference.empty()) return std::nullopt;
  for (size_t s = 0; s < sections.size(); ++s) {
    if (!sections[s].enabled) continue;
    for (size_t i = 0; i < sections[s].items.size(); ++i)
      if (sections[s].items[i].enabled && sections[s].items[i].hotkey == reference) return ItemAddress{s, i};
  }
  const std::string wanted = ascii_lower(reference);
  for (size_t s = 0; s < sections.size(); ++s) {
    if (!sections[s].enabled) continue;
    for (size_t i = 0; i < sections[s].items.size(); ++i)
      if (sections[s].items[i].enabled && ascii_lower(item_key_at(sections, s, i)) == wanted) return ItemAddress{s, i};
  }
  return std::nullopt;
}

std::optional<ItemAddress> find_item_by_exact_key(const std::vector<Section>& sections, std::string_view key) {
  for (size_t s = 0; s < sections.size(); ++s)
    for (size_t i = 0; i < sections[s].items.size(); ++i)
      if (item_key_at(sections, s, i) == key) return ItemAddress{s, i};
  return std::nullopt;
}

}  // namespace velmora::room
