// A picture's drawn size from its header: files made by ffmpeg in every
// format an overlay shows, a JPEG turned by its Exif orientation, and bytes
// that are no picture. The window a new picture opens at, on the recording host.
#include "overlay/picture_size.h"

#include "engine_fixture.h"
#include "fakes/temp_dir.h"
#include "overlay/overlays.h"
#include "platform/process.h"

namespace velmora::controller::testing {
namespace {

using overlay::PictureSize;

using velmora::testing::slurp;

class PictureSizeFiles : public ::testing::Test {
 protected:
  // A 320 x 200 picture in the format its name ends with.
  fs::path made(const std::string& name) {
    const fs::path out = dir_ / name;
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=s=320x200:d=1", "-frames:v", "1", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }
  velmora::testing::TempDir dir_;
};

TEST_F(PictureSizeFiles, EveryFormatGivesItsWidthAndHeight) {
  for (const char* name : {"a.png", "a.gif", "a.bmp", "a.webp", "a.jpg"})
    EXPECT_EQ(overlay::read_picture_size(made(name)), (PictureSize{320, 200})) << name;
}

// An Exif block (big-endian TIFF, one IFD entry: orientation) right after the
// JPEG's start marker.
std::string with_orientation(const std::string& jpeg, uint16_t orientation) {
  std::string tiff("MM\0\x2a\0\0\0\x08", 8);
  tiff += std::string("\0\x01", 2);                    // one entry
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // orientation, SHORT, 1
  tiff += char(orientation >> 8), tiff += char(orientation & 0xFF), tiff += std::string(2, '\0');
  tiff += std::string(4, '\0');  // no next IFD
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t length = body.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += char(length >> 8), segment += char(length & 0xFF);
  return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

TEST_F(PictureSizeFiles, AJpegTurnedByAQuarterGivesItsSidesSwapped) {
  const std::string jpeg = slurp(made("a.jpg"));
  struct Case {
    uint16_t orientation;
    PictureSize want;
  };
  for (const Case& c : {Case{1, {320, 200}}, Case{3, {320, 200}}, Case{6, {200, 320}}, Case{8, {200, 320}}})
    EXPECT_EQ(overlay::picture_size_of(with_orientation(jpeg, c.orientation)), c.want) << c.orientation;
}

TEST_F(PictureSizeFiles, WhatIsNoPictureOrIsCutShortGivesNone) {
  const std::string png = slurp(made("a.png")), jpeg = slurp(made("a.jpg"));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"text", "x"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"},
      {"png cut in its header", png.substr(0, 20)},
      {"jpeg before its frame header", jpeg.substr(0, 20)},
      {"png of width 0", png.substr(0, 16) + std::string(4, '\0') + png.substr(20)},
  };
  for (const auto& [what, bytes] : cases) EXPECT_EQ(overlay::picture_size_of(bytes), std::nullopt) << what;
  EXPECT_EQ(overlay::read_picture_size(dir_ / "missing.png"), std::nullopt);
}

bool near(const overlay::RectF& a, const overlay::RectF& b) {
  return std::abs(a.x - b.x) < 1e-6 && std::abs(a.y - b.y) < 1e-6 && std::abs(a.width - b.width) < 1e-6 &&
         std::abs(a.height - b.height) < 1e-6;
}

// The first rectangle of a new picture's window is the one its page fits it
// to: the stored size keeps its centre and takes the picture's ratio; without
// one, nine tenths of the available height, centred.
TEST(PictureWindowRect, FitsTheStoredSizeOrTheAvailableArea) {
  const overlay::RectF avail{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    std::optional<std::pair<int32_t, int32_t>> pos, size;
    PictureSize picture;
    overlay::RectF want;
  };
  const std::vector<Case> cases = {
      {"stored, wider than the picture",
       std::pair{200, 150},
       std::pair{400, 200},
       {64, 64},
       {300, 150, 200, 200}},
      {"stored, taller than the picture",
       std::pair{0, 0},
       std::pair{200, 400},
       {320, 200},
       {0, 138, 200, 125}},
      {"stored at the picture's ratio", std::pair{5, 6}, std::pair{320, 201}, {320, 200}, {5, 6, 320, 201}},
      {"stored size, no place: centred", std::nullopt, std::pair{400, 200}, {64, 64}, {860, 440, 200, 200}},
      {"no stored size", std::nullopt, std::nullopt, {320, 200}, {182.4, 54, 1555.2, 972}},
      {"a wide picture", std::nullopt, std::nullopt, {400, 100}, {96, 324, 1728, 432}},
      {"a tall picture", std::pair{7, 7}, std::nullopt, {100, 200}, {717, 54, 486, 972}},
      {"a stored size too small to fit", std::pair{7, 7}, std::pair{59, 300}, {64, 64}, {474, 54, 972, 972}},
  };
  for (const auto& c : cases) {
    const overlay::RectF r = overlay::picture_window_rect(c.pos, c.size, c.picture, avail);
    EXPECT_TRUE(near(r, c.want)) << c.what << ": " << r.x << " " << r.y << " " << r.width << " " << r.height;
  }
}

// The window is made at that rectangle: the shell maps it there even when its
// page has not fitted it yet.
TEST_F(EngineTest, ANewPictureWindowIsMadeAtItsFittedRectangle) {
  MaterialStates states;
  states["s0/wide.png"].pos = std::pair{200, 150};
  states["s0/wide.png"].size = std::pair{400, 200};
  build({section("s0", {item("wide.png"), item("free.png"), item("junk.png")})}, states);
  auto png = [](uint32_t w, uint32_t h) {
    std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {w, h})
      for (int shift : {24, 16, 8, 0}) b += char((v >> shift) & 0xFF);
    return b + std::string(5, '\0');
  };
  std::ofstream(room_dir() / "s0" / "wide.png", std::ios::binary | std::ios::trunc) << png(64, 64);
  std::ofstream(room_dir() / "s0" / "free.png", std::ios::binary | std::ios::trunc) << png(320, 200);
  host_.set_monitors({{"m", {0, 0}, {1920, 1080}, 1.0, {0, 40}, {1920, 1040}}});
  auto& ov = engine_->overlays();
  auto rect = [&](const std::string& label) {
    const host::WindowSpec spec = host_.windows().at(label).spec;  // windows() answers a copy
    return overlay::RectF{spec.x.value_or(-1), spec.y.value_or(-1), spec.width, spec.height};
  };
  ASSERT_TRUE(ov.ensure_overlay_window(0, 0));
  EXPECT_TRUE(near(rect("overlay-0-0"), {300, 150, 200, 200}));
  EXPECT_FALSE(host_.windows().at("overlay-0-0").spec.center);
  ASSERT_TRUE(ov.ensure_overlay_window(0, 1));  // within the area the panels leave
  EXPECT_TRUE(near(rect("overlay-0-1"), {211.2, 92, 1497.6, 936}));
  ASSERT_TRUE(ov.ensure_overlay_window(0, 2));  // no picture to read: as before, centred by the shell
  EXPECT_TRUE(host_.windows().at("overlay-0-2").spec.center);
}

}  // namespace
}  // namespace velmora::controller::testing
