#pragma once
// The subtitle style: the look of one subtitle line. Kept as `subtitle_style`
// in the settings (the style of a room without its own settings) and in every
// room's settings; the views draw it. Every key is optional when read; none
// accepts null. Colours are stored as written, never checked.
#include <cstdint>
#include <string>

#include "lib/json_record.h"

namespace velmora {

struct SubStyle {
  uint32_t font_size = 24;             // pixels
  std::string text_color = "#FFEB3B";  // "#rrggbb" as the editor writes it
  bool bg_enabled = false;
  std::string bg_color = "#000000";
  double bg_opacity = 0.5;  // 0..1
  bool outline_enabled = true;
  std::string outline_color = "#000000";
  uint32_t outline_width = 2;  // pixels
  double line_offset = 0.0;    // multiples of font_size above the base position; positive moves up

  bool operator==(const SubStyle&) const = default;
};

template <class V, class R>
  requires json::same_record<R, SubStyle>
void describe(V& v, R& r) {
  v.field("font_size", r.font_size);
  v.field("text_color", r.text_color);
  v.field("bg_enabled", r.bg_enabled);
  v.field("bg_color", r.bg_color);
  v.field("bg_opacity", r.bg_opacity);
  v.field("outline_enabled", r.outline_enabled);
  v.field("outline_color", r.outline_color);
  v.field("outline_width", r.outline_width);
  v.field("line_offset", r.line_offset);
}

// {"font_size":24,"text_color":"#FFEB3B",...}: the nine keys in declared order.
std::string write_substyle_compact(const SubStyle& s);
std::string write_substyle_pretty(const SubStyle& s);
// Reads a style from a command argument or a nested file value by the record rules.
Result<SubStyle> read_substyle(const json::Value& v);

}  // namespace velmora
