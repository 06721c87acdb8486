#include "room/outline.h"

#include <charconv>
#include <system_error>

#include "room/file_io.h"
#include "room/item_key.h"
#include "room/room_paths.h"
#include "room/text_util.h"

namespace velmora::room {

namespace {

void append_refs(std::string& out, const char* option, const std::vector<std::string>& refs) {
  if (refs.empty()) return;
  out += option;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) out += '|';
    out += refs[i];
  }
}

std::string render_item_line(const Item& it) {
  std::string line = "\t" + std::to_string(it.id) + "=" + it.desc + "," + it.hotkey;
  for (const auto& f : it.files) line += "," + f;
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
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> opt_trimmed_string(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> parse_refs(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : split(text, "|")) {
    std::string_view t = trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A file name from an item line must stay inside its section folder.
std::string safe_file_name(std::string_view name) {
  return is_safe_component(name) ? std::string(name) : sanitize_file_name(name);
}

std::string strip_comments(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("//", pos);
    if (open == std::string_view::npos) break;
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
  std::string out = "# 🎙️ 直播间_" + room_name + " 大纲\n\n> 上面翻稿子，下面点按钮。\n\n";
  for (const auto& s : sections) {
    out += "## " + s.title + "\n";
    std::string_view script = trim_end(s.script);
    if (!script.empty()) {
      out += script;
      out += "\n";
    }
    out += "@path:" + s.path + "\n";
    out += std::string("@self_control:") + self_control_text(s.self_control) + "\n";
    out += std::string("@when_next_show:") + when_next_show_text(s.when_next_show) + "\n";
    if (s.come_in_key && !s.come_in_key->empty()) out += "@come_in_key:" + *s.come_in_key + "\n";
    if (s.auto_play) out += "@auto_play:开\n";
    if (s.auto_advance) out += "@auto_advance:开\n";
    if (s.locked) out += "@locked:开\n";
    if (!s.enabled) out += "@enabled:关\n";
    if (!s.collapsed) out += "@expanded:开\n";
    out += "@keys:\n";
    for (const auto& it : s.items) out += render_item_line(it) + "\n";
    out += "\n";
  }
  return out;
}

std::optional<Item> parse_item_line(std::string_view line) {
  std::vector<std::string_view> parts;
  for (auto p : split(line, ",")) parts.push_back(trim(p));
  if (parts.size() < 2) return std::nullopt;
  size_t eq = parts[0].find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto id = parse_unsigned(parts[0].substr(0, eq));
  if (!id) return std::nullopt;
  Item it;
  it.id = *id;
  it.desc = std::string(trim(parts[0].substr(eq + 1)));
  it.hotkey = std::string(parts[1]);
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

std::vector<Section> parse_outline_text(std::string_view raw) {
  const std::string text = strip_comments(raw);
  std::vector<Section> sections;
  std::optional<Section> cur;
  bool in_items = false;
  auto directive = [](std::string_view line, std::string_view name, std::string_view& value) {
    if (!starts_with(line, name)) return false;
    value = trim(line.substr(name.size()));
    return true;
  };
  for (auto raw_line : split(text, "\n")) {
    std::string_view line = trim(raw_line);
    if (line.size() > 2 && starts_with(line, "## ")) {
      if (cur) sections.push_back(std::move(*cur));
      cur.emplace();
      cur->title = std::string(trim(line.substr(3)));
      in_items = false;
      continue;
    }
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
    if (directive(line, "@auto_advance:", v)) { s.auto_advance = v == "开"; continue; }
    if (directive(line, "@locked:", v)) { s.locked = v == "开"; continue; }
    if (directive(line, "@enabled:", v)) { s.enabled = v != "关"; continue; }
    if (directive(line, "@expanded:", v)) { s.collapsed = v != "开"; in_items = false; continue; }
    if (directive(line, "@keys:", v)) { in_items = true; continue; }
    if (in_items) {
      if (line.empty()) continue;
      if (line.find('=') != std::string_view::npos) {
        if (auto it = parse_item_line(line)) s.items.push_back(std::move(*it));
        continue;
      }
    }
    if (!line.empty()) {
      if (!s.script.empty()) s.script += '\n';
      s.script += line;
    } else if (!s.script.empty()) {
      s.script += '\n';
    }
  }
  if (cur) sections.push_back(std::move(*cur));
  for (auto& s : sections)
    if (s.path.empty()) s.path = desired_section_dir(s.title);
  return sections;
}

Room parse_room_outline(const std::string& workspace, const std::string& room_name) {
  Room room;
  room.name = room_name;
  if (auto text = read_text_file(outline_path(workspace, room_name))) room.sections = parse_outline_text(*text);
  return room;
}

std::string new_room_outline(const std::string& n) {
  std::string t;
  auto line = [&t](std::string_view l) {
    t += l;
    t += '\n';
  };
  line("# 🎙️ 直播间_" + n + " 大纲");
  line("");
  line("> 上面翻稿子，下面点按钮。每段下的 `@keys:` 决定这一段出现哪些键。");
  line("");
  line("## 0. 开场之前准备");
  line("这只是一个例子,可以在开场之前，先布置一下自己的直播间。可以重新编辑 workspace/直播间_" + n + "/直播间_" + n +
       "_大纲.md");
  line("建议你使用 sublime text 软件打开它,或者使用其他 Markdown 编辑工具,或者直接使用记事本来编辑它。");
  line("//这里面的文字是不显示的，只是提示自己的记忆。//");
  line("//下面的 @path 意思是目录 将来的素材要保存到这个里面 每一个小节都使用单独的目录。//");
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

std::filesystem::path ensure_room_outline(const std::string& workspace, const std::string& room_name) {
  std::error_code ec;
  std::filesystem::create_directories(room_dir(workspace, room_name), ec);
  auto path = outline_path(workspace, room_name);
  if (!std::filesystem::exists(path, ec) && !ec) (void)write_file_atomic(path, new_room_outline(room_name));
  return path;
}

Status write_room_outline(const std::string& workspace, const std::string& room_name,
                          const std::vector<Section>& sections) {
  return write_file_atomic(outline_path(workspace, room_name), render_room_outline(room_name, sections));
}

std::optional<std::string> outline_unwritable(const std::vector<Section>& sections) {
  for (const auto& s : sections)
    for (const auto& it : s.items)
      if (it.desc.find(',') != std::string::npos)
        return "素材描述不能含逗号：「" + it.desc + "」（小节「" + s.title + "」）";
  return std::nullopt;
}

}  // namespace velmora::room
