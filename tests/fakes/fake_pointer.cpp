/*
 * Records what the pointer route sends to its two seams, as text lines for the cue layer and as
 * event batches for the injector. The injector splits a send into pieces and asks the gate before
 * each, so a test can hold input back part-way and then see what went. Both classes guard their
 * records with a mutex and hand out copies.
 */
#include "fakes/fake_pointer.h"

#include <algorithm>
#include <sstream>

namespace velmora::testing {

namespace {
// Default stream format, six significant digits: 1.0 gives "1" and 0.123456789 gives "0.123457".
// Expected lines must be written that way.
std::string num(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}
}  // namespace

std::vector<std::string> FakePointerLayer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakePointerLayer::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakePointerLayer::add(std::string line) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

void FakePointerLayer::pointer_draw_update(double x, double y, bool draw, const std::string& color, double width,
                                           const std::string& acolor, double asize, const std::string& tool) {
  add("pointer_draw_update " + num(x) + " " + num(y) + " " + (draw ? "1" : "0") + " " + color + " " + num(width) +
      " " + acolor + " " + num(asize) + " " + tool);
}
// The text goes in unquoted, so its own spaces look like the separators.
void FakePointerLayer::pointer_text_edit(double x, double y, const std::string& text, bool editing) {
  add("pointer_text_edit " + num(x) + " " + num(y) + " " + text + " " + (editing ? "1" : "0"));
}
void FakePointerLayer::pointer_text_commit(double x, double y, const std::string& text) {
  add("pointer_text_commit " + num(x) + " " + num(y) + " " + text);
}
void FakePointerLayer::pointer_clear(host::Host&) { add("pointer_clear"); }
void FakePointerLayer::pointer_show_on_main(host::Host&) { add("pointer_show_on_main"); }
void FakePointerLayer::pointer_hide_on_main(host::Host&) { add("pointer_hide_on_main"); }
void FakePointerLayer::pointer_real_on() { add("pointer_real_on"); }
void FakePointerLayer::pointer_real_off() { add("pointer_real_off"); }

std::vector<std::vector<web_server::InputEvent>> FakeInputInjector::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

// Replays the recorded events in order. Erasing before adding keeps a button from being listed
// twice: press 1, press 2, press 1 gives 2, 1, and a release of 1 then leaves 2.
std::vector<unsigned> FakeInputInjector::buttons_down() const {
  std::lock_guard lock(mu_);
  std::vector<unsigned> down;
  for (const auto& b : batches_)
    for (const auto& e : b) {
      if (e.kind != web_server::InputEvent::Kind::kButton) continue;
      std::erase(down, e.button);
      if (e.press) down.push_back(e.button);
    }
  return down;
}

web_server::InjectResult FakeInputInjector::send(const std::vector<web_server::InputEvent>& events,
                                                 const host::InjectGate& gate) {
  std::vector<web_server::InputEvent> went;
  uint32_t done = 0;
  bool held_back = false;
  for (size_t at = 0; at < events.size() && !held_back;) {
    const size_t end = host::piece_end(events, at);
    if (before_gate) before_gate();
    if (before_piece) before_piece(done);
    // An empty gate counts as open. The hooks and the gate run without mu_, so they may read
    // batches(), which does not yet hold this send.
    if (gate && !gate()) {
      held_back = true;
      break;
    }
    went.insert(went.end(), events.begin() + static_cast<ptrdiff_t>(at), events.begin() + static_cast<ptrdiff_t>(end));
    ++done;
    at = end;
  }
  // An empty `events` does not end here: it is not held back and is recorded as an empty batch.
  if (held_back && went.empty()) return {0, 0, true, 0};
  std::lock_guard lock(mu_);
  batches_.push_back(went);
  // With three pieces of two events and the gate closed at the third, this answers 4 events and 2
  // pieces; `sent` is not used.
  if (held_back) return {static_cast<uint32_t>(went.size()), error, true, done};
  // `sent` changes only the answer: the recorded batch holds all the events even when fewer are
  // reported.
  return {sent < 0 ? static_cast<uint32_t>(events.size()) : static_cast<uint32_t>(sent), error, false, done};
}

}  // namespace velmora::testing
