#include "web_server/recording_request.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json_value.h"
#include "lib/utf8.h"
#include "web_server/replies.h"

namespace velmora::web_server {

namespace {

// SAX events of the body: remembers "cmd" and "sec" of the top object and
// writes the value of its first "actions" member compactly as it goes.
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
    return scalar(slot, capturing() || slot == Slot::kActions ? json_quote(s) : std::string());
  }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = k;
    } else if (capturing()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
      out_ += json_quote(k);
      out_ += ':';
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
  enum class Slot { kNone, kCmd, kSec, kActions };

  // Which tracked member of the top object the coming value is the first of.
  // Called once for every value, containers included.
  Slot member_slot() {
    if (depth_ != 1) return Slot::kNone;
    auto first = [&](const char* name, bool& seen) {
      if (member_ != name || seen) return false;
      seen = true;
      return true;
    };
    if (first("cmd", seen_cmd_)) return Slot::kCmd;
    if (first("sec", seen_sec_)) return Slot::kSec;
    if (first("actions", seen_actions_)) return Slot::kActions;
    return Slot::kNone;
  }
  bool capturing() const { return capture_depth_ > 0; }

  void start_capture() {
    has_actions = true;
    capture_depth_ = depth_ + 1;
    out_.reserve(size_hint_);
  }
  // Inside the captured value, a value after the first of an array is led by
  // a comma (in an object the key wrote it).
  void comma_before_value() {
    if (depth_ >= capture_depth_ && !in_object_.back()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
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
    if (capturing()) out_ += bracket;
    ++depth_;
    in_object_.push_back(object);
    first_.push_back(true);
    return true;
  }
  bool close(char bracket) {
    --depth_;
    in_object_.pop_back();
    first_.pop_back();
    if (capturing()) {
      out_ += bracket;
      if (depth_ + 1 == capture_depth_) capture_depth_ = 0;  // the end of "actions"
    }
    return true;
  }

  size_t size_hint_;
  size_t depth_ = 0;          // containers open around the coming event
  size_t capture_depth_ = 0;  // depth_ at which "actions" opened, plus one; 0 while not writing
  std::string member_;        // the top object's member whose value comes next
  bool seen_cmd_ = false, seen_sec_ = false, seen_actions_ = false;
  std::vector<bool> in_object_;
  std::vector<bool> first_;
  std::string out_;
};

}  // namespace

RecordingRequest read_recording_request(std::string_view body) {
  if (!valid_utf8(body)) return {};
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF && static_cast<unsigned char>(body[1]) == 0xBB &&
      static_cast<unsigned char>(body[2]) == 0xBF)
    return {};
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
