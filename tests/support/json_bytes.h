// Reading the texts of the --json document back into the bytes they show:
// a character U+10FE80 .. U+10FEFF stands for the single byte 0x80 .. 0xFF
// that was not valid UTF-8 there; every other character is its own UTF-8
// bytes.
#pragma once

#include <cstdint>
#include <string>

namespace upd::test {

// The bytes behind a document string (valid UTF-8, as a JSON parser hands
// it out).
inline std::string json_bytes(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (len == 4 && i + 4 <= text.size()) {
      uint32_t cp = b & 0x07u;
      for (size_t k = 1; k < 4; ++k) cp = cp << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3Fu);
      if (cp >= 0x10FE80 && cp <= 0x10FEFF) {
        bytes.push_back(static_cast<char>(cp & 0xFF));
        i += 4;
        continue;
      }
    }
    bytes.append(text, i, len);
    i += len;
  }
  return bytes;
}

}  // namespace upd::test
