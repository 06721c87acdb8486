/*
 * Checks how timed words become subtitle sentences through a language model: a request to the
 * chosen provider, cleaning of the reply, alignment of its sentences with the words, and a cache
 * of usable groupings. When the model gives nothing usable, the words are grouped by a fixed rule
 * instead, and from_model tells the two outcomes apart. A mock server stands for the providers,
 * reached through environment variables that the fixture sets before and restores after a test.
 * Requests are compared with golden files, and request counts show when the cache or a refused key
 * kept the network out of it.
 */
#include "semantic/grouping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/env_guard.h"
#include "fakes/mock_http_server.h"
#include "fakes/temp_dir.h"
#include "fakes/test_paths.h"
#include "subtitle/sentences.h"
#include "subtitle/speech_cache.h"

namespace velmora::semantic {
namespace {

namespace fs = std::filesystem;
using subtitle::SubCue;
using subtitle::SubWord;
using testing::EnvGuard;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::slurp;
using testing::TempDir;

// The pause from 1.5 to 1.62 lies between the two sentences of the model reply, so the expected
// cue times show whether each sentence got its own first and last word.
const std::vector<SubWord> kWords = {{"今天", 0.0, 0.32}, {"我们", 0.32, 0.6}, {"来讲", 0.6, 1.005},
                                     {"一下", 1.005, 1.5}, {"AI", 1.62, 1.9},   {"辅助", 1.9, 2.25},
                                     {"视频", 2.25, 2.6}, {"剪辑", 2.6, 3.0}};

// Eighteen words with clause marks: the fifteen-word fallback gives a cue of
// more than 14 characters, which only the split form cuts.
std::vector<SubWord> long_words() {
  // Each word lasts 0.4 s and starts 0.5 s after the one before, so the last of the eighteen runs
  // from 8.5 to 8.9.
  std::vector<SubWord> w;
  const char* texts[] = {"今天", "我们，", "来讲", "一下", "剪辑，", "然后", "再看", "字幕，", "最后",
                         "导出", "成片，", "就是", "这样", "简单，", "大家", "试试", "看吧", "好"};
  double t = 0;
  for (const char* s : texts) {
    w.push_back({s, t, t + 0.4});
    t += 0.5;
  }
  return w;
}

std::string grouping_chat_answer(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// The word indices are inclusive: 0 to 3 and 4 to 7 cover the eight words without a gap. The
// members after the sentences are extras that must not reach the cache file.
const std::string kGroupJson =
    R"({"sentences":[{"text":"今天，我们来讲一下。","start_idx":0,"end_idx":3},{"text":"AI辅助视频剪辑。","start_idx":4,"end_idx":7}],"deleted_indices":[],"reasoning":"两句"})";

const std::vector<std::string> kGroupedTexts = {"今天，我们来讲一下。", "AI辅助视频剪辑。"};

// Drops the times, so that a test can compare the wording of cues alone.
std::vector<std::string> texts(const std::vector<SubCue>& cues) {
  std::vector<std::string> out;
  for (const auto& c : cues) out.push_back(c.text);
  return out;
}

// The key is a pointer to a member, so one loop can read the right field of ProviderKeys for a
// provider, for instance aliyun for qwen, when it builds the expected header.
struct ProviderCase {
  const char* provider;
  const char* env;
  const char* path;
  std::string ProviderKeys::*key;
};

// The five provider addresses lead to the same server, so a test tells providers apart by path.
// Three of them have a path of their own, while deepseek and mimo share one.
class GroupingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VELMORA_LLM_DEEPSEEK_URL", "VELMORA_LLM_QWEN_URL", "VELMORA_LLM_ZHIPU_URL",
                          "VELMORA_LLM_MINIMAX_URL", "VELMORA_LLM_MIMO_URL"})
      env_.set(v, server_.url());
  }
  void TearDown() override { env_.restore(); }

  // The five values differ, so a key sent to the wrong provider shows in the Authorization header.
  ProviderKeys keys() const { return {"sk-deep", "sk-ali", "sk-zhipu", "sk-mm", "sk-mimo"}; }

  MockHttpServer server_;
  EnvGuard env_;
  TempDir dir_;
};

