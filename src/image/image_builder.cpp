/*
 * Turns an ImageSpec into image bytes and parses the text forms of its numeric words. build_image
 * checks every component and files it by index. It then appends the components that have data, in
 * index order, behind a zeroed header area. Each is padded with 0xFF, and its offset, size and
 * CRC-32 are recorded in its header entry. The version and date parsers take either a dotted or
 * slashed text, split by parse_parts into bounded decimal parts, or one number read in base 0.
 */
#include "image/image_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/crc32.h"
#include "common/words.h"

namespace upd {

uint32_t image_padded_size(int index, uint64_t size) {
  const uint64_t align = (index == UPFW_BLD || index == UPFW_BLD2) ? kImgBootloaderAlign : kImgPageAlign;
  // Rounds up to the next multiple of the alignment. For example, a bootloader of 131073 bytes
  // gives (131073 + 131071) / 131072 * 131072 = 262144, another component of 2049 bytes gives
  // 4096, and 0 stays 0.
  return static_cast<uint32_t>((size + align - 1) / align * align);
}

bool build_image(const ImageSpec& config, std::vector<uint8_t>* image, std::string* error) {
  // Holds pointers into config.components, so the second loop can walk the indexes in order
  // whatever order the spec lists them in; a non-null slot means the index is repeated.
  const ImageComponent* by_index[kImgEntryCount] = {};
  for (const ImageComponent& c : config.components) {
    if (c.index < 0 || c.index >= kImgEntryCount) {
      *error = "component index " + std::to_string(c.index) + " is not 0..6";
      return false;
    }
    if (by_index[c.index] != nullptr) {
      *error = "component index " + std::to_string(c.index) + " given twice";
      return false;
    }
    if (c.name.size() > kImgNameSize) {
      *error = "name \"" + c.name + "\" is longer than 52 bytes";
      return false;
    }
    by_index[c.index] = &c;
  }

  img_header header;
  // Zeroing the header leaves unused entries, the tails of short names and the data fields of
  // entries without data all zero.
  std::memset(&header, 0, sizeof header);
  header.ai_upfw_val = config.ai_upfw_val;
  std::vector<uint8_t> out(kImgHeaderSize, 0);
  for (int i = 0; i < kImgEntryCount; ++i) {
    const ImageComponent* c = by_index[i];
    if (c == nullptr) continue;
    img_entry& e = header.entries[i];
    std::memcpy(e.name, c->name.data(), c->name.size());
    e.version = c->version;
    // A component without data, or with empty data, keeps only its name and version, and its
    // offset and size stay 0.
    if (!c->has_data || c->data.empty()) continue;

    const uint64_t size = c->pad ? image_padded_size(i, c->data.size()) : c->data.size();
    // Offsets and sizes are 32-bit words, so the image including this component must not pass
    // UINT32_MAX bytes.
    if (out.size() + size > UINT32_MAX) {
      *error = "image larger than 4 GiB";
      return false;
    }
    e.offset = static_cast<uint32_t>(out.size());
    e.size = static_cast<uint32_t>(size);
    e.addr = c->addr;
    e.flag = c->flag;
    e.date = c->date;
    out.insert(out.end(), c->data.begin(), c->data.end());
    // Resizing to offset + size fills the space after the data with 0xFF; with pad off, size
    // equals the data length and nothing is added. The CRC then covers the data and padding
    // together.
    out.resize(e.offset + e.size, 0xFF);
    e.crc32 = crc32(0, out.data() + e.offset, e.size);
  }
  // The header is written last, because each entry's offset, size and CRC are known only once its
  // component is placed.
  std::memcpy(out.data(), &header, sizeof header);
  *image = std::move(out);
  return true;
}

bool parse_number(const std::string& text, uint64_t* value) {
  // strtoull would skip leading whitespace and accept a sign, turning "-1" into a huge value, so
  // such texts are refused before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // errno catches overflow past 64 bits, and end at the start catches a text with no digits. A
  // nonzero *end catches trailing characters, such as the space of "1 " or the x of "0x".
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

namespace {

// Splits "a<sep>b<sep>..." into exactly `count` decimal numbers, each no
// larger than the matching limit.
bool parse_parts(const std::string& text, char sep, size_t count, const uint64_t* limits,
                 uint64_t* parts) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    // Empty fields are kept, so "1..3.4" yields an empty part and fails below.
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (fields.size() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    const std::string& f = fields[i];
    // Nine digits at most keeps strtoull far from overflow before the limit check. Parts are read
    // in base 10, so a leading zero does not mean octal.
    if (f.empty() || f.size() > 9 || f.find_first_not_of("0123456789") != std::string::npos)
      return false;
    parts[i] = std::strtoull(f.c_str(), nullptr, 10);
    if (parts[i] > limits[i]) return false;
  }
  return true;
}

bool parse_word(const std::string& text, uint32_t* value) {
  uint64_t v = 0;
  if (!parse_number(text, &v) || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool parse_version_word(const std::string& text, uint32_t* value) {
  if (text.find('.') == std::string::npos) return parse_word(text, value);
  static const uint64_t kLimits[4] = {255, 255, 255, 255};
  uint64_t p[4];
  if (!parse_parts(text, '.', 4, kLimits, p)) return false;
  *value = make_version(static_cast<unsigned>(p[0]), static_cast<unsigned>(p[1]),
                        static_cast<unsigned>(p[2]), static_cast<unsigned>(p[3]));
  return true;
}

bool parse_date_word(const std::string& text, uint32_t* value) {
  // Likewise for a date: "2023/10/26" gives 0x07E70A1A, with the year up to 65535 and the month
  // and day up to 255.
  if (text.find('/') == std::string::npos) return parse_word(text, value);
  static const uint64_t kLimits[3] = {65535, 255, 255};
  uint64_t p[3];
  if (!parse_parts(text, '/', 3, kLimits, p)) return false;
  *value = make_date(static_cast<unsigned>(p[0]), static_cast<unsigned>(p[1]),
                     static_cast<unsigned>(p[2]));
  return true;
}

}  // namespace upd
