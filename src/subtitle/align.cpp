#include "subtitle/align.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "subtitle/sentences.h"

namespace velmora::subtitle {

namespace {

constexpr double kMatchAtOnce = 0.95;
constexpr double kMatchAtBest = 0.4;
constexpr char32_t kCapitalSigma = U'\u03A3';

// The words' comparison forms, each character as a dense id shared by the
// sentences' masks. The lower-case mapping is context-free except for the
// capital sigma, so a window without one has the concatenation of its words'
// forms as its form; a window holding one is lower-cased whole (kept_).
class WordForms {
 public:
  explicit WordForms(const std::vector<SubWord>& words) {
    kept_.reserve(words.size());
    offsets_.reserve(words.size() + 1);
    offsets_.push_back(0);
    lower_.reserve(words.size());
    sigma_.reserve(words.size());
    // Both lower-case sigmas may appear in a window's form without appearing in
    // any single word's.
    id_of(U'\u03C3');
    id_of(U'\u03C2');
    for (const auto& w : words) {
      std::u32string kept = kept_chars(w.text);
      sigma_.push_back(kept.find(kCapitalSigma) != std::u32string::npos);
      std::u32string lower = lower_full(kept);
      for (char32_t c : lower) ids_flat_.push_back(id_of(c));
      offsets_.push_back(ids_flat_.size());
      lower_.push_back(std::move(lower));
      kept_.push_back(std::move(kept));
    }
  }

  size_t ids() const { return ids_.size(); }
  size_t kept_count() const { return kept_.size(); }
  // The ids of word w's form: [begin, end).
  const uint32_t* form_begin(size_t w) const { return ids_flat_.data() + offsets_[w]; }
  const uint32_t* form_end(size_t w) const { return ids_flat_.data() + offsets_[w + 1]; }
  size_t form_size(size_t w) const { return offsets_[w + 1] - offsets_[w]; }
  const std::u32string& form_chars(size_t w) const { return lower_[w]; }
  bool has_sigma(size_t w) const { return sigma_[w]; }
  const std::u32string& kept(size_t w) const { return kept_[w]; }
  // The id of `c`, or none when no word holds it.
  std::optional<uint32_t> find(char32_t c) const {
    auto it = ids_.find(c);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  uint32_t id_of(char32_t c) { return ids_.emplace(c, static_cast<uint32_t>(ids_.size())).first->second; }

 private:
  std::unordered_map<char32_t, uint32_t> ids_;
  std::vector<std::u32string> kept_;
  std::vector<uint32_t> ids_flat_;
  std::vector<size_t> offsets_;
  std::vector<std::u32string> lower_;
  std::vector<bool> sigma_;
};

// The LCS of one sentence against a growing window, bit-parallel over the
// sentence (Hyyrö): V starts all ones; for each window character with match
// mask M, V = (V + (V & M)) | (V & ~M). The LCS is the number of zero bits
// among the sentence's positions; bits above them stay one.
class SentenceLcs {
 public:
  SentenceLcs(const std::u32string& sentence, const WordForms& forms, std::vector<int32_t>& slot_of_id)
      : forms_(forms), slot_of_id_(slot_of_id), words_((sentence.size() + 63) / 64) {
    for (size_t i = 0; i < sentence.size(); ++i) {
      auto id = forms.find(sentence[i]);
      if (!id) continue;  // no window can hold this character
      int32_t& slot = slot_of_id_[*id];
      if (slot < 0) {
        slot = static_cast<int32_t>(masks_.size() / words_);
        masks_.resize(masks_.size() + words_, 0);
        used_.push_back(*id);
      }
      masks_[static_cast<size_t>(slot) * words_ + i / 64] |= uint64_t{1} << (i % 64);
    }
    v_.assign(words_, ~uint64_t{0});
  }
  ~SentenceLcs() {
    for (uint32_t id : used_) slot_of_id_[id] = -1;
  }
  SentenceLcs(const SentenceLcs&) = delete;
  SentenceLcs& operator=(const SentenceLcs&) = delete;

  void reset() { std::fill(v_.begin(), v_.end(), ~uint64_t{0}); }

  void feed(uint32_t id) {
    const int32_t slot = slot_of_id_[id];
    if (slot < 0) return;  // V & M is zero: V stays
    const uint64_t* m = &masks_[static_cast<size_t>(slot) * words_];
    if (words_ == 1) {
      const uint64_t v = v_[0];
      v_[0] = (v + (v & m[0])) | (v & ~m[0]);
      return;
    }
    unsigned carry = 0;
    for (size_t k = 0; k < words_; ++k) {
      const uint64_t v = v_[k];
      const uint64_t u = v & m[k];
      unsigned __int128 sum = static_cast<unsigned __int128>(v) + u + carry;
      carry = static_cast<unsigned>(sum >> 64);
      v_[k] = static_cast<uint64_t>(sum) | (v & ~m[k]);
    }
  }

  // False when no word holds any of the sentence's characters: every score is 0.
  bool can_match() const { return !masks_.empty(); }

