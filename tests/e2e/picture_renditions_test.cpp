// Pictures prepared for the screen: which are made smaller, where the results
// live, what they are kept by, and that the cache folder stays bounded.
#include "shell/picture_renditions.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include <unistd.h>

namespace fs = std::filesystem;
using velmora::shell::PictureRenditions;
using velmora::shell::rendition_size;
using velmora::shell::ScreenBound;

namespace {

constexpr ScreenBound kScreen{1920, 1080};
constexpr int kWaitMs = 60000;

// Photo-like content (noise over a gradient), so that it does not compress to nothing.
QImage photo(int w, int h, bool alpha = false) {
  QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  QRandomGenerator rng(7);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x)
      row[x] = qRgba((x * 255 / w + int(rng.bounded(40))) & 255, (y * 255 / h) & 255, int(rng.bounded(256)),
                     alpha ? (x < w / 2 ? 0 : 255) : 255);
  }
  return img;
}

class Renditions : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("renditions-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    materials_ = root_ / "素材";
    cache_ = root_ / "cache";
    fs::remove_all(root_);
    fs::create_directories(materials_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& name, const QImage& img, const char* format, int quality = 90) {
    const fs::path p = materials_ / name;
    EXPECT_TRUE(img.save(QString::fromStdString(p.string()), format, quality));
    return p;
  }

  // What `serve` answers for `picture`, waited for.
  static fs::path served(PictureRenditions& r, const fs::path& picture) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<fs::path> got;
    r.serve(picture, kScreen, [&](const fs::path& file) {
      std::lock_guard lock(mu);
      got = file;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return got.has_value(); }));
    return got.value_or(fs::path());
  }

  fs::path root_, materials_, cache_;
};

QSize size_of(const fs::path& p) {
  QImageReader r(QString::fromStdString(p.string()));
  return r.size();
}

}  // namespace

TEST(RenditionSize, FitsTheBoundKeepingTheRatio) {
  struct Case {
    int w, h;
    std::optional<ScreenBound> want;
  } cases[] = {
      {640, 360, std::nullopt},         {1920, 1080, std::nullopt},      {1921, 1080, ScreenBound{1920, 1079}},
      {8160, 6120, ScreenBound{1440, 1080}}, {6000, 4000, ScreenBound{1620, 1080}}, {12000, 12000, ScreenBound{1080, 1080}},
      {1000, 5000, ScreenBound{216, 1080}},  {0, 100, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rendition_size(c.w, c.h, kScreen), c.want) << c.w << "x" << c.h;
  EXPECT_EQ(rendition_size(8160, 6120, ScreenBound{}), std::nullopt);
}

TEST_F(Renditions, APhotoLargerThanTheScreenIsServedAtTheScreensSizeFromTheCacheFolder) {
  const fs::path big = write("手机照片.jpg", photo(4000, 3000), "JPEG");
  PictureRenditions r(cache_);
  EXPECT_EQ(r.ready(big, kScreen), std::nullopt);
  const fs::path file = served(r, big);
  EXPECT_EQ(file.parent_path(), cache_);
  EXPECT_EQ(file.extension(), ".jpg");
  EXPECT_EQ(size_of(file), QSize(1440, 1080));
  // Known from then on without reading the picture, by a later run too.
  EXPECT_EQ(r.ready(big, kScreen), file);
  PictureRenditions later(cache_);
  EXPECT_EQ(later.ready(big, kScreen), file);
  // Nothing is written next to the operator's materials.
  EXPECT_EQ(std::distance(fs::directory_iterator(materials_), fs::directory_iterator()), 1);
}

TEST_F(Renditions, WhatIsServedWhole) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
  } cases[] = {
      {"within the screen", [&] { return write("小图.png", photo(800, 600), "PNG"); }},
      {"not a picture", [&] {
         const fs::path p = materials_ / "假的.jpg";
         std::ofstream(p) << "不是图片";
         return p;
       }},
      {"gone", [&] { return materials_ / "改名了.jpg"; }},
  };
  PictureRenditions r(cache_);
  for (const Case& c : cases) {
    const fs::path p = c.make();
    EXPECT_EQ(served(r, p), p) << c.name;
  }
  ASSERT_TRUE(r.wait_idle(kWaitMs));
  if (fs::exists(cache_))
    for (const auto& e : fs::directory_iterator(cache_)) ADD_FAILURE() << "made: " << e.path();
}

