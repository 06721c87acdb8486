#pragma once
// The screen subtitle: one line at the bottom of the full-screen, click-through
// window "subtitle-overlay", put there by the overlay view of a playing item
// whose subtitles go to the screen. The item that sent the current line owns
// it; the owner's empty line clears it, and so does its window's going
// (owner_went: the program hides, exits, closes or retires it, the page hides
// itself, its renderer is lost). The caller drops the lines of a window gone
// until it is shown again (Engine::overlay_gone): a line its page sends late
// (a video's time update after its pause) would stand with nobody to clear it.
//
// Locks: the owner lock and the record lock are taken one after the other,
// never together, and neither is held across a host call. The commands run on
// the main thread (window work).
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "room/item_key.h"
#include "settings/sub_style.h"

namespace velmora::host {
class Host;
}

namespace velmora::overlay {

class Overlays;

inline constexpr std::string_view kSubtitleLabel = "subtitle-overlay";
inline constexpr std::string_view kScreenSubtitleEvent = "velmora://screen-subtitle";

// {"style":{nine keys in alphabetical order},"text":"…"}, compact.
std::string screen_subtitle_payload(std::string_view text, const SubStyle& style);

// The owner and the current payload. One process-wide instance
// (screen_subtitle()); tests make their own.
class ScreenSubtitle {
 public:
  // Body of set_screen_subtitle. A text that is blank (Unicode white space)
  // counts as empty: it clears the line and hides the window only when (s, i)
  // owns the line and, when both name one, the owner's item key is
  // `item_key` (the sender's view of the item: a window left from before a
  // save that moved its item clears its own line, not the line of the item
  // now at its address). Any other text takes ownership, is stored as sent,
  // and is shown, building the window on first use. Window failures are
  // ignored.
  void set(Overlays& overlays, size_t s, size_t i, const std::string& text, const SubStyle& style,
           const std::optional<std::string>& item_key = std::nullopt);
  // Body of get_screen_subtitle: the payload, or none.
  std::optional<std::string> get() const;
  std::optional<room::ItemAddress> owner() const;
  // The overlay window of (s, i) went: when it owns the line, the line goes
  // (the window hears an empty line and is hidden; no line is reported).
  void owner_went(Overlays& overlays, size_t s, size_t i);

 private:
  struct Owner {
    room::ItemAddress at;
    std::optional<std::string> item_key;
  };
  void clear(host::Host& host, const SubStyle& style);
  mutable std::mutex owner_mu_;
  std::optional<Owner> owner_;
  mutable std::mutex record_mu_;
  std::optional<std::string> payload_;
};

ScreenSubtitle& screen_subtitle();

}  // namespace velmora::overlay