  size_t lcs() const {
    size_t ones = 0;
    for (uint64_t w : v_) ones += static_cast<size_t>(std::popcount(w));
    return words_ * 64 - ones;
  }

 private:
  const WordForms& forms_;
  std::vector<int32_t>& slot_of_id_;
  size_t words_;
  std::vector<uint64_t> masks_;
  std::vector<uint32_t> used_;
  std::vector<uint64_t> v_;
};

// Pass 1 for one sentence: the word index it starts at, or none. Gives the
// literal search's answer: every window is scored in the same order with the
// same double division; windows skipped here are those whose score cannot
// exceed the best one (LCS ≤ the shorter length).
std::optional<size_t> match_sentence(const std::u32string& sentence, size_t search_start, const WordForms& forms,
                                     std::vector<int32_t>& slot_of_id) {
  const size_t word_count = forms.kept_count();
  const size_t sentence_len = sentence.size();
  SentenceLcs lcs(sentence, forms, slot_of_id);
  if (!lcs.can_match()) return std::nullopt;
  double best = 0;
  std::optional<size_t> best_start;
  // Until the window holds a capital sigma only the length of what was fed is
  // kept; after that `fed` holds the characters, to compare with the next form.
  size_t fed_len = 0;
  std::u32string fed;
  std::u32string literal;  // scratch for windows holding a capital sigma
  const size_t max_window = 3 * sentence_len;
  for (size_t t = search_start; t < word_count; ++t) {
    lcs.reset();
    fed_len = 0;
    bool sigma = false;
    const size_t stop = std::min(word_count, t + max_window);
    for (size_t v = t; v < stop; ++v) {
      if (!sigma && forms.has_sigma(v)) {
        sigma = true;
        fed.clear();
        for (size_t k = t; k < v; ++k) fed += forms.form_chars(k);
      }
      if (!sigma) {
        for (const uint32_t* id = forms.form_begin(v); id != forms.form_end(v); ++id) lcs.feed(*id);
        fed_len += forms.form_size(v);
      } else {
        std::u32string kept;
        for (size_t k = t; k <= v; ++k) kept += forms.kept(k);
        literal = lower_full(kept);
        if (literal.size() < fed.size() || literal.compare(0, fed.size(), fed) != 0) {
          lcs.reset();
          fed.clear();
        }
        for (size_t i = fed.size(); i < literal.size(); ++i)
          if (auto id = forms.find(literal[i])) lcs.feed(*id);
        fed.swap(literal);
        fed_len = fed.size();
      }
      const size_t len = fed_len;
      if (len == 0) continue;  // score 0 never beats the best
      const size_t longer = std::max(sentence_len, len);
      const double bound = static_cast<double>(std::min(sentence_len, len)) / static_cast<double>(longer);
      if (bound <= best) {
        if (len >= sentence_len) break;  // longer windows only lower the bound
        continue;
      }
      const double score = static_cast<double>(lcs.lcs()) / static_cast<double>(longer);
      if (score > best) {
        if (score >= kMatchAtOnce) return t;
        best = score;
        best_start = t;
      }
    }
  }
  if (best > kMatchAtBest) return best_start;
  return std::nullopt;
}

}  // namespace

Result<std::vector<SubCue>> align_script_to_words(const std::vector<SubCue>& sentences,
                                                  const std::vector<SubWord>& words) {
  if (words.empty()) return fail(std::string(kNoWordTimesError));
  const size_t word_count = words.size();
  const double last_end = words.back().end;

  WordForms forms(words);
  std::vector<int32_t> slot_of_id(forms.ids(), -1);
  std::vector<std::u32string> sentence_forms;
  sentence_forms.reserve(sentences.size());
  for (const auto& s : sentences) sentence_forms.push_back(normalize_chars(s.text));

  std::vector<std::optional<size_t>> matches(sentences.size());
  size_t cursor = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    if (sentence_forms[i].empty()) continue;
    const size_t search_start = cursor >= 2 ? cursor - 2 : 0;
    if (search_start >= word_count) continue;
    matches[i] = match_sentence(sentence_forms[i], search_start, forms, slot_of_id);
    if (matches[i]) cursor = *matches[i] + 1;
  }

  std::vector<std::optional<size_t>> next_match(sentences.size());
  for (size_t i = sentences.size(); i-- > 1;) next_match[i - 1] = matches[i] ? matches[i] : next_match[i];

  std::vector<SubCue> cues;
  for (size_t i = 0; i < sentences.size(); ++i) {
    if (sentence_forms[i].empty()) continue;
    double start = matches[i] ? words[*matches[i]].start : (cues.empty() ? 0.0 : cues.back().end);
    double end = last_end;
    if (auto c2 = next_match[i]; c2 && *c2 > 0 && words[*c2 - 1].end > start) end = words[*c2 - 1].end;
    if (end < start) end = start;
    cues.push_back(SubCue{sentences[i].text, start, end});
  }
  return cues;
}

}  // namespace velmora::subtitle
