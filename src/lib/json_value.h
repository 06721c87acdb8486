#pragma once
// A JSON document as written: members keep their order and their duplicates,
// and a number remembers whether it was written as a whole number (no fraction,
// no exponent) or not. This is what the strict record readers need and what
// nlohmann::json loses (it keeps the last of duplicate keys and folds 1 and 1.0).
//
// One rule for a member name given twice, wherever it is read or written: the
// last value wins, at the first one's place. find, to_nlohmann and the text
// writers follow it, as nlohmann does (the files on disk were written by it);
// the record readers refuse a duplicate of a known key instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/result.h"

namespace velmora::json {

class Value {
 public:
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kReal, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(int64_t i);    // a negative whole number, or any that fits int64
  static Value unsigned_integer(uint64_t u);  // a whole number above INT64_MAX
  static Value real(double d);        // written with a fraction or an exponent
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_whole() const { return kind_ == Kind::kInteger || kind_ == Kind::kUnsigned; }
  bool is_number() const { return is_whole() || kind_ == Kind::kReal; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool as_bool() const { return b_; }
  int64_t as_int64() const { return i_; }      // kInteger only
  uint64_t as_uint64() const { return u_; }    // kUnsigned only
  double as_double() const;                    // any number
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Value>& items() { return items_; }
  std::vector<Member>& members() { return members_; }

  // The value of the member named `key` (the last of several), or nullptr.
  const Value* find(std::string_view key) const;
  // How many members are named `key`.
  size_t count(std::string_view key) const;

  // serde-style name of the kind, for messages: "null", "boolean `true`",
  // "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  // Conversion to nlohmann::json (duplicates: the last one wins).
  nlohmann::json to_nlohmann() const;
  static Value from_nlohmann(const nlohmann::json& j);

 private:
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Deepest nesting of arrays and objects that parse_strict accepts.
inline constexpr size_t kMaxDepth = 128;

// Parses one JSON value. Fails on an empty text, a byte-order mark, malformed
// JSON, invalid UTF-8 inside strings, nesting deeper than kMaxDepth, a NUL
// byte anywhere, and anything but white space after the value.
Result<Value> parse_strict(std::string_view text);
// When `text` is a well-formed JSON object that parse_strict refuses only for
// nesting deeper than kMaxDepth: the name of the top-level member whose value
// nests too deep (the first such). None for anything else.
std::optional<std::string> too_deep_member(std::string_view text);

// Why `text` is no JSON text before its first byte is parsed: a byte-order
// mark at its start, or a NUL byte anywhere (none belongs in JSON text, and
// nlohmann's lexer would take the first for the end of the input, accepting
// whatever follows it). Empty when neither. For readers that parse with
// nlohmann's SAX interface themselves.
std::string refused_bytes(std::string_view text);

// Compact and pretty (two-space) text of a Value, members in their order;
// linear in the text. A member name given twice is written once, at its first
// place, with its last value; a real that is not finite is written as null;
// a string that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string dump_compact(const Value& v);
std::string dump_pretty(const Value& v);
// Pieces of the compact text, appended to `out` exactly as dump_compact writes
// them: for writers that stream a record without building a Value.
void append_compact(std::string& out, const Value& v);
void append_string(std::string& out, std::string_view s);
void append_real(std::string& out, double d);

}  // namespace velmora::json
