#pragma once
// The record of a workspace move while it runs, and what a start does with
// one a kill left behind. set_workspace writes the record (through a
// temporary file and a rename) into the per-user folder before the first
// room folder moves, and removes it once the old copies are gone; in between
// the settings name the old workspace until every room stands whole in the
// new one, then the new workspace.
//
// A record is settled by what is on disk, toward the workspace the settings
// name (the start) or the one the operator picks (set_workspace naming
// either workspace of the record). For each room of the move the two copies
// are compared (folders and files with their sizes, verify_copy): a copy all
// of which stands in the other one goes; the complete one is kept and, when
// it stands in the other workspace, is brought over (renamed, else copied
// and verified). Nothing is ever deleted that the kept copy lacks: two
// copies each holding something the other lacks both stay, and so does the
// record, with a problem text saying what to do. A record naming neither
// workspace stays too and blocks nothing. No locks are taken here.
#include <filesystem>
#include <string>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"
#include "room/room_folders.h"

namespace velmora::room {

// "workspace_move.json" in the per-user folder (beside app.json): the record
// of the move running now. Records of earlier moves that could not be settled
// yet stand beside it as "workspace_move.{n}.json".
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

// Writes the record, making the per-user folder when missing. A record left
// by an earlier move is first kept aside under a name of its own, never
// overwritten. Fails with "无法记录工作区移动：" and the platform's text;
// nothing is then written.
[[nodiscard]] Status write_workspace_move(const WorkspaceMove& move);
// Removes the record once the move is over (done or put back); a failure is
// logged (the next start then finds every room where the settings say).
void end_workspace_move();

// Settles every record that names `workspace` (the one the settings name;
// as the record's old or new workspace) toward it, as the top of this file
// says, and every other record that names `chosen` (set_workspace's target,
// the operator's pick) toward that; removes each record once every room of it
// stands whole, once, where it was settled to. Gives what it could not
// settle, in the operator's words with what to do (each also logged): a
// record naming neither workspace, rooms whose two copies differ both ways, a
// step that failed. An empty list: no record is left. Main thread, before
// anything reads a room (start-up), or set_workspace before it moves.
std::vector<std::string> settle_workspace_move(const std::string& workspace, const FolderOps& ops = {},
                                               const std::string& chosen = {});

}  // namespace velmora::room
