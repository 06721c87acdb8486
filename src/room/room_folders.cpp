#include "room/room_folders.h"

#include "room/file_io.h"
#include "room/room_paths.h"

namespace velmora::room {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// True when `inner` is `outer` or lies below it, after resolving links and
// "." / ".." as far as the paths exist.
bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec1, ec2;
  fs::path a = fs::weakly_canonical(fs::absolute(inner), ec1);
  fs::path b = fs::weakly_canonical(fs::absolute(outer), ec2);
  if (ec1 || ec2) return false;
  auto ia = a.begin(), ib = b.begin();
  for (; ib != b.end(); ++ia, ++ib) {
    if (ib->empty()) continue;  // a trailing separator
    if (ia == a.end() || *ia != *ib) return false;
  }
  return true;
}

}  // namespace

Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(os_error_text(ec));
  fs::directory_iterator dir(source, ec);
  if (ec) return fail(os_error_text(ec));
  for (auto it = fs::begin(dir); it != fs::end(dir); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const fs::path target = destination / it->path().filename();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) {
      if (Status s = copy_dir_recursive(it->path(), target); !s) return s;
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(os_error_text(ec));
    }
  }
  if (ec) return fail(os_error_text(ec));
  return ok();
}

Status rename_room_folder(const std::string& workspace, const std::string& old_name, const std::string& new_name) {
  const fs::path from = room_dir(workspace, old_name);
  const fs::path to = room_dir(workspace, new_name);
  // An unlisted folder of the new name is another room's work: relabelling
  // the loaded room onto it would let the next save write over its outline.
  if (present(to)) return fail("目标已存在同名直播间，未做改动：直播间_" + new_name);
  if (present(from))
    if (Status s = rename_dir(from, to); !s) return s;
  const fs::path old_outline = to / ("直播间_" + old_name + "_大纲.md");
  const fs::path new_outline = outline_path(workspace, new_name);
  std::error_code ec;
  if (present(old_outline) && !present(new_outline)) fs::rename(old_outline, new_outline, ec);
  return ok();
}

void remove_room_dir(const std::string& workspace, const std::string& name) {
  auto checked = check_room_name(name);
  if (!checked || *checked != name) return;
  std::error_code ec;
  fs::remove_all(room_dir(workspace, name), ec);
}

Status move_room_folders(const std::string& old_ws, const std::string& new_ws, const std::vector<std::string>& rooms,
                         const RenameDirFn& rename) {
  // A workspace moved into one of its own rooms would copy that room folder
  // into its own tree. Checked before anything is created. A new workspace
  // elsewhere below the old one is fine: each room folder moves beside it.
  if (!old_ws.empty()) {
    for (const auto& name : rooms)
      if (is_within(new_ws, room_dir(old_ws, name))) return fail("目标目录不能在直播间目录里面：" + new_ws);
  }

  std::error_code ec;
  fs::create_directories(new_ws, ec);
  if (ec) return fail("无法创建目标目录：" + os_error_text(ec));

  std::string clashes;
  for (const auto& name : rooms) {
    if (present(room_dir(old_ws, name)) && present(room_dir(new_ws, name))) {
      if (!clashes.empty()) clashes += "、";
      clashes += "直播间_" + name;
    }
  }
  if (!clashes.empty()) return fail("目标已存在同名直播间，未做改动：" + clashes);

  for (const auto& name : rooms) {
    const fs::path from = room_dir(old_ws, name);
    const fs::path to = room_dir(new_ws, name);
    if (!present(from)) continue;
    if (rename(from, to)) continue;
    if (Status s = copy_dir_recursive(from, to); !s) {
      std::error_code ignored;
      fs::remove_all(to, ignored);
      return fail("移动「" + name + "」失败：" + s.error());
    }
    // The copy is complete; when the old folder cannot be removed fully, the
    // copy is kept too, so no file of the room is lost either way.
    fs::remove_all(from, ec);
    if (ec) return fail("移动「" + name + "」失败：" + os_error_text(ec));
  }
  return ok();
}

}  // namespace velmora::room
