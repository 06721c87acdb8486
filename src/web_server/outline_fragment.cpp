/*
 * Renders the room's sections as HTML, and derives script cue keys and a revision hash from the
 * same data. A request runs from outline_html to build_outline_fragment, which holds the main lock
 * while section_block renders each section and outline_revision hashes them all. A "%" mark
 * becomes a button only when parse_script_mark can read it and material_kind finds its item;
 * otherwise it stays as text. render_line and list_script_cues both walk the marks through
 * for_each_material_mark, and must keep doing so, because buttons receive their cue keys by
 * position.
 */
#include "web_server/outline_fragment.h"

#include <locale.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "lib/utf8.h"
#include "room/item_key.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "web_server/media_kind.h"
#include "web_server/mouse_recordings.h"
#include "web_server/replies.h"
#include "web_server/state_document.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) { return media::ascii_lower(a) == media::ascii_lower(b); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as the float reader accepts it: optional sign, then digits
// with an optional fraction and exponent, or inf / infinity / nan in any case.
std::optional<double> parse_decimal(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  bool ok = false;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity") || ascii_iequals(body, "nan")) {
    ok = true;
  } else {
    size_t i = 0, digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and ".e5"
    // do not.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    ok = i == body.size();
  }
  if (!ok) return std::nullopt;
  // Parsing in a fixed "C" locale keeps "." the decimal point whatever locale the process runs in.
  // The locale object is created once and kept for the life of the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // The view need not end in a zero byte, which strtod_l requires, hence the copy.
  std::string s(t);
  return ::strtod_l(s.c_str(), nullptr, c_locale);
}

const char* kind_icon(std::string_view kind) {
  if (kind == "image") return "🖼️";
  if (kind == "audio") return "🔊";
  if (kind == "video") return "🎬";
  if (kind == "image+audio") return "🖼️🔊";
  if (kind == "state") return "🎛️";
  return "💻";
}

// The views point into the script, which must outlive them. An empty script gives one empty line,
// "a\n" gives "a" and an empty line, and one "\r" before each break is dropped.
std::vector<std::string_view> script_lines(std::string_view script) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    script.remove_prefix(nl + 1);
  }
  return lines;
}

// The value is inserted as it is, so callers pass room text through html_escape first.
std::string attr(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + std::string(value) + "\"";
}

// Calls on_mark(start, mark, match) for every "%…%" mark of `line` that names
// one of the section's materials, in order; `start` is the mark's first byte.
template <class OnMark>
void for_each_material_mark(std::string_view path, const std::vector<Item>& items, std::string_view line,
                            OnMark&& on_mark) {
  size_t p = 0;
  while (p < line.size()) {
    if (line[p] != '%') {
      ++p;
      continue;
    }
    auto mark = parse_script_mark(line, p);
    std::optional<MaterialMatch> match;
    if (mark) match = material_kind(path, items, mark->text);
    if (!match) {
      // After a failed mark only one byte is skipped, so its closing "%" may still open the next
      // one. In "50% off %logo%" the text "off" names no material, and the scan goes on to find
      // "logo".
      ++p;
      continue;
    }
    on_mark(p, *mark, *match);
    p = mark->end;
  }
}

// next_cue belongs to the caller and runs on across all lines of the section, so the n-th show
// button gets the n-th key of cue_keys. Hide buttons take no key, just as list_script_cues lists
// none for them.
std::string render_line(std::string_view path, const std::vector<Item>& items, std::string_view line,
                        const std::vector<ScriptCueKey>& cue_keys, size_t& next_cue) {
  std::string out;
  size_t seg = 0;
  for_each_material_mark(path, items, line, [&](size_t start, const auto& mark, const MaterialMatch& match) {
    out += html_escape(line.substr(seg, start - seg));
    if (mark.hide) {
      out += "<button" + attr("class", "cue cue-close") + attr("data-key", html_escape(match.item_key)) +
             attr("data-type", "关") + attr("data-hide", "1") + ">✕</button>";
    } else {
      std::string cls = "cue cue-" + match.kind;
      // A "+" would act as a combinator in a CSS selector, so "image+audio" becomes the class
      // "cue-image-audio".
      for (char& c : cls)
        if (c == '+') c = '-';
      out += "<button" + attr("class", cls) + attr("data-key", html_escape(match.item_key)) +
             attr("data-type", html_escape(match.kind));
      if (next_cue < cue_keys.size()) out += attr("data-cuekey", html_escape(cue_keys[next_cue++].cue_key));
      out += ">";
      out += kind_icon(match.kind);
      out += "</button>";
    }
    seg = mark.end;
  });
  out += html_escape(line.substr(seg));
  return out;
}

