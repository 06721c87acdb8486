/*
 * Passes the server's pointer calls on to free functions in the overlay namespace. Drawing, text,
 * clear and real on/off calls need nothing from this object; show and hide join the held Overlays
 * reference with the layer that overlay::pointer_layer() gives. The host argument is not used.
 */
#include "startup/pointer_layer_adapter.h"

#include "overlay/pointer_layer.h"

namespace velmora::startup {

void PointerLayerAdapter::pointer_draw_update(double x, double y, bool draw, const std::string& color,
                                              double width, const std::string& acolor, double asize,
                                              const std::string& tool) {
  // The overlay:: prefix is needed: unqualified, the name would find this method first and call
  // itself without end.
  overlay::pointer_draw_update(x, y, draw, color, width, acolor, asize, tool);
}

void PointerLayerAdapter::pointer_text_edit(double x, double y, const std::string& text, bool editing) {
  overlay::pointer_text_edit(x, y, text, editing);
}

void PointerLayerAdapter::pointer_text_commit(double x, double y, const std::string& text) {
  overlay::pointer_text_commit(x, y, text);
}

void PointerLayerAdapter::pointer_clear(host::Host&) { overlay::pointer_clear(); }

void PointerLayerAdapter::pointer_show_on_main(host::Host&) {
  overlay::show_pointer_overlay(overlays_, overlay::pointer_layer());
}

void PointerLayerAdapter::pointer_hide_on_main(host::Host&) {
  overlay::hide_pointer_overlay(overlays_, overlay::pointer_layer());
}

void PointerLayerAdapter::pointer_real_on() { overlay::pointer_real_on(); }

void PointerLayerAdapter::pointer_real_off() { overlay::pointer_real_off(); }

}  // namespace velmora::startup
