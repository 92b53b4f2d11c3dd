// Building update images from component data: the layout a well-formed
// image has (components back to back from 2048 in index order, padded with
// 0xFF, CRC-32 over the padded size), with room for odd shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/img_format.h"

namespace upd {

struct ImageComponent {
  int index = 0;                 // 0..6 (UpfwIndex)
  std::string name;              // at most 52 bytes; 52 leaves no terminating zero
  uint32_t version = 0;
  uint32_t date = 0;
  uint32_t addr = 0;
  uint32_t flag = 0;
  bool has_data = true;          // false: an entry with name and version only
  std::vector<uint8_t> data;     // the component's bytes before padding
  bool pad = true;               // false: size is the data's own length
};

struct ImageSpec {
  uint64_t ai_upfw_val = 0;
  std::vector<ImageComponent> components;  // any order; each index at most once
};

// Builds the image bytes. A component with data of length 0 becomes an
// entry without data. false with the reason in *error for a bad description
// (index out of range or repeated, name too long, image over 4 GiB).
bool build_image(const ImageSpec& config, std::vector<uint8_t>* image, std::string* error);

// Text forms of the words: a version "a.b.c.d" and a date "yyyy/m/d", or
// either as a number in base 0 ("0x..."). false when the text is neither.
bool parse_version_word(const std::string& text, uint32_t* value);
bool parse_date_word(const std::string& text, uint32_t* value);
// A whole number in base 0 that fits 64 bits; false otherwise.
bool parse_number(const std::string& text, uint64_t* value);

// The padding build_image gives a component of `size` bytes at `index`: a
// multiple of 131072 for the bootloaders (1 and 5), of 2048 for the others.
uint32_t image_padded_size(int index, uint64_t size);

}  // namespace upd
