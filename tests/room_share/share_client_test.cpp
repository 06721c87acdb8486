// The sharing-service client against a loopback mock speaking the service's
// wire format.
#include <gtest/gtest.h>

#include "fakes/mock_http_server.h"
#include "fakes/operator_text.h"
#include "lib/json_value.h"
#include "room_share/share_client.h"
#include "room_share/zip_pack.h"
#include "room_share_fixture.h"

namespace velmora::room_share {
namespace {

namespace fs = std::filesystem;
using testing::MockResponse;
using testing::slurp;
using testing::tree;
using testing::write;

// Each test gets its own mock server and a workspace from the base fixture, because googletest
// builds a new fixture object per test. A test registers answers with server.on, calls the client
// with `options`, then inspects the recorded requests or the returned text.
class Sharing : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    // Must come first: it fills `ws` and `state`, and the write below builds its path from `ws`.
    WorkspaceFixture::SetUp();
    options.base_url = server.url();
    write(room::room_dir(ws, "直播间1") / "开场之前准备" / "pic.png", "png bytes");
  }
  // Packs the current room straight through pack_room_zip_enabled, giving the bytes an upload body
  // is compared with. The comparison is byte for byte, so packing the same room twice has to give
  // identical archives. It returns a value, so it can only use EXPECT_TRUE; ASSERT macros need a
  // void function.
  std::string pack_enabled() {
    const fs::path out = tmp.path() / "expected.zip";
    fs::remove(out);
    Room r;
    {
      // Held only while the name and sections are copied; the packing works on the copy with the
      // lock released.
      auto lock = state->lock_main();
      r.name = state->room.name;
      r.sections = state->room.sections;
    }
    EXPECT_TRUE(pack_room_zip_enabled(room::room_dir(ws, "直播间1"), r, out));
    return slurp(out);
  }

  testing::MockHttpServer server;
  ServiceOptions options;
};

// Pins the query exactly, parameter order included. Title and author lose their outer blanks, then
// a space becomes "+", "&" becomes %26, "=" becomes %3D, a literal "+" becomes %2B and the line
// break in the intro becomes %0A.
TEST_F(Sharing, UploadSendsTheQueryInOrderAndThePackAsBody) {
  server.on("/api/v1/rooms/submit", MockResponse::text(200, "{\"id\": 42}"));
  // The cover answer is 204 with no body, so the upload has to accept a success status other than
  // 200.
  server.on("/api/v1/rooms/42/cover", MockResponse::text(204, ""));
  write(tmp.path() / "Cover.JPG", "jpeg bytes");
  UploadForm form{"  标题 a&b=c ", " 作者 ", "wx+1", "介绍\n第二行", "亮点", (tmp.path() / "Cover.JPG").string(), false};
  auto id = upload_room(*state, form, options, "ab12");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 42);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target,
            "/api/v1/rooms/submit?title=%E6%A0%87%E9%A2%98+a%26b%3Dc&author=%E4%BD%9C%E8%80%85&wechat=wx%2B1"
            "&room_name=%E7%9B%B4%E6%92%AD%E9%97%B41&intro=%E4%BB%8B%E7%BB%8D%0A%E7%AC%AC%E4%BA%8C%E8%A1%8C"
            "&highlights=%E4%BA%AE%E7%82%B9&fingerprint=ab12");
  EXPECT_EQ(reqs[0].body, pack_enabled());
  // The id from the first answer (42) forms the cover path, and the extension of "Cover.JPG" is
  // lowercased to "jpg".
  EXPECT_EQ(reqs[1].target, "/api/v1/rooms/42/cover?ext=jpg");
  EXPECT_EQ(reqs[1].body, "jpeg bytes");
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.has_header("Content-Type")) << r.target;
    EXPECT_FALSE(r.has_header("Expect")) << r.target;
    EXPECT_FALSE(r.has_header("Authorization")) << r.target;
  }
}

