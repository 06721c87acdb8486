#include "lib/json_value.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace velmora::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}
Value Value::integer(int64_t i) {
  Value v;
  v.kind_ = Kind::kInteger;
  v.i_ = i;
  return v;
}
Value Value::unsigned_integer(uint64_t u) {
  if (u <= static_cast<uint64_t>(INT64_MAX)) return integer(static_cast<int64_t>(u));
  Value v;
  v.kind_ = Kind::kUnsigned;
  v.u_ = u;
  return v;
}
Value Value::real(double d) {
  Value v;
  v.kind_ = Kind::kReal;
  v.d_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::kInteger: return static_cast<double>(i_);
    case Kind::kUnsigned: return static_cast<double>(u_);
    case Kind::kReal: return d_;
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

size_t Value::count(std::string_view key) const {
  size_t n = 0;
  for (const auto& m : members_) n += m.first == key;
  return n;
}

std::string Value::describe() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return std::string("boolean `") + (b_ ? "true" : "false") + "`";
    case Kind::kInteger: return "integer `" + std::to_string(i_) + "`";
    case Kind::kUnsigned: return "integer `" + std::to_string(u_) + "`";
    case Kind::kReal: return "floating point `" + nlohmann::json(d_).dump() + "`";
    case Kind::kString: return "string " + nlohmann::json(s_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "value";
}

nlohmann::json Value::to_nlohmann() const {
  switch (kind_) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return b_;
    case Kind::kInteger: return i_;
    case Kind::kUnsigned: return u_;
    case Kind::kReal: return d_;
    case Kind::kString: return s_;
    case Kind::kArray: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : items_) a.push_back(item.to_nlohmann());
      return a;
    }
    case Kind::kObject: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, v] : members_) o[k] = v.to_nlohmann();
      return o;
    }
  }
  return nullptr;
}

Value Value::from_nlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return null();
    case nlohmann::json::value_t::boolean: return boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return integer(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return unsigned_integer(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return real(j.get<double>());
    case nlohmann::json::value_t::string: return string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      for (const auto& e : j) items.push_back(from_nlohmann(e));
      return array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<Member> members;
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), from_nlohmann(it.value()));
      return object(std::move(members));
    }
    default: return null();
  }
}

namespace {

// Builds a Value tree from nlohmann's SAX events. Refuses nesting deeper than
// kMaxDepth: the tree is freed, copied and written recursively, so a document
// nested a million levels deep would overflow the stack.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value::null()); }
  bool boolean(bool b) override { return put(Value::boolean(b)); }
  bool number_integer(number_integer_t i) override { return put(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value::unsigned_integer(u)); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value::real(d)); }
  bool string(string_t& s) override { return put(Value::string(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(Value::object());
    return true;
  }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(Value::array());
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool enter() {
    if (stack_.size() < kMaxDepth) return true;
    error = "recursion limit exceeded";
    return false;
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_array()) {
      top.items().push_back(std::move(v));
    } else {
      top.members().emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

nlohmann::ordered_json to_ordered(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kArray: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& item : v.items()) a.push_back(to_ordered(item));
      return a;
    }
    case Value::Kind::kObject: {
      // ordered_json would fold duplicates; a writer never produces them.
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& [k, m] : v.members()) o[k] = to_ordered(m);
      return o;
    }
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInteger: return v.as_int64();
    case Value::Kind::kUnsigned: return v.as_uint64();
    case Value::Kind::kReal: return std::isfinite(v.as_double()) ? nlohmann::ordered_json(v.as_double()) : nullptr;
    case Value::Kind::kString: return v.as_string();
  }
  return nullptr;
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("expected value at line 1 column 1");
  }
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(b.error.empty() ? "invalid JSON" : b.error);
  return std::move(b.root);
}

std::string dump_compact(const Value& v) {
  return to_ordered(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const Value& v) {
  return to_ordered(v).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::json
