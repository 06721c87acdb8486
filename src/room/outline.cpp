/*
 * Reads and writes a room's outline, a Markdown-like text in which "## " starts a section, "@"
 * lines set its properties and the lines after "@keys:" describe its items. render_room_outline
 * and parse_outline_text are the two directions and share one grammar, so a change to one has to
 * be matched in the other. load_room_outline wraps the parser with size limits, problem texts and
 * a backup of undecodable files. outline_round_trip_error renders and parses sections in memory
 * and compares them, to tell whether the format can hold them. The template for a new room is
 * written in the same grammar.
 */
#include "room/outline.h"

#include <charconv>
#include <system_error>

#include "room/file_io.h"
#include "room/item_key.h"
#include "room/room_limits.h"
#include "room/room_paths.h"
#include "room/text_util.h"

namespace velmora::room {

namespace {

// An empty list leaves out the option word as well. The refs a and b come out as "a|b" after it,
// the form parse_refs splits again.
void append_refs(std::string& out, const char* option, const std::vector<std::string>& refs) {
  if (refs.empty()) return;
  out += option;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) out += '|';
    out += refs[i];
  }
}

// Builds the line parse_item_line reads: id, description and hotkey in fixed places, then file
// names, then options. Item 3 "logo" with hotkey F1, file a.png, muted set to true and no other
// option to write gives a tab and "3=logo,F1,a.png,默认静音". Values aren't escaped, so a comma inside
// one splits it on reading.
std::string render_item_line(const Item& it) {
  std::string line = "\t" + std::to_string(it.id) + "=" + it.desc + "," + it.hotkey;
  for (const auto& f : it.files) line += "," + f;
  // Three cases: with no value set neither word is written, and the reader leaves the field unset
  // too.
  if (it.muted) line += *it.muted ? ",默认静音" : ",默认播放";
  if (!it.enabled) line += ",禁用";
  if (it.disappear_on_end) line += ",播完消失";
  if (it.loop_play) line += ",循环";
  if (!it.restart_on_show) line += ",接着";
  append_refs(line, ",拉起:", it.pull);
  append_refs(line, ",排斥:", it.exclude);
  append_refs(line, ",消失拉起:", it.pull_on_hide);
  append_refs(line, ",消失排斥:", it.exclude_on_hide);
  if (!it.linked) line += ",解链";
  if (it.insert_play) line += ",插播";
  if (it.anim_id) line += ",动效:" + std::to_string(*it.anim_id);
  if (!it.subtitle) line += ",无字幕";
  if (it.sfx_in) line += ",入场音效:" + *it.sfx_in;
  if (it.sfx_out) line += ",出场音效:" + *it.sfx_out;
  return line;
}

