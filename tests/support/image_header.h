// Test support for images: the header of built image bytes, read out and
// written back, for tests that check or damage single fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/img_format.h"

namespace upd::test {

// The header of built image bytes (at least 2048 of them; a shorter image
// gives a header zero-filled after its bytes).
inline img_header image_header_of(const std::vector<uint8_t>& image) {
  img_header header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(&header, image.data(), std::min(image.size(), sizeof header));
  return header;
}

// Writes a changed header back into the image's first bytes (growing a
// shorter image to the header's size).
inline void image_put_header(std::vector<uint8_t>* image, const img_header& header) {
  if (image->size() < sizeof header) image->resize(sizeof header, 0);
  std::memcpy(image->data(), &header, sizeof header);
}

}  // namespace upd::test
