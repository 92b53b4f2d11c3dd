#include "cli/json_text.h"

#include <cstddef>

namespace upd {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4) and its code
// point; 0 when none starts there (a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate, or a value above U+10FFFF).
size_t utf8_sequence(const std::string& s, size_t i, uint32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (byte(i + k) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

void append_byte_code_point(std::string* out, uint8_t b) {
  const uint32_t cp = kJsonByteBase + b;  // four UTF-8 bytes
  out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
  out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

}  // namespace

std::string json_text(const std::string& text, bool* escaped) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(text, i, &cp);
    if (len != 0 && (cp < kJsonByteFirst || cp > kJsonByteLast)) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    // One byte at a time: the bytes of an excepted sequence, or a byte
    // that starts no sequence.
    const size_t n = len != 0 ? len : 1;
    for (size_t k = 0; k < n; ++k) append_byte_code_point(&out, static_cast<uint8_t>(text[i + k]));
    i += n;
    if (escaped != nullptr) *escaped = true;
  }
  return out;
}

}  // namespace upd