// Decimal digits with an optional leading "+" that fit 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  text = trim_unicode_space(text);
  // std::from_chars takes no leading "+", so one is removed here. "+7" reads as 7, while "++7"
  // fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit maximum and
  // gives nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> opt_trimmed_string(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> parse_refs(std::string_view text) {
  std::vector<std::string> out;
  // Blank pieces are dropped, so "a| |b" gives just a and b.
  for (auto piece : split(text, "|")) {
    std::string_view t = trim_unicode_space(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A file name from an item line must stay inside its section folder.
std::string safe_file_name(std::string_view name) {
  return is_safe_component(name) ? std::string(name) : sanitize_file_name(name);
}

// Removes text between pairs of "//", across line breaks too. A last "//" without a partner stays
// as plain text: "a//b//c//d" becomes "ac//d".
std::string strip_comments(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("//", pos);
    if (open == std::string_view::npos) break;
    // The search starts after the opening mark, so that the same two slashes can't close it.
    size_t close = text.find("//", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string render_room_outline(const std::string& room_name, const std::vector<Section>& sections) {
  // These lines stand before the first "## ", where the parser ignores everything, so the room
  // name isn't read back from them.
  std::string out = "# 🎙️ 直播间_" + room_name + " 大纲\n\n> 上面翻稿子，下面点按钮。\n\n";
  for (const auto& s : sections) {
    out += "## " + s.title + "\n";
    std::string_view script = trim_unicode_space_end(s.script);
    if (!script.empty()) {
      out += script;
      out += "\n";
    }
    out += "@path:" + s.path + "\n";
    out += std::string("@self_control:") + self_control_text(s.self_control) + "\n";
    out += std::string("@when_next_show:") + when_next_show_text(s.when_next_show) + "\n";
    // From here to the expanded line, a directive is written only when its value needs one;
    // without it the parser leaves the Section's own default.
    if (s.come_in_key && !s.come_in_key->empty()) out += "@come_in_key:" + *s.come_in_key + "\n";
    if (s.auto_play) out += "@auto_play:开\n";
    if (s.auto_advance) out += "@auto_advance:开\n";
    if (s.locked) out += "@locked:开\n";
    if (!s.enabled) out += "@enabled:关\n";
    if (!s.collapsed) out += "@expanded:开\n";
    // Has to come last: it switches the parser to item lines, and most of the directives above
    // would switch it back.
    out += "@keys:\n";
    for (const auto& it : s.items) out += render_item_line(it) + "\n";
    out += "\n";
  }
  return out;
}

std::optional<Item> parse_item_line(std::string_view line) {
  std::vector<std::string_view> parts;
  for (auto p : split(line, ",")) parts.push_back(trim_unicode_space(p));
  if (parts.size() < 2) return std::nullopt;
  // Only the first "=" divides, so a description may contain more of them.
  size_t eq = parts[0].find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto id = parse_unsigned(parts[0].substr(0, eq));
  if (!id) return std::nullopt;
  Item it;
  it.id = *id;
  it.desc = std::string(trim_unicode_space(parts[0].substr(eq + 1)));
  it.hotkey = std::string(parts[1]);
  // What matches no option word or prefix is taken as a file name, so a misspelt option becomes a
  // file. An option given twice keeps its later value.
  for (size_t k = 2; k < parts.size(); ++k) {
    std::string_view p = parts[k];
    if (p.empty()) continue;
    if (p == "循环") it.loop_play = true;
    else if (p == "接着") it.restart_on_show = false;
    else if (p == "解链") it.linked = false;
    else if (p == "插播") it.insert_play = true;
    else if (p == "禁用") it.enabled = false;
    else if (p == "无字幕") it.subtitle = false;
    else if (p == "默认播放") it.muted = false;
    else if (p == "默认静音") it.muted = true;
    else if (p == "播完消失") it.disappear_on_end = true;
    else if (starts_with(p, "拉起:")) it.pull = parse_refs(p.substr(std::string_view("拉起:").size()));
    else if (starts_with(p, "排斥:")) it.exclude = parse_refs(p.substr(std::string_view("排斥:").size()));
    else if (starts_with(p, "消失拉起:")) it.pull_on_hide = parse_refs(p.substr(std::string_view("消失拉起:").size()));
    else if (starts_with(p, "消失排斥:")) it.exclude_on_hide = parse_refs(p.substr(std::string_view("消失排斥:").size()));
    else if (starts_with(p, "动效:")) it.anim_id = parse_unsigned(p.substr(std::string_view("动效:").size()));
    else if (starts_with(p, "入场音效:")) it.sfx_in = opt_trimmed_string(p.substr(std::string_view("入场音效:").size()));
    else if (starts_with(p, "出场音效:")) it.sfx_out = opt_trimmed_string(p.substr(std::string_view("出场音效:").size()));
    else it.files.push_back(safe_file_name(p));
  }
  return it;
}

// Walks the lines with two pieces of state: the open section and whether item lines are expected.
// A section is stored when the next heading or the end of the text is reached.
std::vector<Section> parse_outline_text(std::string_view raw) {
  // Comments go before the split, since one may span several lines. The copy must outlive the
  // loop, because the lines are views into it.
  const std::string text = strip_comments(raw);
  std::vector<Section> sections;
  std::optional<Section> cur;
  bool in_items = false;
  auto directive = [](std::string_view line, std::string_view name, std::string_view& value) {
    if (!starts_with(line, name)) return false;
    value = trim_unicode_space(line.substr(name.size()));
    return true;
  };
  for (auto raw_line : split(text, "\n")) {
    std::string_view line = trim_unicode_space(raw_line);
    // The line is already trimmed, so a heading without a title has shrunk to "##" and opens no
    // section.
    if (line.size() > 2 && starts_with(line, "## ")) {
      if (cur) sections.push_back(std::move(*cur));
      cur.emplace();
      cur->title = std::string(trim_unicode_space(line.substr(3)));
      in_items = false;
      continue;
    }
    // Drops everything above the first section, such as the room's title line.
    if (!cur) continue;
    Section& s = *cur;
    std::string_view v;
    if (directive(line, "@path:", v)) { s.path = sanitize_file_name(v); in_items = false; continue; }
    if (directive(line, "@self_control:", v)) { s.self_control = parse_self_control(v); in_items = false; continue; }
    if (directive(line, "@when_next_show:", v)) { s.when_next_show = parse_when_next_show(v); in_items = false; continue; }
    if (directive(line, "@come_in_key:", v)) {
      s.come_in_key = v.empty() ? std::nullopt : std::optional<std::string>(std::string(v));
      in_items = false;
      continue;
    }
    if (directive(line, "@auto_play:", v)) { s.auto_play = v == "开"; in_items = false; continue; }
    // This directive, like @locked and @enabled below, leaves the item mode as it was, so item
    // lines may go on after it.
    if (directive(line, "@auto_advance:", v)) { s.auto_advance = v == "开"; continue; }
    if (directive(line, "@locked:", v)) { s.locked = v == "开"; continue; }
    // Only "关" disables a section; another value leaves it enabled. The switches around it work
    // the other way and need an exact "开".
    if (directive(line, "@enabled:", v)) { s.enabled = v != "关"; continue; }
    if (directive(line, "@expanded:", v)) { s.collapsed = v != "开"; in_items = false; continue; }
    if (directive(line, "@keys:", v)) { in_items = true; continue; }
    if (in_items) {
      if (line.empty()) continue;
      // In item mode a line with "=" never reaches the script, even when parse_item_line rejects
      // it. A line without "=" falls through and is added to the script.
      if (line.find('=') != std::string_view::npos) {
        if (auto it = parse_item_line(line)) s.items.push_back(std::move(*it));
        continue;
      }
    }
    // Blank lines inside the script survive, those before it don't: "a", an empty line and "b"
    // become "a\n\nb". Blank lines after it stay as trailing newlines, which the renderer trims.
    if (!line.empty()) {
      if (!s.script.empty()) s.script += '\n';
      s.script += line;
    } else if (!s.script.empty()) {
      s.script += '\n';
    }
  }
  if (cur) sections.push_back(std::move(*cur));
  // Done after the loop, because "@path:" may stand anywhere in its section.
  for (auto& s : sections)
    if (s.path.empty()) s.path = desired_section_dir(s.title);
  return sections;
}

// An outline that can't be read gives a room without sections and without a problem text;
// load_room_outline is the variant that reports why.
Room parse_room_outline(const std::string& workspace, const std::string& room_name) {
  Room room;
  room.name = room_name;
  if (auto text = read_text_file(outline_path(workspace, room_name))) room.sections = parse_outline_text(*text);
  return room;
}

std::string missing_room_folder_text(const std::string& workspace, const std::string& room_name) {
  const std::filesystem::path folder = room_dir(workspace, room_name);
  std::error_code ec;
  // Tells a missing workspace, perhaps on an unplugged disk, from a missing room folder, as the
  // user has to put back something different. An error from the query counts as missing.
  if (!std::filesystem::is_directory(workspace, ec))
    return "工作区目录 " + path_text(workspace) + " 不存在（所在的磁盘没有接上，或被移走了？），直播间「" + room_name +
           "」按空白载入：请接上磁盘、或把目录放回原处后，重新选这个直播间；也可以在「工作目录」的「更改…」里换一个工作目录";
  return "直播间目录 " + path_text(folder) +
         " 不存在，直播间按空白载入：若是被移走或改了名，请把它放回原处后重新选这个直播间；"
         "若确实不要了，可以删除这个直播间，或在这里重新编辑后保存";
}

std::string first_room_problem_text(const std::string& workspace, const std::string& room_name,
                                    const std::string& why) {
  return "工作区 " + path_text(workspace) + " 里没能建好第一个直播间「" + room_name + "」（" + why +
         "），直播间按空白载入：请腾出磁盘空间后重新启动程序，或在「工作目录」的「更改…」里换一个可写的工作目录";
}

std::string vanished_room_folder_text(const std::filesystem::path& folder) {
  return "没有保存：直播间目录 " + path_text(folder) +
         " 在打开之后不见了（被移走、改名或删掉了？），它里面的素材都已不在那里。请把目录放回原处后重新选这个直播间；"
         "若确实不要了，请重新选这个直播间，在空白直播间里重新编辑后保存";
}

// Always returns a room, empty when something went wrong, with the reason in load_problem. A
// folder that exists without an outline is an empty room with no problem.
Room load_room_outline(const std::string& workspace, const std::string& room_name) {
  Room room;
  room.name = room_name;
  const std::filesystem::path path = outline_path(workspace, room_name);
  std::error_code ec;
  // symlink_status doesn't follow links, so a link whose target is gone counts as present and ends
  // up as a read error instead of a silently empty room.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    const std::filesystem::path folder = room_dir(workspace, room_name);
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
      room.folder_missing = true;
      room.load_problem = missing_room_folder_text(workspace, room_name);
    }
    return room;
  }
  // A room beyond the limits is refused before a byte of it is read.
  auto refuse = [&](const std::string& why) {
    // The last refusal comes after parsing, when the sections are already filled in.
    room.sections.clear();
    room.over_limits = true;
    room.load_problem = "大纲 " + path_text(path) + " 超出上限，直播间按空白载入：" + why +
                        "；原文件未改动，把它改小（比如拆成几个直播间）之前这个直播间不能保存";
    return room;
  };
  // When the size can't be had this check is skipped, and the read below decides.
  if (const auto size = std::filesystem::file_size(path, ec); !ec)
    if (Status s = check_outline_bytes(size); !s) return refuse(s.error());
  auto bytes = read_file_or_error(path);
  if (bytes && valid_utf8(*bytes)) {
    if (Status s = check_outline_bytes(bytes->size()); !s) return refuse(s.error());  // grew meanwhile
    room.sections = parse_outline_text(*bytes);
    // A file within the byte limit can still hold a room too big once parsed, hence this second
    // kind of check.
    if (Status s = check_room_size(room.sections); !s) return refuse(s.error());
    return room;
  }
  const std::string why = bytes ? "不是有效的 UTF-8 文本" : "无法读取（" + bytes.error() + "）";
  std::string problem = "大纲 " + path_text(path) + " " + why + "，直播间按空白载入";
  // Only text that was read but isn't UTF-8 is kept aside; after a failed read there are no bytes
  // to copy.
  if (bytes) {
    // Keep the bytes before any writer replaces the outline.
    std::filesystem::path bad = path.string() + ".bad";
    // Tries ".bad", ".bad.2", ".bad.3" and so on until a name holds these same bytes or is free.
    // Loading the same broken file again therefore adds no second copy.
    for (int n = 2;; ++n) {
      auto existing = read_file(bad);
      if (existing == *bytes) break;  // kept already
      // A name that exists but can't be read is passed over, not overwritten.
      if (!existing && !std::filesystem::exists(std::filesystem::symlink_status(bad, ec))) {
        if (Status s = write_file_atomic(bad, *bytes); !s) {
          problem += "；原文件另存失败（" + s.error() + "）";
          // An empty path marks the failed copy, so the sentence about a saved copy is left out
          // below.
          bad.clear();
        }
        break;
      }
      bad = path.string() + ".bad." + std::to_string(n);
    }
    if (!bad.empty()) problem += "；原文件已原样另存为 " + path_text(bad);
  }
  room.load_problem = problem;
  return room;
}

namespace {

// This and the next function serve both the template and rename_new_room_lines, which looks for
// their exact text. After a change of wording, outlines made earlier are no longer recognised
// there.
std::string new_room_heading(const std::string& n) { return "# 🎙️ 直播间_" + n + " 大纲"; }
std::string new_room_path_line(const std::string& n) {
  return "这只是一个例子,可以在开场之前，先布置一下自己的直播间。可以重新编辑 workspace/直播间_" + n + "/直播间_" + n +
         "_大纲.md";
}

}  // namespace

// Swaps the two generated lines that carry the room name and copies all else byte for byte. Only a
// whole line that matches is replaced, so the name inside the user's own text stays.
std::string rename_new_room_lines(std::string_view text, const std::string& from, const std::string& to) {
  const std::pair<std::string, std::string> lines[] = {{new_room_heading(from), new_room_heading(to)},
                                                       {new_room_path_line(from), new_room_path_line(to)}};
  std::string out;
  out.reserve(text.size() + 64);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The "\r" is set aside for the comparison only; it goes back with the line end below.
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    bool replaced = false;
    for (const auto& [old_line, new_line] : lines)
      if (line == old_line) {
        out += new_line;
        replaced = true;
        break;
      }
    if (!replaced) out += line;
    // Copies what followed the compared text: for "A\r\n" that is the last 2 bytes, and for a last
    // line without a newline it is nothing.
    out += text.substr(at + line.size(), next - at - line.size());
    at = next;
  }
  return out;
}

// Sample outline with two sections, meant to be read by parse_outline_text. The "//" marks must
// stay paired: an odd one would shift the pairing and swallow the directives after it.
std::string new_room_outline(const std::string& n) {
  std::string t;
  auto line = [&t](std::string_view l) {
    t += l;
    t += '\n';
  };
  line(new_room_heading(n));
  line("");
  line("> 上面翻稿子，下面点按钮。每段下的 `@keys:` 决定这一段出现哪些键。");
  line("");
  line("## 0. 开场之前准备");
  line(new_room_path_line(n));
  line("建议你使用 sublime text 软件打开它,或者使用其他 Markdown 编辑工具,或者直接使用记事本来编辑它。");
  line("//这里面的文字是不显示的，只是提示自己的记忆。//");
  line("//下面的 @path 意思是目录 将来的素材要保存到这个里面 每一个小节都使用单独的目录。//");
  // Opens a comment that runs over the indented choices to the lone "//" below, so that they don't
  // end up in the script.
  line("//@self_control 代表本小节素材之间的显示规则,直接用文字写,可选:");
  line("\t点击显示");
  line("\t自动轮播");
  line("\t同时全部显示");
  line("\t逐个点击全部显示");
  line("\t逐个自动全部显示");
  line("//");
  line("//@when_next_show 切到下一节时本节素材是否还显示,可选: 仍然显示 / 不再显示 //");
  line("//@come_in_key 进入本节的总快捷键。同时全部显示→显全部;否则→显第一张。//");
  line("//@keys 每行 = 编号,描述,快捷键,文件(图/图+音/纯音/纯视频),是否静音。文件名和描述里绝对不能有逗号!//");
  line("");
  line("@path:开场之前准备");
  line("@self_control:逐个点击全部显示");
  line("@when_next_show:仍然显示");
  line("@come_in_key:ctrl+shift+1");
  line("@keys:");
  // The space before the file name is harmless, as parse_item_line trims each part.
  line("\t1=上方固定图片,ctrl+shift+a, 上方固定图片.png,上方固定图片.mp3,默认播放");
  line("\t2=右上角小图标,ctrl+shift+b, 右上角小图标.png,右上角小图标.mp3,默认静音");
  line("\t3=左下角小图标,ctrl+shift+c, 左下角小图标.png");
  line("\t4=右下角小视频,ctrl+shift+d, 右下角小视频.mp4,默认静音");
  line("\t5=无图片只有声音,ctrl+shift+e, 无图片只有声音.mp3,默认播放");
  line("");
  line("## 1. 开场暖场");
  line("欢迎来到直播间！新来的朋友点个关注～");
  line("@path:开场暖场");
  line("@self_control:同时全部显示");
  line("@when_next_show:不再显示");
  line("@come_in_key:ctrl+shift+2");
  line("@keys:");
  line("\t1=欢迎词,ctrl+shift+f, 欢迎词.png,欢迎词.mp3,默认播放");
  line("\t2=公司介绍图片,ctrl+shift+g, 公司介绍图片.png,公司介绍图片.mp3,默认静音");
  line("\t3=公司介绍视频,ctrl+shift+h, 公司介绍视频.mp4,默认播放");
  return t;
}

// Makes the folder and the sample outline, but leaves an existing outline alone and reports
// success for it.
Status make_room_outline(const std::string& workspace, const std::string& room_name) {
  std::error_code ec;
  std::filesystem::create_directories(room_dir(workspace, room_name), ec);
  if (ec) return fail(name_error_text(room_dir(workspace, room_name), ec.value()));
  auto path = outline_path(workspace, room_name);
  if (std::filesystem::exists(path, ec)) return ok();
  // A file that just isn't there sets no error, so this is a real failure to look; writing on
  // could replace an outline that exists.
  if (ec) return fail(os_error_text(ec));
  return write_file_atomic(path, new_room_outline(room_name));
}

// Gives the path whether or not the outline could be made, so a caller can't take it as proof that
// the file exists.
std::filesystem::path ensure_room_outline(const std::string& workspace, const std::string& room_name) {
  (void)make_room_outline(workspace, room_name);
  return outline_path(workspace, room_name);
}

// Doesn't check that the sections survive the format; outline_round_trip_error is the test for
// that.
Status write_room_outline(const std::string& workspace, const std::string& room_name,
                          const std::vector<Section>& sections) {
  return write_file_atomic(outline_path(workspace, room_name), render_room_outline(room_name, sections));
}

namespace {

// The sections as the reader gives them back: only the white space it trims by
// design (ends of titles, lines, parts and references; blank references and
// blank sound names) is dropped. `path` is left to the caller.
std::string reader_script(std::string_view script) {
  // Follows the script handling of parse_outline_text and has to change with it, or sound scripts
  // would be reported as damaged.
  std::string out;
  for (auto raw_line : split(trim_unicode_space_end(script), "\n")) {
    std::string_view line = trim_unicode_space(raw_line);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    } else if (!out.empty()) {
      out += '\n';
    }
  }
  return out;
}

// The expected side of the round-trip comparison. It must forgive only what the reader trims on
// purpose, since a loss forgiven here goes unreported.
Section as_read_back(const Section& s) {
  Section r = s;
  r.title = std::string(trim_unicode_space(s.title));
  r.script = reader_script(s.script);
  if (r.come_in_key) {
    std::string_view k = trim_unicode_space(*r.come_in_key);
    r.come_in_key = k.empty() ? std::nullopt : std::optional<std::string>(std::string(k));
  }
  for (auto& it : r.items) {
    it.desc = std::string(trim_unicode_space(it.desc));
    it.hotkey = std::string(trim_unicode_space(it.hotkey));
    // Trimmed but not sanitized, so a name that safe_file_name would alter shows up as a
    // difference.
    for (auto& f : it.files) f = std::string(trim_unicode_space(f));
    for (auto* list : {&it.pull, &it.exclude, &it.pull_on_hide, &it.exclude_on_hide}) {
      std::vector<std::string> kept;
      for (const auto& ref : *list)
        if (!trim_unicode_space(ref).empty()) kept.emplace_back(trim_unicode_space(ref));
      *list = std::move(kept);
    }
    for (auto* sfx : {&it.sfx_in, &it.sfx_out})
      if (*sfx) *sfx = opt_trimmed_string(**sfx);
  }
  return r;
}

// These three tables repeat the words tested in parse_outline_text and parse_item_line. A new
// directive or option belongs here too, or explain_mismatch can't name it as the cause.
constexpr std::string_view kDirectives[] = {"@path:",         "@self_control:", "@when_next_show:", "@come_in_key:",
                                            "@auto_play:",    "@auto_advance:", "@locked:",         "@enabled:",
                                            "@expanded:",     "@keys:"};
constexpr std::string_view kOptionWords[] = {"循环", "接着", "解链", "插播", "禁用", "无字幕", "默认播放", "默认静音", "播完消失"};
constexpr std::string_view kOptionPrefixes[] = {"拉起:", "排斥:", "消失拉起:", "消失排斥:", "动效:", "入场音效:", "出场音效:"};

struct Field {
  std::string name;   // "讲稿", "快捷键", ...
  std::string value;
};

// Counts from 1 for the user: index 0 is shown as 第1节.
std::string section_label(size_t s, const Section& sec) {
  return "第" + std::to_string(s + 1) + "节「" + sec.title + "」";
}
std::string item_label(size_t s, const Section& sec, size_t i, const Item& it) {
  std::string out = section_label(s, sec) + "第" + std::to_string(i + 1) + "项素材";
  if (!it.desc.empty()) out += "「" + it.desc + "」";
  return out;
}

// The fields of one item that go onto its line, in line order.
std::vector<Field> item_fields(const Item& it) {
  std::vector<Field> out{{"描述", it.desc}, {"快捷键", it.hotkey}};
  for (const auto& f : it.files) out.push_back({"文件名", f});
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"拉起", &it.pull}, {"排斥", &it.exclude}, {"消失拉起", &it.pull_on_hide}, {"消失排斥", &it.exclude_on_hide}};
  for (const auto& [name, list] : lists)
    for (const auto& ref : *list) out.push_back({name, ref});
  if (it.sfx_in) out.push_back({"入场音效", *it.sfx_in});
  if (it.sfx_out) out.push_back({"出场音效", *it.sfx_out});
  return out;
}

