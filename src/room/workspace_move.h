#pragma once
// The record of a workspace move while it runs, and what a start does with
// one a kill left behind. set_workspace writes the record (through a
// temporary file and a rename) into the per-user folder before the first
// room folder moves, and removes it once the old copies are gone; in between
// the settings name the old workspace until every room stands whole in the
// new one, then the new workspace. A start that finds the record compares it
// with the workspace the settings name: the new one, and the move is
// finished (rooms still in the old workspace brought over, old copies
// removed); the old one, and it is undone (rooms brought back, copies and
// the folders made for the move removed). Either way every room stands
// whole, once, in the workspace the settings name. No locks are taken here.
#include <filesystem>
#include <string>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"
#include "room/room_folders.h"

namespace velmora::room {

// "workspace_move.json" in the per-user folder (beside app.json).
std::filesystem::path workspace_move_journal_path();

struct WorkspaceMove {
  std::string from;                // the workspace the settings named before
  std::string to;                  // the workspace they name once it is done
  std::vector<std::string> rooms;  // the rooms whose folders the move carries, in order
  std::vector<std::string> made;   // folders made for `to`, outermost first
};

template <class V, class R>
requires json::same_record<R, WorkspaceMove>
void describe(V& v, R& r) {
  v.required("from", r.from);
  v.required("to", r.to);
  v.required("rooms", r.rooms);
  v.field("made", r.made);
}

// Writes the record, making the per-user folder when missing. Fails with
// "无法记录工作区移动：" and the platform's text; nothing is then written.
[[nodiscard]] Status write_workspace_move(const WorkspaceMove& move);
// Removes the record once the move is over (done or put back); a failure is
// logged (the next start then finds every room where the settings say).
void end_workspace_move();

// Finishes or undoes the move the record describes, as the settings naming
// `workspace` tell (see the top of this file), then removes the record. A
// record naming neither workspace, or one a step of which failed (logged),
// stays for the next try. True when no record is left. Main thread, before
// anything reads a room (start-up), or set_workspace before it moves.
bool settle_workspace_move(const std::string& workspace, const FolderOps& ops = {});

}  // namespace velmora::room