TEST_F(GroupingTest, EachProviderSendsTheGoldenRequestAndAlignsTheSentences) {
  const ProviderCase cases[] = {
      {"deepseek", "VELMORA_LLM_DEEPSEEK_URL", "/v1/chat/completions", &ProviderKeys::deepseek},
      {"qwen", "VELMORA_LLM_QWEN_URL", "/compatible-mode/v1/chat/completions", &ProviderKeys::aliyun},
      {"zhipu", "VELMORA_LLM_ZHIPU_URL", "/api/paas/v4/chat/completions", &ProviderKeys::zhipu},
      {"minimax", "VELMORA_LLM_MINIMAX_URL", "/v1/text/chatcompletion_v2", &ProviderKeys::minimax},
      {"mimo", "VELMORA_LLM_MIMO_URL", "/v1/chat/completions", &ProviderKeys::mimo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Emptied for each provider, because the checks below look at the first request and expect a
    // count of one.
    server_.clear_requests();
    server_.on(c.path, MockResponse::text(200, grouping_chat_answer(kGroupJson)));
    // 14 is the length limit in characters for a cue. Without a cache path each provider has to be
    // asked.
    Grouping g = group_sentences_llm(kWords, c.provider, keys(), 14, std::nullopt);
    ASSERT_EQ(server_.request_count(), 1u);
    auto req = server_.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.header("Authorization"), "Bearer " + keys().*(c.key));
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // The body is compared byte for byte, so a change to the prompt, the member order or the
    // number format also needs new golden files.
    EXPECT_EQ(req.body, slurp(fs::path(velmora::testing::data_dir()) / "golden" / (std::string(c.provider) + "_body.json")));
    EXPECT_TRUE(g.from_model);
    ASSERT_EQ(texts(g.cues), kGroupedTexts);
    // The reply holds no times; they are taken from the words. The first sentence ends with word 3
    // at 1.5, and the second starts with word 4 at 1.62.
    EXPECT_DOUBLE_EQ(g.cues[0].start, 0.0);
    EXPECT_DOUBLE_EQ(g.cues[0].end, 1.5);
    EXPECT_DOUBLE_EQ(g.cues[1].start, 1.62);
    EXPECT_DOUBLE_EQ(g.cues[1].end, 3.0);
  }
}

TEST_F(GroupingTest, WordListUsesTwoDecimalsAndNoTrailingLineFeed) {
  EXPECT_EQ(word_list_text(kWords), slurp(fs::path(velmora::testing::data_dir()) / "golden" / "word_list.txt"));
  EXPECT_EQ(word_list_text({}), "");
}