// data-keys starts with the section's own key and adds one for each enabled item that has a
// description key or a named first file. Section "intro" with "logo.png" gives
// "sec::intro,intro/logo.png". A section without items has an empty list.
std::string section_block(const AppConfig& config, const Section& sec, size_t s) {
  std::string keys;
  if (!sec.items.empty()) {
    keys = "sec::" + sec.path;
    for (const Item& item : sec.items) {
      if (!item.enabled) continue;
      if (room::item_key_uses_desc(item))
        keys += "," + room::format_item_key(sec.path, item);
      else if (!item.files.empty() && !item.files.front().empty())
        keys += "," + sec.path + "/" + item.files.front();
    }
  }
  // data-linked has three values: "none" when no item has media flags, "1" when every item that
  // has them is linked, "0" when at least one of those is not.
  bool any_split = false, all_linked = true;
  for (const Item& item : sec.items)
    if (item_media_flags(item.files)) {
      any_split = true;
      all_linked = all_linked && item.linked;
    }
  bool rec = false;
  if (auto path = mouserec_path(config.workspace, config.current_room, sec.path)) {
    // The error_code overload makes a failed lookup count as no recording instead of throwing in
    // the middle of the rendering.
    std::error_code ec;
    rec = std::filesystem::exists(*path, ec);
  }
  std::string out = "<details";
  out += attr("class", sec.enabled ? "outline-section" : "outline-section dis");
  out += attr("data-keys", html_escape(keys));
  out += attr("data-sec", std::to_string(s));
  out += attr("data-path", html_escape(sec.path));
  out += attr("data-autoplay", sec.auto_play ? "1" : "0");
  out += attr("data-linked", !any_split ? "none" : all_linked ? "1" : "0");
  out += attr("data-rec", rec ? "1" : "0");
  out += attr("data-disabled", sec.enabled ? "0" : "1");
  out += ">\n<summary>" + html_escape(sec.title) + "</summary>\n<div class=\"section-body\">";
  auto cue_keys = list_script_cues(sec.path, sec.script, sec.items);
  size_t next_cue = 0;
  if (!sec.script.empty()) {
    auto lines = script_lines(sec.script);
    for (size_t k = 0; k < lines.size(); ++k) {
      if (k) out += "<br>\n";
      out += render_line(sec.path, sec.items, lines[k], cue_keys, next_cue);
    }
  }
  out += "</div>\n</details>\n";
  return out;
}

}  // namespace

// One pass over the bytes, so the "&" of an entity just written is not escaped again. UTF-8 text
// passes unchanged because the bytes of a multi-byte character never equal an ASCII one.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The parts are joined unescaped, so a key is unambiguous only while a, b and c contain no U+0001
// themselves.
std::string format_cue_key(std::string_view a, std::string_view b, std::string_view c, uint64_t n) {
  std::string out(a);
  out += '\x01';
  out += b;
  out += '\x01';
  out += c;
  out += '\x01';
  out += std::to_string(n);
  return out;
}

std::optional<ScriptMark> parse_script_mark(std::string_view line, size_t p) {
  size_t q = line.find('%', p + 1);
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view inner = trim_unicode_space(line.substr(p + 1, q - p - 1));
  if (inner.empty()) return std::nullopt;
  ScriptMark mark;
  mark.end = q + 1;
  // Only the last "@" can start a time, and only when a decimal number follows. In "logo@2x" the
  // tail is no number, so the whole string stays the name.
  if (size_t at = inner.rfind('@'); at != std::string_view::npos) {
    if (auto t = parse_decimal(trim_unicode_space(inner.substr(at + 1)))) {
      mark.time = *t;
      inner = trim_unicode_space(inner.substr(0, at));
    }
  }
  constexpr std::string_view kHidePrefix = "关:";
  // The hide prefix is tried before the type words and returns at once, so a later colon stays
  // part of the text.
  if (inner.starts_with(kHidePrefix)) {
    std::string_view rest = trim_unicode_space(inner.substr(kHidePrefix.size()));
    if (rest.empty()) return std::nullopt;
    mark.hide = true;
    mark.text = std::string(rest);
    return mark;
  }
  if (size_t colon = inner.find(':'); colon != std::string_view::npos) {
    std::string_view type = inner.substr(0, colon);
    // Just these four words are cut off as a type; another word before a colon remains part of the
    // name. The type is not kept in the mark, since material_kind derives the kind from the item
    // itself.
    if (type == "image" || type == "audio" || type == "video" || type == "image+audio") {
      std::string_view rest = trim_unicode_space(inner.substr(colon + 1));
      if (rest.empty()) return std::nullopt;
      mark.text = std::string(rest);
      return mark;
    }
  }
  mark.text = std::string(inner);
  return mark;
}