// A cover path of blanks counts as no cover, a name without a dot is sent as "png", and other
// extensions are lowercased.
TEST_F(Sharing, CoverExtensionAndBlankCover) {
  struct Case {
    std::string cover;  // relative to tmp; "" for none
    std::string ext;    // "" when no cover request is expected
  };
  server.on("/api/v1/rooms/submit", MockResponse::text(200, "{\"id\": 7}"));
  server.on("/api/v1/rooms/7/cover", MockResponse::text(200, "ok"));
  for (const Case& c : std::vector<Case>{{"", ""}, {"   ", ""}, {"noext", "png"}, {"x.PNG", "png"}, {"y.WebP", "webp"}}) {
    // Requests pile up in the mock, so without this the count below would include those of earlier
    // cases.
    server.clear_requests();
    // Without an expected extension the path goes to the client as it stands, so the three blanks
    // themselves are tested and not a path under tmp.
    std::string path = c.cover;
    if (!c.ext.empty()) {
      write(tmp.path() / c.cover, "img");
      path = (tmp.path() / c.cover).string();
    }
    UploadForm form{"t", "a", "w", "i", "h", path, true};
    auto id = upload_room(*state, form, options, "");
    ASSERT_TRUE(id) << id.error();
    auto reqs = server.requests();
    // Has to be an ASSERT, since the next check indexes reqs[1].
    ASSERT_EQ(reqs.size(), c.ext.empty() ? 1u : 2u) << c.cover;
    if (!c.ext.empty()) EXPECT_EQ(reqs[1].target, "/api/v1/rooms/7/cover?ext=" + c.ext);
  }
}

