// ffmpeg and ffprobe provisioning against the loopback mock server: resumed
// and restarted downloads, every failure path and what it leaves on disk,
// one download per tool at a time, throttled progress, TLS with the extra CA.
// PATH points at an empty folder so that the tools must come from the bin folder.
#include "fakes/eventually.h"
#include "fakes/hanging_tool.h"
#include "fakes/joined_thread.h"
#include "ffmpeg/provision.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_host.h"
#include "fakes/mock_http_server.h"
#include "fakes/temp_dir.h"
#include "fakes/env_guard.h"
#include "lib/json_value.h"
#include "platform/process.h"

namespace velmora::ffmpeg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MockChunk;
using testing::MockHttpServer;
using testing::MockResponse;

using testing::slurp;
// Writes `bytes` to `p`, creating its folders.
void put(const fs::path& p, const std::string& bytes) { testing::write(p, bytes); }

// Each byte becomes two lowercase digits, high half first: 0xAF gives "af". The 32 bytes of a
// SHA-256 digest thus give 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char k[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    hex += k[md[i] >> 4];
    hex += k[md[i] & 15];
  }
  return hex;
}

// A program of exactly `size` bytes that exits with `code`.
std::string script(size_t size, int code = 0) {
  // The closing '#' opens a shell comment, so the padding is never run as a command. With a
  // one-digit code the script proper takes 18 bytes, so size 10000 adds 9982 'x' characters; a
  // size below 18 would cut into the script.
  std::string s = "#!/bin/sh\nexit " + std::to_string(code) + "\n#";
  s.resize(size, 'x');
  return s;
}

// Points the configuration home into a temporary folder, so bin_ is where the code under test is
// expected to install. SetUp leaves bin_ uncreated, and a test can therefore check that a refused
// download did not even make the folder.
class Provision : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-ffmpeg-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "empty-path");
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("PATH", (root_ / "empty-path").string());
    env_.set("VELMORA_CA_FILE", nullptr);
    bin_ = root_ / "config/velmora/bin";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Serves `body` (its digest configured) for `tool`.
  void configure(Tool tool, const std::string& digest_of) {
    // Sets the address and the digest only; the test has to register the server's answer itself.
    // The digest is computed over an argument of its own, so a test can serve one body and
    // configure the digest of another.
    const char* name = tool == Tool::kFfmpeg ? "FFMPEG" : "FFPROBE";
    env_.set(std::string("VELMORA_") + name + "_URL", server_.url(tool == Tool::kFfmpeg ? "/ffmpeg" : "/ffprobe"));
    env_.set(std::string("VELMORA_") + name + "_SHA256", sha256_hex(digest_of));
  }
  // Keeps the order in which the host recorded the events, so front() and back() of the result are
  // the first and last payload of that name.
  std::vector<std::string> payloads(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& e : host_.events())
      if (e.event == event) out.push_back(e.payload);
    return out;
  }

  testing::EnvGuard env_;
  MockHttpServer server_;
  testing::FakeHost host_;
  fs::path root_;
  fs::path bin_;
};

