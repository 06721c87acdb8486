/*
 * Turns a text such as "Ctrl+Shift+1" into a modifier mask and one W3C key code. parse_hotkey cuts
 * the text at each "+", lower-cases the part and offers it first to the modifier table, then to
 * key_of; a part that neither knows fails the whole text. The lookup tables are constants built on
 * first use, so no result depends on an earlier call.
 */
#include "hotkeys/hotkey_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <string>

namespace velmora::hotkeys {

namespace {

std::string unicode_lower(std::string_view part, int32_t& code_points) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
  // The root locale: the user's language must not change what a text means
  // (a Turkish locale would lower "I" to a dotless i).
  u.toLower(icu::Locale::getRoot());
  // Counted in code points, not bytes: "é" is two bytes of UTF-8 but one character, and key_of
  // relies on this to tell a single character from a word.
  code_points = u.countChar32();
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<uint8_t> modifier_of(const std::string& word) {
  static const std::map<std::string, uint8_t> kWords = {
      {"ctrl", host::kControl}, {"control", host::kControl}, {"alt", host::kAlt},
      {"opt", host::kAlt},      {"option", host::kAlt},      {"shift", host::kShift},
      {"cmd", host::kSuper},    {"command", host::kSuper},   {"win", host::kSuper},
      {"meta", host::kSuper},   {"super", host::kSuper}};
  auto it = kWords.find(word);
  if (it == kWords.end()) return std::nullopt;
  return it->second;
}

// The W3C `code` of one key part (already lower-cased); none when it names no key.
std::optional<std::string> key_of(const std::string& word, int32_t code_points) {
  if (code_points == 1) {
    if (word.size() != 1) return std::nullopt;  // one character outside ASCII
    const char c = word[0];
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
    if (c >= 'a' && c <= 'z') return std::string("Key") + static_cast<char>(c - 'a' + 'A');
    static const std::map<char, std::string> kPunctuation = {
        {'\'', "Quote"},    {',', "Comma"},          {'-', "Minus"},         {'.', "Period"},
        {'/', "Slash"},     {';', "Semicolon"},      {'=', "Equal"},         {'[', "BracketLeft"},
        {'\\', "Backslash"}, {']', "BracketRight"}, {'`', "Backquote"}};
    auto it = kPunctuation.find(c);
    if (it == kPunctuation.end()) return std::nullopt;
    return it->second;
  }
  static const std::map<std::string, std::string> kWords = {
      {"up", "ArrowUp"},     {"down", "ArrowDown"},   {"left", "ArrowLeft"},  {"right", "ArrowRight"},
      {"tab", "Tab"},        {"esc", "Escape"},       {"escape", "Escape"},   {"del", "Delete"},
      {"delete", "Delete"},  {"end", "End"},          {"home", "Home"},       {"space", "Space"},
      {"enter", "Enter"},    {"return", "Enter"},     {"pageup", "PageUp"},   {"pagedown", "PageDown"},
      {"backspace", "Backspace"}};
  if (auto it = kWords.find(word); it != kWords.end()) return it->second;
  // At least two bytes means `rest` is not empty, so rest[0] below exists. At most eleven means
  // ten digits, which a 64-bit unsigned long holds without overflow.
  if (word.size() >= 2 && word.size() <= 11 && word[0] == 'f') {
    const std::string rest = word.substr(1);
    unsigned long n = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    // The code table has F1 to F24 only, without leading zeros ("f05" is none).
    if (n < 1 || n > 24 || rest[0] == '0') return std::nullopt;
    return "F" + rest;
  }
  return std::nullopt;
}

}  // namespace

std::optional<host::Shortcut> parse_hotkey(std::string_view text) {
  host::Shortcut shortcut;
  bool have_key = false;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    // Without a further "+" the part runs to the end. "ctrl+" thus ends in an empty part, which is
    // neither modifier nor key, so the text is refused; for the same reason "+" cannot itself be
    // the key.
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    int32_t code_points = 0;
    const std::string word = unicode_lower(part, code_points);
    if (auto mod = modifier_of(word)) {
      // Or-ing makes a repeated modifier harmless: "ctrl+control+a" gives mask 2 and KeyA.
      shortcut.modifiers |= *mod;
    } else {
      auto key = key_of(word, code_points);
      if (!key) return std::nullopt;
      shortcut.code = *key;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return shortcut;
}

}  // namespace velmora::hotkeys
