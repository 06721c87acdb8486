#include "lib/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"
#include "fakes/test_paths.h"

namespace velmora::json {
namespace {

// Every kind of value, the strings the writer must escape or mend (control
// characters, quotes, invalid and truncated UTF-8), reals at the edges and
// objects that name a key twice (the first place keeps the last value), small
// and large.
Value golden_value() {
  std::vector<Value> strings;
  for (std::string s : {std::string(), std::string("plain ascii"), std::string("引号\"与反斜杠\\和/斜杠"),
                        std::string("\b\f\n\r\t"), std::string("\x00\x01\x1f\x7f", 4), std::string("é😀中"),
                        std::string("\xff"), std::string("a\xc3"), std::string("\xe4\xb8x"), std::string("\xed\xa0\x80"),
                        std::string("\xc0\xaf"), std::string("\xf4\x90\x80\x80"), std::string("ok\x80\x80ok"),
                        std::string("\xe4\xb8\xad\xe4"), std::string("\xf0\x9f\x98"), std::string("x\xf8\x88\x80\x80\x80y")})
    strings.push_back(Value::string(s));
  std::vector<Value> numbers{Value::integer(0),
                             Value::integer(-1),
                             Value::integer(std::numeric_limits<int64_t>::min()),
                             Value::integer(std::numeric_limits<int64_t>::max()),
                             Value::unsigned_integer(std::numeric_limits<uint64_t>::max()),
                             Value::real(0.5),
                             Value::real(1.0),
                             Value::real(-0.0),
                             Value::real(1e300),
                             Value::real(1e-7),
                             Value::real(123456789.125),
                             Value::real(0.1 + 0.2),
                             Value::real(std::nan("")),
                             Value::real(std::numeric_limits<double>::infinity())};
  std::vector<Value::Member> large;
  for (int k = 0; k < 40; ++k) large.emplace_back("k" + std::to_string(k % 29), Value::integer(k));
  return Value::object({
      {"strings", Value::array(std::move(strings))},
      {"numbers", Value::array(std::move(numbers))},
      {"flags", Value::array({Value::boolean(true), Value::boolean(false), Value::null()})},
      {"empties", Value::array({Value::array(), Value::object(), Value::array({Value::array()}),
                                Value::array({Value::object()}), Value::object({{"e", Value::object()}})})},
      {"twice", Value::object({{"a", Value::integer(1)}, {"b", Value::integer(2)}, {"a", Value::integer(3)}})},
      {"large_twice", Value::object(std::move(large))},
      {"键\"\n\xff", Value::string("key with escapes")},
      {"\xfe", Value::string("another invalid key")},
      {"nested", Value::object({{"list", Value::array({Value::object({{"x", Value::integer(1)}, {"y", Value::null()}}),
                                                       Value::string("s")})}})},
  });
}

std::string golden_file(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::path(velmora::testing::data_dir()) / name;
  if (std::getenv("VELMORA_REGENERATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
  return testing::slurp(path);
}

TEST(JsonText, CompactAndPrettyTextAreTheGoldenBytes) {
  const Value v = golden_value();
  EXPECT_EQ(dump_compact(v), golden_file("dump_compact_golden.json", dump_compact(v)));
  EXPECT_EQ(dump_pretty(v), golden_file("dump_pretty_golden.json", dump_pretty(v)));
}

// Strings are where the writer decides byte by byte: random texts built from
// the bytes that matter (ASCII, escapes, UTF-8 lead and continuation bytes,
// bytes that never occur in UTF-8) come out as nlohmann writes them, invalid
// sequences mended the same way.
TEST(JsonText, RandomStringsAreWrittenAsNlohmannWritesThem) {
  static constexpr char kBytes[] =
      "a\"\\/\x00\x01\x1f\x7f \n\t\xc2\xc3\xdf\xe0\xe4\xed\xef\xf0\xf4\xf5\xf8\xff\x80\x8f\x90\x9f\xa0\xad\xbf";
  const std::string alphabet(kBytes, sizeof kBytes - 1);
  std::mt19937 rng(27);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
    const std::string want = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(dump_compact(Value::string(s)), want) << ::testing::PrintToString(s);
    ASSERT_EQ(dump_pretty(Value::object({{s, Value::null()}})), "{\n  " + want + ": null\n}");
  }
}

}  // namespace
}  // namespace velmora::json
