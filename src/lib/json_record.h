#pragma once
// Strict reading and ordered writing of records (the settings records, room
// files, manifests, command arguments).
//
// A record type R describes itself once, with a function found by ADL:
//
//   template <class V, class R> requires same_record<R, PeerCfg>
//   void describe(V& v, R& r) {
//     v.field("name", r.name);        // optional: missing keeps the default
//     v.required("addr", r.addr);     // missing fails the read
//   }
//
// Reading (object or array form) follows the record rules: keys matched
// exactly, unknown keys skipped, a duplicate known key fails, null only for
// std::optional members, whole-number members refuse fractions, exponents and
// out-of-range values, reals accept whole numbers, array form takes the values
// in declared order. Writing emits every key in declared order.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/json_value.h"

namespace velmora::json {

template <class R, class T>
concept same_record = std::is_same_v<std::remove_const_t<R>, T>;

class RecordReader;
class RecordWriter;

template <class R>
concept Record = requires(RecordReader& rd, R& r) { describe(rd, r); };

// --- scalar codecs -----------------------------------------------------------
Status read_value(const Value& v, std::string& out);
Status read_value(const Value& v, bool& out);
Status read_value(const Value& v, int32_t& out);
Status read_value(const Value& v, uint32_t& out);
Status read_value(const Value& v, int64_t& out);
Status read_value(const Value& v, uint64_t& out);
Status read_value(const Value& v, double& out);
Status read_value(const Value& v, Value& out);  // any value, taken as is

Value write_value(const std::string& v);
Value write_value(const char* v);
Value write_value(bool v);
Value write_value(int32_t v);
Value write_value(uint32_t v);
Value write_value(int64_t v);
Value write_value(uint64_t v);
Value write_value(double v);
Value write_value(const Value& v);

Unexpected invalid_type(const Value& got, std::string_view expected);

// --- containers ----------------------------------------------------------------
template <class T>
Status read_value(const Value& v, std::optional<T>& out);
template <class T>
Status read_value(const Value& v, std::vector<T>& out);
template <class T, size_t N>
Status read_value(const Value& v, std::array<T, N>& out);
template <class T>
Status read_value(const Value& v, std::map<std::string, T>& out);
template <Record R>
Status read_value(const Value& v, R& out);
// A record's reader whose type error names `expected` (e.g. "struct ItemDto").
template <Record R>
Status read_record(const Value& v, R& out, std::string_view expected);

template <class T>
Value write_value(const std::optional<T>& v);
template <class T>
Value write_value(const std::vector<T>& v);
template <class T, size_t N>
Value write_value(const std::array<T, N>& v);
template <class T>
Value write_value(const std::map<std::string, T>& v);
template <Record R>
Value write_value(const R& r);

// Compact text without a Value tree: exactly dump_compact(write_value(v)).
void append_text(std::string& out, const std::string& v);
void append_text(std::string& out, const char* v);
void append_text(std::string& out, bool v);
void append_text(std::string& out, int32_t v);
void append_text(std::string& out, uint32_t v);
void append_text(std::string& out, int64_t v);
void append_text(std::string& out, uint64_t v);
void append_text(std::string& out, double v);
void append_text(std::string& out, const Value& v);
template <class T>
void append_text(std::string& out, const std::optional<T>& v);
template <class T>
void append_text(std::string& out, const std::vector<T>& v);
template <class T, size_t N>
void append_text(std::string& out, const std::array<T, N>& v);
template <class T>
void append_text(std::string& out, const std::map<std::string, T>& v);
template <Record R>
void append_text(std::string& out, const R& r);
// append_text where the type has one; otherwise (a type with a write_value of
// its own, such as an enum written as text) through its Value.
template <class T>
void append_value(std::string& out, const T& v);

// --- record visitors -------------------------------------------------------------
class RecordReader {
 public:
  explicit RecordReader(const Value& v) : v_(v) {}

  template <class T>
  void field(std::string_view key, T& out) { take(key, out, false); }
  template <class T>
  void required(std::string_view key, T& out) { take(key, out, true); }

  // After describe(): fails when the array form had more values than keys.
  Status finish() const;
  const Status& status() const { return status_; }

 private:
  template <class T>
  void take(std::string_view key, T& out, bool required) {
    if (!status_) return;
    const Value* found = nullptr;
    if (v_.is_array()) {
      if (index_ < v_.items().size()) found = &v_.items()[index_];
      ++index_;
    } else {
      ++index_;
      size_t n = 0;
      for (const auto& m : v_.members())
        if (m.first == key) {
          if (++n > 1) {
            status_ = fail("duplicate field `" + std::string(key) + "`");
            return;
          }
          found = &m.second;
        }
    }
    if (!found) {
      if (required) status_ = fail("missing field `" + std::string(key) + "`");
      return;
    }
    if (Status s = read_value(*found, out); !s) status_ = s;
  }

