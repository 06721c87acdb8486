#pragma once
// Recording fakes of the pointer route's seams: the cue engine's pointer layer
// and the display's input injector. Each records its calls in order; both are
// thread-safe (the server calls them from its request thread).
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "web_server/pointer_input.h"

namespace velmora::testing {

class FakePointerLayer : public web_server::PointerLayer {
 public:
  // "pointer_draw_update 0.25 0.5 1 #fff 3 # 0 pen", "pointer_hide_on_main", ...
  std::vector<std::string> calls() const;
  void clear_calls();

  void pointer_draw_update(double x, double y, bool draw, const std::string& color, double width,
                           const std::string& acolor, double asize, const std::string& tool) override;
  void pointer_text_edit(double x, double y, const std::string& text, bool editing) override;
  void pointer_text_commit(double x, double y, const std::string& text) override;
  void pointer_clear(host::Host&) override;
  void pointer_show_on_main(host::Host&) override;
  void pointer_hide_on_main(host::Host&) override;
  void pointer_real_on() override;
  void pointer_real_off() override;

 private:
  void add(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeInputInjector : public web_server::InputInjector {
 public:
  web_server::MonitorRect screen{0, 0, 1920, 1080};
  // What every send answers; sent = -1 means "all events".
  int sent = -1;
  int error = 0;

  std::vector<std::vector<web_server::InputEvent>> batches() const;
  // Buttons pressed and not released across every batch so far.
  std::vector<unsigned> buttons_down() const;

  web_server::MonitorRect monitor() override { return screen; }
  // Run before each piece's gate is asked (a display that stalls there);
  // before_piece gets the count of pieces sent before it. A batch whose
  // first piece is held back leaves no batch; one held back part-way leaves
  // the pieces that went.
  std::function<void()> before_gate;
  std::function<void(uint32_t)> before_piece;
  web_server::InjectResult send(const std::vector<web_server::InputEvent>& events,
                                const host::InjectGate& gate) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<web_server::InputEvent>> batches_;
};

}  // namespace velmora::testing
