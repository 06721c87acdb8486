/*
 * Keeps a table from each held window to the windows that hold it, and reports which become free
 * as holders go. An entry lasts only while it has a holder: hold() starts one, hand_on() replaces
 * a holder, and an emptied entry is erased at once.
 */
#include "shell/picture_holds.h"

#include <algorithm>

namespace velmora::shell {

namespace {

void add_once(std::vector<PictureHolds::Window>& to, PictureHolds::Window w) {
  if (std::find(to.begin(), to.end(), w) == to.end()) to.push_back(w);
}

}  // namespace

bool PictureHolds::hold(Window held, const std::vector<Window>& successors) {
  // Erased first, so a call without a usable successor returns false and also ends an earlier
  // hold.
  held_by_.erase(held);
  std::vector<Window> holders;
  for (Window s : successors)
    if (s && s != held) add_once(holders, s);
  if (holders.empty()) return false;
  held_by_[held] = std::move(holders);
  return true;
}

std::vector<PictureHolds::Window> PictureHolds::release(Window successor) {
  return hand_on(successor, {});
}

std::vector<PictureHolds::Window> PictureHolds::hand_on(Window successor, const std::vector<Window>& next) {
  std::vector<Window> free;
  for (auto it = held_by_.begin(); it != held_by_.end();) {
    std::vector<Window>& holders = it->second;
    auto at = std::find(holders.begin(), holders.end(), successor);
    if (at == holders.end()) {
      ++it;
      continue;
    }
    holders.erase(at);
    // Joined before the empty check: A held by {B}, handed on to {A, C}, stays held by {C}; handed
    // on to {A} alone, A is returned as free.
    for (Window n : next)
      if (n && n != it->first && n != successor) add_once(holders, n);
    if (holders.empty()) {
      free.push_back(it->first);
      it = held_by_.erase(it);
    } else {
      ++it;
    }
  }
  return free;
}

// What this window holds itself stays held.
void PictureHolds::drop(Window window) { held_by_.erase(window); }

void PictureHolds::forget(Window window) {
  held_by_.erase(window);
  // What it alone held leaves the table too: nothing holds it any more.
  for (auto it = held_by_.begin(); it != held_by_.end();) {
    // Unlike in release(), the caller is not told which windows this frees.
    std::erase(it->second, window);
    it = it->second.empty() ? held_by_.erase(it) : std::next(it);
  }
}

bool PictureHolds::holds_any(Window successor) const {
  return std::any_of(held_by_.begin(), held_by_.end(), [successor](const auto& entry) {
    return std::find(entry.second.begin(), entry.second.end(), successor) != entry.second.end();
  });
}

std::vector<PictureHolds::Window> PictureHolds::holders_of(Window held) const {
  auto it = held_by_.find(held);
  return it == held_by_.end() ? std::vector<Window>{} : it->second;
}

}  // namespace velmora::shell