// There are two fallbacks. When no grouping can be read from the reply, the cues stay as grouped
// by fifteen; when a grouping is read but its sentences are all blank, those cues are also split
// at the length limit.
TEST_F(GroupingTest, RepliesGiveTheModelGroupingOrTheFallback) {
  const auto words = long_words();
  const auto fallback = subtitle::words_to_cues(words);
  const auto split_fallback = subtitle::split_long_cues(fallback, 14, words);
  ASSERT_NE(texts(fallback), texts(split_fallback));  // the fixture tells the two apart
  // Covers the first five words and leaves out the commas that two of them carry, so matching has
  // to ignore punctuation. With 11 characters it stays under the limit of 14 and is not split.
  const std::string good = R"({"sentences":[{"text":"今天我们来讲一下剪辑。","start_idx":0,"end_idx":4}]})";
  struct Case {
    const char* name;
    MockResponse response;
    bool from_model;
    std::vector<std::string> expected;  // empty: compare with `fallback_kind`
    int fallback_kind;                  // 1 unsplit, 2 split
  };
  // The content decides, not the HTTP status: a 500 with a good reply is used. The text from the
  // first opening to the last closing brace is what counts, so a closing brace ahead of the
  // opening one leaves nothing to parse. A repeated member makes the JSON unusable, even though
  // both copies are the same.
  const Case cases[] = {
      {"fenced", MockResponse::text(200, grouping_chat_answer("  ```json\n" + good + "\n```  ")), true, {"今天我们来讲一下剪辑。"}, 0},
      {"bare fence", MockResponse::text(200, grouping_chat_answer("```" + good + "```")), true, {"今天我们来讲一下剪辑。"}, 0},
      {"prose around", MockResponse::text(200, grouping_chat_answer("好的，结果如下：\n" + good + "\n以上。")), true,
       {"今天我们来讲一下剪辑。"}, 0},
      {"HTTP 500 with a usable reply", MockResponse::text(500, grouping_chat_answer(good)), true, {"今天我们来讲一下剪辑。"}, 0},
      {"close brace before open", MockResponse::text(200, grouping_chat_answer("} nothing {")), false, {}, 1},
      {"content not JSON", MockResponse::text(200, grouping_chat_answer("我不知道")), false, {}, 1},
      {"body not JSON", MockResponse::text(200, "<html>bad gateway</html>"), false, {}, 1},
      {"HTTP 500 error body", MockResponse::text(500, R"({"error":{"message":"overloaded"}})"), false, {}, 1},
      {"content missing", MockResponse::text(200, R"({"choices":[]})"), false, {}, 1},
      {"all blank", MockResponse::text(200, grouping_chat_answer(R"({"sentences":[{"text":"  "},{"text":""}]})")), false, {}, 2},
      {"duplicate member", MockResponse::text(200, grouping_chat_answer(R"({"sentences":[],"sentences":[]})")), false, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/v1/chat/completions", c.response);
    Grouping g = group_sentences_llm(words, "deepseek", keys(), 14, std::nullopt);
    if (!c.expected.empty()) {
      EXPECT_TRUE(g.from_model);
      EXPECT_EQ(texts(g.cues), c.expected);
    } else {
      EXPECT_FALSE(g.from_model);
      EXPECT_EQ(texts(g.cues), texts(c.fallback_kind == 1 ? fallback : split_fallback));
    }
  }
}

TEST_F(GroupingTest, TimedOutRequestFallsBack) {
  MockResponse slow = MockResponse::text(200, grouping_chat_answer(kGroupJson));
  slow.chunks[0].delay = std::chrono::seconds(60);  // never within the limit; ends with the server
  server_.on("/v1/chat/completions", slow);
  // The limit of 300 ms is far below the server's delay of a minute, so the call must give up by
  // itself and group the words by the fixed rule.
  Grouping g = group_sentences_llm(kWords, "deepseek", keys(), 14, std::nullopt, {std::chrono::milliseconds(300)});
  EXPECT_FALSE(g.from_model);
  EXPECT_EQ(texts(g.cues), texts(subtitle::words_to_cues(kWords)));
}

// Provider names are matched exactly, so DeepSeek is unknown. A key goes into a header line, where
// a line break would start another header, so blank keys and keys with control characters are
// refused before a connection is made.
TEST_F(GroupingTest, NoRequestWithoutAProviderOrAUsableKey) {
  server_.on("/v1/chat/completions", MockResponse::text(200, grouping_chat_answer(kGroupJson)));
  struct Case {
    const char* provider;
    std::string deepseek_key;
  };
  const Case cases[] = {{"custom", "sk-deep"},   {"DeepSeek", "sk-deep"}, {"", "sk-deep"},
                        {"deepseek", "   "},     {"deepseek", ""},        {"deepseek", "sk-a\r\nX-Evil: 1"},
                        {"deepseek", "sk-\x01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.deepseek_key);
    ProviderKeys k = keys();
    k.deepseek = c.deepseek_key;
    // A cache path is passed on purpose: the fallback must not be stored there, or a later run
    // with a good key would never ask the model.
    Grouping g = group_sentences_llm(kWords, c.provider, k, 14, dir_ / "g.llmseg.json");
    EXPECT_FALSE(g.from_model);
    EXPECT_EQ(texts(g.cues), texts(subtitle::words_to_cues(kWords)));
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "g.llmseg.json"));
}

TEST_F(GroupingTest, CacheHoldsOnlyUsableGroupingsAndIsUsedWithoutARequest) {
  const fs::path cache = dir_ / "x.llmseg.json";
  // All blank: not stored, so the next run asks again.
  server_.on_sequence("/v1/chat/completions",
                      {MockResponse::text(200, grouping_chat_answer(R"({"sentences":[{"text":" "}]})")),
                       MockResponse::text(200, grouping_chat_answer(kGroupJson))});
  // The first reply of the sequence parses but has no usable sentence, so it must leave no file;
  // the second call then takes the next reply.
  EXPECT_FALSE(group_sentences_llm(kWords, "deepseek", keys(), 14, cache).from_model);
  EXPECT_FALSE(fs::exists(cache));
  Grouping asked = group_sentences_llm(kWords, "deepseek", keys(), 14, cache);
  EXPECT_TRUE(asked.from_model);
  EXPECT_EQ(server_.request_count(), 2u);
  // Only the sentences are stored. The deleted indices and the reasoning of the reply are dropped.
  EXPECT_EQ(slurp(cache),
            R"({"sentences":[{"text":"今天，我们来讲一下。","start_idx":0,"end_idx":3},{"text":"AI辅助视频剪辑。","start_idx":4,"end_idx":7}]})");
  // Cached: no request, same cues, even for another model reply.
  server_.on("/v1/chat/completions", MockResponse::text(500, "down"));
  Grouping again = group_sentences_llm(kWords, "deepseek", keys(), 14, cache);
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_TRUE(again.from_model);
  // Compares whole cues and not just texts, so the times worked out again from the cached
  // sentences must agree as well.
  EXPECT_EQ(again.cues, asked.cues);

  // A cache without sentences, damaged or blank is a miss and is replaced.
  for (std::string bad : {std::string(R"({"sentences":[]})"), std::string("{\"sente"), std::string("")}) {
    SCOPED_TRACE(bad);
    testing::write(cache, bad);
    server_.on("/v1/chat/completions", MockResponse::text(200, grouping_chat_answer(kGroupJson)));
    // Counted anew for each damaged file, since requests add up over the loop; exactly one more
    // proves that the file was taken as a miss.
    size_t before = server_.request_count();
    EXPECT_TRUE(group_sentences_llm(kWords, "deepseek", keys(), 14, cache).from_model);
    EXPECT_EQ(server_.request_count(), before + 1);
    EXPECT_TRUE(subtitle::read_group_result(slurp(cache)).has_value());
  }
}

// A certificate signed by itself is accepted only while the extra CA file names it. No cache path
// is given, so the second call cannot be answered from the first one's result and has to connect.
TEST(GroupingTls, TalksToASelfSignedServerTrustedThroughTheExtraCaFile) {
  MockHttpServer tls({.tls = true});
  EnvGuard env;
  env.set("VELMORA_LLM_ZHIPU_URL", tls.url());
  env.set("VELMORA_CA_FILE", tls.ca_file().string());
  tls.on("/api/paas/v4/chat/completions", MockResponse::text(200, grouping_chat_answer(kGroupJson)));
  Grouping g = group_sentences_llm(kWords, "zhipu", {"", "", "sk-z", "", ""}, 14, std::nullopt);
  EXPECT_TRUE(g.from_model);
  EXPECT_EQ(texts(g.cues), kGroupedTexts);
  env.clear("VELMORA_CA_FILE");  // untrusted now: the request fails and the words are grouped by fifteen
  EXPECT_FALSE(group_sentences_llm(kWords, "zhipu", {"", "", "sk-z", "", ""}, 14, std::nullopt).from_model);
  env.restore();
}

// Blanks go first, then opening and closing fences as often as they repeat, then the blanks that
// stood inside the fences. The last row shows that the full-width space U+3000 counts as a blank.
TEST(ReplyCleaning, FencesAndBlanksAreRemovedInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"  ```json```json{\"a\":1}```  ", "{\"a\":1}"},
      {"```json\n{}\n``````", "{}"},
      {"```\n{}\n```", "{}"},
      {"```JSON{}```", "JSON{}"},  // only the lower-case fence opening is known
      {"{}", "{}"},
      {"\u3000 ```json {} ``` \n", "{}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_reply(in), out) << in;
}

}  // namespace
}  // namespace velmora::semantic
