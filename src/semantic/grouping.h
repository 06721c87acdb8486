#pragma once
// Sentence grouping by a language model: the recognised words are sent to one
// chat-completion service, which answers sentences with punctuation; their
// texts are timed against the words (subtitle/align.h) and long cues are cut
// at clause marks. Without a usable answer the words are grouped fifteen at a
// time. Never fails.
//
// Blocking: one HTTP exchange (lib/http_client.h) of at most `time_limit`; run
// it on a task pool worker, never the main thread. It reads no
// settings: the caller copies provider and keys beforehand. No lock, no state.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subtitle/sub_records.h"

namespace velmora::semantic {

// The five provider keys, as stored in the AI-services settings.
struct ProviderKeys {
  std::string deepseek;
  std::string aliyun;
  std::string zhipu;
  std::string minimax;
  std::string mimo;
};

// One row of the provider table.
struct ChatProvider {
  std::string_view name;   // the `semantic_provider` value, compared exactly
  std::string_view path;   // fixed path below the service's base address
  std::string_view model;
  std::string ProviderKeys::*key;
  std::string_view key_label;  // the key's name in the settings view
};

// The row of `semantic_provider`; none for any other value ("custom" included).
const ChatProvider* find_chat_provider(std::string_view semantic_provider);

struct GroupingOptions {
  std::chrono::milliseconds time_limit{240000};  // the whole exchange
};

struct Grouping {
  std::vector<subtitle::SubCue> cues;
  // True when the cues come from a usable model grouping (asked now or taken
  // from the grouping cache); false for the fifteen-word fallback, which is
  // never to be cached, so that a later run asks the model again.
  bool from_model = false;
};

// The grouping of `words`. `cache_path`, when given, is the grouping cache
// file: a grouping with at least one non-blank sentence is taken from it
// without a request, and such a grouping read from a reply is written to it
// (through a temporary name; a failed write is passed over). A file that cannot
// be read or parsed, or holds no non-blank sentence, is a miss and is replaced.
// A key holding a line break or another control character sends nothing and
// falls back.
Grouping group_sentences_llm(const std::vector<subtitle::SubWord>& words, std::string_view semantic_provider,
                             const ProviderKeys& keys, size_t max_chars,
                             const std::optional<std::filesystem::path>& cache_path,
                             const GroupingOptions& options = {});

// Pieces of the request and the reply reading, for the tests.
// "[{i}] {text} ({start:.2f}s-{end:.2f}s)" lines joined with "\n".
std::string word_list_text(const std::vector<subtitle::SubWord>& words);
std::string system_prompt(size_t max_chars);
std::string user_prompt(size_t max_chars, std::string_view word_list);
// The reply text without white space and code fences around it.
std::string clean_reply(std::string_view content);
// A GroupResult from the cleaned reply, or from its stretch between the first
// "{" and the last "}"; none when neither reads.
std::optional<subtitle::GroupResult> reply_group(std::string_view cleaned);

}  // namespace velmora::semantic
