/*
 * Exercises the UTF-8 helpers on literal byte strings: strict validity, trimming of Unicode white
 * space, and repair of malformed text. The tests share no state.
 */
#include "lib/utf8.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf8, ValidityFollowsTheStrictRules) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"直播间1", true},
      {"\xF0\x9F\x8E\x99", true},  // 🎙
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE7\x9B", false},          // truncated
      {"a\x80", false},             // lone continuation byte
      {"\xFF", false},
  };
  // PrintToString escapes unprintable bytes, so a failing malformed row stays readable.
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_utf8(text), valid) << ::testing::PrintToString(text);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNeverAnInvalidByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xE3\x80\x80 名字\t\xE3\x80\x80", "名字"},  // U+3000 on both sides
      {"\xC2\xA0x\xE2\x80\x8A", "x"},              // U+00A0, U+200A
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},     // U+200B is not white space
      {" \x80 ", "\x80"},
      {"   ", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_space(text), trimmed);
  // The end-only variant keeps the leading space.
  EXPECT_EQ(trim_unicode_space_end(" a \xE3\x80\x80"), " a");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  // The literal is split because b is a hex digit and would join the \xFF escape; the one bad byte
  // becomes U+FFFD, EF BF BD.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("直播"), "直播");
  // Four bytes decode to U+1F399 and encode back unchanged.
  EXPECT_EQ(encode_utf8(decode_utf8("\xF0\x9F\x8E\x99")), "\xF0\x9F\x8E\x99");
}

}  // namespace
}  // namespace velmora
