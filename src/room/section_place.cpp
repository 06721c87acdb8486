/*
 * Tracks room and section folders by device and inode instead of by path, so that a folder noted
 * once can be found again after a rename. The find functions fill a SectionFolderAt, and later
 * lookups rebuild candidate paths from current names and accept one only when its identity matches
 * the note. A copy to another file system changes the identity, so folder_copies records old and
 * new pairs and carried_folder translates a note through them. No lock is taken here: a path
 * returned stays right only while the caller keeps the room from changing.
 */
#include "room/section_place.h"

#include <sys/stat.h>

#include <system_error>

#include "room/file_io.h"
#include "room/material_files.h"
#include "room/room_paths.h"

namespace velmora::room {

namespace fs = std::filesystem;

std::string no_section_folder_text(const std::string& section_path) {
  return "小节目录「" + section_path + "」不存在：请先保存直播间再试。";
}

namespace {

// The folder's identity; false when `p` is not a folder (a link is not).
bool folder_identity(const fs::path& p, uint64_t& dev, uint64_t& ino) {
  // lstat reports a link itself, so a link to a folder fails the S_ISDIR test. On failure `dev`
  // and `ino` keep what the caller put there.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  dev = static_cast<uint64_t>(st.st_dev);
  ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Both numbers are compared because an inode number is unique only within one device.
bool is_folder(const fs::path& p, const SectionFolderAt& at) {
  uint64_t dev = 0, ino = 0;
  return folder_identity(p, dev, ino) && dev == at.dev && ino == at.ino;
}


// The identity of the room folder `at` lies in, noted when it was found.
SectionFolderAt with_room_identity(SectionFolderAt at) {
  (void)folder_identity(room_dir(at.workspace, at.room), at.room_dev, at.room_ino);
  // A room folder that could not be read leaves both room numbers at 0, which is_room_folder_of
  // takes as "no room noted".
  return at;
}

// `sections` null: no section to ask (the seam without a loaded room).
Result<SectionFolderAt> find_folder(const std::string& workspace, const std::string& room_name,
                                    const std::vector<Section>* sections, const std::string& section_path) {
  auto folder = section_folder(workspace, room_name, section_path);
  if (!folder) return fail(folder.error());
  SectionFolderAt at{workspace, room_name, section_path, *folder, 0, 0};
  at = with_room_identity(std::move(at));
  if (sections) {
    bool named = false;
    for (const auto& sec : *sections) named = named || sec.path == section_path;
    if (!named) return fail(no_section_folder_text(section_path));
  }
  // An existing folder ends the search here; past this line the name is free or held by something
  // that is not a folder.
  if (folder_identity(*folder, at.dev, at.ino)) return at;
  // With no sections to vouch for the name, a missing folder is an error and is not made.
  if (!sections) return fail(no_section_folder_text(section_path));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("小节目录创建失败: " + os_error_text(ec));
  // create_directories is content with a link that leads to a folder, so the identity is read
  // again: it refuses the link and otherwise supplies the new folder's numbers.
  if (!folder_identity(*folder, at.dev, at.ino)) return fail(no_section_folder_text(section_path));
  return at;
}

}  // namespace

bool is_room_folder_of(const std::string& workspace, const std::string& room_name, const SectionFolderAt& at) {
  uint64_t dev = 0, ino = 0;
  return (at.room_dev != 0 || at.room_ino != 0) && folder_identity(room_dir(workspace, room_name), dev, ino) &&
         dev == at.room_dev && ino == at.room_ino;
}

Result<SectionFolderAt> find_section_folder(const std::string& workspace, const std::string& room_name,
                                            const std::vector<Section>& sections, const std::string& section_path) {
  return find_folder(workspace, room_name, &sections, section_path);
}

Result<fs::path> section_folder_now(const std::string& workspace, const std::string& room_name,
                                    const std::vector<Section>& sections, const SectionFolderAt& at) {
  const fs::path room = room_dir(workspace, room_name);
  // An empty path would stand for the room folder itself, so it is skipped. Example: `at` was
  // noted as "a" with inode 50 and a save renamed it "b"; the section "b" leads to inode 50, and
  // room/b is returned.
  for (const auto& sec : sections)
    if (!sec.path.empty() && is_safe_component(sec.path) && is_folder(room / sec.path, at)) return room / sec.path;
  return fail(kSectionGoneText);
}

Result<SectionFolderAt> find_unsaved_section_folder(const std::string& workspace, const std::string& room_name,
                                                    const std::vector<Section>& sections,
                                                    std::vector<SectionFolderAt>& unsaved,
                                                    const std::string& section_path) {
  for (const auto& sec : sections)
    if (sec.path == section_path) return find_section_folder(workspace, room_name, sections, section_path);
  auto folder = section_folder(workspace, room_name, section_path);
  if (!folder) return fail(folder.error());
  // Name and identity must both agree. Another folder that has since taken the name does not match
  // and is refused by the existence check below.
  for (const SectionFolderAt& u : unsaved)
    if (u.workspace == workspace && u.room == room_name && u.name == section_path && is_folder(*folder, u)) return u;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as occupying the name.
  if (fs::exists(fs::symlink_status(*folder, ec))) return fail(no_section_folder_text(section_path));
  fs::create_directories(*folder, ec);
  SectionFolderAt at{workspace, room_name, section_path, *folder, 0, 0};
  if (ec) return fail("小节目录创建失败: " + os_error_text(ec));
  at = with_room_identity(std::move(at));
  if (!folder_identity(*folder, at.dev, at.ino)) return fail(no_section_folder_text(section_path));
  // Noted only after its identity was read, so a failed attempt leaves no entry behind.
  unsaved.push_back(at);
  return at;
}

Result<fs::path> unsaved_folder_now(const std::string& workspace, const std::string& room_name,
                                    const std::vector<SectionFolderAt>& unsaved, const SectionFolderAt& at) {
  for (const SectionFolderAt& u : unsaved) {
    // The note is picked by identity, and the path below comes from the note's name, not from
    // `at.name`.
    if (u.workspace != workspace || u.room != room_name || u.dev != at.dev || u.ino != at.ino) continue;
    const fs::path folder = room_dir(workspace, room_name) / u.name;
    if (is_folder(folder, at)) return folder;
  }
  return fail(kSectionGoneText);
}

std::vector<CopiedFolder> folder_copies(const std::string& from_workspace, const std::string& to_workspace,
                                      const std::string& room_name) {
  std::vector<CopiedFolder> out;
  const fs::path from = room_dir(from_workspace, room_name);
  const fs::path to = room_dir(to_workspace, room_name);
  // Records a pair only when both sides are real folders with different identities; equal
  // identities mean one and the same folder, with nothing to translate.
  auto pair = [&](const fs::path& a, const fs::path& b) {
    CopiedFolder c{from_workspace, to_workspace};
    if (folder_identity(a, c.from_dev, c.from_ino) && folder_identity(b, c.to_dev, c.to_ino) &&
        (c.from_dev != c.to_dev || c.from_ino != c.to_ino))
      out.push_back(std::move(c));
  };
  pair(from, to);
  // Without a pair for the room itself its sections are not looked at, since carried_folder needs
  // the room's pair to take a step.
  if (out.empty()) return out;
  for (const FolderEntry& e : list_entries(from))
    if (e.type == fs::file_type::directory) pair(e.path, to / e.path.filename());
  return out;
}

SectionFolderAt carried_folder(const SectionFolderAt& at, const std::vector<CopiedFolder>& copies,
                               const std::string& workspace) {
  SectionFolderAt now = at;
  // One pass follows a chain of moves. Example: the room goes from inode 10 in A to 20 in B and
  // its section from 11 to 21; a note {A, room 10, folder 11} becomes {B, room 20, folder 21}, and
  // a later B to C pair is matched against those new numbers.
  for (const CopiedFolder& room : copies) {
    if (now.workspace == workspace) break;
    if (room.from_workspace != now.workspace || room.from_dev != now.room_dev || room.from_ino != now.room_ino)
      continue;
    SectionFolderAt next = now;
    next.workspace = room.to_workspace;
    next.room_dev = room.to_dev;
    next.room_ino = room.to_ino;
    next.dev = next.ino = 0;  // a folder not copied with the room is no section of it there
    for (const CopiedFolder& sec : copies)
      if (sec.from_workspace == now.workspace && sec.to_workspace == room.to_workspace && sec.from_dev == now.dev &&
          sec.from_ino == now.ino) {
        next.dev = sec.to_dev;
        next.ino = sec.to_ino;
      }
    next.folder = room_dir(next.workspace, next.room) / next.name;
    now = std::move(next);
  }
  // A chain that ends short of `workspace` is discarded whole, so no half-translated note gets
  // out.
  return now.workspace == workspace ? now : at;
}

SectionFolders section_folders_on_disk(std::string workspace, std::string room_name) {
  SectionFolders f;
  // Captured by value, because the functions are called after this one has returned.
  f.find = [workspace, room_name](const std::string& section_path) {
    return find_folder(workspace, room_name, nullptr, section_path);
  };
  f.place = [workspace, room_name](const SectionFolderAt& at, const PlaceFn& fn) -> Status {
    const fs::path folder = room_dir(workspace, room_name) / at.name;
    if (!is_folder(folder, at)) return fail(kSectionGoneText);
    return fn(folder);
  };
  return f;
}

fs::path staging_path(const SectionFolderAt& at, std::string_view ending) {
  return fs::path(at.workspace) / temp_file_name(ending);
}

}  // namespace velmora::room
