#pragma once
// The LAN server's pointer route drives the cue engine's pointer layer through
// this adapter. The record operations run on the request thread under the
// record's own lock; show and hide only post to the main thread (a failed post
// is dropped, as the route expects).
#include <string>

#include "overlay/overlays.h"
#include "web_server/pointer_input.h"

namespace velmora::startup {

class PointerLayerAdapter final : public web_server::PointerLayer {
 public:
  // `overlays` is the engine's and outlives the LAN server (both live for the run).
  explicit PointerLayerAdapter(overlay::Overlays& overlays) : overlays_(overlays) {}

  void pointer_draw_update(double x, double y, bool draw, const std::string& color, double width,
                           const std::string& acolor, double asize, const std::string& tool) override;
  void pointer_text_edit(double x, double y, const std::string& text, bool editing) override;
  void pointer_text_commit(double x, double y, const std::string& text) override;
  void pointer_clear(host::Host& host) override;
  void pointer_show_on_main(host::Host& host) override;
  void pointer_hide_on_main(host::Host& host) override;
  void pointer_real_on() override;
  void pointer_real_off() override;

 private:
  overlay::Overlays& overlays_;
};

}  // namespace velmora::startup
