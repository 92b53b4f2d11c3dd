// Text for the --json document: every JSON string must be valid UTF-8, but
// the texts it shows (environment names and values, paths, messages) are
// bytes that need not be.
#pragma once

#include <cstdint>
#include <string>

namespace upd {

// The first and last code points that stand for single bytes: a byte 0xNN
// that cannot stay as it is becomes the code point kJsonByteBase + 0xNN
// (U+10FE80 .. U+10FEFF, private use), UTF-8 encoded.
constexpr uint32_t kJsonByteBase = 0x10FE00;
constexpr uint32_t kJsonByteFirst = kJsonByteBase + 0x80;
constexpr uint32_t kJsonByteLast = kJsonByteBase + 0xFF;

// `text` as valid UTF-8, reversibly: every well-formed UTF-8 sequence stays
// as it is, except one that encodes a code point of kJsonByteFirst ..
// kJsonByteLast itself; every byte that is not part of a well-formed
// sequence, and every byte of such an excepted sequence, becomes the code
// point kJsonByteBase + byte. Decoding maps each code point of that range
// back to its byte and keeps every other character: the original bytes
// come back exactly. Text that is valid UTF-8 without such code points is
// returned unchanged. *escaped (optional) is set when a byte was replaced.
std::string json_text(const std::string& text, bool* escaped = nullptr);

}  // namespace upd