TEST_F(Provision, ResumesAPartialFileWithARange) {
  const std::string body = script(10000);
  configure(Tool::kFfmpeg, body);
  // The first 1000 of 10000 bytes are on disk and the server sends the other 9000. The digest is
  // that of the whole body, so the check passes only if the two pieces are joined in the right
  // order.
  put(bin_ / "ffmpeg.part", body.substr(0, 1000));
  MockResponse partial = MockResponse::text(206, body.substr(1000));
  partial.headers.push_back({"Content-Range", "bytes 1000-9999/10000"});
  server_.on("/ffmpeg", partial);

  auto r = ensure_ffmpeg(host_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, bin_ / "ffmpeg");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Range"), "bytes=1000-");
  auto events = payloads("ffmpeg://progress");
  ASSERT_GE(events.size(), 2u);
  // Bytes already on disk count as done, and the total is the size of the whole file, not of the
  // 9000 bytes still to come.
  EXPECT_EQ(events.front(), R"({"done":1000,"total":10000})");
  EXPECT_EQ(events.back(), R"({"done":10000,"ok":true,"total":10000})");
  EXPECT_EQ(slurp(bin_ / "ffmpeg"), body);
  EXPECT_EQ(fs::status(bin_ / "ffmpeg").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(bin_ / "ffmpeg.part"));
  // Present now: the next call finds it without a request.
  server_.clear_requests();
  ASSERT_TRUE(ensure_ffmpeg(host_));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Provision, RangeAnsweredWholeOrRefusedStartsFromZero) {
  const std::string body = script(10000);
  struct Case {
    const char* what;
    std::string part;
    std::vector<MockResponse> answers;
    size_t requests;
  };
  // In the first case the 'z' bytes on disk must be dropped, as keeping them would break the
  // digest. In the second the part is already 10000 bytes long, so the request asks for
  // "bytes=10000-", is refused with 416, and a second request fetches the file from its start.
  const Case cases[] = {
      {"200 to a range", std::string(1000, 'z'), {MockResponse::text(200, body)}, 1},
      {"416 to a full-size part", body, {MockResponse::text(416, ""), MockResponse::text(200, body)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bin_);
    host_.clear_calls();
    server_.clear_requests();
    configure(Tool::kFfmpeg, body);
    put(bin_ / "ffmpeg.part", c.part);
    server_.on_sequence("/ffmpeg", c.answers);
    auto r = ensure_ffmpeg(host_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(bin_ / "ffmpeg"), body);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=" + std::to_string(c.part.size()) + "-");
    // The request after a refusal must not carry a range again, or it would ask for the same
    // missing bytes.
    if (c.requests > 1) {
      EXPECT_FALSE(reqs.back().has_header("Range"));
    }
    auto events = payloads("ffmpeg://progress");
    EXPECT_EQ(events.back(), R"({"done":10000,"ok":true,"total":10000})");
  }
  // The first event of the "200" case started from 0.
  auto all = payloads("ffmpeg://progress");
  EXPECT_EQ(all.front(), R"({"done":0,"total":10000})");
}

// A failure shows in the return value, in a line on stderr and in a last progress event. The cases
// run through the same checks and differ in whether a partial file survives: an HTTP error leaves
// it as it was, while a body that fails its check is removed.
TEST_F(Provision, FailuresAreReportedThreeWaysAndLeaveTheRightFiles) {
  const fs::path marker = root_ / "MARKER";
  // The script leaves a file behind when it runs. It is served under a digest that does not match,
  // so a missing marker at the end proves that it was never executed, not even for the version
  // check.
  const std::string runs_marker = "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n";
  struct Case {
    const char* what;
    Tool tool;
    MockResponse answer;
    std::string digest_of;       // what the configured digest is computed over
    std::optional<std::string> part;  // on disk before
    std::string err;
    bool part_after;             // the partial file still exists
  };
  const std::string corrupt_probe = "下载的 ffprobe 无法运行(可能损坏)，已删除、下次重下";
  const std::string corrupt_mpeg = "下载的 ffmpeg 无法运行(可能损坏)，已删除、下次重下";
  const Case cases[] = {
      {"404 keeps the part", Tool::kFfprobe, MockResponse::text(404, "no"), "x", "keep me", "HTTP 404 Not Found", true},
      {"404 for ffmpeg", Tool::kFfmpeg, MockResponse::text(404, "no"), "x", std::nullopt, "HTTP 404 Not Found", false},
      {"wrong digest never runs", Tool::kFfprobe, MockResponse::text(200, runs_marker), "other", std::nullopt,
       corrupt_probe, false},
      {"a program exiting 1", Tool::kFfmpeg, MockResponse::text(200, script(100, 1)), script(100, 1), std::nullopt,
       corrupt_mpeg, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bin_);
    host_.clear_calls();
    const bool probe = c.tool == Tool::kFfprobe;
    const std::string name = probe ? "ffprobe" : "ffmpeg";
    configure(c.tool, c.digest_of);
    server_.on("/" + name, c.answer);
    if (c.part) put(bin_ / (name + ".part"), *c.part);
    const size_t before = payloads(name + "://progress").size();

    ::testing::internal::CaptureStderr();
    // The two calls report differently: ffprobe's gives an empty optional, ffmpeg's a fixed busy
    // text. Neither names the cause, which is why it is looked for on stderr and in the event
    // below.
    if (probe) {
      EXPECT_EQ(ensure_ffprobe(host_), std::nullopt);
    } else {
      auto r = ensure_ffmpeg(host_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kFfmpegBusyText);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[" + name + "] 下载失败: " + c.err + "\n"), std::string::npos) << err;
    auto events = payloads(name + "://progress");
    ASSERT_GT(events.size(), before);
    EXPECT_EQ(events.back(), R"({"done":0,"err":")" + c.err + R"(","total":0})");
    EXPECT_EQ(fs::exists(bin_ / (name + ".part")), c.part_after);
    // The old bytes must be intact, not merely a file of that name, because a later download
    // resumes from them.
    if (c.part && c.part_after) {
      EXPECT_EQ(slurp(bin_ / (name + ".part")), *c.part);
    }
    EXPECT_FALSE(fs::exists(bin_ / name));
  }
  EXPECT_FALSE(fs::exists(marker));
}

// A downloaded tool whose "-version" run does not end is as corrupt as one
// that fails: killed with its child at the bound (a version it printed, at
// once or late, is not taken), the file removed, the failure reported. While
// it runs, another ask for the same tool answers at once and the other tool's
// download is not held up.
TEST_F(Provision, AToolWhoseVersionRunDoesNotEndIsCorrupt) {
  for (const auto& c : testing::hang_kinds("ffprobe version 6.1")) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bin_);
    testing::HangingTool tool(root_ / "stand-in", "ffprobe", c.then);
    const std::string body = slurp(tool.path());
    // The digest has to match the hanging script. A wrong one gives the same error text, so the
    // test would pass its text check without the version run ever having started.
    configure(Tool::kFfprobe, body);
    server_.on("/ffprobe", MockResponse::text(200, body));
    ProvisionOptions options;
    options.version_check_limit = 300ms;
    auto run = std::async(std::launch::async, [&] { return download_tool(host_, Tool::kFfprobe, options); });
    const bool ended = testing::eventually([&] { return run.wait_for(0s) == std::future_status::ready; });
    // Ends the stuck version run so that the future's destructor, which waits for the call, does
    // not hang the failing test.
    if (!ended) platform::kill_running_children();
    ASSERT_TRUE(ended) << "the version check waited past its bound";
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "下载的 ffprobe 无法运行(可能损坏)，已删除、下次重下");
    EXPECT_FALSE(fs::exists(bin_ / "ffprobe"));
    // Looks beyond the error: a bound that merely stopped waiting would report the same text but
    // leave processes running.
    EXPECT_TRUE(testing::eventually([&] { return tool.gone(); })) << "the tool or its child is left";
  }

  fs::remove_all(bin_);
  testing::HangingTool tool(root_ / "stand-in", "ffprobe");
  const std::string body = slurp(tool.path());
  configure(Tool::kFfprobe, body);
  server_.on("/ffprobe", MockResponse::text(200, body));
  const std::string mpeg = script(100);
  configure(Tool::kFfmpeg, mpeg);
  server_.on("/ffmpeg", MockResponse::text(200, mpeg));
  ::testing::internal::CaptureStderr();
  ProvisionOptions patient;
  // Far longer than the test waits, so the first call stays in its version check until the
  // children are killed below.
  patient.version_check_limit = 10min;
  auto first = std::async(std::launch::async, [&] { return ensure_ffprobe(host_, patient); });
  // The other calls must come after the tool has started; otherwise one of them could take the
  // download and the overlap under test would not happen. The outcome is kept in a variable, since
  // an assertion that returned here would block on the first future for up to ten minutes.
  const bool started = testing::eventually([&] { return tool.started(); });
  auto second = std::async(std::launch::async, [&] { return ensure_ffprobe(host_); });
  auto other = std::async(std::launch::async, [&] { return ensure_ffmpeg(host_); });
  const bool answered = testing::eventually([&] {
    return second.wait_for(0s) == std::future_status::ready && other.wait_for(0s) == std::future_status::ready;
  });
  const bool still = first.wait_for(0s) != std::future_status::ready;
  // Comes before the assertions so that the waiting calls can finish and the test can leave
  // whatever the results were. By now the other two calls have answered, or the wait for them has
  // run out.
  platform::kill_running_children();
  (void)first.get();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started);
  ASSERT_TRUE(answered) << "an ask waited on the hanging version check";
  // Sampled before the kill, this shows that the other answers came while the first call was still
  // checking, not after it.
  EXPECT_TRUE(still);
  (void)second.get();  // the file under check is already at its place: found, or none while one runs
  auto installed = other.get();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, bin_ / "ffmpeg");
  // A version run ended by a kill counts as a failed one, so the file that was already in place is
  // taken away again.
  EXPECT_FALSE(fs::exists(bin_ / "ffprobe"));
  EXPECT_TRUE(testing::eventually([&] { return tool.gone(); }));
}

