/*
 * Turns JSON text into Value trees, Value trees into text, and converts both ways with
 * nlohmann::json. parse_strict screens the text with refused_bytes, then nlohmann's SAX parser
 * feeds a Builder that stacks the open arrays and objects and moves each finished one into its
 * parent. The dump and append functions share one TextWriter, which is why pieces appended singly
 * match a whole dump. too_deep_member runs the same parser with a DepthProbe that counts levels
 * and builds no tree.
 */
#include "lib/json_value.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lib/utf8.h"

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
  // nlohmann reports a non-negative whole number as unsigned, so without this step 5 would be
  // kUnsigned and as_int64 would read 0. 9223372036854775807 still becomes kInteger; one more
  // stays kUnsigned.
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
  // Searching from the back makes the last duplicate win: for a=1, b=2, a=3 the key a gives 3. The
  // pointer aims into members_, so adding or removing members can leave it dangling.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return &it->second;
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
    // The replace handler matters: dump's default handler throws on invalid UTF-8, and a message
    // about bad input must not fail on that input.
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
      // Made an array explicitly, since a default json is null and an empty sequence would come
      // out as null.
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : items_) a.push_back(item.to_nlohmann());
      return a;
    }
    case Kind::kObject: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning through o[k] overwrites an earlier duplicate, so the last value wins.
      // nlohmann::json sorts its keys, so the member order is lost here.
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
  // Whole numbers too large for uint64 arrive here too, so 18446744073709551616 becomes a real.
  bool number_float(number_float_t d, const string_t&) override { return put(Value::real(d)); }
  bool string(string_t& s) override { return put(Value::string(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(Value::object());
    return true;
  }
  bool key(string_t& k) override {
    // The name waits until its value is complete. In {"a":{"b":1}} keys_ grows to a, b; the 1
    // takes b, and closing the inner object takes a.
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
    // Tested before the push, so 128 containers may be open at once and the 129th stops the parse.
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
    // Taken off the stack before put runs, so that put sees the parent on top, or an empty stack
    // for the outermost container.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// The text writer. It writes what nlohmann's ordered_json wrote before (the
// files on disk hold that text) in one pass: two-space pretty layout, strings
// with only '"', '\\' and control characters escaped, invalid UTF-8 mended the
// way nlohmann mends it, non-finite reals as null, and a member name given
// twice written once, at its first place, with the last value.
// A little more than the bytes `v` takes when written at `indent` (strings
// counted unescaped; escapes and mended bytes are rare): reserved up front, the
// text of a large room is written without growing it several times.
size_t size_hint(const Value& v, bool pretty, size_t indent) {
  switch (v.kind()) {
    case Value::Kind::kString: return v.as_string().size() + 2;
    case Value::Kind::kArray: {
      size_t n = 2;
      for (const auto& item : v.items()) n += size_hint(item, pretty, indent + 2) + 1 + (pretty ? indent + 3 : 0);
      return n;
    }
    case Value::Kind::kObject: {
      size_t n = 2;
      // The 4 covers two quotes, colon and comma; pretty adds a line end, indent + 2 spaces and
      // the space after the colon, hence indent + 4.
      for (const auto& [key, m] : v.members())
        n += key.size() + 4 + size_hint(m, pretty, indent + 2) + (pretty ? indent + 4 : 0);
      return n;
    }
    default: return 24;
  }
}

class TextWriter {
 public:
  TextWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // indent is the column of the line the value starts on; children go kStep deeper and the closing
  // bracket returns to it. The recursion goes as deep as the tree, which parse_strict caps at
  // kMaxDepth.
  void value(const Value& v, size_t indent) {
    switch (v.kind()) {
      case Value::Kind::kNull: out_ += "null"; return;
      case Value::Kind::kBool: out_ += v.as_bool() ? "true" : "false"; return;
      case Value::Kind::kInteger: number(v.as_int64()); return;
      case Value::Kind::kUnsigned: number(v.as_uint64()); return;
      case Value::Kind::kReal:
        if (std::isfinite(v.as_double())) out_ += nlohmann::json(v.as_double()).dump();
        else out_ += "null";
        return;
      case Value::Kind::kString: string(v.as_string()); return;
      case Value::Kind::kArray: array(v.items(), indent); return;
      case Value::Kind::kObject: object(v.members(), indent); return;
    }
  }

 public:
  // One string with its quotes.
  void text(std::string_view s) { string(s); }

 private:
  template <class N>
  void number(N n) {
    // Any 64-bit integer fits, at most 20 characters with its sign, so to_chars cannot run out of
    // room; it writes no terminator, and ptr marks the end.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  }

  void string(std::string_view s) {
    // The loop below copies bytes unchecked, so text with bad UTF-8 takes the slower way through
    // nlohmann, which replaces them.
    if (!valid_utf8(s)) {
      out_ += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    out_ += '"';
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
      // Unsigned, because where char is signed the bytes of non-ASCII text would be negative, fall
      // below 0x20 and be escaped as control characters.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      // Copies the plain stretch in one go: for a"b the quote at index 1 flushes a, run moves to
      // 2, and b follows after the loop.
      out_.append(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        }
      }
    }
    out_.append(s.substr(run));
    out_ += '"';
  }

  void newline(size_t indent) {
    out_ += '\n';
    out_.append(indent, ' ');
  }

  void array(const std::vector<Value>& items, size_t indent) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      if (pretty_) newline(indent + kStep);
      value(items[i], indent + kStep);
    }
    if (pretty_) newline(indent);
    out_ += ']';
  }

  void object(const std::vector<Value::Member>& members, size_t indent) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    // For a=1, b=2, a=3 this yields pointers to 3, 2 and nullptr, so the compact output is
    // {"a":3,"b":2}.
    const std::vector<const Value*> written = written_values(members);
    out_ += '{';
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      if (!written[i]) continue;
      if (!first) out_ += ',';
      first = false;
      if (pretty_) newline(indent + kStep);
      string(members[i].first);
      out_ += pretty_ ? ": " : ":";
      value(*written[i], indent + kStep);
    }
    if (pretty_) newline(indent);
    out_ += '}';
  }

  // Per member: the value written at its place, or nullptr when an earlier
  // member has its name. Pairwise for small objects, hashed for large ones,
  // so the whole stays linear.
  static std::vector<const Value*> written_values(const std::vector<Value::Member>& members) {
    std::vector<const Value*> out(members.size(), nullptr);
    if (members.size() <= kPairwiseNames) {
      for (size_t i = 0; i < members.size(); ++i) {
        size_t first = i;
        for (size_t j = 0; j < i; ++j)
          if (members[j].first == members[i].first) {
            first = j;
            break;
          }
        out[first] = &members[i].second;
      }
      return out;
    }
    std::unordered_map<std::string_view, size_t> first_of;
    first_of.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      // try_emplace leaves an existing entry alone, so it->second stays the index of the first
      // member of that name.
      auto [it, fresh] = first_of.try_emplace(members[i].first, i);
      out[it->second] = &members[i].second;
    }
    return out;
  }

  static constexpr size_t kStep = 2;
  static constexpr size_t kPairwiseNames = 32;
  std::string& out_;
  const bool pretty_;
};

}  // namespace