bool has_audio_ext(std::string_view name) {
  return media::ends_with_any(media::ascii_lower(name), {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"});
}

bool has_video_ext(std::string_view name) {
  return media::ends_with_any(media::ascii_lower(name), {".mp4", ".mov", ".webm", ".m4v", ".avi", ".mkv", ".wmv"});
}

std::optional<MaterialMatch> material_kind(std::string_view section_path, const std::vector<Item>& items,
                                           std::string_view text) {
  // The cue engine's own reference rule, over this section's items: a button
  // names the item a tap on it shows.
  auto at = room::find_item_in_section(section_path, items, text);
  if (!at) return std::nullopt;
  const Item& item = items[*at];
  const std::string first = item.files.empty() ? std::string() : item.files.front();
  MaterialMatch m;
  m.item_key = room::format_item_key(section_path, item);
  if (room::item_key_uses_desc(item)) {
    m.kind = "state";
  } else if (media::is_open_file(first)) {
    m.kind = "open";
  } else {
    bool picture = false, audio = false, video = false;
    for (const auto& f : item.files) {
      bool a = has_audio_ext(f), v = has_video_ext(f);
      audio = audio || a;
      video = video || v;
      // A named file with neither an audio nor a video extension counts as a picture.
      picture = picture || (!f.empty() && !a && !v);
    }
    // The order decides mixed items: "a.png" with "b.mp3" is "image+audio", even if a video is
    // there too, while "a.mp4" with "b.mp3" is "video". With no named file the result is "image".
    m.kind = picture && audio ? "image+audio" : video ? "video" : audio ? "audio" : "image";
  }
  return m;
}

std::vector<ScriptCueKey> list_script_cues(std::string_view section_path, std::string_view script,
                                           const std::vector<Item>& items) {
  std::vector<ScriptCueKey> out;
  std::map<std::string, uint64_t> counts;
  for (std::string_view line : script_lines(script)) {
    for_each_material_mark(section_path, items, line, [&](size_t, const auto& mark, const MaterialMatch& match) {
      if (mark.hide) return;
      // Occurrences are counted per item over the whole script, so two different names for one
      // item share a counter, which starts at 0. For "%logo% %关:logo% %logo%" the keys end in 0
      // and 1, as the hide mark is skipped.
      uint64_t& n = counts[match.item_key];
      out.push_back({match.item_key, format_cue_key(section_path, "__script__", match.item_key, n)});
      ++n;
    });
  }
  return out;
}

namespace {

// FNV-1a over length-prefixed fields, so that no two lists of fields hash the
// same text.
class RevisionHash {
 public:
  // The length goes in first, so the fields "ab", "c" and "a", "bc" feed different bytes.
  void field(std::string_view text) {
    number(text.size());
    bytes(text);
  }
  void flag(bool b) { bytes(b ? "1" : "0"); }
  void number(uint64_t n) {
    char buf[8];
    // Lowest byte first by shifting, so the result does not depend on the machine's byte order.
    for (int k = 0; k < 8; ++k) buf[k] = static_cast<char>((n >> (8 * k)) & 0xff);
    bytes(std::string_view(buf, 8));
  }
  std::string hex() const {
    static const char* digits = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the right with the lowest four bits first, which keeps leading zeros and always
    // gives 16 digits.
    for (int k = 0; k < 16; ++k) out[15 - k] = digits[(h_ >> (4 * k)) & 0xf];
    return out;
  }

 private:
  void bytes(std::string_view b) {
    // The bytes must be unsigned: a negative char would be sign-extended and flip the upper bits
    // of the hash for non-ASCII text.
    for (unsigned char c : b) {
      h_ ^= c;
      h_ *= 0x100000001b3ULL;
    }
  }
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

}  // namespace

// Reads exactly what section_block and the script rendering read of a
// section, but the recording file.
std::string outline_revision(std::string_view room, const std::vector<Section>& sections) {
  RevisionHash h;
  h.field(room);
  // Each list is preceded by its count, so an entry cannot pass for part of the list beside it.
  // Whatever section_block begins to read of a section must be hashed here too, or pages would
  // keep a revision that no longer matches.
  h.number(sections.size());
  for (const Section& sec : sections) {
    h.field(sec.path);
    h.field(sec.title);
    h.flag(sec.enabled);
    h.flag(sec.auto_play);
    h.field(sec.script);
    h.number(sec.items.size());
    for (const Item& item : sec.items) {
      h.flag(item.enabled);
      h.flag(item.linked);
      h.field(item.desc);
      h.field(item.hotkey);
      h.number(item.files.size());
      for (const std::string& f : item.files) h.field(f);
    }
  }
  return h.hex();
}

std::string current_outline_revision(AppState& state) {
  auto lock = state.lock_main();
  return outline_revision(state.config.current_room, state.room.sections);
}

OutlineFragment build_outline_fragment(AppState& state) {
  auto lock = state.lock_main();
  OutlineFragment out;
  for (size_t s = 0; s < state.room.sections.size(); ++s)
    out.html += section_block(state.config, state.room.sections[s], s);
  // Hashed under the same lock as the rendering, so the revision belongs to exactly this HTML. A
  // page sends it back as "outline_rev", which section_claim_holds_locked compares with a freshly
  // computed one.
  out.revision = outline_revision(state.config.current_room, state.room.sections);
  return out;
}

std::string build_outline_html(AppState& state) { return build_outline_fragment(state).html; }

void outline_html(WebServer& server, Exchange& ex) {
  AppState* state = server.find_state();
  OutlineFragment fragment = state ? build_outline_fragment(*state) : OutlineFragment{};
  HttpResponse r = typed_response(200, kHtmlType, std::move(fragment.html));
  // Without a state the revision is empty and the header is left out, while the answer is still
  // 200 with an empty body.
  if (!fragment.revision.empty()) r.headers.emplace_back(std::string(kOutlineRevHeader), std::move(fragment.revision));
  ex.respond(std::move(r));
}

}  // namespace velmora::web_server
