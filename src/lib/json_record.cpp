/*
 * Converts scalars between JSON values and C++ types in three directions: read_value checks the
 * kind and range before it assigns, write_value builds a Value, and append_text writes compact
 * text straight into a string. The container and record templates of the header end in these
 * overloads, so write_value and append_text must stay in step for each type. A failed scalar read
 * leaves `out` untouched.
 */
#include "lib/json_record.h"

#include <charconv>
#include <limits>

namespace velmora::json {

Unexpected invalid_type(const Value& got, std::string_view expected) {
  return fail("invalid type: " + got.describe() + ", expected " + std::string(expected));
}

// Call it after describe(): only then does `index_` equal the number of declared fields. An
// earlier field error wins over the length check. With 3 fields, an array of 4 fails with "invalid
// length 4, expected 3 elements in sequence"; a shorter array is left to the reader's
// missing-field rule.
Status RecordReader::finish() const {
  if (!status_) return status_;
  if (v_.is_array() && v_.items().size() > index_)
    return fail("invalid length " + std::to_string(v_.items().size()) + ", expected " + std::to_string(index_) +
                " elements in sequence");
  return ok();
}

Status read_value(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return ok();
}

Status read_value(const Value& v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return ok();
}

namespace {

template <class T>
Status read_whole(const Value& v, T& out, std::string_view expected) {
  // The kind decides, so a real is refused as a wrong type even when its value is whole.
  // 3000000000 read as int32_t has the right kind but fails the range check, and the message names
  // the number.
  if (v.kind() == Value::Kind::kInteger) {
    int64_t i = v.as_int64();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return ok();
      }
    } else {
      // The sign test must come first: -1 cast to uint64_t is 18446744073709551615, which would
      // pass as a u64.
      if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return ok();
      }
    }
    return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(expected));
  }
  if (v.kind() == Value::Kind::kUnsigned) {
    uint64_t u = v.as_uint64();
    // A signed T refuses every value of this kind; uint32_t takes up to 4294967295.
    if (!std::is_signed_v<T> && u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(u);
      return ok();
    }
    return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(expected));
  }
  return invalid_type(v, expected);
}

}  // namespace

Status read_value(const Value& v, int32_t& out) { return read_whole(v, out, "i32"); }
Status read_value(const Value& v, uint32_t& out) { return read_whole(v, out, "u32"); }
Status read_value(const Value& v, int64_t& out) { return read_whole(v, out, "i64"); }
Status read_value(const Value& v, uint64_t& out) { return read_whole(v, out, "u64"); }

Status read_value(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.as_double();
  return ok();
}

Status read_value(const Value& v, Value& out) {
  out = v;
  return ok();
}

Value write_value(const std::string& v) { return Value::string(v); }
// Without this overload a string literal would convert to bool, a standard conversion preferred
// over building a std::string, and be written as true.
Value write_value(const char* v) { return Value::string(v); }
Value write_value(bool v) { return Value::boolean(v); }
Value write_value(int32_t v) { return Value::integer(v); }
Value write_value(uint32_t v) { return Value::integer(v); }
Value write_value(int64_t v) { return Value::integer(v); }
Value write_value(uint64_t v) { return Value::unsigned_integer(v); }
Value write_value(double v) { return Value::real(v); }
Value write_value(const Value& v) { return v; }

namespace {

template <class N>
void append_number(std::string& out, N n) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room. It writes
  // no terminating null; the returned `ptr` marks the end.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

}  // namespace

void append_text(std::string& out, const std::string& v) { append_string(out, v); }
void append_text(std::string& out, const char* v) { append_string(out, v); }
void append_text(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_text(std::string& out, int32_t v) { append_number(out, v); }
void append_text(std::string& out, uint32_t v) { append_number(out, v); }
void append_text(std::string& out, int64_t v) { append_number(out, v); }
void append_text(std::string& out, uint64_t v) { append_number(out, v); }
void append_text(std::string& out, double v) { append_real(out, v); }
void append_text(std::string& out, const Value& v) { append_compact(out, v); }

}  // namespace velmora::json
