/*
 * Checks how records are read from strict JSON and written back. Each test struct lists its keys
 * in a describe template, and that one listing serves both directions: read_text fills a record or
 * gives an error, write_compact and write_pretty produce text. The tests cover which texts are
 * accepted, how deep they may nest, and the order and number format of the output. The last one
 * compares the compact text of a record with that of its Value tree.
 */
#include "lib/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velmora::json {
namespace {

struct Inner {
  std::string id;
  double gain = 1.0;
};
// The constraint ties this overload to Inner, so several describe templates can stand side by
// side. A key named with required() must be present when reading, while one named with field() may
// be missing and then keeps the member's default.
template <class V, class R>
  requires same_record<R, Inner>
void describe(V& v, R& r) {
  v.required("id", r.id);
  v.field("gain", r.gain);
}

// Every member has a default or may be empty, so "{}" and "[]" are both complete records. Only
// `pair` is optional and may be null.
struct Outer {
  std::string name = "n";
  int32_t count = 3;
  uint64_t big = 0;
  std::optional<std::array<double, 2>> pair;
  std::vector<Inner> inners;
};
template <class V, class R>
  requires same_record<R, Outer>
void describe(V& v, R& r) {
  // The order of these calls is part of the format. It sets the key order in the output and the
  // positions in the array form: ["a",1,2,[0.5,1],[]] fills name, count, big, pair and inners in
  // turn.
  v.field("name", r.name);
  v.field("count", r.count);
  v.field("big", r.big);
  v.field("pair", r.pair);
  v.field("inners", r.inners);
}

TEST(StrictJson, ReadsAndRefusesAsTheRecordRulesSay) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Integers are tried on both sides of their limits: 2147483647 fits int32_t and one more does
  // not. A fraction or exponent is refused even for a whole value such as 1.0. Texts with a NUL
  // carry an explicit length, as the view would otherwise end before it.
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {R"({"name":"a","name":"b"})", false},              // duplicate known key
      {R"({"x":1,"x":{"deep":[1,2]}})", true},            // unknown keys repeat and nest
      {R"({"Name":5})", true},                            // case differs: unknown
      {R"({"name":null})", false},                        // null for a non-nullable key
      {R"({"pair":null})", true},
      {R"({"count":2.5})", false},
      {R"({"count":1.0})", false},
      {R"({"count":1e1})", false},
      {R"({"count":2147483647})", true},
      {R"({"count":2147483648})", false},
      {R"({"count":-2147483648})", true},
      {R"({"big":-1})", false},
      {R"({"big":18446744073709551615})", true},
      {R"({"big":18446744073709551616})", false},
      {R"({"pair":[1,2]})", true},
      {R"({"pair":[1,2,3]})", false},
      {R"({"inners":[{"gain":2}]})", false},               // required key missing
      {R"({"inners":[{"id":"a","gain":2}]})", true},
      {R"(["a",1,2,[0.5,1],[]])", true},
      {R"(["a",1,2,[0.5,1],[],"extra"])", false},
      {R"({} x)", false},
      {"{} \n\t ", true},
      {"\xEF\xBB\xBF{}", false},
      {std::string_view("{}\0", 3), false},              // a NUL byte ends nothing: refused
      {std::string_view("{}\0{\"name\":5}", 13), false},
      {std::string_view("{\0}", 3), false},
      {std::string_view("{\"name\":\"a\0b\"}", 14), false},
      {"", false},
      {"5", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    auto r = read_text<Outer>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(std::string(c.text)) << " -> "
                                   << (r ? std::string("ok") : r.error());
  }
}

TEST(StrictJson, NestingBeyondTheLimitIsRefusedNotACrash) {
  // The outer object counts as one level, so depth - 1 arrays go inside it. The unknown key shows
  // that skipped values are held to the limit too.
  auto nested = [](size_t depth) {
    return R"({"unknown":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_text<Outer>(nested(kMaxDepth)));
  EXPECT_FALSE(read_text<Outer>(nested(kMaxDepth + 1)));
  // The brackets balance, so depth is the only reason to refuse. A parser that recursed once per
  // bracket without a limit would run out of stack here.
  EXPECT_FALSE(parse_strict(std::string(3'000'000, '[') + std::string(3'000'000, ']')));
  EXPECT_FALSE(parse_strict(std::string(3'000'000, '{')));
}

TEST(StrictJson, WritesDeclaredOrderWithRealsAsReals) {
  Outer o;
  o.pair = std::array<double, 2>{4, 0.5};
  o.inners.push_back({"v", 2});
  EXPECT_EQ(write_compact(o),
            R"({"name":"n","count":3,"big":0,"pair":[4.0,0.5],"inners":[{"id":"v","gain":2.0}]})");
  EXPECT_EQ(write_pretty(Inner{"x", 0.02}), "{\n  \"id\": \"x\",\n  \"gain\": 0.02\n}");
  auto back = read_text<Outer>(write_pretty(o));
  ASSERT_TRUE(back);
  // Outer declares no operator==, so the records are compared through their compact texts.
  EXPECT_EQ(write_compact(*back), write_compact(o));
}

enum class Shade { kLight, kDark };
// An enum has no keys to describe. This overload gives its JSON form, and the vector `shades`
// needs it for its elements too.
Value write_value(Shade s) { return Value::string(s == Shade::kLight ? "light" : "dark"); }

// Brings together the member kinds and awkward values on which two writers could differ: an
// invalid UTF-8 byte, the integer limits, NaN, an empty map key, and an object that names "x"
// twice.
struct Everything {
  std::string text = "引号\"\n\xff";
  bool flag = true;
  int32_t small = -7;
  uint32_t unsigned_small = 7;
  int64_t big = INT64_MIN;
  uint64_t huge = UINT64_MAX;
  double real = 2.0;
  double not_finite = std::numeric_limits<double>::quiet_NaN();
  std::optional<std::string> none;
  std::vector<Inner> inners{{"a", 0.5}, {"b", 1e300}};
  std::array<int32_t, 3> three{1, -2, 3};
  std::map<std::string, std::vector<int64_t>> lists{{"k", {1, 2}}, {"", {}}};
  Value any = Value::object({{"x", Value::array({Value::null()})}, {"x", Value::integer(2)}});
  Shade shade = Shade::kDark;
  std::vector<Shade> shades{Shade::kLight};
};
template <class V, class R>
  requires same_record<R, Everything>
void describe(V& v, R& r) {
  v.field("text", r.text);
  v.field("flag", r.flag);
  v.field("small", r.small);
  v.field("unsigned_small", r.unsigned_small);
  v.field("big", r.big);
  v.field("huge", r.huge);
  v.field("real", r.real);
  v.field("not_finite", r.not_finite);
  v.field("none", r.none);
  v.required("inners", r.inners);
  v.field("three", r.three);
  v.field("lists", r.lists);
  v.field("any", r.any);
  v.field("shade", r.shade);
  v.field("shades", r.shades);
}

// write_compact streams a record without a Value tree; its text is the tree's.
TEST(StrictJson, CompactRecordTextIsTheValueTreesText) {
  const Everything e;
  EXPECT_EQ(write_compact(e), dump_compact(json::write_value(e)));
  EXPECT_EQ(write_compact(std::vector<Everything>(2)), dump_compact(json::write_value(std::vector<Everything>(2))));
  EXPECT_EQ(write_compact(std::optional<Everything>()), "null");
}

}  // namespace
}  // namespace velmora::json
