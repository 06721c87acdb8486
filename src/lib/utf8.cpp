/*
 * Decodes, checks and trims UTF-8 with one strict decoder, decode_one, which answers length 0 for
 * a malformed sequence. Its callers differ in what they make of that 0: validation fails, lenient
 * decoding puts in U+FFFD and steps one byte, trimming stops. The trimmers return views into the
 * caller's bytes, so those must outlive the result. The ASCII case helpers work on bytes and leave
 * multi-byte sequences intact.
 */
#include "lib/utf8.h"

namespace velmora {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one code point at s[i]; returns its length, 0 when invalid.
size_t decode_one(std::string_view s, size_t i, char32_t& out) {
  // The caller guarantees i < s.size(). E2 80 83 starts with cp = 2, then becomes 0x80 and 0x2003
  // as each tail byte adds six bits.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // A value that fits a shorter form is refused, such as C0 80, which would give 0 in two bytes.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return len;
}

// Length of the white-space code point starting at i, 0 when none.
size_t ws_at(std::string_view s, size_t i) {
  char32_t c;
  size_t n = decode_one(s, i, c);
  // c is read only when n is non-zero, because decode_one leaves it unset on failure.
  return n && is_white_space(c) ? n : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = ws_at(s, b);
    if (!n) break;
    b += n;
  }
  return trim_unicode_space_end(s.substr(b));
}

std::string_view trim_unicode_space_end(std::string_view s) {
  size_t e = s.size();
  while (e > 0) {
    // Steps back over at most three continuation bytes to the lead byte. The sequence must end
    // exactly at e, so a blank followed by a stray 0x80 decodes to length 1, not 2, and trimming
    // stops there.
    size_t start = e - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    char32_t c;
    size_t n = decode_one(s, start, c);
    if (n != e - start || !is_white_space(c)) break;
    e = start;
  }
  return s.substr(0, e);
}




std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decode_one(s, i, c);
    if (!n) {
      // A truncated E2 80 therefore gives two replacement characters, one per byte.
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decode_one(s, i, c);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) { return valid_utf8(s) ? std::string(s) : encode_utf8(decode_utf8(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace velmora