// Why `sections` would not read back as themselves, naming the first section,
// item and field at fault; none when no known cause is found.
std::optional<std::string> explain_mismatch(const std::vector<Section>& sections, bool comments_swallow) {
  // Runs first, because a swallowed stretch can hide lines anywhere after it. The first field
  // holding "//" is named, although its partner may be in another field or section.
  if (comments_swallow) {
    const std::string why = "含有会被当作注释的「//」";
    for (size_t s = 0; s < sections.size(); ++s) {
      const Section& sec = sections[s];
      if (sec.title.find("//") != std::string::npos) return section_label(s, sec) + "的标题" + why;
      if (sec.script.find("//") != std::string::npos) return section_label(s, sec) + "的讲稿" + why;
      if (sec.come_in_key && sec.come_in_key->find("//") != std::string::npos)
        return section_label(s, sec) + "的入场快捷键" + why;
      for (size_t i = 0; i < sec.items.size(); ++i)
        for (const auto& f : item_fields(sec.items[i]))
          if (f.value.find("//") != std::string::npos)
            return item_label(s, sec, i, sec.items[i]) + "的" + f.name + why;
    }
  }
  for (size_t s = 0; s < sections.size(); ++s) {
    const Section& sec = sections[s];
    // Such a heading would be trimmed to "##" and the section's lines would run into the one
    // before it.
    if (trim_unicode_space(sec.title).empty()) return "第" + std::to_string(s + 1) + "节的标题为空";
    if (sec.title.find('\n') != std::string::npos) return section_label(s, sec) + "的标题含有换行";
    if (sec.come_in_key && sec.come_in_key->find('\n') != std::string::npos)
      return section_label(s, sec) + "的入场快捷键含有换行";
    size_t line_no = 0;
    for (auto raw_line : split(sec.script, "\n")) {
      // Blank lines count too, so the number matches what the user sees in the script.
      ++line_no;
      std::string_view line = trim_unicode_space(raw_line);
      const std::string where = section_label(s, sec) + "的讲稿第" + std::to_string(line_no) + "行「" +
                                std::string(line) + "」";
      if (line.size() > 2 && starts_with(line, "## ")) return where + "会被当作小节标题";
      for (auto d : kDirectives)
        if (starts_with(line, d)) return where + "会被当作指令「" + std::string(d) + "」";
    }
    for (size_t i = 0; i < sec.items.size(); ++i) {
      const Item& it = sec.items[i];
      const std::string who = item_label(s, sec, i, it);
      // A description "a,b" would read back as description "a" with "b" as the hotkey.
      if (it.desc.find(',') != std::string::npos)
        return "素材描述不能含逗号：「" + it.desc + "」（小节「" + sec.title + "」）";
      for (const auto& f : item_fields(it)) {
        if (f.value.find('\n') != std::string::npos) return who + "的" + f.name + "含有换行";
        if (f.value.find(',') != std::string::npos)
          return who + "的" + f.name + "「" + f.value + "」含有逗号，大纲会把它拆开";
        // The names left over are the four reference lists, the only fields split at "|". A new
        // plain field in item_fields must be added to this condition.
        if (f.name != "描述" && f.name != "快捷键" && f.name != "文件名" && f.name != "入场音效" &&
            f.name != "出场音效" && f.value.find('|') != std::string::npos)
          return who + "的" + f.name + "「" + f.value + "」含有「|」，大纲会把它拆成两个引用";
      }
      for (const auto& f : it.files) {
        std::string_view t = trim_unicode_space(f);
        // The reader skips blank parts, so the list would come back one file shorter.
        if (t.empty()) return who + "的文件列表含有空文件名";
        for (auto w : kOptionWords)
          if (t == w) return who + "的文件名「" + f + "」会被当作选项";
        for (auto p : kOptionPrefixes)
          if (starts_with(t, p)) return who + "的文件名「" + f + "」会被当作选项";
        if (!is_safe_component(t)) return who + "的文件名「" + f + "」不是单个文件名";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives nullopt when the sections come back equal from a render and a parse, else a text for the
// user. The comparison decides; explain_mismatch only looks for the cause after it has failed.
std::optional<std::string> outline_round_trip_error(const std::vector<Section>& sections) {
  // The room name lands only in the heading, which the parser ignores, so a dummy will do.
  const std::string rendered = render_room_outline("r", sections);
  const std::vector<Section> back = parse_outline_text(rendered);
  bool same = back.size() == sections.size();
  for (size_t s = 0; same && s < sections.size(); ++s) {
    Section want = as_read_back(sections[s]);
    // The reader sanitizes the path, so the same is done here and that change isn't counted as a
    // loss.
    want.path = sanitize_file_name(trim_unicode_space(want.path));
    same = want == back[s];
  }
  if (same) return std::nullopt;
  // The text differs after stripping only if it holds a pair of "//"; a single one is harmless and
  // isn't blamed.
  if (auto why = explain_mismatch(sections, strip_comments(rendered) != rendered)) return why;
  for (size_t s = 0; s < sections.size(); ++s) {
    // With no known cause, at least the first section that is missing or has different items or
    // title is named. Differences elsewhere, such as in the script, fall to the general text
    // below.
    if (s >= back.size() || as_read_back(sections[s]).items != back[s].items || trim_unicode_space(sections[s].title) != back[s].title)
      return section_label(s, sections[s]) + "保存后读回会变样，大纲写不下它";
  }
  return std::string("大纲保存后读回会变样，未保存");
}

}  // namespace velmora::room