TEST_F(Provision, NoAddressOrDigestMeansNoRequest) {
  for (const char* v : {"VELMORA_FFMPEG_URL", "VELMORA_FFMPEG_SHA256", "VELMORA_FFPROBE_URL", "VELMORA_FFPROBE_SHA256"})
    env_.set(v, nullptr);
  env_.set("VELMORA_FFMPEG_URL", server_.url("/ffmpeg"));  // an address alone is not enough
  ::testing::internal::CaptureStderr();
  auto r = ensure_ffmpeg(host_);
  EXPECT_EQ(ensure_ffprobe(host_), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // Nothing downloads: the answer says what to do, not that a download runs.
  EXPECT_EQ(r.error(), kFfmpegMissingText);
  EXPECT_NE(r.error().find("sudo apt install ffmpeg"), std::string::npos);
  EXPECT_EQ(r.error().find("正在自动下载"), std::string::npos);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_NE(err.find("sudo apt install ffmpeg"), std::string::npos);
  // Although nothing is fetched, one event is still sent, so a listener for progress learns what
  // to install.
  ASSERT_EQ(payloads("ffmpeg://progress").size(), 1u);
  EXPECT_NE(payloads("ffmpeg://progress")[0].find("sudo apt install ffmpeg"), std::string::npos);
  EXPECT_FALSE(fs::exists(bin_));
}

TEST_F(Provision, OneDownloadPerToolAtATime) {
  const std::string body = script(4000);
  for (Tool tool : {Tool::kFfmpeg, Tool::kFfprobe}) configure(tool, body);
  // Both downloads are held by the server until the second calls were made.
  std::promise<void> go;
  // Both held requests wait on the same signal, which needs a shared future, as a plain one can be
  // waited on and read by one holder only.
  std::shared_future<void> going = go.get_future().share();
  std::once_flag opened;
  // The function is called below and also handed to both threads. A second set_value on the
  // promise would throw, so call_once lets the first call through and ignores later ones.
  auto open = [&] { std::call_once(opened, [&] { go.set_value(); }); };
  server_.set_fallback([going, &body](const testing::MockRequest&) {
    going.wait();
    return MockResponse::text(200, body);
  });
  // Declared before the threads that write them, so they outlive those threads; they are read only
  // after both joins.
  bool first_ok = false, first_probe_ok = false;
  velmora::testing::JoinedThread a([&] { first_ok = ensure_ffmpeg(host_).has_value(); }, open);
  velmora::testing::JoinedThread b([&] { first_probe_ok = ensure_ffprobe(host_).has_value(); }, open);
  ASSERT_TRUE(velmora::testing::eventually([&] { return server_.request_count() >= 2; }));
  ASSERT_EQ(server_.request_count(), 2u);
  // The server still holds both bodies here, so these calls have to return without waiting for the
  // running downloads. If they waited, the line that releases the server would not be reached.
  auto second = ensure_ffmpeg(host_);
  auto second_probe = ensure_ffprobe(host_);
  EXPECT_EQ(server_.request_count(), 2u);
  open();
  a.join();
  b.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kFfmpegBusyText);
  EXPECT_EQ(second_probe, std::nullopt);
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(first_probe_ok);
}

