// Aligns a generated one-hour talk (10,000 words, 600 sentences, one in five
// edited below a 0.95 match) and prints the time. Not a test: the figures are
// for reading. Target: within 1 s in a release build.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/utf8.h"
#include "subtitle/align.h"
#include "subtitle/sentences.h"

namespace {

using velmora::subtitle::SubCue;
using velmora::subtitle::SubWord;

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t s_;
};

constexpr size_t kWords = 10000;
constexpr size_t kSentences = 600;
constexpr double kTalkSeconds = 3600;

struct Talk {
  std::vector<SubWord> words;
  std::vector<SubCue> sentences;
  size_t edited = 0;
};

Talk make_talk(uint64_t seed) {
  Rng rng(seed);
  // A vocabulary of 400 ideographs; words of one to three, some with a comma.
  std::vector<char32_t> chars;
  for (char32_t c = 0x4E00; chars.size() < 400; c += 37) chars.push_back(c);
  Talk talk;
  const double step = kTalkSeconds / kWords;
  for (size_t i = 0; i < kWords; ++i) {
    std::u32string w;
    for (size_t n = 1 + rng.below(3); n > 0; --n) w += chars[rng.below(chars.size())];
    if (rng.below(10) == 0) w += U'，';
    talk.words.push_back(SubWord{velmora::encode_utf8(w), i * step, (i + 0.8) * step});
  }
  size_t at = 0;
  for (size_t s = 0; s < kSentences; ++s) {
    const size_t left = kSentences - s;
    size_t len = (kWords - at) / left;
    std::string text;
    for (size_t k = at; k < at + len; ++k) text += talk.words[k].text;
    at += len;
    if (s % 5 == 2) {
      // Replace about one character in six: the best window scores near 0.83.
      std::u32string u = velmora::decode_utf8(text);
      for (size_t i = 0; i < u.size(); i += 6) u[i] = U'改';
      text = velmora::encode_utf8(u);
      ++talk.edited;
    }
    talk.sentences.push_back(SubCue{text + "。", 0, 0});
  }
  return talk;
}

}  // namespace

int main() {
  const Talk talk = make_talk(2026);
  std::printf("talk: %zu words, %zu sentences, %zu edited below 0.95, %.0f s of audio\n", talk.words.size(),
              talk.sentences.size(), talk.edited, kTalkSeconds);
  for (int run = 1; run <= 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    auto cues = velmora::subtitle::align_script_to_words(talk.sentences, talk.words);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!cues) {
      std::printf("alignment failed: %s\n", cues.error().c_str());
      return 1;
    }
    size_t timed_at_word = 0;
    for (size_t i = 0; i < cues->size(); ++i)
      if ((*cues)[i].start > 0 || i == 0) ++timed_at_word;
    std::printf("run %d: %.3f s for %zu cues (%zu with a start of their own)\n", run, secs, cues->size(),
                timed_at_word);
  }
  return 0;
}