  const Value& v_;
  size_t index_ = 0;
  Status status_;
};

class RecordWriter {
 public:
  template <class T>
  void field(std::string_view key, const T& value) {
    members_.emplace_back(std::string(key), write_value(value));
  }
  template <class T>
  void required(std::string_view key, const T& value) { field(key, value); }
  Value take() { return Value::object(std::move(members_)); }

 private:
  std::vector<Value::Member> members_;
};

// Streams a record's fields as compact text (see append_text).
class RecordTextWriter {
 public:
  explicit RecordTextWriter(std::string& out) : out_(out) {}
  template <class T>
  void field(std::string_view key, const T& value) {
    if (any_) out_ += ',';
    any_ = true;
    append_string(out_, key);
    out_ += ':';
    append_value(out_, value);
  }
  template <class T>
  void required(std::string_view key, const T& value) { field(key, value); }

 private:
  std::string& out_;
  bool any_ = false;
};

// --- whole values and texts ---------------------------------------------------------
// A T read from a parsed value (a command argument, a nested file value) by the record rules.
template <class T>
Result<T> read_as(const Value& v) {
  T out{};
  if (Status s = read_value(v, out); !s) return fail(s.error());
  return out;
}

template <class T>
Result<T> read_text(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return fail(v.error());
  return read_as<T>(*v);
}

template <class T>
std::string write_pretty(const T& value) { return dump_pretty(write_value(value)); }
// Written in one pass, without a Value tree (a room answer holds tens of
// thousands of values).
template <class T>
std::string write_compact(const T& value) {
  std::string out;
  append_text(out, value);
  return out;
}

// --- template definitions ----------------------------------------------------
template <class T>
Status read_value(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  T inner{};
  if (Status s = read_value(v, inner); !s) return s;
  out = std::move(inner);
  return ok();
}

template <class T>
Status read_value(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> items;
  items.reserve(v.items().size());
  for (const auto& item : v.items()) {
    T t{};
    if (Status s = read_value(item, t); !s) return s;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return ok();
}

template <class T, size_t N>
Status read_value(const Value& v, std::array<T, N>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  if (v.items().size() != N)
    return fail("invalid length " + std::to_string(v.items().size()) + ", expected an array of length " +
                std::to_string(N));
  std::array<T, N> items{};
  for (size_t i = 0; i < N; ++i)
    if (Status s = read_value(v.items()[i], items[i]); !s) return s;
  out = items;
  return ok();
}

template <class T>
Status read_value(const Value& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, T> items;
  for (const auto& [k, m] : v.members()) {
    T t{};
    if (Status s = read_value(m, t); !s) return s;
    if (!items.emplace(k, std::move(t)).second) return fail("duplicate key `" + k + "`");
  }
  out = std::move(items);
  return ok();
}

template <Record R>
Status read_value(const Value& v, R& out) {
  return read_record(v, out, "a map or a sequence");
}

template <Record R>
Status read_record(const Value& v, R& out, std::string_view expected) {
  if (!v.is_object() && !v.is_array()) return invalid_type(v, expected);
  R r{};
  RecordReader reader(v);
  describe(reader, r);
  if (Status s = reader.finish(); !s) return s;
  out = std::move(r);
  return ok();
}

template <class T>
Value write_value(const std::optional<T>& v) {
  return v ? write_value(*v) : Value::null();
}

template <class T>
Value write_value(const std::vector<T>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (const auto& item : v) items.push_back(write_value(item));
  return Value::array(std::move(items));
}

template <class T, size_t N>
Value write_value(const std::array<T, N>& v) {
  std::vector<Value> items;
  for (const auto& item : v) items.push_back(write_value(item));
  return Value::array(std::move(items));
}

template <class T>
Value write_value(const std::map<std::string, T>& v) {
  std::vector<Value::Member> members;
  for (const auto& [k, item] : v) members.emplace_back(k, write_value(item));
  return Value::object(std::move(members));
}

template <Record R>
Value write_value(const R& r) {
  RecordWriter w;
  describe(w, r);
  return w.take();
}

template <class T>
void append_value(std::string& out, const T& v) {
  if constexpr (requires { append_text(out, v); })
    append_text(out, v);
  else
    append_compact(out, write_value(v));
}

template <class T>
void append_text(std::string& out, const std::optional<T>& v) {
  if (v) append_value(out, *v);
  else out += "null";
}

template <class T>
void append_text(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    append_value(out, v[i]);
  }
  out += ']';
}

template <class T, size_t N>
void append_text(std::string& out, const std::array<T, N>& v) {
  out += '[';
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    append_value(out, v[i]);
  }
  out += ']';
}

template <class T>
void append_text(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool any = false;
  for (const auto& [k, item] : v) {
    if (any) out += ',';
    any = true;
    append_string(out, k);
    out += ':';
    append_value(out, item);
  }
  out += '}';
}

template <Record R>
void append_text(std::string& out, const R& r) {
  out += '{';
  RecordTextWriter w(out);
  describe(w, r);
  out += '}';
}

}  // namespace velmora::json