// Ids that are fractional, quoted, absent or too large for a signed 64-bit integer
// (18446744073709551615 is 2^64 - 1) all give the same "no id" text. Once the room is submitted, a
// cover failure is still an error, but its text carries the new id so that it isn't lost.
TEST_F(Sharing, UploadErrorTexts) {
  struct Case {
    MockResponse submit;
    std::optional<MockResponse> cover;
    std::string cover_file;
    std::string error;  // whole text, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {MockResponse::text(500, ""), {}, "", "服务器拒绝（500 Internal Server Error）："},
      {MockResponse::text(403, "拒绝：重复"), {}, "", "服务器拒绝（403 Forbidden）：拒绝：重复"},
      {MockResponse::text(499, "x"), {}, "", "服务器拒绝（499 <unknown status code>）：x"},
      {MockResponse::text(200, "{\"id\": 1.5}"), {}, "", "响应无 id"},
      {MockResponse::text(200, "{\"id\": \"9\"}"), {}, "", "响应无 id"},
      {MockResponse::text(200, "{}"), {}, "", "响应无 id"},
      {MockResponse::text(200, "{\"id\": 18446744073709551615}"), {}, "", "响应无 id"},
      {MockResponse::text(200, "not json"), {}, "", "解析响应失败: …"},
      {MockResponse::text(200, "{\"id\": 5}"), MockResponse::text(413, "too big"), "c.png",
       "直播间已提交（编号 5），但封面上传失败：413 Payload Too Large too big"},
      {MockResponse::text(200, "{\"id\": 5}"), {}, "missing.png", "直播间已提交（编号 5），但封面上传失败：读封面失败: …"},
  };
  write(tmp.path() / "c.png", "c");
  for (const Case& c : cases) {
    server.on("/api/v1/rooms/submit", c.submit);
    if (c.cover) server.on("/api/v1/rooms/5/cover", *c.cover);
    UploadForm form{"t", "a", "w", "i", "h", c.cover_file.empty() ? "" : (tmp.path() / c.cover_file).string(), false};
    auto r = upload_room(*state, form, options, "");
    ASSERT_FALSE(r) << c.error;
    // "…" takes three bytes in UTF-8, hence the 3 cut off: "解析响应失败: …" is compared as the prefix
    // "解析响应失败: ". What follows is error detail the test leaves open.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
}

// Missing or wrongly typed fields fall back to 0, "" or false instead of failing, even when the
// element is an array. A number beyond the signed range also becomes 0. The cover_url is filled
// only when has_cover is a real true, and then even for the fallback id 0.
TEST_F(Sharing, AnswersMapByTheTable) {
  struct Case {
    std::string element;
    std::string summary;
  };
  const std::string base = "https://s.example";
  const std::vector<Case> cases = {
      {R"({"id":3,"title":"T","author":"A","intro":"I","size_bytes":10,"download_count":2,"has_cover":true,"created_at":"2024"})",
       R"({"id":3,"title":"T","author":"A","intro":"I","size_bytes":10,"download_count":2,"has_cover":true,"cover_url":"https://s.example/api/v1/rooms/3/cover","created_at":"2024"})"},
      {R"({"id":1.5,"title":7,"size_bytes":"10","download_count":18446744073709551615,"has_cover":"yes"})",
       R"({"id":0,"title":"","author":"","intro":"","size_bytes":0,"download_count":0,"has_cover":false,"cover_url":"","created_at":""})"},
      {R"({"has_cover":true})",
       R"({"id":0,"title":"","author":"","intro":"","size_bytes":0,"download_count":0,"has_cover":true,"cover_url":"https://s.example/api/v1/rooms/0/cover","created_at":""})"},
      {R"([1,2])",
       R"({"id":0,"title":"","author":"","intro":"","size_bytes":0,"download_count":0,"has_cover":false,"cover_url":"","created_at":""})"},
  };
  for (const Case& c : cases) {
    auto v = json::parse_strict(c.element);
    ASSERT_TRUE(v);
    // Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(json::dump_compact(map_room(*v, base, false)), c.summary);
  }
  auto detail = json::parse_strict(R"({"id":99,"highlights":"H","title":"T"})");
  // The detail form adds "highlights" after "intro", and the id passed in (5) wins over the 99 in
  // the answer.
  EXPECT_EQ(json::dump_compact(map_room(*detail, base, true, 5)),
            R"({"id":5,"title":"T","author":"","intro":"","highlights":"H","size_bytes":0,"download_count":0,"has_cover":false,"cover_url":"","created_at":""})");
}

TEST_F(Sharing, ListAndDetailErrors) {
  struct Case {
    MockResponse answer;
    // Either the dumped list or the error text, whichever the call yields. An empty "rooms" array
    // is a valid answer; a missing one or an object is a format error.
    std::string list_answer;
  };
  const std::vector<Case> cases = {
      {MockResponse::text(200, R"({"rooms":[]})"), "[]"},
      {MockResponse::text(200, R"({"rooms":[{"id":4,"has_cover":true}]})"),
       R"([{"id":4,"title":"","author":"","intro":"","size_bytes":0,"download_count":0,"has_cover":true,"cover_url":")" +
           server.url() + R"(/api/v1/rooms/4/cover","created_at":""}])"},
      {MockResponse::text(200, R"({"items":[]})"), "列表格式错误"},
      {MockResponse::text(200, R"({"rooms":{}})"), "列表格式错误"},
      {MockResponse::text(404, "no"), "列表响应异常: HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    server.on("/api/v1/rooms/list", c.answer);
    auto r = get_room_list(options);
    EXPECT_EQ(r ? json::dump_compact(*r) : r.error(), c.list_answer);
  }
  server.on("/api/v1/rooms/list", MockResponse::text(200, "<html>"));
  EXPECT_TRUE(get_room_list(options).error().starts_with("解析列表失败: "));
  server.on("/api/v1/rooms/8", MockResponse::text(500, ""));
  EXPECT_EQ(get_room_detail(8, options).error(), "详情响应异常: HTTP 500 Internal Server Error");
  server.on("/api/v1/rooms/8", MockResponse::text(200, R"({"id":1,"title":"x"})"));
  // The answer claims id 1, but the requested 8 must be reported; the prefix {"id":8, is exactly 8
  // characters.
  EXPECT_EQ(json::dump_compact(*get_room_detail(8, options)).substr(0, 8), R"({"id":8,)");
  ServiceOptions nowhere = options;
  // Relies on nothing listening on port 1 of the loopback address, so that the connection fails.
  nowhere.base_url = "http://127.0.0.1:1";
  const std::string refused = get_room_list(nowhere).error();
  EXPECT_TRUE(refused.starts_with("获取列表失败: 连不上服务器")) << refused;
  EXPECT_FALSE(testing::has_english_word(testing::outside_brackets(refused))) << refused;
}

// The state is spoiled step by step: a blank room name, a named room with no folder, then a blank
// workspace. Each lock sits in its own block, so it is released before the client is called. The
// final count covers all three calls.
TEST_F(Sharing, NoRequestWithoutAWorkspaceOrARoom) {
  {
    auto lock = state->lock_main();
    state->config.current_room = "  ";
  }
  EXPECT_EQ(upload_room(*state, UploadForm{}, options, "").error(), "当前没有打开的直播间");
  {
    auto lock = state->lock_main();
    state->config.current_room = "没有目录";
  }
  EXPECT_EQ(upload_room(*state, UploadForm{}, options, "").error(), "直播间目录不存在");
  {
    auto lock = state->lock_main();
    state->config.workspace = " ";
  }
  EXPECT_EQ(download_room(*state, 1, options, hooks).error(), "请先设定工作目录");
  EXPECT_EQ(server.request_count(), 0u);
}

// The failures run first and share one snapshot of the workspace tree and the app settings, so a
// change left by any of them shows up before the successful import.
TEST_F(Sharing, DownloadImportsTheRoomAndABrokenBodyWritesNothing) {
  const fs::path z = tmp.path() / "shared.zip";
  testing::make_zip(z, {{"直播间_分享/直播间_分享_大纲.md", "outline"}, {"直播间_分享/s/a.png", "a"}});
  const std::string bytes = slurp(z);
  const std::string before_json = app_json();
  const auto before = tree(ws);

  MockResponse cut = MockResponse::text(200, bytes.substr(0, bytes.size() / 2));
  // Announces the full length while sending half the bytes, so the client must notice the short
  // body.
  cut.content_length = bytes.size();
  cut.close_early = true;
  server.on("/api/v1/rooms/3/download", cut);
  auto r = download_room(*state, 3, options, hooks);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取内容失败: ")) << r.error();

  server.on("/api/v1/rooms/3/download", MockResponse::text(200, bytes));
  ServiceOptions capped = options;
  // The archive is sure to exceed this: the fixed ZIP records for two entries alone take 2 * (30 +
  // 46) + 22 = 174 bytes.
  capped.max_archive_bytes = 100;
  r = download_room(*state, 3, capped, hooks);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取内容失败: 收到的内容太大")) << r.error();
  EXPECT_FALSE(testing::has_english_word(testing::outside_brackets(r.error()))) << r.error();

  server.on("/api/v1/rooms/3/download", MockResponse::text(404, "gone"));
  EXPECT_EQ(download_room(*state, 3, options, hooks).error(), "下载响应异常: HTTP 404 Not Found");
  EXPECT_EQ(tree(ws), before);
  EXPECT_EQ(app_json(), before_json);
  EXPECT_EQ(list_changed.load(), 0);

  server.on("/api/v1/rooms/3/download", MockResponse::text(200, bytes));
  r = download_room(*state, 3, options, hooks);
  ASSERT_TRUE(r) << r.error();
  // The room is named after the archive's top folder without its "直播间_" prefix, and is appended
  // after the existing room.
  EXPECT_EQ(*r, "分享");
  EXPECT_EQ(slurp(room::room_dir(ws, "分享") / "s" / "a.png"), "a");
  EXPECT_EQ(rooms(), (std::vector<std::string>{"直播间1", "分享"}));
  EXPECT_TRUE(leftovers().empty());
}

// A fixed machine id makes the digest reproducible, so the whole value can be compared.
TEST(ShareFingerprint, IsTheKeyedDigestNeverTheMachineId) {
  EXPECT_EQ(share_fingerprint(""), "");
  const std::string f = share_fingerprint("0123456789abcdef0123456789abcdef");
  // HMAC-SHA256(key = machine id, "velmora/room-share/v1"), computed with python3's hmac.
  EXPECT_EQ(f, "2f0b5e22885d58114a2e148741002d6ee24c74583017faa610154d6b01927a44");
  EXPECT_EQ(f.find("0123456789abcdef0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velmora::room_share