std::string refused_bytes(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return "expected value at line 1 column 1";
  }
  if (size_t at = text.find('\0'); at != std::string_view::npos)
    return "NUL byte at offset " + std::to_string(at);
  return {};
}

Result<Value> parse_strict(std::string_view text) {
  if (std::string refused = refused_bytes(text); !refused.empty()) return fail(std::move(refused));
  Builder b;
  bool ok = false;
  // Syntax errors come through Builder::parse_error; this turns what is thrown while parsing, such
  // as a failed allocation, into a failed Result.
  try {
    // The final true makes the parser go on to the end of the input, so "1 2" fails instead of
    // yielding 1.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(b.error.empty() ? "invalid JSON" : b.error);
  // b.root is a member, not a local variable, so a plain return would copy the whole tree.
  return std::move(b.root);
}

namespace {

// Reads a whole text without keeping it, noting where it first nests deeper
// than kMaxDepth; nlohmann's SAX parser keeps its own state off the stack.
class DepthProbe : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool top_is_object = false;
  std::optional<std::string> deep_member;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    return enter();
  }
  bool key(string_t& k) override {
    // At depth 1 the names belong to the outermost object; deeper ones are passed over, so member_
    // still names the top-level member being read.
    if (depth_ == 1) member_ = k;
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    // Counted before the test, so the 129th open container trips it, as in Builder::enter. The
    // answer is still true: the rest must be read to learn whether the text is well formed.
    if (++depth_ > kMaxDepth && !deep_member) deep_member = member_;
    return true;
  }
  size_t depth_ = 0;
  std::string member_;
};

}  // namespace

std::optional<std::string> too_deep_member(std::string_view text) {
  if (!refused_bytes(text).empty()) return std::nullopt;
  DepthProbe probe;
  try {
    // Malformed text gives none even when a deep member was already noted, since depth is then not
    // the sole reason for refusal.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &probe, nlohmann::json::input_format_t::json, true))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Under a top-level array no key occurs at depth 1, so deep_member would hold an empty name that
  // belongs to nothing.
  if (!probe.top_is_object) return std::nullopt;
  return probe.deep_member;
}

std::string dump_compact(const Value& v) {
  std::string out;
  out.reserve(size_hint(v, false, 0));
  TextWriter(out, false).value(v, 0);
  return out;
}

std::string dump_pretty(const Value& v) {
  std::string out;
  out.reserve(size_hint(v, true, 0));
  TextWriter(out, true).value(v, 0);
  return out;
}

void append_compact(std::string& out, const Value& v) { TextWriter(out, false).value(v, 0); }
void append_string(std::string& out, std::string_view s) { TextWriter(out, false).text(s); }
// Wrapped in a Value so that value() applies the same rule for non-finite reals: NaN is appended
// as null.
void append_real(std::string& out, double d) { TextWriter(out, false).value(Value::real(d), 0); }

}  // namespace velmora::json
