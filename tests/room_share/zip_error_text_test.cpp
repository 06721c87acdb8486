#include "room_share/zip_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fakes/operator_text.h"
#include "fakes/temp_dir.h"
#include "lib/file_io.h"
#include "room/file_io.h"
#include "room_share/zip_extract.h"

namespace velmora::room_share {
namespace {

using testing::has_cjk, testing::has_english_word, testing::outside_brackets;

// `text` without the name of the format, which operators know as it is.
std::string without_zip(std::string text) {
  for (size_t at; (at = text.find("zip")) != std::string::npos;) text.erase(at, 3);
  return text;
}

// Every refusal of libzip reaches the operator in Chinese with what to do
// (an import of a damaged or wrong file, an export to a full disk); libzip's
// own English stays only in brackets, for the diagnosis. A system error
// inside one is told as any other (the errno texts).
TEST(ZipErrorText, EveryLibzipRefusalIsToldInChinese) {
  for (int code = 0; code <= 40; ++code) {
    const std::string text = zip_code_text(code);
    SCOPED_TRACE("libzip code " + std::to_string(code) + ": " + text);
    EXPECT_TRUE(has_cjk(text));
    EXPECT_FALSE(has_english_word(without_zip(outside_brackets(text))));
    EXPECT_NE(text.find("请"), std::string::npos);  // what to do
  }
  zip_error_t full;
  zip_error_init(&full);
  zip_error_set(&full, ZIP_ER_WRITE, ENOSPC);
  EXPECT_EQ(zip_reason_text(&full), files::os_reason_text(ENOSPC));
  zip_error_fini(&full);
}

// What an operator picks by mistake, or got half: each import is refused in
// words that say what is wrong with the file.
TEST(ZipErrorText, AWrongOrDamagedFileIsToldWhatItIs) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {"直播间.zip", "这只是一个文本文件，不是压缩包\n", "这不是一个 zip 压缩包"},
      {"半截.zip", std::string("PK\x03\x04", 4) + std::string(64, '\0'), "这不是一个 zip 压缩包"},
  };
  for (const Case& c : cases) {
    const auto path = tmp.path() / c.name;
    ASSERT_TRUE(room::write_file_atomic(path, c.bytes));
    auto read = read_top_folder(path);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().starts_with(std::string("打开 zip 失败: ") + c.says)) << c.name << ": " << read.error();
  }
}

}  // namespace
}  // namespace velmora::room_share
