/*
 * Turns recognised words into subtitle cues with the help of a chat model. The words go out as a
 * numbered list, and the sentences in the JSON reply are timed against the same words and split
 * where too long. An unknown provider, a blank key, a failed request or an unreadable reply leads
 * to cues built directly from the words, so the caller receives cues where it might expect an
 * error. The from_model flag tells the two outcomes apart. The cache holds the model's sentences
 * before alignment, so a cached grouping runs through from_group just like a fresh one.
 */
#include "semantic/grouping.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/endpoints.h"
#include "lib/header_value.h"
#include "lib/http_client.h"
#include "lib/utf8.h"
#include "subtitle/align.h"
#include "subtitle/sentences.h"
#include "subtitle/speech_cache.h"

namespace velmora::semantic {

namespace {

using subtitle::GroupResult;
using subtitle::SubCue;
using subtitle::SubWord;

// {0}: the maximum cue length.
constexpr std::string_view kSystemPrompt = R"PROMPT(你是一个专业的视频字幕编辑助手，擅长理解中文口语语义。你需要把词级字幕组成自然完整的句子，去掉啰嗦重复和口头禅。断句要符合口语的自然停顿节奏，不能生硬切断。每个句子的 text 必须带标点符号（。，！？）。单句字数尽量不超过{0}字，超过的必须在合适标点处拆开（只在自然标点处拆，不硬切）。要根据上下文修正识别错字（同音错字、漏字）。严格按 JSON 输出，start_idx/end_idx 必须是整数。)PROMPT";

// {0}: the maximum cue length; {1}: the word list. Other braces are literal.
constexpr std::string_view kUserPrompt = R"PROMPT(你是一个专业的视频字幕编辑助手。以下是一段课程录音的**词级**字幕，每个词都带有精确的毫秒时间戳和序号。

你的任务（按顺序执行）：

【任务1：自然断句+加标点】
- 理解语义，将这些词语划分成自然的完整句子
- 断句要符合口语的自然停顿，不要在一个短语中间生硬切断
- 每个句子的 text 必须包含正确的标点符号（句号、逗号、问号等）
- 标点让 TTS 语音有自然的抑扬顿挫，非常关键
- 例：「今天 | 我们 | 来 | 讲 | 一下 | AI | 辅助 | 视频 | 剪辑」→ 组成 "今天，我们来讲一下AI辅助视频剪辑。"
- 【长度硬规则·重要】任何一句字数若超过 {0} 个字，**必须在句中合适的标点处**（逗号、顿号、分号等自然停顿）拆成两句或多句，使每句尽量不超过 {0} 字；但**只在自然标点处拆，找不到合适标点时宁可让该句略长，也绝不在词语/短语中间生硬切断**。

【任务2：去重去啰嗦】
- 找出同一个意思翻来覆去说了多遍的内容
- 对每一组重复内容，**只保留最后一次/最完整的表达**
- 被删除的词只是不在字幕中出现，不要改其他词

【任务3：去掉填塞词】
- 识别并标记要删除的口头禅和填充词：嗯、啊、呃、这个、那个、就是说、然后然后、对吧、是不是 等

【任务4：纠错+润色】
- 识别可能有错别字（同音字、漏字），请根据上下文修正
- 不要改变原意，只修正明显错误和不自然的语序
- 注意：修正后的 text 仍要对应原来的 start_idx/end_idx 范围，不能新增或删除内容对应的词序号范围

【输出格式】严格按以下 JSON 输出：
{
  "sentences": [
    {"text": "完整句子文本", "start_idx": 0, "end_idx": 5},
    {"text": "下一个句子", "start_idx": 7, "end_idx": 15}
  ],
  "deleted_indices": [6, 16, 17],
  "reasoning": "简要说明断句逻辑"
}

说明：
- start_idx/end_idx 是原始词表序号（从0开始），左闭右闭
- 每个句子中的词必须来自连续的原始词段
- 只输出 JSON，不要多余解释

词表原文：
{1})PROMPT";

// The name serves twice: it is matched against the setting and passed to endpoints::chat_base, so
// a new row needs a base address there too. The key column is a pointer to member, because the
// name and the key field can differ: qwen uses the aliyun key.
constexpr ChatProvider kProviders[] = {
    {"deepseek", "/v1/chat/completions", "deepseek-v4-pro", &ProviderKeys::deepseek, "DeepSeek API Key"},
    {"qwen", "/compatible-mode/v1/chat/completions", "qwen3-max", &ProviderKeys::aliyun, "阿里云百炼 API Key"},
    {"zhipu", "/api/paas/v4/chat/completions", "glm-5.2", &ProviderKeys::zhipu, "智谱 API Key"},
    {"minimax", "/v1/text/chatcompletion_v2", "MiniMax-M2.1", &ProviderKeys::minimax, "MiniMax API Key"},
    {"mimo", "/v1/chat/completions", "mimo-v2.5-pro", &ProviderKeys::mimo, "MiMo API Key"},
};

// Replaces every "{0}" and "{1}" of a template; other text stays as it is.
std::string fill(std::string_view tmpl, std::string_view zero, std::string_view one) {
  std::string out;
  out.reserve(tmpl.size() + one.size());
  // A single pass over the template: inserted text is not scanned again, so a recognised word that
  // reads {0} or {1} stays as spoken.
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // The closing brace must come exactly two characters later, which leaves the braces of the
    // JSON sample in the prompt alone.
    if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && (tmpl[i + 1] == '0' || tmpl[i + 1] == '1')) {
      out += tmpl[i + 1] == '0' ? zero : one;
      // Skips two of the three characters and the loop takes the third: with the brace at 10, i
      // becomes 12 and then 13.
      i += 2;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

std::string fixed2(double v) {
  char buf[64];
  // snprintf cuts a number too long for the buffer instead of writing past it.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Asks the same question as from_group does before aligning. It guards both reading and writing
// the cache, so a grouping without text is neither stored nor reused.
bool has_usable_sentence(const GroupResult& g) { return !subtitle::collect_non_empty(g.sentences).empty(); }

// These cues are not split to max_chars, and the false flag keeps generate_subtitle from caching
// the SRT made from them.
Grouping fallback(const std::vector<SubWord>& words) { return {subtitle::words_to_cues(words), false}; }

// Steps after a grouping was obtained: align, else fifteen-word groups; split.
Grouping from_group(const GroupResult& group, const std::vector<SubWord>& words, size_t max_chars) {
  std::vector<SubCue> cues = subtitle::collect_non_empty(group.sentences);
  // Becomes true only once the model's sentences have been aligned. Word groups used in their
  // place leave it false, even though a model did answer.
  bool from_model = false;
  if (!cues.empty()) {
    auto aligned = subtitle::align_script_to_words(cues, words);
    if (aligned) {
      cues = std::move(*aligned);
      from_model = true;
    } else {
      cues = subtitle::words_to_cues(words);
    }
  } else {
    cues = subtitle::words_to_cues(words);
  }
  // Runs for word groups as well as for aligned sentences, unlike in fallback().
  return {subtitle::split_long_cues(cues, max_chars, words), from_model};
}

}  // namespace

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid and must not be freed; an unknown name gives nullptr.
const ChatProvider* find_chat_provider(std::string_view semantic_provider) {
  for (const ChatProvider& p : kProviders)
    if (p.name == semantic_provider) return &p;
  return nullptr;
}

// The number in brackets is the zero-based position that the model is told to use for start_idx
// and end_idx. A word from 0 to 0.42 seconds gives "[0] 今天 (0.00s-0.42s)". Lines are joined
// without a final line break, and no words give an empty text.
std::string word_list_text(const std::vector<SubWord>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += '\n';
    out += "[" + std::to_string(i) + "] " + words[i].text + " (" + fixed2(words[i].start) + "s-" +
           fixed2(words[i].end) + "s)";
  }
  return out;
}

std::string system_prompt(size_t max_chars) { return fill(kSystemPrompt, std::to_string(max_chars), {}); }

std::string user_prompt(size_t max_chars, std::string_view word_list) {
  return fill(kUserPrompt, std::to_string(max_chars), word_list);
}

// Peels Markdown code fences off both ends of a reply. The opening fence tagged json has to be
// tried first: removing the plain fence from it would leave the word json in front of the brace.
// The first trim brings the fences to the ends, and the last one drops the line breaks that stood
// inside them.
std::string clean_reply(std::string_view content) {
  std::string_view s = trim_unicode_space(content);
  constexpr std::string_view kFence = "```";
  constexpr std::string_view kJsonFence = "```json";
  while (s.starts_with(kJsonFence)) s.remove_prefix(kJsonFence.size());
  while (s.starts_with(kFence)) s.remove_prefix(kFence.size());
  while (s.ends_with(kFence)) s.remove_suffix(kFence.size());
  return std::string(trim_unicode_space(s));
}

std::optional<GroupResult> reply_group(std::string_view cleaned) {
  if (auto g = subtitle::read_group_result(cleaned)) return std::move(*g);
  // For a reply with prose around the JSON, the span from the first opening to the last closing
  // brace is tried. In 'ok {"sentences":[]} end' these are at 3 and 18, so 16 characters are
  // parsed.
  size_t open = cleaned.find('{');
  size_t close = cleaned.rfind('}');
  // A closing brace before the opening one, as in "} {", must stop here, since the unsigned length
  // below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  if (auto g = subtitle::read_group_result(cleaned.substr(open, close - open + 1))) return std::move(*g);
  return std::nullopt;
}

Grouping group_sentences_llm(const std::vector<SubWord>& words, std::string_view semantic_provider,
                             const ProviderKeys& keys, size_t max_chars,
                             const std::optional<std::filesystem::path>& cache_path, const GroupingOptions& options) {
  const ChatProvider* provider = find_chat_provider(semantic_provider);
  if (!provider) return fallback(words);
  const std::string& key = keys.*(provider->key);
  // Checked before the cache, so without a usable key even a stored grouping is passed over.
  if (trim_unicode_space(key).empty()) return fallback(words);
  // A key with a line break would add or split header lines: nothing is sent.
  if (!header_value_ok("Bearer " + key)) return fallback(words);

  if (cache_path) {
    // A file that is missing, unreadable as a grouping or without text falls through to a new
    // request.
    if (auto bytes = subtitle::read_cache_file(*cache_path)) {
      if (auto cached = subtitle::read_group_result(*bytes); cached && has_usable_sentence(*cached))
        return from_group(*cached, words, max_chars);
    }
  }

  nlohmann::json body = {
      {"model", std::string(provider->model)},
      {"messages",
       nlohmann::json::array({{{"role", "system"}, {"content", system_prompt(max_chars)}},
                              {{"role", "user"}, {"content", user_prompt(max_chars, word_list_text(words))}}})},
      {"temperature", 0.1},
      {"max_tokens", 8192},
  };
  http::Request req;
  req.method = "POST";
  req.url = endpoints::chat_base(provider->name) + std::string(provider->path);
  req.headers = {{"Authorization", "Bearer " + key, true}, {"Content-Type", "application/json"}};
  // A word with invalid UTF-8 would make dump() throw by default; the replace handler puts U+FFFD
  // in its place.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.total_timeout = options.time_limit;
  req.stall_seconds = 0;  // a model thinks for minutes before its first byte
  req.error_body_limit = 16 * 1024 * 1024;
  http::Outcome out = http::fetch(req, 16 * 1024 * 1024);
  if (!out.ok()) return fallback(words);
  // An error status is not turned away here. Its body is parsed like any other, and one without
  // the expected content ends in the fallback below.
  const std::string& answer = out.response.ok() ? out.response.body : out.response.error_body;
  // With exceptions switched off, a body that is not JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded()) return fallback(words);

  std::string content;
  const auto ptr = nlohmann::json::json_pointer("/choices/0/message/content");
  // The checks keep at() and get() from throwing. A missing or non-string content stays empty,
  // holds no JSON and so leads to the fallback.
  if (doc.contains(ptr) && doc.at(ptr).is_string()) content = doc.at(ptr).get<std::string>();
  auto group = reply_group(clean_reply(content));
  if (!group) return fallback(words);
  // Only a grouping that yields cues is kept: an all-blank one would fix the
  // fallback for this audio for good.
  if (cache_path && has_usable_sentence(*group))
    (void)subtitle::write_cache_file(*cache_path, subtitle::group_result_to_json(*group));
  // A readable reply without any text also arrives here; from_group then builds word groups and
  // leaves from_model false.
  return from_group(*group, words, max_chars);
}

}  // namespace velmora::semantic
