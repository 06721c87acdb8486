#pragma once
// Who holds whom while one overlay picture replaces another: the rules of the
// hand-over, in one place. Free of Qt; main thread only (no lock).
//
// A window whose place others take (its hide, the end of its exit, its exit
// itself while its own show is under way: played once freed, its close after
// a reload) stays on screen while the show of any of its successors is
// under way: the successors hold it. A successor's hold ends when its show is
// over, by whichever comes first of
//   - its picture on the screen (its pixels on the X server after its paint),
//   - its failure: its page says its media has no pixels (failed, or a kind
//     without a picture), its renderer is lost, its window is closed,
//   - its hide that names no successor with a show under way,
//   - the bound of its show (WebWindow::kPaintWaitMs after its map);
// and passes on when the successor is itself replaced while its show is
// under way (its hide or exit naming others): every window it held is then
// held by those of its own successors whose shows are under way, so the
// first picture stays until the last of a chain of replacements is on
// screen. A held window goes once no successor holds it any more. A held
// window shown again, hidden or exited on its own, or held anew by a later
// replacement leaves the old hand-over (drop): only the latest word about a
// window counts.
#include <map>
#include <vector>

namespace velmora::shell {

class PictureHolds {
 public:
  using Window = const void*;

  // `held` is held by each of `successors` (windows whose shows are under
  // way; itself and repeats are skipped), in place of any earlier hold on
  // it. False when none holds it: the caller hides it now.
  bool hold(Window held, const std::vector<Window>& successors);
  // The show of `successor` is over (on screen, failed, closed, hidden, out
  // of time): the windows it was the last to hold, which the caller hides.
  std::vector<Window> release(Window successor);
  // `successor` is replaced by `next` (windows whose shows are under way)
  // before its own show was over: what it held, they hold. The windows none
  // of them holds, which the caller hides (all it held when `next` is empty).
  std::vector<Window> hand_on(Window successor, const std::vector<Window>& next);
  // `window` leaves every hand-over as a held window (shown again, hidden
  // or exited on its own, held anew).
  void drop(Window window);
  // `window` is gone: out of the table on both sides, hiding nothing (what
  // it alone held stays where it is; for the program's end).
  void forget(Window window);

  bool holds_any(Window successor) const;
  bool is_held(Window window) const { return held_by_.count(window) > 0; }
  // The windows holding `held` now (for tests and diagnostics).
  std::vector<Window> holders_of(Window held) const;

 private:
  // Each held window and the successors holding it (never empty).
  std::map<Window, std::vector<Window>> held_by_;
};

}  // namespace velmora::shell
