#include "web_server/recording_request.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json_value.h"
#include "lib/utf8.h"
#include "web_server/replies.h"

namespace velmora::web_server {

namespace {

// SAX events of the body: remembers "cmd", "sec", "sec_path" and
// "outline_rev" of the top object and writes the value of its "actions"
// member compactly as it goes, every object with its members in the byte
// order of their names. A member name given twice: the last one wins, at the
// top as inside "actions".
class RecordingReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordingReader(size_t size_hint) : size_hint_(size_hint) {}

  RecordingRequest result;
  bool top_is_object = false;
  bool has_actions = false;

  bool null() override { return scalar(member_slot(), "null"); }
  bool boolean(bool b) override { return scalar(member_slot(), b ? "true" : "false"); }
  bool number_integer(number_integer_t i) override {
    Slot slot = member_slot();
    if (slot == Slot::kSec && i >= 0) result.sec = static_cast<uint64_t>(i);
    return scalar(slot, std::to_string(i));
  }
  bool number_unsigned(number_unsigned_t u) override {
    Slot slot = member_slot();
    if (slot == Slot::kSec) result.sec = u;
    return scalar(slot, std::to_string(u));
  }
  bool number_float(number_float_t d, const string_t&) override {
    // As the generic writer does: the value's shortest form, null when not finite.
    return scalar(member_slot(), std::isfinite(d) ? nlohmann::json(d).dump() : std::string("null"));
  }
  bool string(string_t& s) override {
    Slot slot = member_slot();
    if (slot == Slot::kCmd) result.cmd = s;
    if (slot == Slot::kSecPath) result.sec_path = s;
    if (slot == Slot::kOutlineRev) result.outline_rev = s;
    return scalar(slot, capturing() || slot == Slot::kActions ? json_quote(s) : std::string());
  }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = k;
    } else if (capturing()) {
      Frame& f = frames_[depth_ - 1];
      if (!f.first) out_ += ',';
      f.first = false;
      const size_t key_at = out_.size();
      out_ += json_quote(k);
      out_ += ':';
      f.members.push_back({k, key_at, out_.size()});
    }
    return true;
  }
  bool start_object(std::size_t) override { return open('{', true); }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('[', false); }
  bool end_array() override { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::string take_actions() { return std::move(out_); }

 private:
  enum class Slot { kNone, kCmd, kSec, kSecPath, kOutlineRev, kActions };

  // One member of an object being written: its name, where its text starts
  // (the quoted name) and where its value's text starts. The value ends where
  // the next member's comma is, or at the object's end.
  struct MemberText {
    std::string name;
    size_t key_at;
    size_t value_at;
  };
  // A container open around the coming event.
  struct Frame {
    bool object = false;
    bool first = true;           // no value written into it yet
    size_t open_at = 0;          // where its bracket is in out_, while writing
    std::vector<MemberText> members;  // objects being written only
  };

  // Which tracked member of the top object the coming value belongs to; a
  // later member of the same name takes the place of an earlier one. Called
  // once for every value, containers included.
  Slot member_slot() {
    if (depth_ != 1 || !frames_[0].object) return Slot::kNone;
    if (member_ == "cmd") {
      result.cmd.clear();
      return Slot::kCmd;
    }
    if (member_ == "sec") {
      result.sec = 0;
      return Slot::kSec;
    }
    if (member_ == "sec_path") {
      result.sec_path.reset();
      return Slot::kSecPath;
    }
    if (member_ == "outline_rev") {
      result.outline_rev.reset();
      return Slot::kOutlineRev;
    }
    if (member_ == "actions") return Slot::kActions;
    return Slot::kNone;
  }
  bool capturing() const { return capture_depth_ > 0; }

  void start_capture() {
    has_actions = true;
    out_.clear();
    capture_depth_ = depth_ + 1;
    out_.reserve(size_hint_);
  }
  // Inside the captured value, a value after the first of an array is led by
  // a comma (in an object the key wrote it).
  void comma_before_value() {
    if (depth_ >= capture_depth_ && !frames_[depth_ - 1].object) {
      Frame& f = frames_[depth_ - 1];
      if (!f.first) out_ += ',';
      f.first = false;
    }
  }
  bool scalar(Slot slot, std::string_view text) {
    if (slot == Slot::kActions) {
      start_capture();
      out_ += text;
      capture_depth_ = 0;
      return true;
    }
    if (capturing()) {
      comma_before_value();
      out_ += text;
    }
    return true;
  }
  bool open(char bracket, bool object) {
    if (depth_ >= json::kMaxDepth) return false;
    if (depth_ == 0) top_is_object = object;
    if (member_slot() == Slot::kActions) {
      start_capture();
    } else if (capturing()) {
      comma_before_value();
    }
    if (frames_.size() <= depth_) frames_.emplace_back();
    Frame& f = frames_[depth_];  // kept with its storage: reused by the next container at this depth
    f.object = object;
    f.first = true;
    f.members.clear();
    if (capturing()) {
      f.open_at = out_.size();
      out_ += bracket;
    }
    ++depth_;
    return true;
  }
  bool close(char bracket) {
    --depth_;
    if (capturing()) {
      Frame& f = frames_[depth_];
      if (f.object) write_sorted_members(f);
      out_ += bracket;
      if (depth_ + 1 == capture_depth_) capture_depth_ = 0;  // the end of "actions"
    }
    return true;
  }

  // Before the closing brace of an object just written: rewrites its members
  // in the byte order of their names, a name given more than once with its
  // last value. An object already in that order is left as it is; its
  // members' texts (nested objects included) are already final.
  void write_sorted_members(const Frame& f) {
    const std::vector<MemberText>& m = f.members;
    bool in_order = true;
    for (size_t i = 1; i < m.size() && in_order; ++i) in_order = m[i - 1].name < m[i].name;
    if (in_order) return;
    std::vector<size_t> order(m.size());
    for (size_t i = 0; i < m.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m[a].name < m[b].name; });
    auto value_end = [&](size_t i) { return i + 1 < m.size() ? m[i + 1].key_at - 1 : out_.size(); };
    std::string text;
    text.reserve(out_.size() - f.open_at);
    text += '{';
    for (size_t k = 0; k < order.size(); ++k) {
      const size_t i = order[k];
      if (k + 1 < order.size() && m[order[k + 1]].name == m[i].name) continue;  // a later value follows
      if (text.size() > 1) text += ',';
      text.append(out_, m[i].key_at, value_end(i) - m[i].key_at);
    }
    out_.replace(f.open_at, std::string::npos, text);
  }

  size_t size_hint_;
  size_t depth_ = 0;          // containers open around the coming event
  size_t capture_depth_ = 0;  // depth_ at which "actions" opened, plus one; 0 while not writing
  std::string member_;        // the top object's member whose value comes next
  std::vector<Frame> frames_;  // [0, depth_) are open
  std::string out_;
};

}  // namespace

RecordingRequest read_recording_request(std::string_view body) {
  if (!valid_utf8(body) || !json::refused_bytes(body).empty()) return {};
  RecordingReader reader(body.size());
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.top_is_object) return {};
  RecordingRequest out = std::move(reader.result);
  if (reader.has_actions) out.actions = reader.take_actions();
  return out;
}

}  // namespace velmora::web_server