// The good body is Debian's own ffprobe: the installed copy really runs; over
// TLS with the extra CA file from the environment.
TEST_F(Provision, InstallsARealProgramOverTlsAndPathComesFirst) {
  const std::string real = slurp("/usr/bin/ffprobe");
  ASSERT_FALSE(real.empty());
  // The true option selects TLS. The server's own CA file goes into the environment below, and the
  // download succeeds only if the client accepts a certificate vouched for by it.
  MockHttpServer tls(MockHttpServer::Options{true});
  tls.on("/ffprobe", MockResponse::text(200, real));
  env_.set("VELMORA_FFPROBE_URL", tls.url("/ffprobe"));
  env_.set("VELMORA_FFPROBE_SHA256", sha256_hex(real));
  env_.set("VELMORA_CA_FILE", tls.ca_file().string());
  auto path = ensure_ffprobe(host_);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, bin_ / "ffprobe");
  auto run = platform::run_process({path->string(), "-version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("ffprobe version"), std::string::npos);
  // PATH still names the empty folder, so the copy in the bin folder is found. Once PATH holds
  // /usr/bin, the system's program wins although the copy is still there.
  EXPECT_EQ(find_installed(Tool::kFfprobe), bin_ / "ffprobe");
  env_.set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(find_installed(Tool::kFfprobe), fs::path("/usr/bin/ffprobe"));
}

// Progress events during the body are at least the interval apart on the
// injected clock, which moves 70 ms at every reading.
class ClockedHost : public testing::FakeHost {
 public:
  // Keeps a pointer to the test's clock, which must outlive the host. Stamping an event reads the
  // value without moving it, so recording does not disturb the intervals being measured.
  explicit ClockedHost(std::chrono::steady_clock::time_point* now) : now_(now) {}
  void emit_all(const std::string& event, const std::string& payload) override {
    times.push_back(*now_);
    FakeHost::emit_all(event, payload);
  }
  std::vector<std::chrono::steady_clock::time_point> times;

 private:
  std::chrono::steady_clock::time_point* now_;
};

TEST_F(Provision, ProgressIsThrottledOnTheInjectedClock) {
  for (Tool tool : {Tool::kFfmpeg, Tool::kFfprobe}) {
    SCOPED_TRACE(tool == Tool::kFfmpeg ? "ffmpeg" : "ffprobe");
    fs::remove_all(bin_);
    const std::string body = script(3000);
    configure(tool, body);
    MockResponse trickle;
    // Thirty pieces of 100 bytes make up the 3000-byte body, so there are many more chances to
    // report progress than the throttle may use.
    for (size_t i = 0; i < 30; ++i) trickle.chunks.push_back({body.substr(i * 100, 100), 3ms});
    server_.on(tool == Tool::kFfmpeg ? "/ffmpeg" : "/ffprobe", trickle);

    std::chrono::steady_clock::time_point now{};
    ClockedHost host(&now);
    ProvisionOptions options;
    // Time moves only when the code asks for it. Three readings add up to 210 ms, enough for
    // ffmpeg's 200 ms; ffprobe's 300 ms takes five, or 350 ms.
    options.now = [&now] { return now += 70ms; };
    ASSERT_TRUE(download_tool(host, tool, options));
    const auto& t = host.times;
    const size_t first = tool == Tool::kFfmpeg ? 1 : 0;  // ffmpeg's start event comes first
    ASSERT_GE(t.size(), first + 2);
    const auto interval = tool == Tool::kFfmpeg ? 200ms : 300ms;
    // The last event is left out, since the one that reports the end may follow the previous one
    // at once. With five events and first = 1, the gaps before t[2] and t[3] are checked and the
    // one before t[4] is not.
    for (size_t i = first + 1; i + 1 < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], interval) << i;
  }
}