// A damaged photo is never served as a clean rendition: the reader fills
// what it cannot decode with grey and may still return an image, which the
// page would then draw as if whole and never tell. It goes to the page as it
// is (the page judges the file itself); the whole photo beside it is made.
TEST_F(Renditions, ADamagedPhotoIsServedAsItIsNeverAsARendition) {
  const fs::path whole = write("手机照片.jpg", photo(8160, 6120), "JPEG");
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 4096u);
  auto damaged = [&](const std::string& name, std::string data) {
    const fs::path p = materials_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  };
  std::string bad_head = bytes;
  std::fill(bad_head.begin() + 2, bad_head.begin() + 40, '\0');  // its JFIF and quantization tables
  std::string garbled = bytes;
  for (size_t k = garbled.size() / 3; k < garbled.size() / 3 + 4096; ++k) garbled[k] = char(k * 37 + 11);
  struct Case {
    const char* what;
    fs::path file;
  } cases[] = {
      {"cut in half", damaged("传了一半.jpg", bytes.substr(0, bytes.size() / 2))},
      {"its header corrupt", damaged("头坏了.jpg", bad_head)},
      {"its data garbled in the middle", damaged("中间坏了.jpg", garbled)},
  };
  PictureRenditions r(cache_);
  for (const Case& c : cases) {
    EXPECT_EQ(served(r, c.file), c.file) << c.what;
    EXPECT_EQ(r.ready(c.file, kScreen), c.file) << c.what << ": known from then on";
  }
  const fs::path made = served(r, whole);
  EXPECT_EQ(made.parent_path(), cache_);
  EXPECT_EQ(size_of(made), QSize(1440, 1080));
  ASSERT_TRUE(r.wait_idle(kWaitMs));
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_), fs::directory_iterator()), 1);
}

TEST_F(Renditions, TransparencyIsKeptAndAChangedFileIsANewPicture) {
  const fs::path p = write("透明.png", photo(3840, 2160, true), "PNG");
  PictureRenditions r(cache_);
  const fs::path first = served(r, p);
  ASSERT_EQ(first.extension(), ".png");
  const QImage made(QString::fromStdString(first.string()));
  EXPECT_EQ(made.size(), QSize(1920, 1080));
  EXPECT_EQ(qAlpha(made.pixel(10, 10)), 0);
  EXPECT_EQ(qAlpha(made.pixel(1900, 10)), 255);
  // The same name with other content (and another time): made anew.
  write("透明.png", photo(2160, 3840), "PNG");
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  const fs::path second = served(r, p);
  EXPECT_NE(second, first);
  EXPECT_EQ(size_of(second), QSize(608, 1080));
}

TEST_F(Renditions, PreparedAheadTheyAreReadyAtTheShow) {
  std::vector<fs::path> pictures;
  for (int k = 0; k < 3; ++k) pictures.push_back(write("图" + std::to_string(k) + ".jpg", photo(3000 + k, 2000), "JPEG"));
  PictureRenditions r(cache_);
  r.prepare(pictures, kScreen);
  ASSERT_TRUE(r.wait_idle(kWaitMs));
  for (const fs::path& p : pictures) {
    const auto ready = r.ready(p, kScreen);
    ASSERT_TRUE(ready) << p;
    EXPECT_EQ(ready->parent_path(), cache_);
  }
}

TEST_F(Renditions, TheCacheFolderStaysWithinItsBoundOldestFirst) {
  PictureRenditions r(cache_, 1);  // every rendition but the one just made goes
  const fs::path a = write("甲.jpg", photo(3000, 2000), "JPEG");
  const fs::path b = write("乙.jpg", photo(3001, 2000), "JPEG");
  const fs::path first = served(r, a);
  const fs::path second = served(r, b);
  ASSERT_TRUE(r.wait_idle(kWaitMs));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  // A rendition cleaned away is made again when asked for.
  const fs::path again = served(r, a);
  ASSERT_TRUE(r.wait_idle(kWaitMs));
  EXPECT_TRUE(fs::exists(again));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(size_of(again), QSize(1620, 1080));
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
