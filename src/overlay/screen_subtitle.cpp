/*
 * Puts one subtitle line on a full-screen window and remembers which item sent it. A non-blank
 * text replaces the owner, is stored as a JSON payload, and is then shown and emitted to the
 * window. Blank text or the owner's departure releases the ownership first, then drops the
 * payload, emits an empty line and hides the window. Each lock is held in a small scope of its own
 * that ends before the next lock or host call.
 */
#include "overlay/screen_subtitle.h"

#include "host/host.h"
#include "lib/json_value.h"
#include "lib/utf8.h"
#include "overlay/overlays.h"

namespace velmora::overlay {

namespace {

host::WindowSpec subtitle_window_spec() {
  return screen_layer_window_spec(std::string(kSubtitleLabel), "index.html?view=subtitle", "Velmora字幕");
}

}  // namespace

std::string screen_subtitle_payload(std::string_view text, const SubStyle& st) {
  using json::Value;
  Value style = Value::object({
      {"bg_color", Value::string(st.bg_color)},
      {"bg_enabled", Value::boolean(st.bg_enabled)},
      {"bg_opacity", Value::real(st.bg_opacity)},
      {"font_size", Value::integer(st.font_size)},
      {"line_offset", Value::real(st.line_offset)},
      {"outline_color", Value::string(st.outline_color)},
      {"outline_enabled", Value::boolean(st.outline_enabled)},
      {"outline_width", Value::integer(st.outline_width)},
      {"text_color", Value::string(st.text_color)},
  });
  return json::dump_compact(Value::object({{"style", std::move(style)}, {"text", Value::string(std::string(text))}}));
}

void ScreenSubtitle::set(Overlays& overlays, size_t s, size_t i, const std::string& text, const SubStyle& style,
                         const std::optional<std::string>& item_key) {
  host::Host& host = overlays.host();
  const std::string label(kSubtitleLabel);
  const room::ItemAddress sender{s, i};
  if (trim_unicode_space(text).empty()) {
    {
      std::lock_guard lock(owner_mu_);
      if (!owner_ || owner_->at != sender) return;
      // Keys are compared only when both sides have one: "a" against "b" leaves the line alone,
      // while a missing key on either side lets the address decide.
      if (owner_->item_key && item_key && *owner_->item_key != *item_key) return;
      // Released under the same lock as the checks, so another sender cannot take ownership
      // between them.
      owner_.reset();
    }
    clear(host, style);
    return;
  }
  {
    std::lock_guard lock(owner_mu_);
    // The newest sender wins without asking the previous owner, whose later blank text then fails
    // the address check above.
    owner_ = Owner{sender, item_key};
  }
  std::string payload = screen_subtitle_payload(text, style);
  {
    std::lock_guard lock(record_mu_);
    // Stored before the window is built or the event emitted, so get() already answers with this
    // line while a new window's page is loading.
    payload_ = payload;
  }
  if (!host.window_exists(label)) {
    if (host.create_window(subtitle_window_spec())) {
      overlays.cover_primary_monitor(label);
      (void)host.set_ignore_cursor_events(label, true);
    }
  }
  // Asked again because the build above may have failed; this covers both an older window and one
  // just made.
  if (host.window_exists(label)) {
    (void)host.show_window(label);
    overlays.set_window_topmost(label);
    overlays.set_window_topmost(label);
  }
  (void)host.emit_to(label, std::string(kScreenSubtitleEvent), payload);
}

void ScreenSubtitle::clear(host::Host& host, const SubStyle& style) {
  const std::string label(kSubtitleLabel);
  {
    std::lock_guard lock(record_mu_);
    payload_.reset();
  }
  (void)host.emit_to(label, std::string(kScreenSubtitleEvent), screen_subtitle_payload("", style));
  if (host.window_exists(label)) (void)host.hide_window(label);
}

void ScreenSubtitle::owner_went(Overlays& overlays, size_t s, size_t i) {
  {
    std::lock_guard lock(owner_mu_);
    if (!owner_ || owner_->at != room::ItemAddress{s, i}) return;
    owner_.reset();
  }
  // No sender's style is at hand here, so the empty line goes out with the default one.
  clear(overlays.host(), SubStyle{});
}

std::optional<std::string> ScreenSubtitle::get() const {
  std::lock_guard lock(record_mu_);
  return payload_;
}

std::optional<room::ItemAddress> ScreenSubtitle::owner() const {
  std::lock_guard lock(owner_mu_);
  if (!owner_) return std::nullopt;
  return owner_->at;
}

ScreenSubtitle& screen_subtitle() {
  static ScreenSubtitle record;
  return record;
}

}  // namespace velmora::overlay