// Run alone in a fresh process by the test below.
TEST_F(Provision, DISABLED_PeakRssChild) {
  const uint64_t size = 100ull * 1024 * 1024;
  MockResponse big;
  big.filler_bytes = size;
  server_.on("/ffprobe", big);
  env_.set("VELMORA_FFPROBE_URL", server_.url("/ffprobe"));
  env_.set("VELMORA_FFPROBE_SHA256", std::string(64, '0'));
  rusage before{}, after{};
  // ru_maxrss is a high-water mark, in KiB on Linux, and never falls. An earlier test with a
  // higher peak would hide the growth, which is why this body needs a process of its own.
  getrusage(RUSAGE_SELF, &before);
  auto r = download_tool(host_, Tool::kFfprobe);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载的 ffprobe 无法运行(可能损坏)，已删除、下次重下");
  // The parent test searches the output for this exact key and reads the number after it, so the
  // two texts must change together.
  std::printf("peak_rss_growth_kb=%ld\n", after.ru_maxrss - before.ru_maxrss);
}

TEST_F(Provision, HundredMegabyteBodyIsStreamedToDisk) {
  env_.set("PATH", "/usr/bin:/bin");
  // /proc/self/exe links to the running test binary, which is started again with a filter for the
  // one disabled test. A failed assertion there makes the exit code non-zero and is reported here
  // with the child's output.
  auto run = platform::run_process({fs::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=Provision.DISABLED_PeakRssChild",
                                    "--gtest_also_run_disabled_tests"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  auto at = run.out.find("peak_rss_growth_kb=");
  ASSERT_NE(at, std::string::npos) << run.out;
  // 19 is the length of "peak_rss_growth_kb="; std::stol stops at the newline after the digits.
  long kb = std::stol(run.out.substr(at + 19));
  // The limit is 20480 KiB, a fifth of the 100 MiB body, so holding the whole body in memory would
  // exceed it.
  EXPECT_LT(kb, 20 * 1024) << "peak RSS grew by " << kb << " KiB";
}

}  // namespace
}  // namespace velmora::ffmpeg
