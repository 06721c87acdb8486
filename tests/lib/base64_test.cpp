/*
 * Checks encoder and strict decoder against the same fixed pairs, then gives the decoder texts it
 * must refuse.
 */
#include "lib/base64.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, text] : known) {
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode_strict(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  // Zh== differs from Zg== only in unused bits: h is 33 (100001), whose low four bits must be
  // zero.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "=Zg="})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

}  // namespace
}  // namespace velmora
